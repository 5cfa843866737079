// The explanation library on its own: what it asks of the accessor, the line of
// reason under a failed test in both lengths, and the JSON writer's bounds. The
// facts and the JSON object themselves are pinned by romcheck's tests, which
// reach the library through romcheck's window.
#include "explain/explain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "host/flash_image.h"

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;

// An image mapped below 4 GiB, read through the accessor, with every address asked for kept.
struct Mapped {
  std::vector<uint8_t> Image;
  std::set<uint32_t> Asked;
};

// Four valid volumes and a valid MAC-address record: 00 11 22 33 44 55 sum to 0xFF, which folds to
// 0xFF + 0x00 + a carry of 1 = 0x00.
FlashImage Valid() {
  FlashImage Flash = FourVolumeFlash();
  Flash.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00});
  return Flash;
}

// Adds Skew to the checksum field of the volume at Start, so that its header sums to Skew.
void SkewChecksum(FlashImage &Flash, UINT32 Start, UINT16 Skew) {
  UINT16 Field = static_cast<UINT16>(Flash.At(Start + 50) | Flash.At(Start + 51) << 8);
  Field = static_cast<UINT16>(Field + Skew);
  Flash.At(Start + 50) = static_cast<UINT8>(Field);
  Flash.At(Start + 51) = static_cast<UINT8>(Field >> 8);
}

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

// Returns the line of reason under test Number when it fails with the code the explanation gives it,
// checking that a line is written exactly when it is not empty.
std::string Reason(const FLASH_EXPLANATION &Facts, UINT32 Number, BOOLEAN Short) {
  CHAR8 Data[512];
  TEXT_BUFFER Text;
  TextStart(&Text, Data, sizeof(Data));
  UINT32 Code = Number == 1 ? Facts.VolumesCode : Facts.Mac.Code;
  BOOLEAN Written = ExplainTestReason(&Facts, Number, Code, Short, &Text);
  EXPECT_FALSE(Text.Overflow);
  EXPECT_EQ(Written, Data[0] != '\0' ? TRUE : FALSE);
  return Data;
}

