// The launcher's count of free memory: conventional-memory pages in a memory map, walked by the
// descriptor size the firmware gives.
#include "emulator/launcher/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One descriptor's fields, as the memory map lays them out.
struct Entry {
  UINT32 Type;
  UINT64 Pages;
};

// Returns a map of Entries with DescriptorSize bytes each; the bytes beyond a descriptor's fields are 0xA5.
std::vector<UINT8> Map(const std::vector<Entry> &Entries, size_t DescriptorSize) {
  std::vector<UINT8> Bytes(Entries.size() * DescriptorSize, 0xA5);
  for (size_t I = 0; I < Entries.size(); ++I) {
    UINT8 *At = Bytes.data() + I * DescriptorSize;
    std::memset(At, 0, 40);
    std::memcpy(At + 0, &Entries[I].Type, 4);   // Type
    std::memcpy(At + 24, &Entries[I].Pages, 8);  // NumberOfPages
  }
  return Bytes;
}

TEST(LauncherMemory, CountsOnlyConventionalMemoryWalkingByTheFirmwaresDescriptorSize) {
  const std::vector<Entry> Entries = {{7, 100}, {4, 50}, {7, 0x100000000ull}, {3, 9}, {7, 1}};
  for (size_t DescriptorSize : {40u, 48u, 64u}) {
    std::vector<UINT8> Bytes = Map(Entries, DescriptorSize);
    EXPECT_EQ(CountConventionalPages(Bytes.data(), Bytes.size(), DescriptorSize), 0x100000000ull + 101)
        << DescriptorSize;
  }
}

TEST(LauncherMemory, APartialDescriptorAndUnusableSizesCountNothingMore) {
  std::vector<UINT8> Bytes = Map({{7, 10}, {7, 20}}, 48);
  // The second descriptor cut short is not read.
  EXPECT_EQ(CountConventionalPages(Bytes.data(), 48 + 39, 48), 10u);
  EXPECT_EQ(CountConventionalPages(Bytes.data(), Bytes.size(), 32), 0u);  // smaller than a descriptor
  EXPECT_EQ(CountConventionalPages(Bytes.data(), Bytes.size(), 0xFFFFFFF0u), 10u);  // one step, then the end
  EXPECT_EQ(CountConventionalPages(nullptr, 96, 48), 0u);
  EXPECT_EQ(CountConventionalPages(Bytes.data(), 0, 48), 0u);
}

}  // namespace
