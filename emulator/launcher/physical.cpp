// Physical memory as the processor sees it while boot services run: the
// firmware maps it one to one, so an address is a pointer.
#include "emulator/launcher/physical.h"

// Returns the byte at Address, read once.
UINT8 PhysicalRead8(UINT32 Address) { return *reinterpret_cast<volatile const UINT8 *>(static_cast<UINTN>(Address)); }