TEST(Explain, AsksOnlyForTheWindowAndNothingBelowTheImage) {
  // The image's start where the caller puts it: the window's start, inside the window (a short
  // flash), and lower (a flash larger than the window).
  for (UINT32 ImageStart : {0xFFE00000u, 0xFFF00000u, 0xFFFFFF00u, 0xFFC00000u, 0u}) {
    Mapped Flash{Valid().Bytes(), {}};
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

TEST(Explain, AHeaderIsReadOnlyWhenItEndsBy4GiB) {
  // Volume 3's length puts volume 4 at Address. A header that would pass 4 GiB is not read: nothing
  // after the MAC record is asked for. One whose 64 bytes end at 4 GiB is read, and found to be no
  // volume (the bytes there are the MAC record's and erased flash). Both fail on the signature code.
  struct Case {
    UINT32 Address;
    BOOLEAN Inside;
  };
  for (const Case &Row : {Case{0xFFFFFFE0u, FALSE}, Case{0xFFFFFFC0u, TRUE}}) {
    FlashImage Image = Valid();
    Image.PutVolume(FV_STARTS[2], Row.Address - FV_STARTS[2]);
    Mapped Flash{Image.Bytes(), {}};
    FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
    ASSERT_EQ(Facts.VolumeCount, 4u) << std::hex << Row.Address;
    EXPECT_EQ(Facts.Volumes[3].Address, Row.Address);
    EXPECT_EQ(Facts.Volumes[3].InsideWindow, Row.Inside) << std::hex << Row.Address;
    EXPECT_EQ(Facts.VolumesCode, 0x40000006u) << std::hex << Row.Address;
    if (Row.Inside) {
      EXPECT_EQ(Facts.Volumes[3].Signature, 0xFFFFFFFFu);
      EXPECT_NE(Flash.Asked.count(0xFFFFFFFFu), 0u);
    } else {
      EXPECT_EQ(Flash.Asked.lower_bound(0xFFFFFF08u), Flash.Asked.end());
      EXPECT_STREQ(Facts.Volumes[3].FileSystemName, "");
    }
  }
}

TEST(Explain, OnlyAHeaderOfNothingButErasedBytesIsErased) {
  // One byte of the 64 not 0xFF, first or last: the header is not called erased.
  for (UINT32 Offset : {0u, 1u, 40u, 63u}) {
    FlashImage Image = Valid();
    Image.Put(FV_STARTS[1], std::vector<UINT8>(64, 0xFF));
    Image.At(FV_STARTS[1] + Offset) = 0xFE;
    Mapped Flash{Image.Bytes(), {}};
    FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
    ASSERT_EQ(Facts.VolumeCount, 2u);
    EXPECT_FALSE(Facts.Volumes[1].Erased) << Offset;
    EXPECT_EQ(Reason(Facts, 1, FALSE).find("erased"), std::string::npos) << Offset;
  }
}

// Returns Value as 0x and four upper-case hexadecimal digits.
std::string Hex4(UINT16 Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%04X", Value);
  return Text;
}

TEST(Explain, ALineOfReasonUnderEachFailedTest) {
  // Each way a check fails, the line under its test in both lengths. The short one fits under a
  // failed row on the screen: 73 characters behind the screen's indent of 6 in 79 columns.
  // The configuration volume's checksum field, skewed by one: it holds one more than the value that
  // brings the header's sum to 0, which a sound header holds.
  FlashImage Sound = Valid();
  const UINT16 Needed = static_cast<UINT16>(Sound.At(FV_STARTS[2] + 50) | Sound.At(FV_STARTS[2] + 51) << 8);
  const std::string Held = Hex4(static_cast<UINT16>(Needed + 1));
  const struct Row {
    const char *What;
    void (*Break)(FlashImage &);
    UINT32 Number;
    std::string Short;
    std::string Whole;
  } Rows[] = {
      {"configuration checksum, off by one",
       [](FlashImage &I) { SkewChecksum(I, FV_STARTS[2], 1); },
       1, "configuration volume at 0xFFF80000: sum 0x0001, checksum should be " + Hex4(Needed),
       "configuration volume at 0xFFF80000: the 64 header bytes sum to 0x0001, not 0 (off by 0x0001 modulo "
       "0x10000); the checksum field at offset 50 holds " + Held + " and would have to hold " + Hex4(Needed) +
           " for the sum to be 0"},
      {"recovery signature",
       [](FlashImage &I) { I.Put32(FV_STARTS[1] + 40, 0x5856465F); },
       1, "recovery volume at 0xFFF00000: signature \"_FVX\", not \"_FVH\"",
       "recovery volume at 0xFFF00000: the signature at offset 40 reads 0x5856465F \"_FVX\", not 0x4856465F "
       "\"_FVH\""},
      {"erased main volume",
       [](FlashImage &I) { I.Put(FV_STARTS[0], std::vector<UINT8>(64, 0xFF)); },
       1, "main volume at 0xFFE00000: erased flash (all 0xFF), no volume",
       "main volume at 0xFFE00000: the signature at offset 40 reads 0xFFFFFFFF \"....\", not 0x4856465F \"_FVH\"; "
       "all 64 header bytes are 0xFF: erased or unused flash, no volume starts here"},
      {"FFFE0000 outside the window",
       [](FlashImage &I) { I.PutVolume(FV_STARTS[2], 0xFFFFFFE0u - FV_STARTS[2]); },
       1, "FFFE0000 volume at 0xFFFFFFE0: its header would pass 4 GiB",
       "FFFE0000 volume at 0xFFFFFFE0: its 64-byte header would not lie wholly inside the boot flash window"},
      {"MAC magic",
       [](FlashImage &I) { I.At(0xFFFFFF00) = 0xAE; },
       2, "MAC record AE 00 11 22 33 44 55 00: magic byte 0xAE, not 0xEA",
       "MAC record AE 00 11 22 33 44 55 00: the magic byte reads 0xAE, not 0xEA; the module reads nothing else"},
      {"MAC checksum, off by one",
       [](FlashImage &I) { I.At(0xFFFFFF07) = 0x01; },
       2, "MAC record EA 00 11 22 33 44 55 01: fold 0xFF+0x00+1 = 0x00, not 0x01",
       "MAC record EA 00 11 22 33 44 55 01: the checksum byte reads 0x01, the fold of the address bytes is 0x00; "
       "byte 7 would have to hold 0x00"},
      {"MAC checksum of a fold with its carry",
       [](FlashImage &I) { I.PutMacRecord({0xEA, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}); },
       2, "MAC record EA FF FF FF 01 00 00 00: fold 0xFE+0x02+1 = 0x01, not 0x00", "byte 7 would have to hold 0x01"},
  };
  for (const Row &Case : Rows) {
    FlashImage Image = Valid();
    Case.Break(Image);
    Mapped Flash{Image.Bytes(), {}};
    FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
    std::string Short = Reason(Facts, Case.Number, TRUE);
    std::string Whole = Reason(Facts, Case.Number, FALSE);
    EXPECT_EQ(Short.rfind(Case.Short, 0), 0u) << Case.What << ": " << Short;
    EXPECT_LE(Short.size(), 73u) << Case.What << ": " << Short;
    EXPECT_NE(Whole.find(Case.Whole), std::string::npos) << Case.What << ": " << Whole;
    // The other test passes: nothing is said under it.
    EXPECT_EQ(Reason(Facts, 3 - Case.Number, TRUE), "") << Case.What;
    EXPECT_EQ(Reason(Facts, 3 - Case.Number, FALSE), "") << Case.What;
    // A code that is not the explanation's (the flash read otherwise than the module read it), a pass
    // and a test that is neither of the two: no line, rather than a reason for another failure.
    const UINT32 Code = Case.Number == 1 ? Facts.VolumesCode : Facts.Mac.Code;
    CHAR8 Data[64];
    TEXT_BUFFER Text;
    for (const auto &[Number, Asked] : {std::pair<UINT32, UINT32>{Case.Number, Code ^ 1}, {Case.Number, 0},
                                        {3, Code}, {0, Code}}) {
      TextStart(&Text, Data, sizeof(Data));
      EXPECT_FALSE(ExplainTestReason(&Facts, Number, Asked, TRUE, &Text)) << Case.What << " " << Number;
      EXPECT_STREQ(Data, "") << Case.What;
    }
  }
}

TEST(Explain, EveryByteOfThe64CountsInTheSum) {
  // A byte of the main volume's header changed (its length and signature aside, which move or end the
  // walk): the 64-byte sum is off by what the change adds to its word, and the checksum field named
  // would mend it. Bytes 64 to 71, the block map's end, are outside the module's sum.
  for (UINT32 Offset = 0; Offset < 72; ++Offset) {
    if (Offset >= 32 && Offset < 44) {
      continue;
    }
    FlashImage Image = Valid();
    Image.At(FV_STARTS[0] + Offset) ^= 0x5A;
    Mapped Flash{Image.Bytes(), {}};
    FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
    const VOLUME_EXPLANATION &Main = Facts.Volumes[0];
    if (Offset >= 64) {
      EXPECT_TRUE(Main.SumRight) << Offset;
      continue;
    }
    const UINT16 Was = static_cast<UINT16>(Valid().At(FV_STARTS[0] + Offset) << (8 * (Offset % 2)));
    const UINT16 Now = static_cast<UINT16>(Image.At(FV_STARTS[0] + Offset) << (8 * (Offset % 2)));
    EXPECT_EQ(Main.HeaderSum, static_cast<UINT16>(Now - Was)) << Offset;
    EXPECT_FALSE(Main.SumRight) << Offset;
    EXPECT_EQ(Facts.VolumesCode, 0x40000000u) << Offset;
  }
}

TEST(Explain, AVolumeOfAKnownFileSystemIsNamed) {
  // The file-system GUIDs that the firmware volume standard gives, at offset 16 of the main volume's
  // header in their stored form; a GUID one byte off is none of them.
  const struct {
    UINT32 Data1;
    UINT16 Data2, Data3;
    UINT8 Data4[8];
    const char *Text;
    const char *Name;
  } Rows[] = {
      {0x7A9354D9, 0x0468, 0x444A, {0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF},
       "7A9354D9-0468-444A-81CE-0BF617D890DF", "firmware file system 1"},
      {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3},
       "8C8CE578-8A3D-4F1C-9935-896185C32DD3", "firmware file system 2"},
      {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A},
       "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A", "firmware file system 3"},
      {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50},
       "FFF12B8D-7696-4C8B-A985-2747075B4F50", "non-volatile variable store"},
      {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD4},
       "8C8CE578-8A3D-4F1C-9935-896185C32DD4", ""},
  };
  for (const auto &Row : Rows) {
    FlashImage Image = Valid();
    Image.Put32(FV_STARTS[0] + 16, Row.Data1);
    for (UINT32 Index = 0; Index < 2; ++Index) {
      Image.At(FV_STARTS[0] + 20 + Index) = static_cast<UINT8>(Row.Data2 >> (8 * Index));
      Image.At(FV_STARTS[0] + 22 + Index) = static_cast<UINT8>(Row.Data3 >> (8 * Index));
    }
    for (UINT32 Index = 0; Index < 8; ++Index) Image.At(FV_STARTS[0] + 24 + Index) = Row.Data4[Index];
    Mapped Flash{Image.Bytes(), {}};
    FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
    EXPECT_STREQ(Facts.Volumes[0].FileSystemGuid, Row.Text);
    EXPECT_STREQ(Facts.Volumes[0].FileSystemName, Row.Name) << Row.Text;
  }
}

