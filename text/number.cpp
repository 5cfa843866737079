// Number rendering for the format engine, 64-bit arithmetic built from 32-bit
// operations, and conversions between hexadecimal text and byte buffers.
#include "text/number.h"

// The hex digits, aligned as their characters are (the x86-64 compiler would pad them to 16 bytes).
alignas(CHAR16) const CHAR16 gHexDigits[17] = u"0123456789ABCDEF";

namespace {

// Writes the Count characters (at least one) of a work area built from the least significant end
// into Buffer, most significant first, and terminates it.
VOID ReverseInto(CHAR16 *Buffer, const CHAR16 *Work, UINTN Count) {
  UINTN Index = 0;
  do {
    Buffer[Index] = Work[Count - 1 - Index];
  } while (++Index != Count);
  Buffer[Count] = 0;
}

// Returns Value / 10 by a multiplication: the high part of Value * (2^35 / 10, rounded up) is exact
// for every 32-bit value, and a multiply is many times faster than the divide instruction.
inline UINT32 TenthOf(UINT32 Value) { return static_cast<UINT32>((static_cast<UINT64>(Value) * 0xCCCCCCCDu) >> 35); }

}  // namespace

// Writes Value in upper-case hexadecimal into Buffer: padded on the left to Width unless
// FMT_LEFT, its high digits cut when longer than a non-zero Width. The text's length is
// known before the first digit, so the digits go straight to their places, the least
// significant last. Returns the characters written, the terminator not counted. Out of line, as
// FormatDecimalNumber: the format engine calls each from one place, where inlining it would grow
// the image.
__attribute__((noinline)) UINTN FormatHexNumber(CHAR16 *Buffer, UINT64 Value, UINTN Flags, UINTN Width) {
  if (Width > NUMBER_FIELD_MAX) {
    Width = NUMBER_FIELD_MAX;
  }
  UINT32 Low = static_cast<UINT32>(Value);
  UINT32 High = static_cast<UINT32>(ShiftRight64(Value, 32));
  const UINTN Bits = High != 0 ? 64 - __builtin_clz(High) : (Low != 0 ? 32 - __builtin_clz(Low) : 1);
  UINTN Digits = (Bits + 3) / 4;
  if (Width != 0 && Digits > Width) {
    Digits = Width;
  }
  const UINTN Length = ((Flags & FMT_LEFT) == 0 && Width > Digits) ? Width : Digits;
  CHAR16 *Out = Buffer + Length;
  *Out = 0;
  // The low word's digits, then the high word's from the ninth on: a digit costs one 32-bit shift,
  // not the double shift of a 64-bit value on a 32-bit processor, slow and each waiting for the last.
  UINT32 Word = Low;
  UINTN Index = 0;  // digits written; there is at least one
  do {
    if (Index == 8) {
      Word = High;
    }
    *--Out = gHexDigits[Word & 0xF];
    Word >>= 4;
  } while (++Index != Digits);
  const CHAR16 Pad = (Flags & FMT_ZERO) != 0 ? u'0' : u' ';
  while (Out != Buffer) {
    *--Out = Pad;
  }
  return Length;
}

