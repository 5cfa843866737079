// The service's log: a ring of text lines that slots 37, 38 and 149 write, each
// line also echoed to the console of the system table the service started with.
// Slots 38 and 149 format their text first with the small engine below.
#include "service/service_internal.h"

namespace {

TS_LOG_LINE gTsLog[TS_LOG_LINES] = {};
UINTN gTsLogFirst = 0;  // ring index of the oldest line
UINTN gTsLogCount = 0;
UINTN gTsLogDropped = 0;

// Collects formatted characters into a bounded buffer and counts every one offered.
struct TS_SINK {
  CHAR16 *Buffer;
  UINTN Chars;
  UINTN Length;
};

// Stores Character if it fits (room is kept for the terminator) and counts it.
VOID Put(TS_SINK *Sink, CHAR16 Character) {
  if (Sink->Length + 1 < Sink->Chars) {
    Sink->Buffer[Sink->Length] = Character;
  }
  ++Sink->Length;
}

// Writes Text padded with blanks to Width (after the text when LeftAlign).
VOID PutPadded(TS_SINK *Sink, const CHAR16 *Text, UINTN Length, UINTN Width, BOOLEAN LeftAlign, CHAR16 Pad) {
  UINTN Start = 0;
  if (Pad == u'0' && Length != 0 && Text[0] == u'-') {
    Put(Sink, u'-');
    Start = 1;
  }
  for (UINTN Index = Length; !LeftAlign && Index < Width; ++Index) {
    Put(Sink, Pad);
  }
  for (UINTN Index = Start; Index < Length; ++Index) {
    Put(Sink, Text[Index]);
  }
  for (UINTN Index = Length; LeftAlign && Index < Width; ++Index) {
    Put(Sink, u' ');
  }
}

// The digits of a UINTN in decimal, with a minus sign.
constexpr UINTN TS_NUMBER_CHARS = 24;

// Renders Value in Base (10 or 16) into Digits, Negative adding a minus; returns the length.
UINTN RenderNumber(CHAR16 *Digits, UINTN Value, UINT32 Base, BOOLEAN Negative, BOOLEAN Upper, UINTN MinDigits) {
  const char *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  CHAR16 Reversed[TS_NUMBER_CHARS];
  UINTN Count = 0;
  do {
    Reversed[Count++] = static_cast<CHAR16>(Set[Value % Base]);
    Value /= Base;
  } while (Value != 0);
  while (Count < MinDigits) {
    Reversed[Count++] = u'0';
  }
  UINTN Length = 0;
  if (Negative) {
    Digits[Length++] = u'-';
  }
  while (Count != 0) {
    Digits[Length++] = Reversed[--Count];
  }
  return Length;
}

// Writes Guid as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.
VOID PutGuid(TS_SINK *Sink, const EFI_GUID *Guid) {
  CHAR16 Digits[16];
  UINTN Length = RenderNumber(Digits, Guid->Data1, 16, FALSE, TRUE, 8);
  PutPadded(Sink, Digits, Length, 0, FALSE, u' ');
  Put(Sink, u'-');
  Length = RenderNumber(Digits, Guid->Data2, 16, FALSE, TRUE, 4);
  PutPadded(Sink, Digits, Length, 0, FALSE, u' ');
  Put(Sink, u'-');
  Length = RenderNumber(Digits, Guid->Data3, 16, FALSE, TRUE, 4);
  PutPadded(Sink, Digits, Length, 0, FALSE, u' ');
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (Index == 0 || Index == 2) {
      Put(Sink, u'-');
    }
    Length = RenderNumber(Digits, Guid->Data4[Index], 16, FALSE, TRUE, 2);
    PutPadded(Sink, Digits, Length, 0, FALSE, u' ');
  }
}

// Appends one line to the ring (pushing out the oldest when full) and echoes it to the console.
// Returns TRUE if the line fitted whole.
BOOLEAN AddLine(UINTN Slot, const UINTN Args[4], const CHAR16 *Text, UINTN Length) {
  if (gTsLogCount == TS_LOG_LINES) {
    gTsLogFirst = (gTsLogFirst + 1) % TS_LOG_LINES;
    --gTsLogCount;
    ++gTsLogDropped;
  }
  TS_LOG_LINE *Line = &gTsLog[(gTsLogFirst + gTsLogCount) % TS_LOG_LINES];
  ++gTsLogCount;
  Line->Slot = Slot;
  for (UINTN Index = 0; Index < 4; ++Index) {
    Line->Args[Index] = Args[Index];
  }
  UINTN Kept = Length < TS_LOG_LINE_CHARS - 1 ? Length : TS_LOG_LINE_CHARS - 1;
  for (UINTN Index = 0; Index < Kept; ++Index) {
    Line->Text[Index] = Text[Index];
  }
  Line->Text[Kept] = 0;

  EFI_SYSTEM_TABLE *SystemTable = TsServiceSystemTable();
  if (SystemTable != nullptr && SystemTable->ConOut != nullptr) {
    CHAR16 Echo[TS_LOG_LINE_CHARS + 2];
    TsCopyBounded(Echo, TS_LOG_LINE_CHARS, Line->Text);
    Echo[Kept] = u'\r';
    Echo[Kept + 1] = u'\n';
    Echo[Kept + 2] = 0;
    SystemTable->ConOut->OutputString(SystemTable->ConOut, Echo);
  }
  return Kept == Length;
}

