// Number rendering for the format engine, and 64-bit arithmetic for a 32-bit
// processor with no compiler runtime.
#pragma once

#include "efi.h"

constexpr UINTN NUMBER_FIELD_MAX = 29;      // widest number field honoured
constexpr UINTN NUMBER_BUFFER_CHARS = 30;   // a number's text and its terminator

// Directive flags of the format engine; the converters read FMT_LEFT, FMT_ZERO and FMT_GROUP.
constexpr UINTN FMT_LEFT = 0x01;
constexpr UINTN FMT_PLUS = 0x02;
constexpr UINTN FMT_SPACE = 0x04;
constexpr UINTN FMT_GROUP = 0x08;
constexpr UINTN FMT_INT64 = 0x10;
constexpr UINTN FMT_ZERO = 0x20;

extern const CHAR16 gHexDigits[17];

// Writes Value in upper-case hexadecimal with padding and width truncation into Buffer (30 characters);
// returns the characters written, the terminator not counted.
UINTN FormatHexNumber(CHAR16 *Buffer, UINT64 Value, UINTN Flags, UINTN Width);
// Writes Value in decimal, optionally grouped by commas, into Buffer (30 characters); returns the
// characters written, the terminator not counted.
UINTN FormatDecimalNumber(CHAR16 *Buffer, INT64 Value, UINTN Flags, UINTN Width);

// Returns Value shifted left by Count modulo 64.
UINT64 ShiftLeft64(UINT64 Value, UINTN Count);
// Returns Value shifted right by Count modulo 64, zeros shifted in.
UINT64 ShiftRight64(UINT64 Value, UINTN Count);
// Returns the product modulo 2^64.
UINT64 Multiply64x32(UINT64 Value, UINT32 Multiplier);
// Returns Dividend / Divisor (Divisor not 0); stores the remainder when Remainder is not NULL.
UINT64 Divide64x32(UINT64 Dividend, UINT32 Divisor, UINTN *Remainder);
// Returns the index of the highest set bit, 0xFF for 0.
UINT8 HighestSetBit64(UINT64 Value);
// Returns the largest power of two not above Value, 0 for 0.
UINT64 HighestPowerOfTwo64(UINT64 Value);

// Stores a hexadecimal digit's value and returns TRUE; returns FALSE for any other character.
BOOLEAN HexCharValue(UINT8 *Value, CHAR16 Character);
// Returns the upper-case digit of the low four bits.
CHAR16 NibbleToHexDigit(UINT8 Value);
// Writes Bytes as a little-endian number in hexadecimal text; TextLength: capacity in, need out.
EFI_STATUS BytesToHexText(CHAR16 *Text, UINTN *TextLength, const UINT8 *Bytes, UINTN ByteCount);
// Parses the leading hexadecimal digits of Text into little-endian Bytes; ByteCount: capacity in, need out.
EFI_STATUS HexTextToBytes(UINT8 *Bytes, UINTN *ByteCount, const CHAR16 *Text, UINTN *DigitCount);
