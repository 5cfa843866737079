/*
 * Tests matching of three-byte language codes, their lookup in a string table, and the building
 * and freeing of such a table in pool. The matching and lookup tests work on constant data and
 * need no firmware. The table tests run on the fake firmware, whose count of live blocks shows
 * what each call took or gave back. There a table grows through the caller's pointer, is read by
 * the lookup, and must end in FreeLanguageStringTable, which releases the rows' copies along with
 * the array.
 */
#include "lib/language.h"

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// The row of NULLs ends the table: lookups are passed no row count, so a table without it would be
// read past its end.
const LANGUAGE_STRING_ENTRY kEngTable[] = {{"eng", u"BootROM"}, {nullptr, nullptr}};
// A marker compared by address: an output that still points here was not written by the call.
const CHAR16 kUntouched[] = u"untouched";

// The text of Language as exactly its bytes on the heap, so a read past its terminator shows under the sanitizers.
std::vector<CHAR8> Exact(const char *Text, size_t Bytes) { return std::vector<CHAR8>(Text, Text + Bytes); }

TEST(LanguageCodesMatch, ComparesThreeBytesWithoutFolding) {
  struct Case {
    const char *A;
    const char *B;
    bool Match;
  };
  // A fourth byte is ignored, so "eng" matches "engx", while "en" differs from "eng" at the third
  // byte, where a terminator meets 'g'. Two equal short strings match because their terminators
  // meet.
  const Case Cases[] = {
      {"eng", "eng", true},   {"eng", "engx", true}, {"engl", "eng", true}, {"ENG", "eng", false},
      {"en", "eng", false},   {"en", "en", true},    {"", "", true},        {"fra", "eng", false},
      {"enx", "eng", false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.A) + " / " + C.B);
    EXPECT_EQ(LanguageCodesMatch(C.A, C.B), C.Match);
  }
}

// Each buffer holds just 'e' and its terminator, so a comparison that went on to a third byte
// would read outside the heap block.
TEST(LanguageCodesMatch, StopsAtASharedTerminator) {
  std::vector<CHAR8> A = Exact("e", 2);
  std::vector<CHAR8> B = Exact("e", 2);
  EXPECT_TRUE(LanguageCodesMatch(A.data(), B.data()));
}

TEST(LookupLanguageString, FindsSupportedLanguagesInTheTable) {
  // Despite its name this table has no "fra" row, which gives the case of a code that is supported
  // but has no string.
  const LANGUAGE_STRING_ENTRY FraEngTable[] = {{"eng", u"English"}, {nullptr, nullptr}};
  // Rows for the three-byte windows that straddle the codes of "fraeng": only whole codes are supported.
  const LANGUAGE_STRING_ENTRY StraddleTable[] = {
      {"rae", u"R"}, {"aen", u"A"}, {"eng", u"English"}, {"fra", u"French"}, {nullptr, nullptr}};
  struct Case {
    const char *Name;
    const CHAR8 *Language;
    const CHAR8 *Supported;
    const LANGUAGE_STRING_ENTRY *Table;
    EFI_STATUS Status;
    const CHAR16 *Found;
  };
  // In "fraeng" the codes start at offsets 0 and 3; "rae" and "aen" sit at offsets 1 and 2.
  // StraddleTable has rows for both, so only the check against the supported string can refuse
  // them. The last rows fix the order of the checks: a NULL language gives EFI_INVALID_PARAMETER
  // even when another argument is NULL too.
  const Case Cases[] = {
      {"eng", "eng", "eng", kEngTable, EFI_SUCCESS, u"BootROM"},
      {"only three bytes count", "eng-US", "eng", kEngTable, EFI_SUCCESS, u"BootROM"},
      {"unsupported", "fra", "eng", kEngTable, EFI_UNSUPPORTED, nullptr},
      {"case-sensitive", "ENG", "eng", kEngTable, EFI_UNSUPPORTED, nullptr},
      {"two letters", "en", "eng", kEngTable, EFI_UNSUPPORTED, nullptr},
      {"second supported code", "eng", "fraeng", FraEngTable, EFI_SUCCESS, u"English"},
      {"supported but not in the table", "fra", "fraeng", FraEngTable, EFI_UNSUPPORTED, nullptr},
      {"straddling window rae", "rae", "fraeng", StraddleTable, EFI_UNSUPPORTED, nullptr},
      {"straddling window aen", "aen", "fraeng", StraddleTable, EFI_UNSUPPORTED, nullptr},
      {"first whole code", "fra", "fraeng", StraddleTable, EFI_SUCCESS, u"French"},
      {"empty supported string", "eng", "", kEngTable, EFI_UNSUPPORTED, nullptr},
      {"NULL supported string", "eng", nullptr, kEngTable, EFI_UNSUPPORTED, nullptr},
      {"NULL table", "eng", "eng", nullptr, EFI_UNSUPPORTED, nullptr},
      {"NULL language", nullptr, "eng", kEngTable, EFI_INVALID_PARAMETER, nullptr},
      {"NULL language before NULL supported", nullptr, nullptr, kEngTable, EFI_INVALID_PARAMETER, nullptr},
      {"NULL language before NULL table", nullptr, "eng", nullptr, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const CHAR16 *Out = kUntouched;
    EXPECT_EQ(LookupLanguageString(C.Language, C.Supported, C.Table, &Out), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(Out), std::u16string(C.Found));
    } else {
      // This compares pointers, not text: a failed lookup must leave the caller's variable alone.
      EXPECT_EQ(Out, kUntouched);
    }
  }
  EXPECT_EQ(LookupLanguageString("eng", "eng", kEngTable, nullptr), EFI_INVALID_PARAMETER);
}

