// The launcher's console output: one machine-readable line at a time, built
// in a static buffer and written to the firmware's text output.
#pragma once

#include "efi.h"

constexpr UINTN LINE_CHARS = 400;  // longest line the launcher writes, terminator included

// Binds the writer to the text output protocol; NULL silences it.
VOID LineBind(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut);
// Appends an ASCII text as it stands.
VOID LineAscii(const CHAR8 *Text);
// Appends an ASCII text as data: bytes outside printable ASCII and '|' become '?'.
VOID LineAsciiData(const CHAR8 *Text, UINTN Length);
// Appends a UCS-2 text as data, with the same replacements; NULL appends "(null)".
VOID LineUcs2Data(const CHAR16 *Text);
// Appends a 32-bit value as 0x followed by eight upper-case hexadecimal digits.
VOID LineHex32(UINT32 Value);
// Appends bytes as two hexadecimal digits each, in memory order.
VOID LineHexBytes(const UINT8 *Bytes, UINTN Count);
// Appends an unsigned value in decimal.
VOID LineDecimal(UINT32 Value);
// Ends the line with CR LF and writes it out.
VOID LineEnd();
