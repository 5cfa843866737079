// The fake firmware's pool: AllocatePool and FreePool, blocks from malloc with
// their size, memory type and owner, bad-free accounting and the leak report.
#include <cstdio>
#include <cstdlib>

#include "fake/fake_state.h"

namespace fake {

namespace {

// Largest block the fake hands out; larger requests fail as an exhausted pool would.
constexpr UINTN MAX_POOL_BLOCK = 64u * 1024u * 1024u;
constexpr UINT32 EFI_PERSISTENT_MEMORY = 14;
constexpr UINT32 MEMORY_TYPE_OEM_RESERVED_MIN = 0x70000000u;

// Tells whether AllocatePool accepts the memory type (UEFI rules).
bool PoolTypeValid(EFI_MEMORY_TYPE Type) {
  UINT32 Value = static_cast<UINT32>(Type);
  if (Value == EfiConventionalMemory || Value == EFI_PERSISTENT_MEMORY) return false;
  return Value < EfiMaxMemoryType || Value >= MEMORY_TYPE_OEM_RESERVED_MIN;
}

}  // namespace

EFI_STATUS FakeFirmware::State::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer, EFI_HANDLE Owner) {
  if (Buffer == nullptr || !PoolTypeValid(Type)) return EFI_INVALID_PARAMETER;
  if (Size > MAX_POOL_BLOCK) return EFI_OUT_OF_RESOURCES;
  void *Block = std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  Pool[Block] = {Size, Type, Owner, false};
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::State::Free(void *Buffer) {
  auto It = Pool.find(Buffer);
  if (Buffer == nullptr || It == Pool.end()) {
    ++BadFrees;
    return EFI_INVALID_PARAMETER;
  }
  Pool.erase(It);
  std::free(Buffer);
  return EFI_SUCCESS;
}

void FakeFirmware::State::KeepFailedFree(void *Buffer) {
  auto It = Pool.find(Buffer);
  if (It != Pool.end()) It->second.FreeFailed = true;
}

// AllocatePool: a block owned by the running image, or the firmware's error.
EFI_STATUS FakeFirmware::State::ServeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return Allocate(Type, Size, Buffer, CurrentImage());
}

// FreePool: frees a live block; a call that an injected failure replaces keeps it (KeepFailedFree).
EFI_STATUS FakeFirmware::State::ServeFreePool(VOID *Buffer) { return Free(Buffer); }

bool FakeFirmware::State::IsImageFilePath(const void *Address) const {
  for (const auto &Image : Images) {
    if (!Image->Released && Image->Loaded->FilePath == Address) return true;
  }
  return false;
}

std::vector<PoolBlock> FakeFirmware::LiveBlocks() const {
  std::vector<PoolBlock> List;
  for (const auto &Entry : State_->Pool) {
    List.push_back({Entry.first, Entry.second.Size, Entry.second.Type, Entry.second.Owner, Entry.second.FreeFailed});
  }
  return List;
}

std::vector<PoolBlock> FakeFirmware::LeakedBlocks(EFI_HANDLE Owner) const {
  std::vector<PoolBlock> List;
  for (const PoolBlock &Block : LiveBlocks()) {
    if (Block.Owner != Owner || Block.FreeFailed || State_->IsImageFilePath(Block.Address)) continue;
    List.push_back(Block);
  }
  return List;
}

std::optional<PoolBlock> FakeFirmware::Block(const void *Address) const {
  auto It = State_->Pool.find(Address);
  if (It == State_->Pool.end()) return std::nullopt;
  return PoolBlock{It->first, It->second.Size, It->second.Type, It->second.Owner, It->second.FreeFailed};
}

std::string FakeFirmware::LeakReport() const {
  std::string Report;
  char Line[160];
  for (const PoolBlock &Block : LiveBlocks()) {
    std::snprintf(Line, sizeof(Line), "block %p: %u bytes, type %u, owner %p%s%s\n", Block.Address,
                  static_cast<unsigned>(Block.Size), static_cast<unsigned>(Block.Type), Block.Owner,
                  Block.FreeFailed ? ", FreePool failed" : "",
                  State_->IsImageFilePath(Block.Address) ? ", an image's FilePath" : "");
    Report += Line;
  }
  return Report;
}

UINTN FakeFirmware::BadFrees() const { return State_->BadFrees; }

}  // namespace fake