TEST(LookupLanguageString, NeverScansPastTheSupportedStringsTerminator) {
  struct Case {
    const char *Supported;
    size_t Bytes;  // with the terminator
    const char *Language;
    EFI_STATUS Status;
  };
  // Both codes have rows, so a refusal below can come only from the supported string.
  const LANGUAGE_STRING_ENTRY Table[] = {{"eng", u"E"}, {"fra", u"F"}, {nullptr, nullptr}};
  // An incomplete code at the end never matches, yet does not spoil the whole codes before it:
  // "engfr" refuses "fra" but still accepts "eng", and "fraengx" finds "eng" at offset 3 before
  // the stray 'x'.
  const Case Cases[] = {
      {"e", 2, "e", EFI_UNSUPPORTED},          {"en", 3, "en", EFI_UNSUPPORTED},
      {"engf", 5, "fra", EFI_UNSUPPORTED},     {"engfr", 6, "fra", EFI_UNSUPPORTED},
      {"engfr", 6, "eng", EFI_SUCCESS},        {"fraen", 6, "eng", EFI_UNSUPPORTED},
      {"fraengx", 8, "eng", EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Supported) + " for " + C.Language);
    std::vector<CHAR8> Supported = Exact(C.Supported, C.Bytes);
    const CHAR16 *Out = kUntouched;
    EXPECT_EQ(LookupLanguageString(C.Language, Supported.data(), Table, &Out), C.Status);
  }
}

using LanguageTableTest = FirmwareTest;

TEST_F(LanguageTableTest, AddBuildsAPoolTableThatLookupAndFreeUse) {
  LANGUAGE_STRING_ENTRY *Table = nullptr;
  ASSERT_EQ(AddLanguageString("eng", "engfra", &Table, u"Name"), EFI_SUCCESS);
  ASSERT_EQ(AddLanguageString("fra-FR", "engfra", &Table, u"Nom"), EFI_SUCCESS);
  ASSERT_NE(Table, nullptr);
  // Two rows and the terminating row.
  EXPECT_EQ(fw.Block(Table)->Size, 3 * sizeof(LANGUAGE_STRING_ENTRY));
  EXPECT_EQ(std::string(Table[1].Language, 3), "fra");
  // The stored code is three bytes without a terminator, cut from "fra-FR"; that is why the test
  // reads it with an explicit length of 3.
  EXPECT_EQ(fw.Block(Table[1].Language)->Size, 3u);
  // Three characters and a terminator, at two bytes each.
  EXPECT_EQ(fw.Block(Table[1].String)->Size, 8u);
  EXPECT_EQ(Table[2].Language, nullptr);

  const CHAR16 *Found = nullptr;
  EXPECT_EQ(LookupLanguageString("fra", "engfra", Table, &Found), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Found), u"Nom");
  // One table, two codes and two strings: the smaller table from the first add must be gone by
  // now.
  EXPECT_EQ(fw.LiveBlocks().size(), 5u);

  EXPECT_EQ(FreeLanguageStringTable(Table), EFI_SUCCESS);
  EXPECT_TRUE(fw.LiveBlocks().empty()) << fw.LeakReport();
  EXPECT_EQ(fw.BadFrees(), 0u);
  EXPECT_EQ(FreeLanguageStringTable(nullptr), EFI_SUCCESS);
}

