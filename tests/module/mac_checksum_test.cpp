/*
 * Checks the MAC address record test of the module against flash images that differ in the
 * record's eight bytes: a magic, six address bytes and a checksum. Check builds an image, maps it
 * into the fake firmware and runs the check, so a call does not depend on the one before. The
 * tests cover how the byte sum is folded, which flash bytes are read and how the code is reported.
 */
#include <array>
#include <string>
#include <vector>

#include "module/bootrom.h"
#include "tests/support/fixtures.h"

namespace {

using Record = std::array<UINT8, 8>;

class MacChecksumTest : public ::testing::Test {
 protected:
  // Maps a new image on each call; the tests rely on the flash reads seen afterwards being those
  // of this check alone.
  UINT32 Check(const Record &R) {
    FlashImage Flash = FourVolumeFlash();
    Flash.PutMacRecord(R);
    Flash.MapInto(fw);
    return CheckMacAddressRecord();
  }

  // A record whose six address bytes sum to Sum (filled greedily with 0xFF), with the given checksum.
  static Record WithSum(UINT32 Sum, UINT8 Checksum) {
    // For example 0x1FF becomes FF FF 01 00 00 00. Six bytes hold at most 0x5FA, the largest sum
    // in the table.
    Record R = {0xEA, 0, 0, 0, 0, 0, 0, Checksum};
    for (int I = 1; I <= 6; I++) {
      UINT32 Byte = Sum > 0xFF ? 0xFF : Sum;
      R[I] = static_cast<UINT8>(Byte);
      Sum -= Byte;
    }
    return R;
  }

  fake::FakeFirmware fw;
};

TEST_F(MacChecksumTest, TheFoldTable) {
  struct Row {
    UINT32 Sum;
    UINT8 Expected;
    // What folding the carry back in until it is gone would give. For 0x3FD that is 0xFD + 3 =
    // 0x100 and then 0x01, whereas the check accepts 0x00.
    UINT8 EndAroundCarry;
  };
  const Row Rows[] = {
      {0x000, 0x00, 0x00}, {0x0FE, 0xFE, 0xFE}, {0x0FF, 0x00, 0xFF}, {0x100, 0x01, 0x01}, {0x1FF, 0x01, 0x01},
      {0x2FD, 0xFF, 0xFF}, {0x2FE, 0x01, 0x01}, {0x2FF, 0x02, 0x02}, {0x3FD, 0x00, 0x01}, {0x3FE, 0x01, 0x02},
      {0x3FF, 0x03, 0x03}, {0x4FC, 0x00, 0x01}, {0x4FD, 0x01, 0x02}, {0x4FE, 0x02, 0x03}, {0x5FA, 0xFF, 0xFF},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Sum);
    EXPECT_EQ(Check(WithSum(R.Sum, R.Expected)), 0u);
    // The neighbouring value must fail; the cast wraps 0xFF to 0x00.
    EXPECT_EQ(Check(WithSum(R.Sum, static_cast<UINT8>(R.Expected + 1))), 0x40000009u);
    if (R.EndAroundCarry != R.Expected) {
      EXPECT_EQ(Check(WithSum(R.Sum, R.EndAroundCarry)), 0x40000009u);
    }
  }
}

TEST_F(MacChecksumTest, Records) {
  struct Case {
    Record R;
    UINT32 Code;
  };
  const Case Cases[] = {
      {{0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00}, 0},
      {{0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF}, 0x40000009},
      {{0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {{0xEA, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01}, 0},
      {{0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}, 0},
      {{0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x01}, 0x40000009},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x40000008},
      {{0xEB, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00}, 0x40000008},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(::testing::PrintToString(C.R));
    EXPECT_EQ(Check(C.R), C.Code);
    // The check reads single bytes and stays within the eight bytes of the record.
    for (const auto &Read : fw.FlashReads()) {
      EXPECT_EQ(Read.Width, 1);
      EXPECT_GE(Read.Address, MAC_RECORD_ADDRESS);
      EXPECT_LT(Read.Address, MAC_RECORD_ADDRESS + 8);
    }
  }
}

TEST_F(MacChecksumTest, AWrongMagicIsAllThatIsRead) {
  for (UINT32 Magic = 0; Magic < 0x100; Magic++) {
    if (Magic == MAC_RECORD_MAGIC) {
      continue;
    }
    SCOPED_TRACE(Magic);
    // The address bytes add up to 0x2FE, so 0x01 is the right checksum and the others are wrong.
    // The code is the same for all three, so the magic decides first.
    for (UINT8 Checksum : {0x00, 0x01, 0xFF}) {
      EXPECT_EQ(Check({static_cast<UINT8>(Magic), 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, Checksum}), 0x40000008u);
      ASSERT_EQ(fw.FlashReads().size(), 1u);
      EXPECT_EQ(fw.FlashReads()[0].Address, MAC_RECORD_ADDRESS);
    }
  }
}

TEST_F(MacChecksumTest, TheRunReportsAndReturnsTheCode) {
  ReportRecorder Recorder;
  // The last value, 0x600D, comes back as the first value of the reports below and ties them to
  // this registration.
  TEST_REGISTRATION Registration = {0, 0, 0, 0x600D};
  FlashImage Flash;
  Flash.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF});
  Flash.MapInto(fw);
  EXPECT_EQ(RunMacAddressChecksumTest(&Registration), 0x40000009u);
  Flash.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00});
  Flash.MapInto(fw);
  EXPECT_EQ(RunMacAddressChecksumTest(&Registration), 0u);
  EXPECT_EQ(Recorder.Reports(), (std::vector<ReportRecorder::Report>{{0x600D, 1, 0x40000009}, {0x600D, 1, 0}}));
}

}  // namespace
