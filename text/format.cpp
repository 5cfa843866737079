// The format engine behind every message, and its buffer and console front-ends.
#include "text/format.h"

#include "lib/globals.h"
#include "text/number.h"
#include "text/strings.h"

const STATUS_TEXT_ENTRY gStatusTexts[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EfiError(0), nullptr},  // ends the table
};

// What a NULL string prints, for s and S as for a: the ASCII text is widened as %a widens any. Aligned
// as its characters are (the x86-64 compiler would pad it to 16 bytes).
alignas(CHAR8) static const CHAR8 NULL_STRING_ASCII[] = "<null string>";

namespace {

// Returns whether Character is copied as it stands: neither the terminator, a line feed or below, nor '%'.
inline BOOLEAN IsPlain(UINT32 Character) { return Character > u'\n' && Character != u'%'; }

// Formats a nested format with its own arguments at Out, inside Buffer of BufferSize bytes; returns
// the position behind the text written.
CHAR16 *EFIAPI FormatAt(CHAR16 *Buffer, UINTN BufferSize, CHAR16 *Out, const CHAR16 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  const UINTN Result = FormatTextV(Out, BufferSize - sizeof(CHAR16) * static_cast<UINTN>(Out - Buffer), Format,
                                   Arguments);
  VA_END(Arguments);
  return Out + Result - 1;
}

// Copies the run of plain characters at Format (none of them the terminator, a line feed
// or a '%'; the first is plain) to Out, at most Room of them (at least 1); returns how many.
// Four characters a step while four more fit, each looked at before the next is read, so that
// the room is counted once a step. A routine of its own, so that the loop has the registers to itself.
__attribute__((noinline)) UINTN CopyPlainRun(CHAR16 *Out, const CHAR16 *Format, UINTN Room) {
  const CHAR16 *At = Format;
  const CHAR16 *const End = Format + Room;
  *Out = *At;
  while (End - At > 4) {
    UINT32 Character = At[1];
    if (!IsPlain(Character)) {
      return static_cast<UINTN>(At - Format) + 1;
    }
    Out[1] = static_cast<CHAR16>(Character);
    Character = At[2];
    if (!IsPlain(Character)) {
      return static_cast<UINTN>(At - Format) + 2;
    }
    Out[2] = static_cast<CHAR16>(Character);
    Character = At[3];
    if (!IsPlain(Character)) {
      return static_cast<UINTN>(At - Format) + 3;
    }
    Out[3] = static_cast<CHAR16>(Character);
    Character = At[4];
    if (!IsPlain(Character)) {
      return static_cast<UINTN>(At - Format) + 4;
    }
    Out[4] = static_cast<CHAR16>(Character);
    At += 4;
    Out += 4;
  }
  while (++At < End && IsPlain(*At)) {
    *++Out = *At;
  }
  return static_cast<UINTN>(At - Format);
}

}  // namespace

