// The host's boot-flash accessor: reads the bytes that FakeFirmware::MapFlash
// placed below 4 GiB, records each read, and reads 0xFF where nothing is mapped.
#include "fake/fake_state.h"
#include "lib/flash.h"

namespace fake {

namespace {

constexpr UINT64 FOUR_GIB = 0x100000000ull;
constexpr UINT64 MAPPED_FLASH_MAX = FOUR_GIB - 0x10000000ull;  // a flash leaves the low 3.75 GiB free

UINTN gReadsWithoutFirmware = 0;

// Reads Width little-endian bytes at Address through the live fake, or all ones when none lives.
UINT32 ReadFlash(UINT32 Address, UINT8 Width) {
  FakeFirmware::State *St = gLiveState;
  if (St == nullptr) {
    ++gReadsWithoutFirmware;
    return Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
  }
  UINT64 Start = FOUR_GIB - St->FlashBytes;
  bool OutsideWindow = false;
  bool OutsideImage = false;
  UINT32 Value = 0;
  for (UINT8 I = 0; I < Width; ++I) {
    UINT64 At = static_cast<UINT64>(Address) + I;
    UINT8 Byte = 0xFF;
    if (At < BOOT_ROM_BASE || At >= FOUR_GIB) OutsideWindow = true;
    if (At >= Start && At < FOUR_GIB) {
      Byte = St->FlashSource(St->FlashContext, static_cast<UINT32>(At));
    } else {
      OutsideImage = true;
    }
    Value |= static_cast<UINT32>(Byte) << (8 * I);
  }
  St->FlashReads.push_back({Address, Width, Value});
  if (OutsideWindow) ++St->FlashOutsideWindow;
  if (OutsideImage) ++St->FlashOutsideImage;
  return Value;
}

// Returns the byte at Address of the copy that MapFlash keeps; Context is the live state.
UINT8 CopiedFlashByte(const VOID *Context, UINT32 Address) {
  const FakeFirmware::State *St = static_cast<const FakeFirmware::State *>(Context);
  return St->Flash[static_cast<size_t>(Address - (FOUR_GIB - St->Flash.size()))];
}

}  // namespace

UINTN FlashReadsWithoutFirmware() { return gReadsWithoutFirmware; }

void FakeFirmware::MapFlash(const std::vector<UINT8> &Bytes) {
  if (Bytes.size() > MAPPED_FLASH_MAX) return;
  State_->Flash = Bytes;
  MapFlash(Bytes.size(), CopiedFlashByte, State_.get());
}

void FakeFirmware::MapFlash(UINT64 Size, FlashSource Source, const VOID *Context) {
  if (Size > MAPPED_FLASH_MAX || Source == nullptr) return;
  State_->FlashBytes = Size;
  State_->FlashSource = Source;
  State_->FlashContext = Context;
}

const std::vector<FakeFirmware::FlashRead> &FakeFirmware::FlashReads() const { return State_->FlashReads; }

void FakeFirmware::ClearFlashReads() {
  State_->FlashReads.clear();
  State_->FlashOutsideWindow = 0;
  State_->FlashOutsideImage = 0;
}

UINTN FakeFirmware::FlashReadsOutsideWindow() const { return State_->FlashOutsideWindow; }
UINTN FakeFirmware::FlashReadsOutsideImage() const { return State_->FlashOutsideImage; }

}  // namespace fake

UINT8 FlashRead8(UINT32 Address) { return static_cast<UINT8>(fake::ReadFlash(Address, 1)); }
UINT16 FlashRead16(UINT32 Address) { return static_cast<UINT16>(fake::ReadFlash(Address, 2)); }
UINT32 FlashRead32(UINT32 Address) { return fake::ReadFlash(Address, 4); }
