/*
 * Tests the pool allocation routines and PoolPtr, the owner of a pool block, against the fake
 * firmware's record of live blocks. One table describes the six routines, and the first three
 * tests run each of them through it for a normal size, for every status of AllocatePool and for
 * size zero. The last test follows blocks through the owner's life by counting what is still
 * allocated after each step.
 */
#include "lib/pool.h"

#include <cstring>
#include <utility>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

using PoolTest = FirmwareTest;

// One routine under test with the memory type and contents its block must have. All share one
// signature so that a single loop can drive them; those that copy nothing ignore Source.
struct Allocator {
  const char *Name;
  VOID *(*Allocate)(UINTN Size, const VOID *Source);
  EFI_MEMORY_TYPE Type;
  // For Plain the contents are not checked, since a fresh block promises none.
  enum { Plain, Zeroed, Copy } Fill;
};

const Allocator kAllocators[] = {
    {"PoolAlloc", [](UINTN S, const VOID *) { return PoolAlloc(S); }, EfiBootServicesData, Allocator::Plain},
    {"PoolAllocZeroed", [](UINTN S, const VOID *) { return PoolAllocZeroed(S); }, EfiBootServicesData,
     Allocator::Zeroed},
    {"PoolDuplicate", [](UINTN S, const VOID *Src) { return PoolDuplicate(S, Src); }, EfiBootServicesData,
     Allocator::Copy},
    {"RuntimePoolAlloc", [](UINTN S, const VOID *) { return RuntimePoolAlloc(S); }, EfiRuntimeServicesData,
     Allocator::Plain},
    {"RuntimePoolAllocZeroed", [](UINTN S, const VOID *) { return RuntimePoolAllocZeroed(S); },
     EfiRuntimeServicesData, Allocator::Zeroed},
    {"RuntimePoolDuplicate", [](UINTN S, const VOID *Src) { return RuntimePoolDuplicate(S, Src); },
     EfiRuntimeServicesData, Allocator::Copy},
};

// Size bytes of a recognisable pattern.
std::vector<UINT8> Pattern(size_t Size) {
  std::vector<UINT8> P(Size);
  for (size_t I = 0; I < Size; I++) {
    // The cast wraps the sum at 256: byte 13 is 0xFB and byte 14 is 0x02. None of the first 37
    // bytes is zero, so a copy cannot be mistaken for a cleared block.
    P[I] = static_cast<UINT8>(0xA0 + I * 7);
  }
  return P;
}

TEST_F(PoolTest, EachRoutineReturnsABlockOfItsTypeAndContents) {
  for (const Allocator &A : kAllocators) {
    SCOPED_TRACE(A.Name);
    std::vector<UINT8> Source = Pattern(37);
    // Kept to show that no routine writes to its source.
    const std::vector<UINT8> Original = Source;
    UINT8 *Block = static_cast<UINT8 *>(A.Allocate(37, Source.data()));
    ASSERT_NE(Block, nullptr);
    auto Info = fw.Block(Block);
    ASSERT_TRUE(Info.has_value());
    EXPECT_EQ(Info->Size, 37u);
    EXPECT_EQ(Info->Type, A.Type);
    if (A.Fill == Allocator::Zeroed) {
      EXPECT_EQ(std::vector<UINT8>(Block, Block + 37), std::vector<UINT8>(37, 0));
    } else if (A.Fill == Allocator::Copy) {
      EXPECT_EQ(std::vector<UINT8>(Block, Block + 37), Original);
    }
    EXPECT_EQ(Source, Original);
    gBootServices->FreePool(Block);
    EXPECT_TRUE(fw.LiveBlocks().empty());
  }
}

// Every status AllocatePool can return: an error yields NULL and leaves nothing; a warning counts as success,
// and the block comes back filled.
TEST_F(PoolTest, ExhaustedPoolYieldsNullAndLeavesNothing) {
  for (const Allocator &A : kAllocators) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::AllocatePool)) {
      SCOPED_TRACE(testing::Message() << A.Name << " 0x" << std::hex << Injected);
      std::vector<UINT8> Source = Pattern(16);
      const std::vector<UINT8> Original = Source;
      // Only the first allocation gets the injected status; the failure is cleared again before
      // the results are examined.
      fw.FailCall(fake::Service::AllocatePool, 1, Injected);
      UINT8 *Block = static_cast<UINT8 *>(A.Allocate(16, Source.data()));
      fw.ClearFailures();
      EXPECT_EQ(Source, Original);
      if (EFI_ERROR(Injected)) {
        EXPECT_EQ(Block, nullptr);
        EXPECT_TRUE(fw.LiveBlocks().empty());
        continue;
      }
      ASSERT_NE(Block, nullptr);
      EXPECT_EQ(fw.Block(Block)->Type, A.Type);
      if (A.Fill == Allocator::Zeroed) EXPECT_EQ(std::vector<UINT8>(Block, Block + 16), std::vector<UINT8>(16, 0));
      if (A.Fill == Allocator::Copy) EXPECT_EQ(std::vector<UINT8>(Block, Block + 16), Original);
      gBootServices->FreePool(Block);
    }
  }
}

