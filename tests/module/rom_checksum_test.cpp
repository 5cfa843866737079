/*
 * Exercises the walk over four firmware volume headers in memory-mapped boot flash. The tests
 * build a flash image, alter header bytes or volume lengths, map it into the fake firmware and run
 * the walk, then compare the returned code, the log of flash reads or both. A volume's length
 * places the next one, so one changed length moves the volumes behind it. The read log shows what
 * a return code can't: order, width and addresses outside the window.
 */
#include <functional>
#include <string>
#include <vector>

#include "module/bootrom.h"
#include "tests/support/fixtures.h"

namespace {

// Indexed by volume, 0 to 3. The codes follow no simple formula: volume 2 fails with 0x40000002
// for its signature but 0x40000004 for its sum, so both tables are spelled out.
constexpr UINT32 kSignatureCodes[4] = {0x40000001, 0x40000002, 0x40000003, 0x40000006};
constexpr UINT32 kSumCodes[4] = {0x40000000, 0x40000004, 0x40000005, 0x40000007};

class RomChecksumTest : public ::testing::Test {
 protected:
  // Maps Flash and runs the walk.
  UINT32 Check(const FlashImage &Flash) {
    Flash.MapInto(fw);
    return CheckBootRomVolumes();
  }

  fake::FakeFirmware fw;
};

TEST_F(RomChecksumTest, FourValidVolumesPassAndTheRunReportsIt) {
  FourVolumeFlash().MapInto(fw);
  ReportRecorder Recorder;
  TEST_REGISTRATION Record = {0x47525354, 2, 10, 0xABCD1234};
  EXPECT_EQ(RunBootRomChecksumTest(&Record), 0u);
  EXPECT_EQ(Recorder.Reports(), (std::vector<ReportRecorder::Report>{{0xABCD1234, 1, 0}}));
  EXPECT_EQ(fw.FlashReadsOutsideWindow(), 0u);
  std::vector<UINT32> Addresses;
  for (const auto &Read : fw.FlashReads()) {
    Addresses.push_back(Read.Address);
  }
  std::vector<UINT32> Expected;
  // Each volume costs 34 reads: length, signature, then 32 two-byte words, 136 in all. Comparing
  // the whole list pins the order too, so a reordered check fails here even if its result is
  // right.
  for (UINT32 Start : FV_STARTS) {
    Expected.push_back(Start + 32);
    Expected.push_back(Start + 40);
    for (UINT32 Word = 0; Word < 64; Word += 2) {
      Expected.push_back(Start + Word);
    }
  }
  EXPECT_EQ(Addresses, Expected);
}

TEST_F(RomChecksumTest, AMissingSignatureEndsTheWalkAfterLengthAndSignature) {
  FlashImage Flash = FourVolumeFlash();
  Flash.At(FV_STARTS[0] + 40) = '-';
  ReportRecorder Recorder;
  TEST_REGISTRATION Record = {0, 0, 0, 77};
  Flash.MapInto(fw);
  EXPECT_EQ(RunBootRomChecksumTest(&Record), 0x40000001u);
  EXPECT_EQ(Recorder.Reports(), (std::vector<ReportRecorder::Report>{{77, 1, 0x40000001}}));
  ASSERT_EQ(fw.FlashReads().size(), 2u);
  EXPECT_EQ(fw.FlashReads()[0].Address, FV_STARTS[0] + 32);
  EXPECT_EQ(fw.FlashReads()[0].Width, 4);
  EXPECT_EQ(fw.FlashReads()[1].Address, FV_STARTS[0] + 40);
  EXPECT_EQ(fw.FlashReads()[1].Width, 4);
}

TEST_F(RomChecksumTest, EachVolumesChecksReturnThatVolumesCodes) {
  for (int V = 0; V < 4; V++) {
    SCOPED_TRACE(V);
    FlashImage NoSignature = FourVolumeFlash();
    NoSignature.At(FV_STARTS[V] + 43) = 0;
    EXPECT_EQ(Check(NoSignature), kSignatureCodes[V]);

    FlashImage SumOne = FourVolumeFlash();
    SumOne.At(FV_STARTS[V]) = 1;  // the 32 words now sum to 1
    EXPECT_EQ(Check(SumOne), kSumCodes[V]);
    for (const auto &Read : fw.FlashReads()) {
      EXPECT_LT(Read.Address, FV_STARTS[V] + 64);
    }
  }
}

TEST_F(RomChecksumTest, FlippingAnyHeaderByteFailsThatVolume) {
  for (int V = 0; V < 4; V++) {
    for (UINT32 Offset = 0; Offset < 64; Offset++) {
      SCOPED_TRACE("volume " + std::to_string(V + 1) + " byte " + std::to_string(Offset));
      FlashImage Flash = FourVolumeFlash();
      // Inverting a byte b changes it by 255 - 2b, which is odd and so never zero; the 16-bit sum
      // must change with it. Length bytes give this volume's sum code too, so the sum has to be
      // judged before the length is followed.
      Flash.At(FV_STARTS[V] + Offset) ^= 0xFF;
      bool InSignature = Offset >= 40 && Offset < 44;
      EXPECT_EQ(Check(Flash), InSignature ? kSignatureCodes[V] : kSumCodes[V]);
    }
  }
}

TEST_F(RomChecksumTest, OnlyTheFirst64HeaderBytesCount) {
  FlashImage Flash = FourVolumeFlash();
  // Volume 2 with a second block-map entry: HeaderLength 80, bytes 64..79 not summed.
  std::vector<UINT8> Header = FvHeader(FV_LENGTHS[1]);
  Header.resize(80, 0);
  Header[48] = 80;
  // These bytes add 0x0010 and 0x0200 as words; a walk that summed all 80 bytes would get 0x0210
  // instead of 0 and fail.
  Header[64] = 0x10;
  Header[68] = 0x00;
  Header[69] = 0x02;
  FixFvChecksum(Header);
  Flash.Put(FV_STARTS[1], Header);
  EXPECT_EQ(Check(Flash), 0u);
  // The high half of FvLength and the bytes after the header are not looked at either.
  Flash.At(FV_STARTS[2] + 64) = 0x55;
  EXPECT_EQ(Check(Flash), 0u);
}

TEST_F(RomChecksumTest, VolumesLieWhereTheLengthsPutThem) {
  struct Case {
    const char *Name;
    std::function<void(FlashImage &)> Change;
    UINT32 Code;
  };
  const Case Cases[] = {
      {"a zero length tests the same header again",
       [](FlashImage &F) {
         // Only volume 1 exists here. Length 0 leaves the next start at 0xFFE00000, so one header
         // is checked four times and passes.
         F = FlashImage();
         F.PutVolume(FV_STARTS[0], 0);
       },
       0},
      {"volume 4 where volume 3's length puts it",
       [](FlashImage &F) {
         // Volume 3 starts at 0xFFF80000, and adding 0x50000 gives 0xFFFD0000. The next case puts
         // no header there and expects volume 4's signature code.
         F.PutVolume(FV_STARTS[2], 0x50000);
         F.PutVolume(0xFFFD0000, 0x30000);
       },
       0},
      {"volume 4 moved and not there", [](FlashImage &F) { F.PutVolume(FV_STARTS[2], 0x50000); }, 0x40000006},
      {"volume 4 moved and corrupt",
       [](FlashImage &F) {
         F.PutVolume(FV_STARTS[2], 0x50000);
         F.PutVolume(0xFFFD0000, 0x30000);
         F.At(0xFFFD0000) ^= 1;
       },
       0x40000007},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FlashImage Flash = FourVolumeFlash();
    C.Change(Flash);
    EXPECT_EQ(Check(Flash), C.Code);
  }
}

TEST_F(RomChecksumTest, AHeaderOutsideTheWindowFailsUnread) {
  struct Case {
    UINT32 Length1;  // volume 1's length, putting volume 2 at 0xFFE00000 + Length1
    bool Read2;      // whether volume 2's header lies inside the window
  };
  // Starts are 32-bit sums, so a large length can wrap past 4 GiB or land below the window; both
  // count as outside.
  const Case Cases[] = {
      {0x001FFFC0, true},   // 0xFFFFFFC0: its 64 bytes end at 4 GiB
      {0x001FFFC1, false},  // 0xFFFFFFC1
      {0x001FFFFF, false},  // 0xFFFFFFFF
      {0x00200000, false},  // wraps to 0
      {0x00300000, false},  // wraps to 0x00100000
      {0xFFFFFFFF, false},  // 0xFFDFFFFF, just below the window
      {0x80000000, false},  // 0x7FE00000
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length1);
    FlashImage Flash = FourVolumeFlash();
    Flash.PutVolume(FV_STARTS[0], C.Length1);
    // Both kinds of case end in volume 2's signature code: at 0xFFFFFFC0 the signature is read and
    // doesn't match, elsewhere the header is refused before its length is read.
    EXPECT_EQ(Check(Flash), 0x40000002u);
    UINT32 Start2 = FV_STARTS[0] + C.Length1;
    EXPECT_EQ(fw.FlashReads().size(), C.Read2 ? 4u + 32u : 2u + 32u);
    EXPECT_EQ(fw.FlashReadsOutsideWindow(), 0u);
    if (C.Read2) {
      EXPECT_EQ(fw.FlashReads().back().Address, Start2 + 40);
    }
  }
}