// Formats Format with Arguments into Buffer (BufferSize bytes; the last whole character is
// kept for the terminator). Returns the characters written plus one, or 0 when BufferSize
// leaves no room even for the terminator, in which case nothing is written.
UINTN FormatTextV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST Arguments) {
  const UINTN Capacity = BufferSize / sizeof(CHAR16);
  if (Capacity == 0) {
    return 0;
  }
  CHAR16 *Out = Buffer;
  CHAR16 *const Last = Buffer + Capacity - 1;  // the terminator's place when the buffer is full
  CHAR16 Number[NUMBER_BUFFER_CHARS];

  for (;;) {
    CHAR16 Character = *Format;
    if (Character == 0 || Out >= Last) {
      break;
    }
    if (IsPlain(Character)) {
      // A run of plain characters, most of every message, goes by a loop of its own.
      const UINTN Copied = CopyPlainRun(Out, Format, static_cast<UINTN>(Last - Out));
      Out += Copied;
      Format += Copied;
      continue;
    }
    Format++;
    if (Character != u'%') {
      // A line feed takes a carriage return before it while both fit.
      if (Character == u'\n' && Last - Out > 1) {
        *Out++ = u'\r';
      }
      *Out++ = Character;
      continue;
    }

    // The flags and the width, up to the conversion character; a '*' width is read from the
    // arguments. Letters are looked at first: most directives are a conversion letter alone.
    UINTN Flags = 0;
    UINTN Width = 0;
    for (;; Format++) {
      Character = *Format;
      if (Character > u'9') {
        if (Character != u'l' && Character != u'L') {
          break;
        }
        Flags |= FMT_INT64;
      } else if (Character >= u'0') {
        if (Character == u'0') {
          Flags |= FMT_ZERO;
        }
        Width = Character - u'0';
        while (Format[1] >= u'0' && Format[1] <= u'9') {
          Width = Width * 10 + (*++Format - u'0');
        }
      } else if (Character == u'-') {
        Flags |= FMT_LEFT;
      } else if (Character == u'+') {
        Flags |= FMT_PLUS;
      } else if (Character == u' ') {
        Flags |= FMT_SPACE;
      } else if (Character == u',') {
        Flags |= FMT_GROUP;
      } else if (Character == u'*') {
        Width = VA_ARG(Arguments, UINTN);
      } else {
        break;
      }
    }
    if (Character == 0) {
      break;
    }
    Format++;

    const CHAR16 *Text = nullptr;
    const CHAR8 *AsciiText = nullptr;
    if (Character == u'x' || Character == u'd' || Character == u'X') {
      if (Character == u'X') {
        Flags |= FMT_ZERO;
        Width = 16;
      }
      const UINT64 Value =
          (Flags & FMT_INT64) != 0 ? VA_ARG(Arguments, unsigned long long) : VA_ARG(Arguments, UINT32);
      // Straight into the buffer when the rest of it holds a whole number field; otherwise into
      // the work area, copied below as far as it fits.
      const BOOLEAN Direct = Last - Out >= static_cast<INTN>(NUMBER_BUFFER_CHARS);
      CHAR16 *const Field = Direct ? Out : Number;
      const UINTN Length = Character == u'd' ? FormatDecimalNumber(Field, static_cast<INT64>(Value), Flags, Width)
                                             : FormatHexNumber(Field, Value, Flags, Width);
      if (Direct) {
        Out += Length;
        continue;
      }
      Text = Number;
      Width = 0;
    } else if (Character == u's' || Character == u'S') {
      Text = VA_ARG(Arguments, const CHAR16 *);
      if (Text == nullptr) {
        AsciiText = NULL_STRING_ASCII;
      }
    } else if (Character == u'a') {
      AsciiText = VA_ARG(Arguments, const CHAR8 *);
      if (AsciiText == nullptr) {
        AsciiText = NULL_STRING_ASCII;
      }
    } else if (Character == u'c') {
      *Out++ = static_cast<CHAR16>(VA_ARG(Arguments, UINT32));
      continue;
    } else if (Character == u'g') {
      const EFI_GUID *Guid = VA_ARG(Arguments, const EFI_GUID *);
      if (Guid != nullptr) {
        Out = FormatAt(Buffer, BufferSize, Out, u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid->Data1,
                       static_cast<UINT32>(Guid->Data2), static_cast<UINT32>(Guid->Data3),
                       static_cast<UINT32>(Guid->Data4[0]), static_cast<UINT32>(Guid->Data4[1]),
                       static_cast<UINT32>(Guid->Data4[2]), static_cast<UINT32>(Guid->Data4[3]),
                       static_cast<UINT32>(Guid->Data4[4]), static_cast<UINT32>(Guid->Data4[5]),
                       static_cast<UINT32>(Guid->Data4[6]), static_cast<UINT32>(Guid->Data4[7]));
      }
      continue;
    } else if (Character == u't') {
      const EFI_TIME *Time = VA_ARG(Arguments, const EFI_TIME *);
      if (Time != nullptr) {
        Out = FormatAt(Buffer, BufferSize, Out, u"%02d/%02d/%04d  %02d:%02d", static_cast<UINT32>(Time->Month),
                       static_cast<UINT32>(Time->Day), static_cast<UINT32>(Time->Year),
                       static_cast<UINT32>(Time->Hour), static_cast<UINT32>(Time->Minute));
      }
      continue;
    } else if (Character == u'r') {
      const EFI_STATUS Status = VA_ARG(Arguments, EFI_STATUS);
      const STATUS_TEXT_ENTRY *Entry = gStatusTexts;
      while (Entry->Text != nullptr && Entry->Status != Status) {
        Entry++;
      }
      if (Entry->Text == nullptr) {
        Out = FormatAt(Buffer, BufferSize, Out, u"%" UINTN_FORMAT_LENGTH u"X", Status);
        continue;
      }
      // The name as %a prints it, without this directive's width.
      AsciiText = Entry->Text;
      Width = 0;
    } else {
      // '%' and any character that is no conversion stand for themselves.
      *Out++ = Character;
      continue;
    }

    CHAR16 *const FieldStart = Out;
    if (Text != nullptr) {
      while (*Text != 0 && Out < Last) {
        *Out++ = *Text++;
      }
    } else {
      while (*AsciiText != 0 && Out < Last) {
        *Out++ = static_cast<UINT8>(*AsciiText++);
      }
    }
    while (static_cast<UINTN>(Out - FieldStart) < Width && Out < Last) {
      *Out++ = u' ';
    }
  }

  *Out = 0;
  return static_cast<UINTN>(Out - Buffer) + 1;
}