// Splits Text at line feeds (carriage returns dropped) into log lines; an empty text is one
// empty line. Returns EFI_SUCCESS, or EFI_WARN_BUFFER_TOO_SMALL if a line had to be cut.
EFI_STATUS AddText(UINTN Slot, const UINTN Args[4], const CHAR16 *Text) {
  EFI_STATUS Status = EFI_SUCCESS;
  CHAR16 Piece[TS_LOG_LINE_CHARS];
  UINTN Length = 0;
  BOOLEAN Open = TRUE;
  for (const CHAR16 *Cursor = Text;; ++Cursor) {
    if (*Cursor == u'\r') {
      continue;
    }
    if (*Cursor == u'\n' || (*Cursor == 0 && Open)) {
      if (!AddLine(Slot, Args, Piece, Length)) {
        Status = EFI_WARN_BUFFER_TOO_SMALL;
      }
      Length = 0;
      Open = FALSE;
    }
    if (*Cursor == 0) {
      return Status;
    }
    if (*Cursor != u'\n') {
      if (Length < TS_LOG_LINE_CHARS) {
        Piece[Length] = *Cursor;
      }
      ++Length;
      Open = TRUE;
    }
  }
}

// Formats Format and adds the text to the log; cut text yields EFI_WARN_BUFFER_TOO_SMALL.
EFI_STATUS AddFormatted(UINTN Slot, const UINTN Args[4], const CHAR16 *Format, VA_LIST Arguments) {
  CHAR16 Text[TS_LOG_TEXT_CHARS];
  UINTN Length = TsFormatV(Text, TS_LOG_TEXT_CHARS, Format, Arguments);
  EFI_STATUS Status = AddText(Slot, Args, Text);
  return Length >= TS_LOG_TEXT_CHARS ? EFI_WARN_BUFFER_TOO_SMALL : Status;
}

}  // namespace