TEST_F(RomChecksumTest, NoLengthEverReadsOutsideTheWindow) {
  // Volumes 1 to 3 valid with lengths that walk towards the top; volume 4 wherever the last length says.
  std::vector<UINT32> Lengths;
  // The step 0x3F gives 17 lengths, odd and even, up to 0x3F0, so volume 4 also starts at
  // unaligned addresses.
  for (UINT32 L = 0; L < 0x400; L += 0x3F) {
    Lengths.push_back(L);
  }
  for (UINT32 Edge : {0x001FFFC0u, 0x001FFFC1u, 0x001FFFFEu, 0x00200000u, 0x7FFFFFFFu, 0xFFFFFFC0u, 0xFFFFFFFFu}) {
    Lengths.push_back(Edge);
    Lengths.push_back(Edge - 1);
  }
  for (UINT32 L : Lengths) {
    SCOPED_TRACE(L);
    FlashImage Flash = FourVolumeFlash();
    Flash.PutVolume(FV_STARTS[2], L);
    Check(Flash);
    EXPECT_EQ(fw.FlashReadsOutsideWindow(), 0u);
    // A length changed this early also shifts the starts computed after it, so an error could add
    // up over several volumes.
    for (int V : {0, 1}) {
      FlashImage Early = FourVolumeFlash();
      Early.PutVolume(FV_STARTS[V], L);
      Check(Early);
      EXPECT_EQ(fw.FlashReadsOutsideWindow(), 0u);
    }
  }
}

}  // namespace
