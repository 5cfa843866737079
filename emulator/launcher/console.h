// The launcher's machine lines: one '|'-separated line at a time, built in a
// static buffer and written to a serial port (or a text output when there is none).
#pragma once

#include "efi.h"

// Longest line the launcher writes, terminator included: room for a device path of 1024 bytes in hex.
constexpr UINTN LINE_CHARS = 2112;
// What a line that did not fit ends with instead of its lost tail, so that the host never takes a
// cut value for a whole one.
constexpr CHAR8 LINE_CUT_MARK[] = "|CUT";

// Binds the writer to the text output protocol; NULL silences it.
VOID LineBind(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut);
// Sends the lines to a serial port as bytes instead, so that they stay off the screen; NULL goes back
// to the text output.
VOID LineBindSerial(EFI_SERIAL_IO_PROTOCOL *Serial);
// Binds the writer to the firmware's first serial port, so that the lines stay off the screen. Without
// one the lines go to ConOut when ConsoleWithoutSerial is set (for a firmware that copies its console
// to a port of its own), else nowhere. Returns TRUE when the lines go somewhere.
BOOLEAN LineBindMachine(EFI_BOOT_SERVICES *Boot, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut,
                        BOOLEAN ConsoleWithoutSerial);
// Appends an ASCII text as it stands.
VOID LineAscii(const CHAR8 *Text);
// Appends bytes as data: printable ASCII other than '|' and '%' as it stands, every other byte as
// %XX (two upper-case hexadecimal digits), so that a field never holds the separator.
VOID LineAsciiData(const CHAR8 *Text, UINTN Length);
// Appends a UCS-2 text as data, escaped the same way (%uXXXX above 0xFF); NULL appends "(null)".
VOID LineUcs2Data(const CHAR16 *Text);
// Appends a 32-bit value as 0x followed by eight upper-case hexadecimal digits.
VOID LineHex32(UINT32 Value);
// Appends a status whole: 0x and two hexadecimal digits per byte of a UINTN (8 on IA32, 16 on x86-64).
VOID LineStatus(EFI_STATUS Status);
// Appends bytes as two hexadecimal digits each, in memory order.
VOID LineHexBytes(const UINT8 *Bytes, UINTN Count);
// Appends an unsigned value in decimal.
VOID LineDecimal(UINTN Value);
// Ends the line with CR LF (after LINE_CUT_MARK if text was lost) and writes it out.
VOID LineEnd();
