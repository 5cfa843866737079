// Pool blocks in the two memory types the module uses. Each routine returns a
// caller-owned block or NULL; nothing is written when the allocation fails.
#include "lib/pool.h"

#include "lib/globals.h"

namespace {

// Allocates Size bytes of Type; returns the block, or NULL on an error or a NULL block.
VOID *PoolAllocate(EFI_MEMORY_TYPE Type, UINTN Size) {
  VOID *Block = nullptr;
  EFI_STATUS Status = gBootServices->AllocatePool(Type, Size, &Block);
  if (EFI_ERROR(Status) || Block == nullptr) {
    return nullptr;
  }
  return Block;
}

// Allocates and zero-fills Size bytes of Type; returns the block or NULL.
VOID *PoolAllocateZeroed(EFI_MEMORY_TYPE Type, UINTN Size) {
  VOID *Block = PoolAllocate(Type, Size);
  if (Block != nullptr) {
    gBootServices->SetMem(Block, Size, 0);
  }
  return Block;
}

// Allocates Size bytes of Type holding a copy of Source; returns the block or NULL.
VOID *PoolAllocateCopy(EFI_MEMORY_TYPE Type, UINTN Size, const VOID *Source) {
  VOID *Block = PoolAllocate(Type, Size);
  if (Block != nullptr) {
    gBootServices->CopyMem(Block, const_cast<VOID *>(Source), Size);
  }
  return Block;
}

}  // namespace

// Returns a new boot-services block of Size bytes, or NULL.
VOID *PoolAlloc(UINTN Size) { return PoolAllocate(EfiBootServicesData, Size); }

// Returns a new zero-filled boot-services block of Size bytes, or NULL.
VOID *PoolAllocZeroed(UINTN Size) { return PoolAllocateZeroed(EfiBootServicesData, Size); }

// Returns a new boot-services block holding the first Size bytes of Source, or NULL.
VOID *PoolDuplicate(UINTN Size, const VOID *Source) { return PoolAllocateCopy(EfiBootServicesData, Size, Source); }

// Returns a new runtime-services block of Size bytes, or NULL.
VOID *RuntimePoolAlloc(UINTN Size) { return PoolAllocate(EfiRuntimeServicesData, Size); }

// Returns a new zero-filled runtime-services block of Size bytes, or NULL.
VOID *RuntimePoolAllocZeroed(UINTN Size) { return PoolAllocateZeroed(EfiRuntimeServicesData, Size); }

// Returns a new runtime-services block holding the first Size bytes of Source, or NULL.
VOID *RuntimePoolDuplicate(UINTN Size, const VOID *Source) {
  return PoolAllocateCopy(EfiRuntimeServicesData, Size, Source);
}

// Frees Block, when there is one, back to the firmware's pool.
__attribute__((noinline)) VOID PoolFree(VOID *Block) {
  if (Block != nullptr) {
    gBootServices->FreePool(Block);
  }
}
