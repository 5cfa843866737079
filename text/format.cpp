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

// What %s and %a print for NULL (for s and S the ASCII text is widened as %a widens any), aligned as
// its characters are (the x86-64 compiler would pad it to 16 bytes).
alignas(CHAR8) static const CHAR8 NULL_STRING_ASCII[] = "<null string>";

namespace {

// Formats a nested format with its own arguments at Buffer[Index] (Buffer of BufferSize bytes, Index
// inside it); returns the index behind the text written.
UINTN EFIAPI FormatAt(CHAR16 *Buffer, UINTN BufferSize, UINTN Index, const CHAR16 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  const UINTN Result = FormatTextV(Buffer + Index, BufferSize - sizeof(CHAR16) * Index, Format, Arguments);
  VA_END(Arguments);
  return Index + Result - 1;
}

// Returns whether Character is copied as it stands: neither the terminator, a line feed or below, nor
// '%'. A character above '%' (a letter, a digit, most punctuation) is settled by one comparison, one
// below it by one more (11 to 36 are plain); the empty statement between them keeps the compiler
// from folding the two tests back into the pair that every character would pay for.
inline BOOLEAN IsPlain(UINT32 Character) {
  if (__builtin_expect(Character > u'%', 1)) {
    return TRUE;
  }
  __asm__("" : "+r"(Character));
  return Character - (u'\n' + 1) < u'%' - (u'\n' + 1);
}

// Returns Character through an empty statement, which the compiler cannot see into.
inline CHAR16 Opaque(CHAR16 Character) {
  __asm__("" : "+r"(Character));
  return Character;
}

// Copies Format[Index] to Out[Index] when it is plain; returns whether it was.
inline BOOLEAN CopyIfPlain(CHAR16 *Out, const CHAR16 *Format, UINTN Index) {
  const UINT32 Character = Format[Index];
  if (!IsPlain(Character)) {
    return FALSE;
  }
  Out[Index] = static_cast<CHAR16>(Character);
  return TRUE;
}

// Copies plain characters (none of them the terminator, a line feed or a '%') from Format to Out:
// the first (the caller has seen that it is plain), then six a step while six more fit into Room,
// each looked at before the next is read, so that the room is counted once a step. Returns how
// many it copied; the caller comes back for a run that goes on within its last five characters of
// room. A routine of its own, so that the loop has the registers to itself.
__attribute__((noinline)) UINTN CopyPlainRun(CHAR16 *Out, const CHAR16 *Format, UINTN Room) {
  Out[0] = Format[0];
  UINTN Count = 1;
  if (Room > 6) {
    UINTN Steps = (Room - 1) / 6;  // whole steps of six behind the first character
    do {
      if (!CopyIfPlain(Out, Format, Count)) {
        return Count;
      }
      if (!CopyIfPlain(Out, Format, Count + 1)) {
        return Count + 1;
      }
      if (!CopyIfPlain(Out, Format, Count + 2)) {
        return Count + 2;
      }
      if (!CopyIfPlain(Out, Format, Count + 3)) {
        return Count + 3;
      }
      if (!CopyIfPlain(Out, Format, Count + 4)) {
        return Count + 4;
      }
      if (!CopyIfPlain(Out, Format, Count + 5)) {
        return Count + 5;
      }
      Count += 6;
    } while (--Steps != 0);
  }
  return Count;
}

// The order in which %g prints the bytes of an EFI_GUID: the little-endian Data1, Data2 and Data3
// most significant byte first, then the eight bytes of Data4; a hyphen goes in front of the
// printed bytes whose bits GUID_HYPHENS sets (8-4-4-4-12 digits).
constexpr UINT8 GUID_BYTE_ORDER[sizeof(EFI_GUID)] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr UINT32 GUID_HYPHENS = (1u << 4) | (1u << 6) | (1u << 8) | (1u << 10);
static_assert(offsetof(EFI_GUID, Data2) == 4 && offsetof(EFI_GUID, Data3) == 6 && offsetof(EFI_GUID, Data4) == 8,
              "GUID_BYTE_ORDER follows the GUID's layout");

// Writes Guid at Buffer[Index] in upper-case hexadecimal, as the nested format
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of its fields prints it: each character while
// Index < Last, so that the text is cut where that format's would be. Returns the index behind it.
UINTN FormatGuid(CHAR16 *Buffer, UINTN Index, UINTN Last, const EFI_GUID *Guid) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
  for (UINTN Position = 0; Position < sizeof(EFI_GUID); Position++) {
    const UINT8 Byte = Bytes[GUID_BYTE_ORDER[Position]];
    const CHAR16 Characters[3] = {u'-', gHexDigits[Byte >> 4], gHexDigits[Byte & 0xF]};
    for (UINTN K = ((GUID_HYPHENS >> Position) & 1) != 0 ? 0 : 1; K < 3 && Index < Last; K++) {
      Buffer[Index++] = Characters[K];
    }
  }
  return Index;
}

