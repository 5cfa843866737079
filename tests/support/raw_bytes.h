// Reading the bytes of the module's records as the service and the firmware
// see them: 32-bit little-endian words and pointers at byte offsets, so that a
// check does not lean on the structure definitions the code itself uses.
#pragma once

#include <cstdint>
#include <string>

#include "efi.h"

// The 32-bit little-endian word at byte Offset of Base.
inline UINT32 WordAt(const void *Base, size_t Offset) {
  const auto *Bytes = static_cast<const UINT8 *>(Base) + Offset;
  return static_cast<UINT32>(Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16)) | (static_cast<UINT32>(Bytes[3]) << 24);
}

// The UCS-2 text that the pointer word at byte Offset of Base points to.
inline std::u16string TextAt(const void *Base, size_t Offset) {
  return std::u16string(reinterpret_cast<const CHAR16 *>(static_cast<uintptr_t>(WordAt(Base, Offset))));
}

// The four bytes at byte Offset of Base, as text.
inline std::string CharsAt(const void *Base, size_t Offset) {
  return std::string(static_cast<const char *>(Base) + Offset, 4);
}

// The address of a routine or object as the 32-bit word a record holds.
template <typename T>
UINT32 Word(T *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(Pointer));
}
