#include "lib/pool.h"

#include <cstring>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

using PoolTest = FirmwareTest;

struct Allocator {
  const char *Name;
  VOID *(*Allocate)(UINTN Size, const VOID *Source);
  EFI_MEMORY_TYPE Type;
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
    P[I] = static_cast<UINT8>(0xA0 + I * 7);
  }
  return P;
}

TEST_F(PoolTest, EachRoutineReturnsABlockOfItsTypeAndContents) {
  for (const Allocator &A : kAllocators) {
    SCOPED_TRACE(A.Name);
    std::vector<UINT8> Source = Pattern(37);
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

}  // namespace
