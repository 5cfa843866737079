// Reading the bytes of the module's records as the service and the firmware
// see them: 32-bit little-endian words and pointer-sized words (4 bytes on IA32,
// 8 on x86-64) at byte offsets, so that a check does not lean on the structure
// definitions the code itself uses.
#pragma once

#include <cstdint>
#include <string>

#include "efi.h"

// The 32-bit little-endian word at byte Offset of Base.
inline UINT32 WordAt(const void *Base, size_t Offset) {
  const auto *Bytes = static_cast<const UINT8 *>(Base) + Offset;
  return static_cast<UINT32>(Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16)) | (static_cast<UINT32>(Bytes[3]) << 24);
}

// The pointer-sized little-endian word at byte Offset of Base.
inline uintptr_t PointerAt(const void *Base, size_t Offset) {
  const auto *Bytes = static_cast<const UINT8 *>(Base) + Offset;
  uintptr_t Value = 0;
  for (size_t Index = sizeof(void *); Index-- > 0;) {
    Value = (Value << 8) | Bytes[Index];
  }
  return Value;
}

// The byte offset of a field on the architecture under test: Ia32 on IA32, X64 on x86-64.
constexpr size_t OffsetFor(size_t Ia32, size_t X64) { return sizeof(void *) == 8 ? X64 : Ia32; }

// The UCS-2 text that the pointer at byte Offset of Base points to.
inline std::u16string TextAt(const void *Base, size_t Offset) {
  return std::u16string(reinterpret_cast<const CHAR16 *>(PointerAt(Base, Offset)));
}

// The ASCII text that the pointer at byte Offset of Base points to.
inline std::string AsciiAt(const void *Base, size_t Offset) {
  return std::string(reinterpret_cast<const char *>(PointerAt(Base, Offset)));
}

// The four bytes at byte Offset of Base, as text.
inline std::string CharsAt(const void *Base, size_t Offset) {
  return std::string(static_cast<const char *>(Base) + Offset, 4);
}

// The address of a routine or object as the pointer-sized word a record holds.
template <typename T>
uintptr_t Word(T *Pointer) {
  return reinterpret_cast<uintptr_t>(Pointer);
}