TEST(Explain, ASignatureShowsItsPrintableBytesInMemoryOrder) {
  const std::pair<UINT32, const char *> Rows[] = {
      {0x4856465F, "_FVH"}, {0xFFFFFFFF, "...."}, {0x7E20417F, ".A ~"}, {0x1F800020, " ..."}, {0, "...."}};
  for (const auto &[Signature, Wanted] : Rows) {
    CHAR8 Data[8];
    TEXT_BUFFER Text;
    TextStart(&Text, Data, sizeof(Data));
    ExplainSignatureText(Signature, &Text);
    EXPECT_STREQ(Data, Wanted) << std::hex << Signature;
  }
}

TEST(Explain, TheStandardSumIsGivenForAnEvenHeaderLengthOf56OrMore) {
  // The standard's rule sums HeaderLength bytes as 16-bit words; it names no sum for a length below
  // the 56 bytes of fields before the block map, nor for an odd one, nor for a header that would pass
  // 4 GiB. The main volume, and a fourth one that volume 3's length puts where 64 bytes end at 4 GiB.
  constexpr UINT32 TOP = 0xFFFFFFC0u;
  const struct {
    UINT32 Start;
    UINT16 Length;
    bool Applies;
  } Rows[] = {{FV_STARTS[0], 0, false},  {FV_STARTS[0], 54, false}, {FV_STARTS[0], 55, false},
              {FV_STARTS[0], 56, true},  {FV_STARTS[0], 57, false}, {FV_STARTS[0], 58, true},
              {FV_STARTS[0], 72, true},  {FV_STARTS[0], 73, false}, {TOP, 64, true},
              {TOP, 62, true},           {TOP, 66, false}};
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << std::hex << Row.Start << std::dec << " " << Row.Length);
    FlashImage Image = Valid();
    const size_t Volume = Row.Start == TOP ? 3 : 0;
    if (Row.Start == TOP) {
      Image.PutVolume(FV_STARTS[2], TOP - FV_STARTS[2]);
    }
    Image.At(Row.Start + 48) = static_cast<UINT8>(Row.Length);
    Image.At(Row.Start + 49) = static_cast<UINT8>(Row.Length >> 8);
    Mapped Flash{Image.Bytes(), {}};
    FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
    ASSERT_GT(Facts.VolumeCount, Volume);
    const VOLUME_EXPLANATION &Checked = Facts.Volumes[Volume];
    EXPECT_EQ(Checked.Address, Row.Start);
    EXPECT_EQ(Checked.HeaderLength, Row.Length);
    EXPECT_EQ(Checked.StandardRuleApplies, Row.Applies ? TRUE : FALSE);
    if (Row.Applies) {
      UINT16 Sum = 0;
      for (UINT32 Offset = 0; Offset < Row.Length; Offset += 2) {
        Sum = static_cast<UINT16>(Sum + (Image.At(Row.Start + Offset) | Image.At(Row.Start + Offset + 1) << 8));
      }
      EXPECT_EQ(Checked.StandardSum, Sum);
    }
    // The JSON object, whose volumes come in the walk's order, says so as well: the sum, or null.
    std::vector<CHAR8> Json(8192);
    TEXT_BUFFER Text;
    TextStart(&Text, Json.data(), Json.size());
    ExplainJson(&Facts, &Text);
    const std::string Object = Json.data();
    size_t At = Object.find("\"standard_sum\": ");
    for (size_t Skip = 0; Skip < Volume && At != std::string::npos; ++Skip) {
      At = Object.find("\"standard_sum\": ", At + 1);
    }
    ASSERT_NE(At, std::string::npos) << Object;
    const std::string Wanted = Row.Applies ? std::to_string(Checked.StandardSum) + "," : "null,";
    EXPECT_EQ(Object.compare(At + 16, Wanted.size(), Wanted), 0) << Object.substr(At, 40);
  }
}

