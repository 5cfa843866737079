// The format engine behind every message, and its buffer and console front-ends.
#pragma once

#include "efi.h"

constexpr UINTN CONSOLE_PRINT_CHARS = 320;  // console line buffer: 319 characters and the terminator

// One row of the status-name table used by %r.
struct STATUS_TEXT_ENTRY {
  EFI_STATUS Status;
  const CHAR8 *Text;
};
extern const STATUS_TEXT_ENTRY gStatusTexts[];

// Formats Format with Arguments into Buffer of BufferSize bytes, never past it, always terminated.
// Returns the characters written plus one.
UINTN FormatTextV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST Arguments);
// The module calls FormatTextV and ConOutPrint; FormatText and the two ASCII-format front-ends are the
// library's for the other drivers of the diagnostics environment that link it.
// FormatTextV with a variable argument list.
UINTN EFIAPI FormatText(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
// Formats into a 320-character line and writes it to the console output; returns the engine's result.
UINTN EFIAPI ConOutPrint(const CHAR16 *Format, ...);
// ConOutPrint for an ASCII format; returns 0 and prints nothing for a format over 319 characters.
UINTN EFIAPI ConOutPrintAscii(const CHAR8 *Format, ...);
// Prints an optional red Tag and then the formatted ASCII Format on the standard error output.
UINTN EFIAPI StdErrPrintAscii(const CHAR16 *Tag, const CHAR8 *Format, ...);
