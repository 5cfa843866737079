// The host's physical-memory accessor: reads the regions that
// FakeFirmware::MapMemory placed, records each read, and reads 0xFF elsewhere.
#include <iterator>

#include "emulator/launcher/physical.h"
#include "fake/fake_state.h"

namespace fake {

namespace {

constexpr UINT64 FOUR_GIB = 0x100000000ull;

// Returns the byte at Address of the live fake's memory, 0xFF where no region lies or no fake lives.
UINT8 ReadMemory(UINT32 Address) {
  FakeFirmware::State *St = gLiveState;
  if (St == nullptr) return 0xFF;
  St->MemoryReads.push_back(Address);
  auto After = St->Memory.upper_bound(Address);
  if (After == St->Memory.begin()) return 0xFF;
  const auto &Region = *std::prev(After);
  UINT32 Offset = Address - Region.first;
  return Offset < Region.second.size() ? Region.second[Offset] : static_cast<UINT8>(0xFF);
}

}  // namespace

void FakeFirmware::MapMemory(UINT32 Address, const std::vector<UINT8> &Bytes) {
  if (Address + static_cast<UINT64>(Bytes.size()) > FOUR_GIB) return;
  State_->Memory[Address] = Bytes;
}

const std::vector<UINT32> &FakeFirmware::MemoryReads() const { return State_->MemoryReads; }

}  // namespace fake

UINT8 PhysicalRead8(UINT32 Address) { return fake::ReadMemory(Address); }
