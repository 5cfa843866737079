// A bounded ASCII text being built: the report files and the screen's lines
// are put together in one of these before they are written.
#pragma once

#include "efi.h"

struct TEXT_BUFFER {
  CHAR8 *Data;
  UINTN Capacity;  // bytes, terminator included
  UINTN Length;
  BOOLEAN Overflow;  // something did not fit and was left out
};

// Starts an empty text in Data of Capacity bytes (at least 1).
VOID TextStart(TEXT_BUFFER *Text, CHAR8 *Data, UINTN Capacity);
// Appends a terminated ASCII text.
VOID TextAscii(TEXT_BUFFER *Text, const CHAR8 *Ascii);
// Appends an unsigned decimal number, padded with zeros to at least Digits digits.
VOID TextDecimal(TEXT_BUFFER *Text, UINT32 Value, UINTN Digits);
// Appends 0x and eight upper-case hexadecimal digits.
VOID TextHex32(TEXT_BUFFER *Text, UINT32 Value);
// Appends a status whole: 0x and two upper-case hexadecimal digits per byte of a UINTN
// (8 on IA32, 16 on x86-64).
VOID TextStatus(TEXT_BUFFER *Text, EFI_STATUS Status);
// Appends the low Digits (1 to 8) upper-case hexadecimal digits of Value, without 0x.
VOID TextHexDigits(TEXT_BUFFER *Text, UINT32 Value, UINTN Digits);
// Appends blanks until the text since its last line feed is Column characters long.
VOID TextPadTo(TEXT_BUFFER *Text, UINTN Column);
// Appends an ASCII text as a JSON string, quotes included.
VOID TextJsonString(TEXT_BUFFER *Text, const CHAR8 *Ascii);
// Appends the time as YYYY-MM-DD, Separator, HH:MM:SS.
VOID TextTime(TEXT_BUFFER *Text, const EFI_TIME *Time, CHAR8 Separator);
