// Tests of the fake firmware's pool accounting.
#include <gtest/gtest.h>

#include <cstring>

#include "fake/fake_firmware.h"

namespace {

using fake::FakeFirmware;
using fake::Service;

// Drives the pool and memory routines of the fake's boot services table, then checks the outcome
// against the fake's own records of live blocks, leaks and rejected frees. Each test builds its
// own firmware, so no block or count carries over. A block belongs to whoever runs when it is
// allocated: the firmware itself, or an image while a RunAs object lives.
TEST(FakePool, MemoryTypeChecks) {
  struct Row {
    UINT32 Type;
    EFI_STATUS Expected;
  };
  // EfiConventionalMemory is a defined memory type and is still refused. 0x6FFFFFFF and 0x70000000
  // sit on either side of the point where high values become acceptable.
  const Row Rows[] = {
      {EfiLoaderCode, EFI_SUCCESS},           {EfiLoaderData, EFI_SUCCESS},
      {EfiBootServicesData, EFI_SUCCESS},     {EfiRuntimeServicesData, EFI_SUCCESS},
      {0x70000000u, EFI_SUCCESS},             {0x80000001u, EFI_SUCCESS},
      {EfiConventionalMemory, EFI_INVALID_PARAMETER}, {14, EFI_INVALID_PARAMETER},
      {EfiMaxMemoryType, EFI_INVALID_PARAMETER},      {0x6FFFFFFFu, EFI_INVALID_PARAMETER},
  };
  FakeFirmware Fw;
  for (const Row &R : Rows) {
    void *Block = nullptr;
    EXPECT_EQ(Fw.BootServices()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(R.Type), 16, &Block), R.Expected)
        << "type " << R.Type;
    if (R.Expected == EFI_SUCCESS) {
      ASSERT_TRUE(Fw.Block(Block).has_value());
      EXPECT_EQ(Fw.Block(Block)->Type, R.Type);
    } else {
      EXPECT_EQ(Block, nullptr);
    }
  }
  EXPECT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 0x7FFFFFFF, reinterpret_cast<void **>(&Fw)),
            EFI_OUT_OF_RESOURCES);
}

TEST(FakePool, BlocksRecordSizeAndOwnerAndZeroSizeIsUnique) {
  FakeFirmware Fw;
  EFI_HANDLE Image = Fw.AddImage(nullptr, nullptr, u"");
  void *Mine = nullptr, *Empty1 = nullptr, *Empty2 = nullptr;
  ASSERT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 0, &Empty1), EFI_SUCCESS);
  ASSERT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 0, &Empty2), EFI_SUCCESS);
  EXPECT_NE(Empty1, nullptr);
  EXPECT_NE(Empty1, Empty2);
  {
    // The inner scope matters: when As is destroyed, the running image goes back to the firmware,
    // which the check after the brace relies on.
    FakeFirmware::RunAs As(Fw, Image);
    ASSERT_EQ(Fw.BootServices()->AllocatePool(EfiRuntimeServicesData, 24, &Mine), EFI_SUCCESS);
    EXPECT_EQ(Fw.RunningImage(), Image);
  }
  EXPECT_EQ(Fw.RunningImage(), fake::FIRMWARE_OWNER);
  ASSERT_EQ(Fw.LeakedBlocks(Image).size(), 1u);
  EXPECT_EQ(Fw.LeakedBlocks(Image)[0].Address, Mine);
  EXPECT_EQ(Fw.LeakedBlocks(Image)[0].Size, 24u);
  EXPECT_EQ(Fw.LeakedBlocks(Image)[0].Type, EfiRuntimeServicesData);
  EXPECT_EQ(Fw.Block(Empty1)->Size, 0u);
  EXPECT_EQ(Fw.LeakedBlocks(fake::FIRMWARE_OWNER).size(), 2u);  // the image's FilePath is left out
  EXPECT_NE(Fw.LeakReport().find("24 bytes"), std::string::npos);
}

TEST(FakePool, BadFreesAreRejectedAndCounted) {
  FakeFirmware Fw;
  void *Block = nullptr;
  ASSERT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  int NotPool = 0;
  EXPECT_EQ(Fw.BootServices()->FreePool(&NotPool), EFI_INVALID_PARAMETER);
  // An address inside a live block is refused too; the block is freed by the start that
  // AllocatePool returned.
  EXPECT_EQ(Fw.BootServices()->FreePool(static_cast<UINT8 *>(Block) + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.BootServices()->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.BootServices()->FreePool(Block), EFI_SUCCESS);
  EXPECT_EQ(Fw.BootServices()->FreePool(Block), EFI_INVALID_PARAMETER);
  // The stack address, the inner address, null and the second free make 4; the successful free is
  // not counted.
  EXPECT_EQ(Fw.BadFrees(), 4u);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

TEST(FakePool, FailedFreeKeepsTheBlockOutOfTheLeakList) {
  FakeFirmware Fw;
  void *Block = nullptr;
  ASSERT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  // Makes the next FreePool fail on a valid block. The block stays live and marked, but counts
  // neither as a leak nor as a bad free.
  Fw.FailCall(Service::FreePool, 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.BootServices()->FreePool(Block), EFI_INVALID_PARAMETER);
  ASSERT_TRUE(Fw.Block(Block).has_value());
  EXPECT_TRUE(Fw.Block(Block)->FreeFailed);
  EXPECT_TRUE(Fw.LeakedBlocks(fake::FIRMWARE_OWNER).empty());
  EXPECT_EQ(Fw.BadFrees(), 0u);
}

TEST(FakePool, CopyMemHandlesOverlapAndSetMemFills) {
  FakeFirmware Fw;
  UINT8 Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Source bytes 0-4 and target bytes 2-6 overlap. A plain ascending byte copy would reread its
  // own output and give 1 2 1 2 1 2 1 8.
  Fw.BootServices()->CopyMem(Bytes + 2, Bytes, 5);
  const UINT8 Forward[8] = {1, 2, 1, 2, 3, 4, 5, 8};
  EXPECT_EQ(std::memcmp(Bytes, Forward, 8), 0);
  Fw.BootServices()->CopyMem(Bytes, Bytes + 3, 5);
  const UINT8 Backward[8] = {2, 3, 4, 5, 8, 4, 5, 8};
  EXPECT_EQ(std::memcmp(Bytes, Backward, 8), 0);
  // SetMem takes the length before the value, the reverse of memset.
  Fw.BootServices()->SetMem(Bytes + 1, 6, 0x5A);
  const UINT8 Filled[8] = {2, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 8};
  EXPECT_EQ(std::memcmp(Bytes, Filled, 8), 0);
}

}  // namespace
