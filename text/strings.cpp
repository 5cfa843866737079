// UCS-2 and ASCII string routines, the bounded conversions between them and
// the GUID comparison.
#include "text/strings.h"

// Widens Source into Destination by sign extension, at most Limit - 1 characters and a
// terminator while Limit is positive. Returns Destination.
CHAR16 *AsciiToUcs2(const CHAR8 *Source, CHAR16 *Destination, INTN Limit) {
  INTN Count = 0;
  while (Source[Count] != 0 && Count < Limit - 1) {
    Destination[Count] = static_cast<CHAR16>(static_cast<INT16>(static_cast<INT8>(Source[Count])));
    Count++;
  }
  if (Count < Limit) {
    Destination[Count] = 0;
  }
  return Destination;
}

// Narrows Source into Destination keeping each unit's low byte, bounded like AsciiToUcs2.
// Returns Destination.
CHAR8 *Ucs2ToAscii(const CHAR16 *Source, CHAR8 *Destination, INTN Limit) {
  INTN Count = 0;
  while (Source[Count] != 0 && Count < Limit - 1) {
    Destination[Count] = static_cast<CHAR8>(Source[Count] & 0xFF);
    Count++;
  }
  if (Count < Limit) {
    Destination[Count] = 0;
  }
  return Destination;
}

// Returns the number of bytes before the terminator.
__attribute__((noinline)) UINTN AsciiLength(const CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    Length++;
  }
  return Length;
}

// Copies Source and its terminator to Destination.
VOID AsciiCopy(CHAR8 *Destination, const CHAR8 *Source) {
  while ((*Destination++ = *Source++) != 0) {
  }
}

// Copies Source and its terminator behind Destination's text; returns Destination.
CHAR8 *AsciiAppend(CHAR8 *Destination, const CHAR8 *Source) {
  AsciiCopy(Destination + AsciiLength(Destination), Source);
  return Destination;
}

// Returns 0 for equal strings, else the difference of the first differing bytes as signed values.
INTN AsciiCompare(const CHAR8 *First, const CHAR8 *Second) {
  while (*First != 0 && *First == *Second) {
    First++;
    Second++;
  }
  return static_cast<INTN>(static_cast<INT8>(*First)) - static_cast<INTN>(static_cast<INT8>(*Second));
}

// Returns the last byte equal to the low 8 bits of Character, the terminator when that is 0,
// else NULL.
CHAR8 *AsciiFindLast(const CHAR8 *String, INTN Character) {
  const CHAR8 Wanted = static_cast<CHAR8>(Character & 0xFF);
  const CHAR8 *Found = nullptr;
  for (; *String != 0; String++) {
    if (*String == Wanted) {
      Found = String;
    }
  }
  if (Found == nullptr && Wanted == 0) {
    Found = String;
  }
  return const_cast<CHAR8 *>(Found);
}

// Returns the first occurrence of Pattern in String, String itself for a NULL or empty
// Pattern, NULL when there is none.
CHAR8 *AsciiFindString(const CHAR8 *String, const CHAR8 *Pattern) {
  if (Pattern == nullptr || Pattern[0] == 0) {
    return const_cast<CHAR8 *>(String);
  }
  for (; *String != 0; String++) {
    if (*String != Pattern[0]) {
      continue;
    }
    UINTN Index = 1;
    while (Pattern[Index] != 0 && String[Index] == Pattern[Index]) {
      Index++;
    }
    if (Pattern[Index] == 0) {
      return const_cast<CHAR8 *>(String);
    }
  }
  return nullptr;
}

// Returns the number of characters before the terminator.
UINTN Ucs2Length(const CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    Length++;
  }
  return Length;
}

// Returns the size in bytes with the terminator.
UINTN Ucs2Size(const CHAR16 *String) { return Ucs2Length(String) * sizeof(CHAR16) + sizeof(CHAR16); }

// Copies Source and its terminator to Destination.
VOID Ucs2Copy(CHAR16 *Destination, const CHAR16 *Source) {
  while ((*Destination++ = *Source++) != 0) {
  }
}

// Copies Source and its terminator behind Destination's text.
VOID Ucs2Append(CHAR16 *Destination, const CHAR16 *Source) { Ucs2Copy(Destination + Ucs2Length(Destination), Source); }

// Returns 0 for equal strings, else the difference of the first differing characters as
// unsigned values.
INTN Ucs2Compare(const CHAR16 *First, const CHAR16 *Second) {
  while (*First != 0 && *First == *Second) {
    First++;
    Second++;
  }
  return static_cast<INTN>(*First) - static_cast<INTN>(*Second);
}

// Removes the leading and trailing runs of Character from String in place.
VOID Ucs2Trim(CHAR16 *String, CHAR16 Character) {
  if (String[0] == 0 || Character == 0) {
    return;
  }
  UINTN Start = 0;
  while (String[Start] == Character) {
    Start++;
  }
  if (Start != 0) {
    UINTN To = 0;
    while ((String[To] = String[Start + To]) != 0) {
      To++;
    }
  }
  UINTN End = Ucs2Length(String);
  UINTN Kept = End;
  while (Kept > 0 && String[Kept - 1] == Character) {
    Kept--;
  }
  if (Kept != End) {
    String[Kept] = 0;
  }
}

// Returns TRUE when both GUIDs hold the same four 32-bit words.
BOOLEAN IsSameGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  static_assert(sizeof(EFI_GUID) == 16, "a GUID is four 32-bit words");
  typedef UINT32 __attribute__((may_alias)) GUID_WORD;
  const GUID_WORD *A = reinterpret_cast<const GUID_WORD *>(First);
  const GUID_WORD *B = reinterpret_cast<const GUID_WORD *>(Second);
  return (A[0] == B[0] && A[1] == B[1] && A[2] == B[2] && A[3] == B[3]) ? TRUE : FALSE;
}
