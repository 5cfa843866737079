// The x86-64 binding of the EFI base types: 64-bit UINTN and pointers, the Microsoft
// x64 calling convention, and that convention's variadic argument list (a hosted
// System V compiler's own va_list is another type). The build picks this folder or
// its ia32 twin by include path.
#pragma once

typedef unsigned long long UINTN;
typedef long long INTN;

// x86-64 EFI uses the Microsoft x64 calling convention, also when built for a System V host.
#define EFIAPI __attribute__((ms_abi))

// The argument list that EFIAPI variadic routines hand to each other.
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(List, Last) __builtin_ms_va_start(List, Last)
#define VA_ARG(List, Type) __builtin_va_arg(List, Type)
#define VA_END(List) __builtin_ms_va_end(List)
#define VA_COPY(Destination, Source) __builtin_ms_va_copy(Destination, Source)

// The length modifier that makes the format engine read a UINTN (a status, a handle) in
// full: 'l' here, so that u"0x%" UINTN_FORMAT_LENGTH u"x" shows a status whole.
#define UINTN_FORMAT_LENGTH u"l"

// The architecture's name as the firmware's removable-media boot file spells it.
#define EFI_ARCH_NAME "X64"
