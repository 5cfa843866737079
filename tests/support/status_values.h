// Status values of the architecture under test, as the EFI standard defines them: a status is a
// UINTN whose top bit (bit 31 on IA32, bit 63 on x86-64) marks an error. Worked out here from the
// pointer width, not taken from the module's own definitions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The error status of Code (EFI_NOT_FOUND is ErrorStatus(14)).
constexpr uintptr_t ErrorStatus(uintptr_t Code) { return (uintptr_t{1} << (8 * sizeof(void *) - 1)) | Code; }

// A status in upper-case hex digits without leading zeros or 0x, in its full width ("8000000E" on IA32,
// "800000000000000E" on x86-64), as the module's "0x%x" messages show it.
inline std::string StatusDigits(uintptr_t Status) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "%llX", static_cast<unsigned long long>(Status));
  return Text;
}

// The error status of Code as shown, with its 0x ("0x8000000E" on IA32, "0x800000000000000E" on x86-64).
inline std::string ErrorHex(uintptr_t Code) { return "0x" + StatusDigits(ErrorStatus(Code)); }

// A status as the launcher's machine lines, screen and reports write it: 0x and two hexadecimal digits per
// byte of a pointer ("0x00000000" on IA32, "0x0000000000000000" on x86-64).
inline std::string StatusText(uintptr_t Status) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", static_cast<int>(2 * sizeof(void *)),
                static_cast<unsigned long long>(Status));
  return Text;
}