// Reads the flags and the width of the directive whose '%' *Format points at, a '*' width from
// *Arguments, into Flags and Width; leaves *Format at the conversion character and returns it (0 when
// the format ends inside the directive).
CHAR16 ParseFlagsAndWidth(const CHAR16 **Format, VA_LIST *Arguments, UINTN *Flags, UINTN *Width) {
  const CHAR16 *At = *Format;
  CHAR16 Character;
  // Letters are looked at first: most directives are a conversion letter alone.
  for (;;) {
    Character = *++At;
    if (Character > u'9') {
      if (Character != u'l' && Character != u'L') {
        break;
      }
      *Flags |= FMT_INT64;
    } else if (Character >= u'0') {
      if (Character == u'0') {
        *Flags |= FMT_ZERO;
      }
      UINTN Digits = 0;
      while (At[1] >= u'0' && At[1] <= u'9') {
        Digits = Digits * 10 + (Character - u'0');
        Character = *++At;
      }
      *Width = Digits * 10 + (Character - u'0');
    } else if (Character == u'-') {
      *Flags |= FMT_LEFT;
    } else if (Character == u'+') {
      *Flags |= FMT_PLUS;
    } else if (Character == u' ') {
      *Flags |= FMT_SPACE;
    } else if (Character == u',') {
      *Flags |= FMT_GROUP;
    } else if (Character == u'*') {
      *Width = VA_ARG(*Arguments, UINTN);
    } else {
      break;
    }
  }
  *Format = At;
  return Character;
}

