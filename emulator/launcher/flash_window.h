// The boot flash window as the launcher reads it in place, through the flash
// accessor: the explanation of the two checks, and a copy of the window that
// the report saves beside the pair.
#pragma once

#include "efi.h"
#include "explain/explain.h"


// Explains both checks from the window as the module reads it.
VOID FlashWindowExplain(FLASH_EXPLANATION *Facts);
// Copies the window's BOOT_ROM_WINDOW_BYTES bytes into Copy, lowest address first.
VOID FlashWindowCopy(UINT8 *Copy);
