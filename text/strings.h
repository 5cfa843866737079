// UCS-2 and ASCII string routines, the bounded conversions between them and
// the GUID comparison. Pure: no firmware calls, no allocation, no state.
#pragma once

#include "efi.h"

// Copies Source into Destination widening each byte by sign extension; at most Limit - 1
// characters and a terminator (Limit counts the terminator). Returns Destination.
CHAR16 *AsciiToUcs2(const CHAR8 *Source, CHAR16 *Destination, INTN Limit);
// Copies Source into Destination keeping each unit's low byte; Limit as above. Returns Destination.
CHAR8 *Ucs2ToAscii(const CHAR16 *Source, CHAR8 *Destination, INTN Limit);

// Returns the number of bytes before the terminator.
UINTN AsciiLength(const CHAR8 *String);
// Copies Source with its terminator to Destination, unbounded.
VOID AsciiCopy(CHAR8 *Destination, const CHAR8 *Source);
// Appends Source with its terminator behind Destination's text, unbounded; returns Destination.
CHAR8 *AsciiAppend(CHAR8 *Destination, const CHAR8 *Source);
// Returns 0 for equal strings, else the difference of the first differing bytes taken as signed.
INTN AsciiCompare(const CHAR8 *First, const CHAR8 *Second);
// Returns the last occurrence of the low byte of Character, the terminator for 0, else NULL.
CHAR8 *AsciiFindLast(const CHAR8 *String, INTN Character);
// Returns the first occurrence of Pattern in String (String itself for an empty or NULL Pattern), else NULL.
CHAR8 *AsciiFindString(const CHAR8 *String, const CHAR8 *Pattern);

// Returns the number of characters before the terminator.
UINTN Ucs2Length(const CHAR16 *String);
// Returns the size in bytes with the terminator: 2 * length + 2.
UINTN Ucs2Size(const CHAR16 *String);
// Copies Source with its terminator to Destination, unbounded.
VOID Ucs2Copy(CHAR16 *Destination, const CHAR16 *Source);
// Appends Source with its terminator behind Destination's text, unbounded.
VOID Ucs2Append(CHAR16 *Destination, const CHAR16 *Source);
// Returns 0 for equal strings, else the difference of the first differing characters taken as unsigned.
INTN Ucs2Compare(const CHAR16 *First, const CHAR16 *Second);
// Removes the leading and trailing runs of Character in place.
VOID Ucs2Trim(CHAR16 *String, CHAR16 Character);

// Returns TRUE when the two GUIDs are equal, compared as four 32-bit words.
BOOLEAN IsSameGuid(const EFI_GUID *First, const EFI_GUID *Second);
