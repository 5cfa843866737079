// The launcher's line writer. Lines are short, flat and '|'-separated so that
// the host can read them back from the serial log.
#include "emulator/launcher/console.h"

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gLineOut = nullptr;
EFI_SERIAL_IO_PROTOCOL *gLineSerial = nullptr;
CHAR16 gLine[LINE_CHARS];
UINT8 gLineBytes[LINE_CHARS];
UINTN gLineLength = 0;
BOOLEAN gLineCut = FALSE;  // a character of the current line did not fit
constexpr UINTN LINE_CUT_CHARS = sizeof(LINE_CUT_MARK) - 1;

// Appends one character when room is left for it, the cut mark, CR LF and the terminator.
VOID LinePut(CHAR16 Character) {
  if (gLineLength + LINE_CUT_CHARS + 3 < LINE_CHARS) {
    gLine[gLineLength++] = Character;
  } else {
    gLineCut = TRUE;
  }
}

const CHAR8 gHexDigits[] = "0123456789ABCDEF";

// Appends one character of data: printable ASCII other than '|' and '%' as it stands, any other
// character as %XX (up to 0xFF) or %uXXXX, so that the host reads back exactly what was given. An
// escape that does not fit whole is dropped, and the line is marked as cut.
VOID PutEscaped(UINT32 Character) {
  if (Character >= 0x20 && Character <= 0x7E && Character != '|' && Character != '%') {
    LinePut(static_cast<CHAR16>(Character));
    return;
  }
  CHAR16 Escape[6];
  UINTN Length = 0;
  Escape[Length++] = u'%';
  INTN Shift = 4;
  if (Character > 0xFF) {
    Escape[Length++] = u'u';
    Shift = 12;
  }
  for (; Shift >= 0; Shift -= 4) {
    Escape[Length++] = static_cast<CHAR16>(gHexDigits[(Character >> Shift) & 0xF]);
  }
  if (gLineLength + Length + LINE_CUT_CHARS + 2 >= LINE_CHARS) {
    gLineCut = TRUE;
    return;
  }
  for (UINTN Index = 0; Index < Length; ++Index) {
    LinePut(Escape[Index]);
  }
}

}  // namespace

// Binds the writer to a text output; NULL silences it.
VOID LineBind(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) { gLineOut = ConOut; }

// Binds the writer to a serial port, which takes precedence over the text output; NULL unbinds it.
VOID LineBindSerial(EFI_SERIAL_IO_PROTOCOL *Serial) { gLineSerial = Serial; }

// Binds the lines to the first serial port, or to ConOut as ConsoleWithoutSerial says; returns
// whether they go somewhere.
BOOLEAN LineBindMachine(EFI_BOOT_SERVICES *Boot, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut,
                        BOOLEAN ConsoleWithoutSerial) {
  gLineSerial = nullptr;
  gLineOut = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Boot->LocateHandleBuffer(ByProtocol, &gEfiSerialIoProtocolGuid, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    EFI_SERIAL_IO_PROTOCOL *Serial = nullptr;
    if (Count != 0 && Boot->HandleProtocol(Handles[0], &gEfiSerialIoProtocolGuid,
                                           reinterpret_cast<VOID **>(&Serial)) == EFI_SUCCESS) {
      gLineSerial = Serial;
    }
    Boot->FreePool(Handles);
  }
  if (gLineSerial == nullptr && ConsoleWithoutSerial) {
    gLineOut = ConOut;
  }
  return gLineSerial != nullptr || gLineOut != nullptr;
}

namespace {

// Writes the finished line to the serial port as bytes (every character is ASCII by then). A port
// that takes only part of a line is given the rest a few times before the line is given up.
VOID LineSendSerial() {
  for (UINTN Index = 0; Index < gLineLength; ++Index) {
    gLineBytes[Index] = static_cast<UINT8>(gLine[Index]);
  }
  UINTN Sent = 0;
  for (UINTN Attempt = 0; Attempt < 4 && Sent < gLineLength; ++Attempt) {
    UINTN Size = gLineLength - Sent;
    EFI_STATUS Status = gLineSerial->Write(gLineSerial, &Size, gLineBytes + Sent);
    if (Size > gLineLength - Sent) {
      break;
    }
    Sent += Size;
    if (EFI_ERROR(Status) && Status != EFI_TIMEOUT) {
      break;
    }
  }
}

}  // namespace

// Appends an ASCII text as it stands, reading no further once the line is full.
VOID LineAscii(const CHAR8 *Text) {
  for (; *Text != '\0' && !gLineCut; ++Text) {
    LinePut(static_cast<CHAR16>(static_cast<UINT8>(*Text)));
  }
}

// Appends Length bytes of data, escaped, reading no further once the line is full.
VOID LineAsciiData(const CHAR8 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length && !gLineCut; ++Index) {
    PutEscaped(static_cast<UINT8>(Text[Index]));
  }
}

// Appends a UCS-2 text as data, escaped, reading no further once the line is full.
VOID LineUcs2Data(const CHAR16 *Text) {
  if (Text == nullptr) {
    LineAscii("(null)");
    return;
  }
  // Reading stops with the line full, so an unterminated text from a module is not followed further.
  for (; *Text != u'\0' && !gLineCut; ++Text) {
    PutEscaped(*Text);
  }
}

// Appends 0x and eight hexadecimal digits.
VOID LineHex32(UINT32 Value) {
  LineAscii("0x");
  for (INTN Shift = 28; Shift >= 0; Shift -= 4) {
    LinePut(static_cast<CHAR16>(gHexDigits[(Value >> Shift) & 0xF]));
  }
}

// Appends 0x and the status's hexadecimal digits, two per byte of a UINTN.
VOID LineStatus(EFI_STATUS Status) {
  LineAscii("0x");
  for (INTN Shift = 8 * static_cast<INTN>(sizeof(Status)) - 4; Shift >= 0; Shift -= 4) {
    LinePut(static_cast<CHAR16>(gHexDigits[(Status >> Shift) & 0xF]));
  }
}

// Appends two hexadecimal digits per byte, in memory order.
VOID LineHexBytes(const UINT8 *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    LinePut(static_cast<CHAR16>(gHexDigits[Bytes[Index] >> 4]));
    LinePut(static_cast<CHAR16>(gHexDigits[Bytes[Index] & 0xF]));
  }
}

// Appends an unsigned decimal number.
VOID LineDecimal(UINTN Value) {
  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) {
    LinePut(Digits[--Count]);
  }
}

// Ends the line with CR LF, the cut mark before them if text was lost, writes it and starts the next.
// The console is where failures are reported, so a failing write has nowhere to be reported to.
VOID LineEnd() {
  if (gLineCut) {
    for (UINTN Index = 0; Index < LINE_CUT_CHARS; ++Index) {
      gLine[gLineLength++] = static_cast<CHAR16>(LINE_CUT_MARK[Index]);
    }
  }
  gLine[gLineLength++] = u'\r';
  gLine[gLineLength++] = u'\n';
  gLine[gLineLength] = u'\0';
  if (gLineSerial != nullptr) {
    LineSendSerial();
  } else if (gLineOut != nullptr) {
    gLineOut->OutputString(gLineOut, gLine);
  }
  gLineLength = 0;
  gLineCut = FALSE;
}
