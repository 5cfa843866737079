// The fuzz harnesses' checks in the normal suite: every seed of every harness,
// and each input that a harness once found troublesome (those below, and the
// files a campaign keeps in tests/regressions/fuzz/<harness>/), must hold the
// same invariants as under the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/bootpath_check.h"
#include "fuzz/devpath_check.h"
#include "fuzz/entry_check.h"
#include "fuzz/flash_check.h"
#include "fuzz/format_check.h"
#include "fuzz/seeds.h"
#include "fuzz/smbios_check.h"

namespace {

using fuzzcheck::CheckRoutine;
using fuzzcheck::Seed;

// A harness by name: its check and its seeds.
struct Harness {
  const char *Name;
  CheckRoutine Check;
  std::vector<Seed> (*Seeds)();
};

const Harness HARNESSES[] = {
    {"format", fuzzcheck::CheckFormatInput, fuzzcheck::FormatSeeds},
    {"devpath", fuzzcheck::CheckDevPathInput, fuzzcheck::DevPathSeeds},
    {"flash", fuzzcheck::CheckFlashInput, fuzzcheck::FlashSeeds},
    {"bootpath", fuzzcheck::CheckBootPathInput, fuzzcheck::BootPathSeeds},
    {"entry", fuzzcheck::CheckEntryInput, fuzzcheck::EntrySeeds},
    {"smbios", fuzzcheck::CheckSmbiosInput, fuzzcheck::SmbiosSeeds},
};

// An input a harness found troublesome, as the fuzzer wrote it.
struct Regression {
  const char *Harness;
  const char *What;
  std::vector<uint8_t> Input;
};

const std::vector<Regression> REGRESSIONS = {
    // The loader read the name of every loaded image's first node, also of an empty file path whose end
    // node's Length is not 4: here the module's own path, 7F FF 04 05, read 0x500 bytes past its block.
    {"bootpath", "empty file path whose end node has a Length other than 4", {0x04, 0x7F, 0xFF, 0x04, 0x05}},
    // A wide character whose low byte is 's' is a directive only in the ASCII front-ends' narrowed format.
    {"format", "a directive that appears only when the format is narrowed to ASCII",
     {0x40, 0x00, 0x00, 0xFE, 0x09, 0x2D, 0x4E, 0x65, 0xFE, 0x87, 0x20, 0x25, 0x20, 0xFE, 0x73, 0xFF, 0xFF,
      0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
    // A 3.0 entry point may state up to 32 bytes, which the reader sums: those past its 24 bytes are its own.
    {"smbios", "a 3.0 entry point that states 32 bytes",
     {0x01, 0x08, '_', 'S', 'M', '3', '_', 0x00, 0x20, 0x03, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}},
};

// Returns the check of the harness called Name.
CheckRoutine CheckOf(const std::string &Name) {
  for (const Harness &H : HARNESSES) {
    if (Name == H.Name) {
      return H.Check;
    }
  }
  return nullptr;
}

TEST(FuzzSeeds, EverySeedHoldsItsHarnessInvariants) {
  for (const Harness &H : HARNESSES) {
    for (const Seed &S : H.Seeds()) {
      EXPECT_EQ(H.Check(S.Input.data(), S.Input.size()), "") << H.Name << " seed " << S.Name;
    }
  }
}

TEST(FuzzRegressions, EveryKeptInputHoldsItsHarnessInvariants) {
  for (const Regression &R : REGRESSIONS) {
    CheckRoutine Check = CheckOf(R.Harness);
    ASSERT_NE(Check, nullptr) << R.Harness;
    EXPECT_EQ(Check(R.Input.data(), R.Input.size()), "") << R.Harness << ": " << R.What;
  }
}

TEST(FuzzRegressions, EveryFileACampaignKeptHoldsItsHarnessInvariants) {
  namespace fs = std::filesystem;
  const fs::path Kept = fs::path(BOOTROM_SOURCE_DIR) / "tests" / "regressions" / "fuzz";
  for (const Harness &H : HARNESSES) {
    std::error_code Error;
    for (const fs::directory_entry &Entry : fs::directory_iterator(Kept / H.Name, Error)) {
      if (!Entry.is_regular_file()) {
        continue;
      }
      std::ifstream File(Entry.path(), std::ios::binary);
      std::vector<uint8_t> Input((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
      EXPECT_EQ(H.Check(Input.data(), Input.size()), "") << Entry.path();
    }
  }
}

}  // namespace
