// The explanation library on its own: what it asks of the accessor, the line of
// reason under a failed test in both lengths, and the JSON writer's bounds. The
// facts and the JSON object themselves are pinned by romcheck's tests, which
// reach the library through romcheck's window.
#include "explain/explain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/support/flash_image.h"

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;

// An image mapped below 4 GiB, read through the accessor, with every address asked for kept.
struct Mapped {
  std::vector<uint8_t> Image;
  std::set<uint32_t> Asked;
};

// Returns the mapped byte, 0xEE past the image's start (which the library must never ask for).
UINT8 MappedByte(const VOID *Context, UINT32 Address) {
  Mapped *Flash = const_cast<Mapped *>(static_cast<const Mapped *>(Context));
  Flash->Asked.insert(Address);
  uint64_t Start = FOUR_GIB - Flash->Image.size();
  return Address >= Start ? Flash->Image[static_cast<size_t>(Address - Start)] : 0xEE;
}

// Explains Image mapped to end at 4 GiB, its first byte at ImageStart.
FLASH_EXPLANATION Explain(Mapped *Flash, UINT32 ImageStart) {
  FLASH_ACCESSOR Accessor = {MappedByte, Flash, ImageStart};
  FLASH_EXPLANATION Facts;
  ExplainFlash(&Accessor, &Facts);
  return Facts;
}

// Returns the line of reason under test Number.
std::string Reason(const FLASH_EXPLANATION &Facts, UINT32 Number, BOOLEAN Short) {
  CHAR8 Data[512];
  TEXT_BUFFER Text;
  TextStart(&Text, Data, sizeof(Data));
  ExplainTestReason(&Facts, Number, Short, &Text);
  EXPECT_FALSE(Text.Overflow);
  return Data;
}

TEST(Explain, AsksOnlyForTheWindowAndNothingBelowTheImage) {
  // The image's start where the caller puts it: the window's start, inside the window (a short
  // flash), and lower (a flash larger than the window).
  for (UINT32 ImageStart : {0xFFE00000u, 0xFFF00000u, 0xFFFFFF00u, 0xFFC00000u, 0u}) {
    Mapped Flash{flash_image::Valid(), {}};
    FLASH_EXPLANATION Facts = Explain(&Flash, ImageStart);
    ASSERT_FALSE(Flash.Asked.empty());
    EXPECT_GE(*Flash.Asked.begin(), ImageStart > 0xFFE00000u ? ImageStart : 0xFFE00000u) << ImageStart;
    EXPECT_EQ(Facts.ImageStart, ImageStart);
    // Below the image the volumes read as erased flash: a short image fails the first volume.
    EXPECT_EQ(Facts.VolumesCode, ImageStart > 0xFFE00000u ? 0x40000001u : 0u) << ImageStart;
    EXPECT_EQ(Facts.Volumes[0].BelowImage, ImageStart > 0xFFE00000u ? TRUE : FALSE) << ImageStart;
    EXPECT_EQ(Facts.Mac.BelowImage, ImageStart > 0xFFFFFF00u ? TRUE : FALSE) << ImageStart;
  }
}

TEST(Explain, ALengthThatLeadsPast4GiBReadsNothingThere) {
  // Volume 3's length puts volume 4 at 0xFFFFFFE0, whose header would pass 4 GiB; nothing at or
  // after that address but the MAC record is asked for.
  Mapped Flash{flash_image::Valid(), {}};
  flash_image::PutVolume(Flash.Image, flash_image::VOLUME_OFFSETS[2], 0xFFFFFFE0u - 0xFFF80000u, 0x4856465F, 0);
  FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
  ASSERT_EQ(Facts.VolumeCount, 4u);
  EXPECT_FALSE(Facts.Volumes[3].InsideWindow);
  EXPECT_EQ(Facts.VolumesCode, 0x40000006u);
  EXPECT_EQ(Flash.Asked.lower_bound(0xFFFFFF08u), Flash.Asked.end());
  EXPECT_STREQ(Facts.Volumes[3].FileSystemName, "");
}