// Formats Format into Buffer. Understands %% %c %s (UCS-2) %a (ASCII) %d %i %u %x %X %p
// %r (status, hex) and %g (EFI_GUID *), with the flags '-' and '0', a width (digits or '*')
// and an 'l' that reads a UINTN-wide argument for %d %i %u %x %X (the same as without it on IA32;
// %p and %r are pointer-wide on both). Other conversions are written out unchanged and
// take no argument. Returns the length of the whole text.
UINTN TsFormatV(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Format, VA_LIST Args) {
  TS_SINK Sink = {Buffer, BufferChars, 0};
  if (BufferChars == 0) {
    return 0;
  }
  for (const CHAR16 *Cursor = Format; *Cursor != 0; ++Cursor) {
    if (*Cursor != u'%') {
      Put(&Sink, *Cursor);
      continue;
    }
    const CHAR16 *Start = Cursor++;
    BOOLEAN LeftAlign = FALSE;
    CHAR16 Pad = u' ';
    for (; *Cursor == u'-' || *Cursor == u'0'; ++Cursor) {
      if (*Cursor == u'-') {
        LeftAlign = TRUE;
      } else {
        Pad = u'0';
      }
    }
    UINTN Width = 0;
    if (*Cursor == u'*') {
      Width = VA_ARG(Args, UINTN);
      ++Cursor;
    }
    // Every digit is consumed; the width stops growing once it is past any that can be written.
    for (; *Cursor >= u'0' && *Cursor <= u'9'; ++Cursor) {
      if (Width <= TS_LOG_TEXT_CHARS) {
        Width = Width * 10 + (*Cursor - u'0');
      }
    }
    if (Width > TS_LOG_TEXT_CHARS) {
      Width = TS_LOG_TEXT_CHARS;
    }
    BOOLEAN Long = FALSE;
    while (*Cursor == u'l') {
      Long = TRUE;
      ++Cursor;
    }
    if (LeftAlign) {
      Pad = u' ';
    }
    CHAR16 Digits[TS_NUMBER_CHARS];
    UINTN Length = 0;
    switch (*Cursor) {
      case u'%':
        Put(&Sink, u'%');
        break;
      case u'c':
        Digits[0] = static_cast<CHAR16>(VA_ARG(Args, int));
        PutPadded(&Sink, Digits, 1, Width, LeftAlign, u' ');
        break;
      case u's': {
        const CHAR16 *Text = VA_ARG(Args, const CHAR16 *);
        if (Text == nullptr) {
          Text = u"(null)";
        }
        PutPadded(&Sink, Text, TsLength(Text), Width, LeftAlign, u' ');
        break;
      }
      case u'a': {
        const CHAR8 *Text = VA_ARG(Args, const CHAR8 *);
        if (Text == nullptr) {
          Text = "(null)";
        }
        UINTN TextLength = 0;
        while (Text[TextLength] != 0) {
          ++TextLength;
        }
        for (UINTN Index = TextLength; !LeftAlign && Index < Width; ++Index) {
          Put(&Sink, u' ');
        }
        for (UINTN Index = 0; Index < TextLength; ++Index) {
          Put(&Sink, static_cast<CHAR16>(static_cast<UINT8>(Text[Index])));
        }
        for (UINTN Index = TextLength; LeftAlign && Index < Width; ++Index) {
          Put(&Sink, u' ');
        }
        break;
      }
      case u'd':
      case u'i': {
        const INTN Value = Long ? VA_ARG(Args, INTN) : VA_ARG(Args, INT32);
        const UINTN Magnitude = Value < 0 ? 0u - static_cast<UINTN>(Value) : static_cast<UINTN>(Value);
        Length = RenderNumber(Digits, Magnitude, 10, Value < 0, FALSE, 1);
        PutPadded(&Sink, Digits, Length, Width, LeftAlign, Pad);
        break;
      }
      case u'u':
        Length = RenderNumber(Digits, Long ? VA_ARG(Args, UINTN) : VA_ARG(Args, UINT32), 10, FALSE, FALSE, 1);
        PutPadded(&Sink, Digits, Length, Width, LeftAlign, Pad);
        break;
      case u'x':
      case u'X':
        Length = RenderNumber(Digits, Long ? VA_ARG(Args, UINTN) : VA_ARG(Args, UINT32), 16, FALSE, *Cursor == u'X',
                              1);
        PutPadded(&Sink, Digits, Length, Width, LeftAlign, Pad);
        break;
      case u'p':
        Length = RenderNumber(Digits, reinterpret_cast<UINTN>(VA_ARG(Args, VOID *)), 16, FALSE, TRUE,
                              2 * sizeof(VOID *));
        PutPadded(&Sink, Digits, Length, Width, LeftAlign, u' ');
        break;
      case u'r':
        Length = RenderNumber(Digits, VA_ARG(Args, EFI_STATUS), 16, FALSE, TRUE, 1);
        Put(&Sink, u'0');
        Put(&Sink, u'x');
        PutPadded(&Sink, Digits, Length, 0, FALSE, u' ');
        break;
      case u'g': {
        const EFI_GUID *Guid = VA_ARG(Args, const EFI_GUID *);
        if (Guid == nullptr) {
          PutPadded(&Sink, u"(null)", 6, 0, FALSE, u' ');
        } else {
          PutGuid(&Sink, Guid);
        }
        break;
      }
      case 0:
        --Cursor;
        for (const CHAR16 *Copy = Start; Copy <= Cursor; ++Copy) {
          Put(&Sink, *Copy);
        }
        break;
      default:
        for (const CHAR16 *Copy = Start; Copy <= Cursor; ++Copy) {
          Put(&Sink, *Copy);
        }
        break;
    }
  }
  Buffer[Sink.Length < BufferChars ? Sink.Length : BufferChars - 1] = 0;
  return Sink.Length;
}

// Slot 37: adds Text, already formatted by the caller, to the log as it stands.
EFI_STATUS EFIAPI TsWriteFormatted(UINTN W, UINTN X, UINTN Y, UINTN Z, const CHAR16 *Text) {
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Args[4] = {W, X, Y, Z};
  return AddText(TS_SLOT_WRITE_FORMATTED, Args, Text);
}

// Slot 38: formats Format with Args and adds the text to the log under the two tags.
EFI_STATUS EFIAPI TsWriteTaggedV(UINT32 Tag1, UINT32 Tag2, const CHAR16 *Format, VA_LIST Args) {
  if (Format == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Tags[4] = {Tag1, Tag2, 0, 0};
  return AddFormatted(TS_SLOT_WRITE_TAGGED_V, Tags, Format, Args);
}

// Slot 149: formats Format with Args and adds the text to the log.
EFI_STATUS EFIAPI TsWriteV(UINTN W, const CHAR16 *Format, VA_LIST Args) {
  if (Format == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Values[4] = {W, 0, 0, 0};
  return AddFormatted(TS_SLOT_WRITE_V, Values, Format, Args);
}

// Empties the log.
VOID TsResetLog() {
  for (TS_LOG_LINE &Line : gTsLog) {
    Line = TS_LOG_LINE{};
  }
  gTsLogFirst = 0;
  gTsLogCount = 0;
  gTsLogDropped = 0;
}

// Returns the number of lines the ring holds.
UINTN TsLogLineCount() { return gTsLogCount; }

// Returns line Index, 0 being the oldest kept, or NULL past the last.
const TS_LOG_LINE *TsLogLineAt(UINTN Index) {
  return Index < gTsLogCount ? &gTsLog[(gTsLogFirst + Index) % TS_LOG_LINES] : nullptr;
}

// Returns the number of lines pushed out of the full ring since the last reset.
UINTN TsLogLinesDropped() { return gTsLogDropped; }
