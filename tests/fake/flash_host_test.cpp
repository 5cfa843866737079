// Tests of the host's boot-flash accessor over the fake's mapped flash.
#include <gtest/gtest.h>

#include "fake/fake_firmware.h"
#include "lib/flash.h"

namespace {

using fake::FakeFirmware;

// An image of Size bytes whose byte at offset i is (i * 7 + 3) & 0xFF.
std::vector<UINT8> Pattern(size_t Size) {
  std::vector<UINT8> Bytes(Size);
  // The cast keeps the low 8 bits, and neighbouring bytes always differ by 7 modulo 256, so a read
  // that is off by one or byte-swapped shows up. Offset 0x10 holds 0x73 and 0x11 holds 0x7A.
  for (size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<UINT8>(I * 7 + 3);
  return Bytes;
}

// Maps a flash address to its image byte, given that the image's last byte sits just below 4 GiB:
// 0xFFFFFF00 is Bytes[size - 0x100]. The address must lie inside the image, since the index is not
// checked.
UINT8 At(const std::vector<UINT8> &Bytes, UINT32 Address) {
  return Bytes[Bytes.size() - (0x100000000ull - Address)];
}

TEST(FlashHost, TwoMiBImageFillsTheWindow) {
  FakeFirmware Fw;
  std::vector<UINT8> Image = Pattern(2 * 1024 * 1024);
  Fw.MapFlash(Image);
  EXPECT_EQ(FlashRead8(BOOT_ROM_BASE), Image[0]);
  EXPECT_EQ(FlashRead8(0xFFFFFFFF), Image.back());
  EXPECT_EQ(FlashRead16(0xFFE00010), Image[0x10] | (Image[0x11] << 8));
  // The top byte is widened to UINT32 before the shift by 24, because a promoted int could
  // overflow into its sign bit.
  EXPECT_EQ(FlashRead32(0xFFFFFF00), static_cast<UINT32>(At(Image, 0xFFFFFF00) | (At(Image, 0xFFFFFF01) << 8) |
                                                          (At(Image, 0xFFFFFF02) << 16) |
                                                          (static_cast<UINT32>(At(Image, 0xFFFFFF03)) << 24)));
  // An ASSERT, because the lines below index the log and would run past its end if a read were
  // missing.
  ASSERT_EQ(Fw.FlashReads().size(), 4u);
  EXPECT_EQ(Fw.FlashReads()[2].Address, 0xFFE00010u);
  EXPECT_EQ(Fw.FlashReads()[2].Width, 2);
  EXPECT_EQ(Fw.FlashReads()[2].Value, static_cast<UINT32>(Image[0x10] | (Image[0x11] << 8)));
  EXPECT_EQ(Fw.FlashReadsOutsideImage(), 0u);
  EXPECT_EQ(Fw.FlashReadsOutsideWindow(), 0u);
  Fw.ClearFlashReads();
  EXPECT_TRUE(Fw.FlashReads().empty());
}

TEST(FlashHost, ReadsBeyondTheImageOrWindowAreCounted) {
  struct Row {
    size_t ImageSize;
    UINT32 Address;
    int Width;
    UINT32 Expected;  // the value read, or 0 to take it from the image
    // Both counters go up once per access, not once per byte: a 4-byte read with two bytes outside
    // adds 1.
    UINTN OutsideImage;
    UINTN OutsideWindow;
  };
  const Row Rows[] = {
      {64 * 1024, 0xFFFEFFFF, 1, 0xFF, 1, 0},        // just below a small image
      {64 * 1024, 0xFFFF0000, 1, 0, 0, 0},           // its first byte
      {64 * 1024, 0xFFFEFFFE, 4, 0, 1, 0},           // straddles its start: low bytes 0xFF
      {4 * 1024 * 1024, 0xFFC00000, 1, 0, 0, 1},     // mapped, but below the window
      {4 * 1024 * 1024, 0xFFDFFFFE, 4, 0, 0, 1},     // straddles the window's start
      {2 * 1024 * 1024, 0xFFFFFFFE, 4, 0, 1, 1},     // runs past 4 GiB
      {0, 0xFFFFFF00, 2, 0xFFFF, 1, 0},              // nothing mapped
  };
  for (const Row &R : Rows) {
    FakeFirmware Fw;
    std::vector<UINT8> Image = Pattern(R.ImageSize);
    Fw.MapFlash(Image);
    UINT32 Expected = R.Expected;
    // Builds the value byte by byte, lowest address in the lowest bits, with 0xFF outside the
    // image. A 4-byte read at 0xFFFEFFFE of a 64 KiB image gives FF, FF, then Image[0] = 0x03 and
    // Image[1] = 0x0A, so 0x0A03FFFF.
    if (Expected == 0) {
      UINT64 Start = 0x100000000ull - Image.size();
      for (int I = 0; I < R.Width; ++I) {
        // 64-bit arithmetic keeps an address past 4 GiB from wrapping to 0 and passing for a low
        // address.
        UINT64 A = static_cast<UINT64>(R.Address) + I;
        UINT32 Byte = (A >= Start && A < 0x100000000ull) ? At(Image, static_cast<UINT32>(A)) : 0xFF;
        Expected |= Byte << (8 * I);
      }
    }
    UINT32 Value = R.Width == 1   ? FlashRead8(R.Address)
                   : R.Width == 2 ? FlashRead16(R.Address)
                                  : FlashRead32(R.Address);
    EXPECT_EQ(Value, Expected) << std::hex << R.Address;
    ASSERT_EQ(Fw.FlashReads().size(), 1u);
    EXPECT_EQ(Fw.FlashReads()[0].Value, Expected) << std::hex << R.Address;
    EXPECT_EQ(Fw.FlashReadsOutsideImage(), R.OutsideImage) << std::hex << R.Address;
    EXPECT_EQ(Fw.FlashReadsOutsideWindow(), R.OutsideWindow) << std::hex << R.Address;
  }
}

// A flash given by a source: the addresses it was asked for, and the byte (address * 5) & 0xFF.
struct CountingSource {
  std::vector<UINT32> Asked;
  static UINT8 Byte(const VOID *Context, UINT32 Address) {
    const_cast<CountingSource *>(static_cast<const CountingSource *>(Context))->Asked.push_back(Address);
    return static_cast<UINT8>(Address * 5);
  }
};

TEST(FlashHost, AMappedSourceIsAskedForEachByteReadInsideTheImageAndNoOther) {
  FakeFirmware Fw;
  CountingSource Source;
  Fw.MapFlash(64 * 1024, CountingSource::Byte, &Source);  // 0xFFFF0000 to 4 GiB
  EXPECT_EQ(FlashRead32(0xFFFF1000), 0x0F0A0500u);
  EXPECT_EQ(FlashRead16(0xFFFEFFFF), 0x00FFu);  // its low byte lies below the image, its high byte is 0xFFFF0000's
  EXPECT_EQ(FlashRead8(0xFFFFFFFF), 0xFB);
  EXPECT_EQ(FlashRead8(0xFFE00000), 0xFF);  // below the image: erased, and the source is not asked
  EXPECT_EQ(Source.Asked, (std::vector<UINT32>{0xFFFF1000, 0xFFFF1001, 0xFFFF1002, 0xFFFF1003, 0xFFFF0000,
                                               0xFFFFFFFF}));
  EXPECT_EQ(Fw.FlashReads().size(), 4u);
  EXPECT_EQ(Fw.FlashReadsOutsideImage(), 2u);
  EXPECT_EQ(Fw.FlashReadsOutsideWindow(), 0u);
}

TEST(FlashHost, NoFirmwareReadsErasedFlash) {
  // This counter belongs to no FakeFirmware object, so the test compares against its starting
  // value instead of expecting 3.
  UINTN Before = fake::FlashReadsWithoutFirmware();
  EXPECT_EQ(FlashRead8(BOOT_ROM_BASE), 0xFF);
  EXPECT_EQ(FlashRead16(BOOT_ROM_BASE), 0xFFFF);
  EXPECT_EQ(FlashRead32(BOOT_ROM_BASE), 0xFFFFFFFFu);
  EXPECT_EQ(fake::FlashReadsWithoutFirmware(), Before + 3);
}

}  // namespace
