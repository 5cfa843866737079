// The launcher's one accessor for the machine's physical memory below 4 GiB,
// through which it reads the tables the firmware publishes. The image reads
// memory in place; the host reads what the fake firmware mapped (MapMemory).
#pragma once

#include "efi.h"

// Returns the byte at the 32-bit physical Address.
UINT8 PhysicalRead8(UINT32 Address);