// Writes Value in decimal into Buffer. A negative value gets a leading minus sign that
// counts for the width; FMT_GROUP puts a comma behind every third digit; padding (blanks
// in front of the sign, zeros behind it) fills to Width unless FMT_LEFT; a non-zero Width
// cuts the most significant digits, except for a comma that the last digit brought along,
// which is kept at the cost of the least significant character. Returns the characters written,
// the terminator not counted.
__attribute__((noinline)) UINTN FormatDecimalNumber(CHAR16 *Buffer, INT64 Value, UINTN Flags, UINTN Width) {
  CHAR16 Work[NUMBER_BUFFER_CHARS + 1];
  UINTN Stored = 0;  // characters in Work
  UINTN Skip = 0;    // of them, cut from the least significant end
  if (Width == 0 && (Flags & FMT_GROUP) == 0 && ShiftRight64(static_cast<UINT64>(Value), 32) == 0) {
    // The digits alone, as most numbers of the messages print: no width to cut or pad to, no
    // sign, no commas, 32 bits.
    UINT32 Small = static_cast<UINT32>(Value);
    do {
      const UINT32 Tenth = TenthOf(Small);
      Work[Stored++] = static_cast<CHAR16>(u'0' + (Small - Tenth * 10));
      Small = Tenth;
    } while (Small != 0);
  } else {
    if (Width > NUMBER_FIELD_MAX) {
      Width = NUMBER_FIELD_MAX;
    }
    const BOOLEAN Negative = Value < 0 ? TRUE : FALSE;
    UINT64 Magnitude = Negative ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
    const UINTN Sign = Negative ? 1 : 0;  // the sign's share of the text, stored last
    // The digits stop short of Limit characters, so that the sign still fits the width; a comma
    // goes behind every GroupEvery-th digit (never without FMT_GROUP, as the count starts at 1).
    const UINTN Limit = Width != 0 ? Width - Sign : NUMBER_BUFFER_CHARS;
    const UINTN GroupEvery = (Flags & FMT_GROUP) != 0 ? 3 : 0;
    UINTN Run = 0;  // digits since the last comma
    while (Stored < Limit) {
      UINT32 Digit;
      if (ShiftRight64(Magnitude, 32) == 0) {
        const UINT32 Small = static_cast<UINT32>(Magnitude);
        const UINT32 Tenth = TenthOf(Small);
        Digit = Small - Tenth * 10;
        Magnitude = Tenth;
      } else {
        UINTN Remainder;
        Magnitude = Divide64x32(Magnitude, 10, &Remainder);
        Digit = static_cast<UINT32>(Remainder);  // below 10
      }
      Work[Stored++] = static_cast<CHAR16>(u'0' + Digit);
      if (Magnitude == 0) {
        break;
      }
      if (++Run == GroupEvery) {
        Run = 0;
        Work[Stored++] = u',';
      }
    }
    const BOOLEAN Pad = (Flags & FMT_LEFT) == 0 ? TRUE : FALSE;
    if (Pad && (Flags & FMT_ZERO) != 0) {
      while (Stored + Sign < Width) {
        Work[Stored++] = u'0';
      }
    }
    if (Negative) {
      Work[Stored++] = u'-';
    }
    if (Pad) {
      while (Stored < Width) {
        Work[Stored++] = u' ';
      }
    }
    if (Width != 0 && Stored > Width) {
      Skip = Stored - Width;
    }
  }
  ReverseInto(Buffer, Work + Skip, Stored - Skip);
  return Stored - Skip;
}

// Returns Value shifted left by Count modulo 64.
UINT64 ShiftLeft64(UINT64 Value, UINTN Count) {
  Count &= 63;
  UINT32 Low = static_cast<UINT32>(Value);
  UINT32 High = static_cast<UINT32>(Value >> 32);
  if (Count >= 32) {
    High = Low << (Count - 32);
    Low = 0;
  } else if (Count != 0) {
    High = (High << Count) | (Low >> (32 - Count));
    Low <<= Count;
  }
  return (static_cast<UINT64>(High) << 32) | Low;
}

// Returns Value shifted right by Count modulo 64 with zeros shifted in.
UINT64 ShiftRight64(UINT64 Value, UINTN Count) {
  Count &= 63;
  UINT32 Low = static_cast<UINT32>(Value);
  UINT32 High = static_cast<UINT32>(Value >> 32);
  if (Count >= 32) {
    Low = High >> (Count - 32);
    High = 0;
  } else if (Count != 0) {
    Low = (Low >> Count) | (High << (32 - Count));
    High >>= Count;
  }
  return (static_cast<UINT64>(High) << 32) | Low;
}

// Returns Value times Multiplier modulo 2^64, from two 32-by-32-bit products.
UINT64 Multiply64x32(UINT64 Value, UINT32 Multiplier) {
  const UINT64 LowProduct = static_cast<UINT64>(static_cast<UINT32>(Value)) * Multiplier;
  const UINT32 HighProduct = static_cast<UINT32>(Value >> 32) * Multiplier;
  return LowProduct + (static_cast<UINT64>(HighProduct) << 32);
}

