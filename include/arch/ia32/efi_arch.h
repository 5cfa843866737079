// The IA32 binding of the EFI base types: 32-bit UINTN and pointers, the C calling
// convention, and the compiler's own variadic argument list. The build picks this
// folder or its x64 twin by include path.
#pragma once

#include <stdarg.h>

typedef unsigned int UINTN;
typedef int INTN;

// IA32 EFI uses the plain C calling convention.
#define EFIAPI __attribute__((cdecl))

// The argument list that EFIAPI variadic routines hand to each other.
typedef va_list VA_LIST;
#define VA_START(List, Last) va_start(List, Last)
#define VA_ARG(List, Type) va_arg(List, Type)
#define VA_END(List) va_end(List)
#define VA_COPY(Destination, Source) va_copy(Destination, Source)

// The length modifier that makes the format engine read a UINTN (a status, a handle) in
// full: nothing here, so that u"0x%" UINTN_FORMAT_LENGTH u"x" shows a status whole.
#define UINTN_FORMAT_LENGTH u""

// The architecture's name as the firmware's removable-media boot file spells it.
#define EFI_ARCH_NAME "IA32"
