// The boot flash as the processor sees it: physical memory read in place with
// volatile accesses, so every read reaches the device and none is cached. The
// image is optimised at link time, which inlines these loads into their callers;
// being volatile, each stays one read of its width, in program order.
#include "lib/flash.h"

// Returns the byte at Address.
UINT8 FlashRead8(UINT32 Address) { return *reinterpret_cast<volatile const UINT8 *>(static_cast<UINTN>(Address)); }

// Returns the 16-bit value at Address.
UINT16 FlashRead16(UINT32 Address) {
  return *reinterpret_cast<volatile const UINT16 *>(static_cast<UINTN>(Address));
}

// Returns the 32-bit value at Address.
UINT32 FlashRead32(UINT32 Address) {
  return *reinterpret_cast<volatile const UINT32 *>(static_cast<UINTN>(Address));
}