// Returns Dividend / Divisor from two hardware 64-by-32-bit divisions (high half, then the
// low half under the first remainder); stores the remainder when Remainder is not NULL.
UINT64 Divide64x32(UINT64 Dividend, UINT32 Divisor, UINTN *Remainder) {
  UINT32 High = static_cast<UINT32>(Dividend >> 32);
  UINT32 Low = static_cast<UINT32>(Dividend);
  UINT32 QuotientHigh;
  UINT32 QuotientLow;
  UINT32 Rest;
  __asm__("divl %[Divisor]" : "=a"(QuotientHigh), "=d"(Rest) : "a"(High), "d"(0u), [Divisor] "r"(Divisor));
  __asm__("divl %[Divisor]" : "=a"(QuotientLow), "=d"(Rest) : "a"(Low), "d"(Rest), [Divisor] "r"(Divisor));
  if (Remainder != nullptr) {
    *Remainder = Rest;
  }
  return (static_cast<UINT64>(QuotientHigh) << 32) | QuotientLow;
}

// Returns the index of the highest set bit of Value, 0xFF for 0.
UINT8 HighestSetBit64(UINT64 Value) {
  UINT32 Word = static_cast<UINT32>(Value >> 32);
  UINT8 Base = 32;
  if (Word == 0) {
    Word = static_cast<UINT32>(Value);
    Base = 0;
    if (Word == 0) {
      return 0xFF;
    }
  }
  UINT8 Bit = 31;
  while ((Word & 0x80000000u) == 0) {
    Word <<= 1;
    Bit--;
  }
  return static_cast<UINT8>(Base + Bit);
}

// Returns the largest power of two not above Value, 0 for 0.
UINT64 HighestPowerOfTwo64(UINT64 Value) {
  if (Value == 0) {
    return 0;
  }
  return ShiftLeft64(1, HighestSetBit64(Value));
}

// Stores the value of a hexadecimal digit and returns TRUE; FALSE for any other character.
BOOLEAN HexCharValue(UINT8 *Value, CHAR16 Character) {
  if (Character >= u'0' && Character <= u'9') {
    *Value = static_cast<UINT8>(Character - u'0');
  } else if (Character >= u'A' && Character <= u'F') {
    *Value = static_cast<UINT8>(Character - u'A' + 10);
  } else if (Character >= u'a' && Character <= u'f') {
    *Value = static_cast<UINT8>(Character - u'a' + 10);
  } else {
    return FALSE;
  }
  return TRUE;
}

// Returns the upper-case digit of the low four bits of Value.
CHAR16 NibbleToHexDigit(UINT8 Value) { return gHexDigits[Value & 0xF]; }

// Writes Bytes as a little-endian number, most significant byte first, into Text.
// Returns EFI_BUFFER_TOO_SMALL with the need in TextLength when it does not fit.
EFI_STATUS BytesToHexText(CHAR16 *Text, UINTN *TextLength, const UINT8 *Bytes, UINTN ByteCount) {
  const UINTN Need = 2 * ByteCount + 1;
  if (*TextLength < Need) {
    *TextLength = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *TextLength = Need;
  Text[2 * ByteCount] = 0;
  for (UINTN Index = 0; Index < ByteCount; Index++) {
    const UINTN Position = 2 * (ByteCount - 1 - Index);
    Text[Position] = NibbleToHexDigit(static_cast<UINT8>(Bytes[Index] >> 4));
    Text[Position + 1] = NibbleToHexDigit(Bytes[Index]);
  }
  return EFI_SUCCESS;
}

// Parses the hexadecimal digits at the start of Text into Bytes, the last digit into the
// low four bits of the first byte. Returns EFI_BUFFER_TOO_SMALL with the need in ByteCount
// when they do not fit.
EFI_STATUS HexTextToBytes(UINT8 *Bytes, UINTN *ByteCount, const CHAR16 *Text, UINTN *DigitCount) {
  UINT8 Nibble;
  UINTN Digits = 0;
  while (HexCharValue(&Nibble, Text[Digits])) {
    Digits++;
  }
  if (Digits == 0) {
    *ByteCount = 0;
    return EFI_SUCCESS;
  }
  const UINTN Need = (Digits + 1) / 2;
  if (Need > *ByteCount) {
    *ByteCount = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *ByteCount = Need;
  for (UINTN K = 0; K < Digits; K++) {
    HexCharValue(&Nibble, Text[Digits - 1 - K]);
    if ((K & 1) == 0) {
      Bytes[K / 2] = Nibble;
    } else {
      Bytes[K / 2] = static_cast<UINT8>(Bytes[K / 2] | (Nibble << 4));
    }
  }
  if (DigitCount != nullptr) {
    *DigitCount = Digits;
  }
  return EFI_SUCCESS;
}