// Formats into Buffer of BufferSize bytes; returns FormatTextV's result.
UINTN EFIAPI FormatText(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  const UINTN Result = FormatTextV(Buffer, BufferSize, Format, Arguments);
  VA_END(Arguments);
  return Result;
}

namespace {

// Returns the console output of the system table, or NULL when there is none.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConsoleOut() { return gSystemTable != nullptr ? gSystemTable->ConOut : nullptr; }

// Returns the standard error output of the system table, or NULL when there is none.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StandardError() { return gSystemTable != nullptr ? gSystemTable->StdErr : nullptr; }

// Widens an ASCII format of at most 319 characters, terminator included, into Wide
// (CONSOLE_PRINT_CHARS characters). Returns FALSE, writing nothing, for a longer format.
BOOLEAN WidenFormat(CHAR16 *Wide, const CHAR8 *Format) {
  if (AsciiLength(Format) > CONSOLE_PRINT_CHARS - 1) {
    return FALSE;
  }
  UINTN Index = 0;
  do {
    Wide[Index] = static_cast<UINT8>(Format[Index]);
  } while (Format[Index++] != 0);
  return TRUE;
}

// Formats Format into a console line and writes it to Console, if there is one; returns the engine's result.
UINTN PrintLine(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, const CHAR16 *Format, VA_LIST Arguments) {
  CHAR16 Line[CONSOLE_PRINT_CHARS];
  const UINTN Result = FormatTextV(Line, sizeof(Line), Format, Arguments);
  if (Console != nullptr) {
    Console->OutputString(Console, Line);
  }
  return Result;
}

}  // namespace

// Formats into a console line and writes it to the console output; returns the engine's result.
UINTN EFIAPI ConOutPrint(const CHAR16 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  const UINTN Result = PrintLine(ConsoleOut(), Format, Arguments);
  VA_END(Arguments);
  return Result;
}

// ConOutPrint for an ASCII format; returns 0 and prints nothing for a format over 319 characters.
UINTN EFIAPI ConOutPrintAscii(const CHAR8 *Format, ...) {
  CHAR16 WideFormat[CONSOLE_PRINT_CHARS];
  if (!WidenFormat(WideFormat, Format)) {
    return 0;
  }
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  const UINTN Result = PrintLine(ConsoleOut(), WideFormat, Arguments);
  VA_END(Arguments);
  return Result;
}

// Writes Tag in red, then the formatted ASCII Format, to the standard error output.
// Returns the engine's result, or 0 and prints nothing for a format over 319 characters.
UINTN EFIAPI StdErrPrintAscii(const CHAR16 *Tag, const CHAR8 *Format, ...) {
  CHAR16 WideFormat[CONSOLE_PRINT_CHARS];
  if (!WidenFormat(WideFormat, Format)) {
    return 0;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = StandardError();
  if (Tag != nullptr && Console != nullptr) {
    Console->SetAttribute(Console, EFI_RED | EFI_BLACK);
    Console->OutputString(Console, const_cast<CHAR16 *>(Tag));
    Console->SetAttribute(Console, EFI_WHITE | EFI_BLACK);
  }
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  const UINTN Result = PrintLine(Console, WideFormat, Arguments);
  VA_END(Arguments);
  return Result;
}