TEST(Explain, TheChecksumThatTheReasonProposesMakesTheSumZero) {
  // Each volume broken by a skew of its checksum field: the value the line names, written into the
  // field, brings the header's sum to 0 and the walk past it.
  for (size_t V = 0; V < 4; ++V) {
    for (uint16_t Skew : {1, 0x7FFF, 0xFFFF}) {
      FlashImage Image = Valid();
      SkewChecksum(Image, FV_STARTS[V], Skew);
      Mapped Flash{Image.Bytes(), {}};
      FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
      ASSERT_EQ(Facts.VolumeCount, V + 1);
      const VOLUME_EXPLANATION &Failed = Facts.Volumes[V];
      EXPECT_EQ(Failed.HeaderSum, Skew);
      std::string Short = Reason(Facts, 1, TRUE);
      char Needed[8];
      std::snprintf(Needed, sizeof Needed, "0x%04X", Failed.ChecksumNeeded);
      EXPECT_EQ(Short.substr(Short.size() - 6), Needed) << Short;
      Image.At(FV_STARTS[V] + 50) = static_cast<UINT8>(Failed.ChecksumNeeded);
      Image.At(FV_STARTS[V] + 51) = static_cast<UINT8>(Failed.ChecksumNeeded >> 8);
      Mapped Fixed{Image.Bytes(), {}};
      EXPECT_EQ(Explain(&Fixed, 0xFFE00000u).VolumesCode, 0u) << V << " " << Skew;
    }
  }
}

