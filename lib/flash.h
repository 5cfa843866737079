// The one accessor for the memory-mapped boot flash. Every read goes to the
// device afresh; the image reads physical memory, the host a mapped file.
#pragma once

#include "boot_flash.h"
#include "efi.h"

// Returns the byte at the 32-bit physical Address.
UINT8 FlashRead8(UINT32 Address);
// Returns the little-endian 16-bit value at Address.
UINT16 FlashRead16(UINT32 Address);
// Returns the little-endian 32-bit value at Address.
UINT32 FlashRead32(UINT32 Address);
