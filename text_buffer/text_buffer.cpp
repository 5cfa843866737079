// Building bounded ASCII texts.
#include "text_buffer/text_buffer.h"

namespace {

// Appends one character when room is left for it and the terminator.
VOID TextPut(TEXT_BUFFER *Text, CHAR8 Character) {
  if (Text->Length + 1 < Text->Capacity) {
    Text->Data[Text->Length++] = Character;
    Text->Data[Text->Length] = '\0';
  } else {
    Text->Overflow = TRUE;
  }
}

const CHAR8 gTextHexDigits[] = "0123456789ABCDEF";

}  // namespace

// Starts an empty, terminated text.
VOID TextStart(TEXT_BUFFER *Text, CHAR8 *Data, UINTN Capacity) {
  Text->Data = Data;
  Text->Capacity = Capacity;
  Text->Length = 0;
  Text->Overflow = FALSE;
  Data[0] = '\0';
}

// Appends an ASCII text as it stands.
VOID TextAscii(TEXT_BUFFER *Text, const CHAR8 *Ascii) {
  for (; *Ascii != '\0'; ++Ascii) {
    TextPut(Text, *Ascii);
  }
}

// Appends a decimal number with at least Digits digits.
VOID TextDecimal(TEXT_BUFFER *Text, UINT32 Value, UINTN Digits) {
  CHAR8 Reversed[10];
  UINTN Count = 0;
  do {
    Reversed[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINTN Pad = Count; Pad < Digits; ++Pad) {
    TextPut(Text, '0');
  }
  while (Count != 0) {
    TextPut(Text, Reversed[--Count]);
  }
}

// Appends 0x and eight hexadecimal digits.
VOID TextHex32(TEXT_BUFFER *Text, UINT32 Value) {
  TextAscii(Text, "0x");
  TextHexDigits(Text, Value, 8);
}

// Appends 0x and the status's hexadecimal digits, two per byte of a UINTN.
VOID TextStatus(TEXT_BUFFER *Text, EFI_STATUS Status) {
  TextAscii(Text, "0x");
  for (INTN Shift = 8 * static_cast<INTN>(sizeof(Status)) - 4; Shift >= 0; Shift -= 4) {
    TextPut(Text, gTextHexDigits[(Status >> Shift) & 0xF]);
  }
}

// Appends Digits hexadecimal digits, the highest first.
VOID TextHexDigits(TEXT_BUFFER *Text, UINT32 Value, UINTN Digits) {
  Digits = Digits > 8 ? 8 : Digits;
  for (INTN Shift = static_cast<INTN>(4 * Digits) - 4; Shift >= 0; Shift -= 4) {
    TextPut(Text, gTextHexDigits[(Value >> Shift) & 0xF]);
  }
}

// Pads the current line with blanks to Column characters.
VOID TextPadTo(TEXT_BUFFER *Text, UINTN Column) {
  UINTN LineStart = Text->Length;
  while (LineStart != 0 && Text->Data[LineStart - 1] != '\n') {
    --LineStart;
  }
  for (UINTN Used = Text->Length - LineStart; Used < Column && !Text->Overflow; ++Used) {
    TextPut(Text, ' ');
  }
}

// Appends a JSON string: quote, backslash and control characters escaped.
VOID TextJsonString(TEXT_BUFFER *Text, const CHAR8 *Ascii) {
  TextPut(Text, '"');
  for (; *Ascii != '\0'; ++Ascii) {
    UINT8 Character = static_cast<UINT8>(*Ascii);
    if (Character == '"' || Character == '\\') {
      TextPut(Text, '\\');
      TextPut(Text, *Ascii);
    } else if (Character < 0x20 || Character > 0x7E) {
      TextAscii(Text, "\\u00");
      TextPut(Text, gTextHexDigits[Character >> 4]);
      TextPut(Text, gTextHexDigits[Character & 0xF]);
    } else {
      TextPut(Text, *Ascii);
    }
  }
  TextPut(Text, '"');
}

// Appends a calendar time.
VOID TextTime(TEXT_BUFFER *Text, const EFI_TIME *Time, CHAR8 Separator) {
  TextDecimal(Text, Time->Year, 4);
  TextAscii(Text, "-");
  TextDecimal(Text, Time->Month, 2);
  TextAscii(Text, "-");
  TextDecimal(Text, Time->Day, 2);
  TextPut(Text, Separator);
  TextDecimal(Text, Time->Hour, 2);
  TextAscii(Text, ":");
  TextDecimal(Text, Time->Minute, 2);
  TextAscii(Text, ":");
  TextDecimal(Text, Time->Second, 2);
}