TEST(Explain, TheJsonObjectStaysWithinItsBuffer) {
  // The longest object: four volumes walked, the last failing with the longest reason; cut at every
  // size, the text stays terminated inside its buffer and says it was cut.
  FlashImage Image = Valid();
  Image.Put(FV_STARTS[3], std::vector<UINT8>(64, 0xFF));
  Mapped Flash{Image.Bytes(), {}};
  FLASH_EXPLANATION Facts = Explain(&Flash, 0xFFE00000u);
  std::vector<CHAR8> Whole(8192);
  TEXT_BUFFER Text;
  TextStart(&Text, Whole.data(), Whole.size());
  ExplainJson(&Facts, &Text);
  ASSERT_FALSE(Text.Overflow);
  const std::string Json = Whole.data();
  EXPECT_NE(Json.find("\"name\": \"FFFE0000\""), std::string::npos) << Json;
  // The volumes in the walk's order, each but the first behind a comma, as a JSON array holds them.
  size_t At = 0;
  for (UINT32 Number = 1; Number <= 4; ++Number) {
    const std::string Item = (Number == 1 ? "\"volumes\": [\n   " : "},\n   ") + std::string("{\"number\": ") +
                             std::to_string(Number) + ", ";
    At = Json.find(Item, At);
    ASSERT_NE(At, std::string::npos) << Item << " in " << Json;
  }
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
