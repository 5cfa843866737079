// The boot flash window as the launcher reads it in place, through the flash
// accessor: the explanation of the two checks, and a copy of the window that
// the report saves beside the pair.
#pragma once

#include "efi.h"
#include "explain/explain.h"

constexpr UINT32 FLASH_WINDOW_BYTES = 0x200000;  // 0xFFE00000 up to 4 GiB

// Explains both checks from the window as the module reads it.
VOID FlashWindowExplain(FLASH_EXPLANATION *Facts);
// Copies the window's FLASH_WINDOW_BYTES bytes into Copy, lowest address first.
VOID FlashWindowCopy(UINT8 *Copy);