// The table starts with one row, which takes three blocks: the array, the code and the string.
// Each refused call must leave that count and the table's address as they were.
TEST_F(LanguageTableTest, AddRejectsBadRowsAndLeavesTheTable) {
  LANGUAGE_STRING_ENTRY *Table = nullptr;
  ASSERT_EQ(AddLanguageString("eng", "eng", &Table, u"Name"), EFI_SUCCESS);
  LANGUAGE_STRING_ENTRY *Before = Table;
  struct Case {
    const char *Name;
    const CHAR8 *Language;
    const CHAR8 *Supported;
    LANGUAGE_STRING_ENTRY **Table;
    const CHAR16 *String;
    EFI_STATUS Status;
  };
  // Unlike the other NULL arguments, a NULL supported string counts as supporting nothing, so it
  // gives EFI_UNSUPPORTED.
  const Case Cases[] = {
      {"NULL language", nullptr, "eng", &Table, u"x", EFI_INVALID_PARAMETER},
      {"NULL string", "eng", "eng", &Table, nullptr, EFI_INVALID_PARAMETER},
      {"NULL table", "eng", "eng", nullptr, u"x", EFI_INVALID_PARAMETER},
      {"empty string", "eng", "eng", &Table, u"", EFI_INVALID_PARAMETER},
      {"NULL supported", "eng", nullptr, &Table, u"x", EFI_UNSUPPORTED},
      {"not supported", "fra", "eng", &Table, u"x", EFI_UNSUPPORTED},
      {"already there", "eng", "eng", &Table, u"x", EFI_ALREADY_STARTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(AddLanguageString(C.Language, C.Supported, C.Table, C.String), C.Status);
    EXPECT_EQ(Table, Before);
    EXPECT_EQ(fw.LiveBlocks().size(), 3u);
  }
  FreeLanguageStringTable(Table);
}

TEST_F(LanguageTableTest, AddFailingAnyAllocationFreesWhatItTook) {
  LANGUAGE_STRING_ENTRY *Table = nullptr;
  ASSERT_EQ(AddLanguageString("eng", "engfra", &Table, u"Name"), EFI_SUCCESS);
  LANGUAGE_STRING_ENTRY *Before = Table;
  // Adding a row makes three allocations, and K picks the one that fails. Whatever error the
  // firmware gives, the caller sees EFI_OUT_OF_RESOURCES.
  for (UINTN K = 1; K <= 3; K++) {
    for (EFI_STATUS Injected : fake::ErrorStatusesOf(fake::Service::AllocatePool)) {
      SCOPED_TRACE(testing::Message() << "allocation " << K << " gives 0x" << std::hex << Injected);
      fw.FailCall(fake::Service::AllocatePool, K, Injected);
      EXPECT_EQ(AddLanguageString("fra", "engfra", &Table, u"Nom"), EFI_OUT_OF_RESOURCES);
      fw.ClearFailures();
      EXPECT_EQ(Table, Before);
      EXPECT_EQ(fw.LiveBlocks().size(), 3u) << fw.LeakReport();
      // The old table must still end after its first row, or a later lookup or free would run into
      // a half-added one.
      EXPECT_EQ(Table[1].Language, nullptr);
    }
  }
  FreeLanguageStringTable(Table);
  EXPECT_TRUE(fw.LiveBlocks().empty());
}

// A warning of any allocation of AddLanguageString counts as success: the row is added.
TEST_F(LanguageTableTest, AddWithAWarnedAllocationAddsTheRow) {
  for (UINTN K = 1; K <= 3; K++) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::AllocatePool)) {
      if (EFI_ERROR(Injected)) continue;
      SCOPED_TRACE(testing::Message() << "allocation " << K << " gives 0x" << std::hex << Injected);
      // Each run starts without a table, so the new row is row 0 and nothing carries over from the
      // run before.
      LANGUAGE_STRING_ENTRY *Table = nullptr;
      fw.FailCall(fake::Service::AllocatePool, K, Injected);
      EXPECT_EQ(AddLanguageString("fra", "engfra", &Table, u"Nom"), EFI_SUCCESS);
      fw.ClearFailures();
      ASSERT_NE(Table, nullptr);
      EXPECT_EQ(std::string(Table[0].Language, 3), "fra");
      EXPECT_EQ(std::u16string(Table[0].String), u"Nom");
      FreeLanguageStringTable(Table);
      EXPECT_TRUE(fw.LiveBlocks().empty()) << fw.LeakReport();
    }
  }
}

}  // namespace