TEST(Explain, ALineOfReasonUnderEachFailedTest) {
  // Each way a check fails, the line under its test in both lengths. The short one fits under a
  // failed row on the screen: 73 characters behind the screen's indent of 6 in 79 columns.
  const struct Row {
    const char *What;
    void (*Break)(std::vector<uint8_t> &);
    UINT32 Number;
    const char *Short;
    const char *Whole;
  } Rows[] = {
      {"configuration checksum, off by one",
       [](std::vector<uint8_t> &I) { flash_image::PutVolume(I, flash_image::VOLUME_OFFSETS[2], 0x60000, 0x4856465F, 1); },
       1, "configuration volume at 0xFFF80000: sum 0x0001, checksum should be 0x",
       "configuration volume at 0xFFF80000: the 64 header bytes sum to 0x0001, not 0 (off by 0x0001 modulo "
       "0x10000); the checksum field at offset 50 holds 0x"},
      {"recovery signature",
       [](std::vector<uint8_t> &I) { flash_image::PutVolume(I, flash_image::VOLUME_OFFSETS[1], 0x80000, 0x5856465F, 0); },
       1, "recovery volume at 0xFFF00000: signature \"_FVX\", not \"_FVH\"",
       "recovery volume at 0xFFF00000: the signature at offset 40 reads 0x5856465F \"_FVX\", not 0x4856465F "
       "\"_FVH\""},
      {"erased main volume",
       [](std::vector<uint8_t> &I) { std::fill(I.begin(), I.begin() + 64, 0xFF); },
       1, "main volume at 0xFFE00000: erased flash (all 0xFF), no volume",
       "main volume at 0xFFE00000: the signature at offset 40 reads 0xFFFFFFFF \"....\", not 0x4856465F \"_FVH\"; "
       "all 64 header bytes are 0xFF: erased or unused flash, no volume starts here"},
      {"FFFE0000 outside the window",
       [](std::vector<uint8_t> &I) { flash_image::PutVolume(I, flash_image::VOLUME_OFFSETS[2], 0xFFFFFFE0u - 0xFFF80000u, 0x4856465F, 0); },
       1, "FFFE0000 volume at 0xFFFFFFE0: its header would pass 4 GiB",
       "FFFE0000 volume at 0xFFFFFFE0: its 64-byte header would not lie wholly inside the boot flash window"},
      {"MAC magic",
       [](std::vector<uint8_t> &I) { I[flash_image::MAC_OFFSET] = 0xAE; },
       2, "MAC record AE 02 42 52 4F 4D 01 34: magic byte 0xAE, not 0xEA",
       "MAC record AE 02 42 52 4F 4D 01 34: the magic byte reads 0xAE, not 0xEA; the module reads nothing else"},
      {"MAC checksum, off by one",
       [](std::vector<uint8_t> &I) { I[flash_image::MAC_OFFSET + 7] = 0x35; },
       2, "MAC record EA 02 42 52 4F 4D 01 35: fold 0x33+0x01+0 = 0x34, not 0x35",
       "MAC record EA 02 42 52 4F 4D 01 35: the checksum byte reads 0x35, the fold of the address bytes is 0x34; "
       "byte 7 would have to hold 0x34"},
      {"MAC checksum of a fold with its carry",
       [](std::vector<uint8_t> &I) { flash_image::PutMacRecord(I, {0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}, 0x00); },
       2, "MAC record EA FF FF FF 01 00 00 00: fold 0xFE+0x02+1 = 0x01, not 0x00", "byte 7 would have to hold 0x01"},
  };
  for (const Row &Case : Rows) {
    Mapped Flash{flash_image::Valid(), {}};
    Case.Break(Flash.Image);
    FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
    std::string Short = Reason(Facts, Case.Number, TRUE);
    std::string Whole = Reason(Facts, Case.Number, FALSE);
    EXPECT_EQ(Short.rfind(Case.Short, 0), 0u) << Case.What << ": " << Short;
    EXPECT_LE(Short.size(), 73u) << Case.What << ": " << Short;
    EXPECT_NE(Whole.find(Case.Whole), std::string::npos) << Case.What << ": " << Whole;
    // The other test passes: nothing is said under it.
    EXPECT_EQ(Reason(Facts, 3 - Case.Number, TRUE), "") << Case.What;
    EXPECT_EQ(Reason(Facts, 3 - Case.Number, FALSE), "") << Case.What;
  }
}

TEST(Explain, TheChecksumThatTheReasonProposesMakesTheSumZero) {
  // Each volume broken by a skew of its checksum field: the value the line names, written into the
  // field, brings the header's sum to 0 and the walk past it.
  for (size_t V = 0; V < 4; ++V) {
    for (uint16_t Skew : {1, 0x7FFF, 0xFFFF}) {
      Mapped Flash{flash_image::Valid(), {}};
      const uint32_t Lengths[4] = {0x100000, 0x80000, 0x60000, 0x20000};
      flash_image::PutVolume(Flash.Image, flash_image::VOLUME_OFFSETS[V], Lengths[V], 0x4856465F, Skew);
      FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
      ASSERT_EQ(Facts.VolumeCount, V + 1);
      const VOLUME_EXPLANATION &Failed = Facts.Volumes[V];
      EXPECT_EQ(Failed.HeaderSum, Skew);
      std::string Short = Reason(Facts, 1, TRUE);
      char Needed[8];
      std::snprintf(Needed, sizeof Needed, "0x%04X", Failed.ChecksumNeeded);
      EXPECT_EQ(Short.substr(Short.size() - 6), Needed) << Short;
      size_t Field = flash_image::VOLUME_OFFSETS[V] + 50;
      Flash.Image[Field] = static_cast<uint8_t>(Failed.ChecksumNeeded);
      Flash.Image[Field + 1] = static_cast<uint8_t>(Failed.ChecksumNeeded >> 8);
      EXPECT_EQ(flash_image::HeaderSum(Flash.Image, flash_image::VOLUME_OFFSETS[V]), 0u);
      EXPECT_EQ(Explain(&Flash, 0xFFE00000u).VolumesCode, 0u) << V << " " << Skew;
    }
  }
}

TEST(Explain, TheJsonObjectStaysWithinItsBuffer) {
  // The longest object: four volumes walked, the last failing with the longest reason; cut at every
  // size, the text stays terminated inside its buffer and says it was cut.
  Mapped Flash{flash_image::Valid(), {}};
  std::fill(Flash.Image.begin() + flash_image::VOLUME_OFFSETS[3], Flash.Image.begin() + flash_image::VOLUME_OFFSETS[3] + 64, 0xFF);
  FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
  std::vector<CHAR8> Whole(8192);
  TEXT_BUFFER Text;
  TextStart(&Text, Whole.data(), Whole.size());
  ExplainJson(&Facts, &Text);
  ASSERT_FALSE(Text.Overflow);
  const std::string Json = Whole.data();
  EXPECT_NE(Json.find("\"name\": \"FFFE0000\""), std::string::npos) << Json;
  for (size_t Size = 1; Size <= Json.size(); Size += 97) {
    std::vector<CHAR8> Cut(Size + 8, 'x');
    TextStart(&Text, Cut.data(), Size);
    ExplainJson(&Facts, &Text);
    EXPECT_TRUE(Text.Overflow) << Size;
    EXPECT_EQ(std::string(Cut.data()), Json.substr(0, Size - 1)) << Size;
    EXPECT_EQ(Cut[Size], 'x') << Size;
  }
}

}  // namespace
