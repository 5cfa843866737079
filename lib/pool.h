// Firmware pool blocks; the caller owns each block and frees it with FreePool, or hands it to a
// PoolPtr that frees it on every exit of the routine.
#pragma once

#include "efi.h"

// Each returns a new block of Size bytes or NULL.
VOID *PoolAlloc(UINTN Size);
VOID *PoolAllocZeroed(UINTN Size);
VOID *PoolDuplicate(UINTN Size, const VOID *Source);
VOID *RuntimePoolAlloc(UINTN Size);
VOID *RuntimePoolAllocZeroed(UINTN Size);
VOID *RuntimePoolDuplicate(UINTN Size, const VOID *Source);

// Frees Block with the firmware's FreePool; NULL is accepted and ignored.
VOID PoolFree(VOID *Block);

// Owns one pool block: frees it when the owner goes out of scope, unless Release() has handed the
// block over first. Move-only; a default-made owner holds NULL, so it needs no static constructor.
template <typename T>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *Block) : Block(Block) {}
  PoolPtr(PoolPtr &&Other) : Block(Other.Release()) {}
  PoolPtr &operator=(PoolPtr &&Other) {
    if (this != &Other) {
      Reset(Other.Release());
    }
    return *this;
  }
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  ~PoolPtr() { PoolFree(Block); }

  // Returns the block held, or NULL; the owner keeps it.
  T *Get() const { return Block; }
  // Returns the block held, or NULL, and gives up owning it.
  T *Release() {
    T *Held = Block;
    Block = nullptr;
    return Held;
  }
  // Frees the block held now and owns Next (NULL: nothing) instead.
  VOID Reset(T *Next = nullptr) {
    PoolFree(Block);
    Block = Next;
  }
  // Frees the block held and returns the place of the pointer, for a routine that hands over a new
  // block through a T** argument.
  T **Out() {
    Reset();
    return &Block;
  }

 private:
  T *Block = nullptr;
};
