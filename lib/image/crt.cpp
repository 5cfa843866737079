// The memory routines that the compiler emits calls to even in freestanding
// code. The image has no C runtime, so it carries its own; no_builtin keeps the
// loops from being turned back into calls to themselves.
#include "efi.h"

extern "C" {

// Copies Count bytes forward; the regions must not overlap. Returns Destination.
__attribute__((no_builtin)) void *memcpy(void *Destination, const void *Source, size_t Count) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  while (Count-- != 0) {
    *D++ = *S++;
  }
  return Destination;
}

// Copies Count bytes between regions that may overlap. Returns Destination.
__attribute__((no_builtin)) void *memmove(void *Destination, const void *Source, size_t Count) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  if (D <= S || D >= S + Count) {
    return memcpy(Destination, Source, Count);
  }
  while (Count-- != 0) {
    D[Count] = S[Count];
  }
  return Destination;
}

// Fills Count bytes with the low byte of Value. Returns Destination.
__attribute__((no_builtin)) void *memset(void *Destination, int Value, size_t Count) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  while (Count-- != 0) {
    *D++ = static_cast<UINT8>(Value);
  }
  return Destination;
}

// Compares Count bytes as unsigned values; returns their first difference or 0.
__attribute__((no_builtin)) int memcmp(const void *First, const void *Second, size_t Count) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  for (; Count != 0; --Count, ++A, ++B) {
    if (*A != *B) {
      return *A - *B;
    }
  }
  return 0;
}
}