// A size of zero is not turned into NULL or rounded up: the firmware must record one block of size
// 0, and the routine must return that block's address.
TEST_F(PoolTest, SizeZeroIsPassedOnAndTheFirmwaresPointerReturned) {
  for (const Allocator &A : kAllocators) {
    SCOPED_TRACE(A.Name);
    UINT8 Source = 0x5A;
    VOID *Block = A.Allocate(0, &Source);
    auto Blocks = fw.LiveBlocks();
    ASSERT_EQ(Blocks.size(), 1u);
    EXPECT_EQ(Blocks[0].Size, 0u);
    EXPECT_EQ(Blocks[0].Address, Block);
    EXPECT_EQ(Source, 0x5A);
    gBootServices->FreePool(Block);
  }
}

// The owner frees its block on leaving scope, hands it over on Release, passes it on when moved, frees the
// old block on Reset and Out, and frees nothing twice.
TEST_F(PoolTest, PoolPtrFreesWhatItStillOwnsExactlyOnce) {
  {
    PoolPtr<UINT8> Owner(static_cast<UINT8 *>(PoolAlloc(8)));
    ASSERT_NE(Owner.Get(), nullptr);
    EXPECT_EQ(fw.LiveBlocks().size(), 1u);
  }
  EXPECT_TRUE(fw.LiveBlocks().empty());

  UINT8 *Kept = nullptr;
  {
    PoolPtr<UINT8> Owner(static_cast<UINT8 *>(PoolAlloc(8)));
    Kept = Owner.Release();
    EXPECT_EQ(Owner.Get(), nullptr);
  }
  // The block outlives its former owner, so the test has to free it itself.
  ASSERT_EQ(fw.LiveBlocks().size(), 1u);
  EXPECT_EQ(fw.LiveBlocks()[0].Address, Kept);
  gBootServices->FreePool(Kept);

  {
    PoolPtr<UINT8> First(static_cast<UINT8 *>(PoolAlloc(8)));
    UINT8 *Block = First.Get();
    PoolPtr<UINT8> Second(std::move(First));
    EXPECT_EQ(First.Get(), nullptr);
    EXPECT_EQ(Second.Get(), Block);
    PoolPtr<UINT8> Third(static_cast<UINT8 *>(PoolAlloc(4)));
    // Assigning by move frees the 4-byte block Third held, so of the two blocks only the 8-byte
    // one remains. First and Second now hold NULL, and only Third frees it at the end of the
    // scope.
    Third = std::move(Second);
    EXPECT_EQ(Third.Get(), Block);
    ASSERT_EQ(fw.LiveBlocks().size(), 1u);
    EXPECT_EQ(fw.LiveBlocks()[0].Address, Block);
  }
  EXPECT_TRUE(fw.LiveBlocks().empty());

  {
    PoolPtr<UINT8> Owner(static_cast<UINT8 *>(PoolAlloc(8)));
    UINT8 *Next = static_cast<UINT8 *>(PoolAlloc(4));
    // Reset frees the 8-byte block and takes over Next, which must not be freed separately.
    Owner.Reset(Next);
    ASSERT_EQ(fw.LiveBlocks().size(), 1u);
    EXPECT_EQ(fw.LiveBlocks()[0].Address, Next);
  }
  EXPECT_TRUE(fw.LiveBlocks().empty());

  fw.AddBootDevice({0x7F, 0xFF, 0x04, 0x00});
  // Counted after the device is added, so blocks that belong to the setup are not taken for leaks.
  const size_t Before = fw.LiveBlocks().size();
  {
    PoolPtr<EFI_HANDLE> Handles(static_cast<EFI_HANDLE *>(PoolAlloc(4)));
    UINTN Count = 0;
    // Out gives up the 4-byte block before the firmware stores its own buffer in the owner, hence
    // one block more than Before and not two.
    ASSERT_EQ(gBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, Handles.Out()), EFI_SUCCESS);
    ASSERT_EQ(fw.LiveBlocks().size(), Before + 1);
    EXPECT_TRUE(fw.Block(Handles.Get()).has_value());
  }
  EXPECT_EQ(fw.LiveBlocks().size(), Before);
  EXPECT_EQ(fw.BadFrees(), 0u);
}

}  // namespace