// Writes Value in decimal (Conversion 'd') or hexadecimal at Buffer[*Index]: straight into the buffer
// when the rest of it (up to Last) holds a whole number field, moving *Index behind the text and
// returning NULL; otherwise into Work (NUMBER_BUFFER_CHARS), which is returned for the caller to copy
// as much as fits.
const CHAR16 *EmitNumber(CHAR16 *Buffer, UINTN *Index, UINTN Last, CHAR16 *Work, CHAR16 Conversion, UINT64 Value,
                         UINTN Flags, UINTN Width) {
  const BOOLEAN Direct = Last - *Index >= NUMBER_BUFFER_CHARS;
  CHAR16 *Out = Direct ? Buffer + *Index : Work;
  UINTN Length;
  if (Conversion == u'd') {
    Length = FormatDecimalNumber(Out, static_cast<INT64>(Value), Flags, Width);
  } else {
    Length = FormatHexNumber(Out, Value, Flags, Width);
  }
  if (!Direct) {
    return Work;
  }
  *Index += Length;
  return nullptr;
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
  const UINTN Last = Capacity - 1;
  UINTN Index = 0;
  CHAR16 Number[NUMBER_BUFFER_CHARS];

  while (*Format != 0 && Index < Last) {
    CHAR16 Character = *Format;
    if (Character > u'\n' && Character != u'%') {
      // A run of plain characters, most of every message, goes by a loop of its own.
      const UINTN Copied = CopyPlainRun(Buffer + Index, Format, Last - Index);
      Index += Copied;
      Format += Copied;
      continue;
    }
    if (Character != u'%') {
      if (Character == u'\n') {
        if (Index + 2 < Capacity) {
          Buffer[Index++] = u'\r';
        }
      }
      Buffer[Index++] = Character;
      Format++;
      continue;
    }

    UINTN Flags = 0;
    UINTN Width = 0;
    Character = ParseFlagsAndWidth(&Format, &Arguments, &Flags, &Width);
    if (Character == 0) {
      break;
    }
    Format++;

    const CHAR16 *Text = nullptr;
    const CHAR8 *AsciiText = nullptr;
    // The numbers, most directives of the messages, are told apart by the first tests; the other
    // conversions' chain sees the character through an empty statement, which keeps the compiler
    // from folding these tests back into it.
    if (Character == u'x' || Character == u'd' || Character == u'X') {
      if (Character == u'X') {
        Flags |= FMT_ZERO;
        Width = 16;
      }
      const UINT64 Value =
          (Flags & FMT_INT64) != 0 ? VA_ARG(Arguments, unsigned long long) : VA_ARG(Arguments, UINT32);
      Text = EmitNumber(Buffer, &Index, Last, Number, Character, Value, Flags, Width);
      if (Text == nullptr) {
        continue;
      }
      Width = 0;
    } else switch (Opaque(Character)) {
      case u's':
      case u'S':
        Text = VA_ARG(Arguments, const CHAR16 *);
        if (Text == nullptr) {
          AsciiText = NULL_STRING_ASCII;
        }
        break;
      case u'a':
        AsciiText = VA_ARG(Arguments, const CHAR8 *);
        if (AsciiText == nullptr) {
          AsciiText = NULL_STRING_ASCII;
        }
        break;
      case u'c':
        Buffer[Index++] = static_cast<CHAR16>(VA_ARG(Arguments, UINT32));
        continue;
      case u'g': {
        const EFI_GUID *Guid = VA_ARG(Arguments, const EFI_GUID *);
        if (Guid != nullptr) {
          Index = FormatGuid(Buffer, Index, Last, Guid);
        }
        continue;
      }
      case u't': {
        const EFI_TIME *Time = VA_ARG(Arguments, const EFI_TIME *);
        if (Time != nullptr) {
          Index = FormatAt(Buffer, BufferSize, Index, u"%02d/%02d/%04d  %02d:%02d", static_cast<UINT32>(Time->Month),
                           static_cast<UINT32>(Time->Day), static_cast<UINT32>(Time->Year),
                           static_cast<UINT32>(Time->Hour), static_cast<UINT32>(Time->Minute));
        }
        continue;
      }
      case u'r': {
        const EFI_STATUS Status = VA_ARG(Arguments, EFI_STATUS);
        const STATUS_TEXT_ENTRY *Entry = gStatusTexts;
        while (Entry->Text != nullptr && Entry->Status != Status) {
          Entry++;
        }
        // The name as %a prints it, without this directive's width.
        if (Entry->Text != nullptr) {
          AsciiText = Entry->Text;
          Width = 0;
          break;
        }
        Index = FormatAt(Buffer, BufferSize, Index, u"%" UINTN_FORMAT_LENGTH u"X", Status);
        continue;
      }
      default:
        Buffer[Index++] = Character;
        continue;
    }

    // The string's characters (an ASCII one's widened) while the buffer has room.
    UINTN Stored = 0;
    for (;; Stored++) {
      const CHAR16 Next = Text != nullptr ? Text[Stored] : static_cast<UINT8>(AsciiText[Stored]);
      if (Next == 0 || Index >= Last) {
        break;
      }
      Buffer[Index++] = Next;
    }
    while (Stored < Width && Index < Last) {
      Buffer[Index++] = u' ';
      Stored++;
    }
  }

  Buffer[Index] = 0;
  return Index + 1;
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
