// The launcher's reading of the flash window in place, on the fake firmware's
// mapped flash: the explanation says what the module's codes say, and the copy
// is the window byte for byte, erased flash where the machine maps none.
#include "emulator/launcher/flash_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake/fake_firmware.h"
#include "host/flash_image.h"

namespace {

TEST(FlashWindow, ExplainsTheWindowAsMapped) {
  const struct {
    const char *What;
    UINT32 BrokenAt;  // the address of a byte made one more, or 0 for none
    UINT32 VolumesCode, MacCode;
  } Rows[] = {
      {"valid", 0, 0, 0},
      {"recovery checksum", FV_STARTS[1] + 50, 0x40000004, 0},
      {"MAC checksum", 0xFFFFFF07, 0, 0x40000009},
  };
  for (const auto &Row : Rows) {
    fake::FakeFirmware Firmware;
    FlashImage Image = FourVolumeFlash();
    Image.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00});
    if (Row.BrokenAt != 0) {
      ++Image.At(Row.BrokenAt);
    }
    Image.MapInto(Firmware);
    FLASH_EXPLANATION Facts;
    FlashWindowExplain(&Facts);
    EXPECT_EQ(Facts.ImageStart, 0xFFE00000u) << Row.What;
    EXPECT_EQ(Facts.VolumesCode, Row.VolumesCode) << Row.What;
    EXPECT_EQ(Facts.Mac.Code, Row.MacCode) << Row.What;
    // Every read stayed inside the window.
    EXPECT_EQ(Firmware.FlashReadsOutsideWindow(), 0u) << Row.What;
  }
}

TEST(FlashWindow, TheCopyIsTheWindowByteForByte) {
  fake::FakeFirmware Firmware;
  std::vector<uint8_t> Image = FourVolumeFlash().Bytes();
  for (size_t I = 0; I < Image.size(); I += 4093) {
    Image[I] = static_cast<uint8_t>(I >> 12);
  }
  Firmware.MapFlash(Image);
  std::vector<UINT8> Copy(BOOT_ROM_WINDOW_BYTES, 0);
  FlashWindowCopy(Copy.data());
  EXPECT_EQ(Copy, Image);
  // A machine that maps only the top 1 MiB: the rest reads as the bus gives it, here erased flash.
  std::vector<uint8_t> Top(Image.end() - 0x100000, Image.end());
  Firmware.MapFlash(Top);
  FlashWindowCopy(Copy.data());
  EXPECT_EQ(std::vector<UINT8>(Copy.begin(), Copy.begin() + 0x100000), std::vector<UINT8>(0x100000, 0xFF));
  EXPECT_EQ(std::vector<UINT8>(Copy.begin() + 0x100000, Copy.end()), Top);
}

}  // namespace
