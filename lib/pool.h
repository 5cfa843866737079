// Firmware pool blocks; the caller owns each block and frees it with FreePool.
#pragma once

#include "efi.h"

// Each returns a new block of Size bytes or NULL.
VOID *PoolAlloc(UINTN Size);
VOID *PoolAllocZeroed(UINTN Size);
VOID *PoolDuplicate(UINTN Size, const VOID *Source);
VOID *RuntimePoolAlloc(UINTN Size);
VOID *RuntimePoolAllocZeroed(UINTN Size);
VOID *RuntimePoolDuplicate(UINTN Size, const VOID *Source);
