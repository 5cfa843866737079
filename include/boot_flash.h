// Where the boot flash lies: memory-mapped at the top of the 32-bit physical address space, the
// window that the module's two tests read runs from BOOT_ROM_BASE up to 4 GiB. The module reads it,
// the explanation walks it, the launcher copies it and the runner lays ROM images into it; each takes
// the window from here.
#pragma once

#include "efi_types.h"

constexpr UINT32 BOOT_ROM_BASE = 0xFFE00000;                 // start of the boot flash window
constexpr UINT32 BOOT_ROM_WINDOW_BYTES = 0u - BOOT_ROM_BASE;  // the window's size, up to 4 GiB: 2 MiB
static_assert(BOOT_ROM_WINDOW_BYTES == 0x200000, "the window is the top 2 MiB of the address space");
