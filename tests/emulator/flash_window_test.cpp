// The launcher's reading of the flash window in place, on the fake firmware's
// mapped flash: the explanation says what the module's codes say, and the copy
// is the window byte for byte, erased flash where the machine maps none.
#include "emulator/launcher/flash_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake/fake_firmware.h"
#include "tests/support/flash_image.h"

namespace {

TEST(FlashWindow, ExplainsTheWindowAsMapped) {
  const struct {
    const char *What;
    size_t BrokenAt;  // a byte made wrong, or the image's size for none
    UINT32 VolumesCode, MacCode;
  } Rows[] = {
      {"valid", flash_image::IMAGE_BYTES, 0, 0},
      {"recovery checksum", flash_image::VOLUME_OFFSETS[1] + 50, 0x40000004, 0},
      {"MAC checksum", flash_image::MAC_OFFSET + 7, 0, 0x40000009},
  };
  for (const auto &Row : Rows) {
    fake::FakeFirmware Firmware;
    std::vector<uint8_t> Image = flash_image::Valid();
    if (Row.BrokenAt < Image.size()) {
      ++Image[Row.BrokenAt];
    }
    Firmware.MapFlash(Image);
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
  std::vector<uint8_t> Image = flash_image::Valid();
  for (size_t I = 0; I < Image.size(); I += 4093) {
    Image[I] = static_cast<uint8_t>(I >> 12);
  }
  Firmware.MapFlash(Image);
  std::vector<UINT8> Copy(FLASH_WINDOW_BYTES, 0);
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
