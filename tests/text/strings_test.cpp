// Tests of the UCS-2 and ASCII string routines.
#include "text/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises copying, measuring, comparing, searching and trimming of 8-bit and 16-bit strings,
// plus GUID equality, mostly from tables of cases. Destination buffers are filled with a marker
// value before a call, and the characters after the expected terminator are then checked for it,
// so a write past the end fails the test. Several rows pin behaviour that callers could trip over,
// such as sign extension, limits that include the terminator, and comparisons that return a
// difference. Each test builds its own buffers, so the order of the tests does not matter.
constexpr CHAR16 SENTINEL16 = 0xBEEF;
// Being below 0x80, it compares equal to a stored CHAR8 whether that type is signed or not, and
// memset can fill with it directly.
constexpr CHAR8 SENTINEL8 = 0x5A;

// Copying into a string makes comparisons look at the characters rather than at the pointers. The
// text must be terminated.
std::u16string Ucs2(const CHAR16 *Text) { return std::u16string(Text); }

// The limit counts the terminator, so at most Limit - 1 characters are copied: 200 characters at
// limit 128 give 127 and a terminator. A limit of 1 leaves room for the terminator alone, and zero
// or a negative limit writes nothing.
TEST(AsciiToUcs2, CopiesUpToTheLimitAndNeverPastIt) {
  struct Case {
    size_t SourceLength;
    INTN Limit;
    size_t ExpectedCopied;  // characters before the terminator
    bool Terminated;
  };
  const Case Cases[] = {
      {200, 128, 127, true}, {127, 128, 127, true}, {126, 128, 126, true}, {5, 1, 0, true},
      {5, 0, 0, false},      {5, -3, 0, false},     {0, 4, 0, true},       {3, 4, 3, true},
      {4, 4, 3, true},
      // One-character sources and the smallest limits.
      {1, 1, 0, true}, {1, 2, 1, true}, {2, 2, 1, true}, {1, 3, 1, true}, {0, 1, 0, true}, {0, 0, 0, false},
      {1, 0, 0, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "length " << C.SourceLength << " limit " << C.Limit);
    std::string Source(C.SourceLength, 'k');
    // Larger than the longest source with its terminator, 201 characters, so a copy that ignored
    // the limit would still land inside the vector and be reported.
    std::vector<CHAR16> Destination(260, SENTINEL16);
    CHAR16 *Result = AsciiToUcs2(Source.c_str(), Destination.data(), C.Limit);
    // The destination is returned even when the limit allows no write.
    EXPECT_EQ(Result, Destination.data());
    for (size_t I = 0; I < C.ExpectedCopied; I++) {
      ASSERT_EQ(Destination[I], u'k');
    }
    size_t Written = C.ExpectedCopied;
    if (C.Terminated) {
      EXPECT_EQ(Destination[Written], 0);
      Written++;
    }
    for (size_t I = Written; I < Destination.size(); I++) {
      ASSERT_EQ(Destination[I], SENTINEL16) << "written at " << I;
    }
  }
}

TEST(AsciiToUcs2, SignExtendsHighBytes) {
  // High bytes are widened as signed values: 0xE9 is -23 and becomes 0xFFE9, not 0x00E9. 0x7F and
  // 0x80 are the two sides of that change.
  const CHAR8 Source[] = {'A', static_cast<CHAR8>(0xE9), static_cast<CHAR8>(0x80), 0x7F, 0};
  CHAR16 Destination[8];
  AsciiToUcs2(Source, Destination, 8);
  EXPECT_EQ(Destination[0], 0x0041);
  EXPECT_EQ(Destination[1], 0xFFE9);
  EXPECT_EQ(Destination[2], 0xFF80);
  EXPECT_EQ(Destination[3], 0x007F);
  EXPECT_EQ(Destination[4], 0);
}

TEST(Ucs2ToAscii, CopiesLowBytesUpToTheLimit) {
  struct Case {
    std::u16string Source;
    INTN Limit;
    std::string Expected;  // with its terminator when one is written
  };
  // Only the low byte of each character is kept, so U+0141 turns into 0x41, the letter A. The
  // explicit lengths are needed because a std::string built from a plain literal would stop at the
  // zero; an empty expectation means that not even a terminator is written.
  const Case Cases[] = {
      {u"\u0141bc", 8, std::string("Abc\0", 4)},
      {u"abcdef", 4, std::string("abc\0", 4)},
      {u"abc", 1, std::string("\0", 1)},
      {u"abc", 0, ""},
      {u"\u00E9", 2, std::string("\xE9\0", 2)},
      {u"a", 1, std::string("\0", 1)},
      {u"a", 2, std::string("a\0", 2)},
      {u"ab", 2, std::string("a\0", 2)},
      {u"ab", 3, std::string("ab\0", 3)},
      {u"abc", 3, std::string("ab\0", 3)},
      {u"", 1, std::string("\0", 1)},
      {u"abc", -1, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Limit);
    std::vector<CHAR8> Destination(16, SENTINEL8);
    EXPECT_EQ(Ucs2ToAscii(C.Source.c_str(), Destination.data(), C.Limit), Destination.data());
    // Compares by length instead of by terminator, so the written zero is part of the check.
    EXPECT_EQ(std::string(Destination.data(), C.Expected.size()), C.Expected);
    for (size_t I = C.Expected.size(); I < Destination.size(); I++) {
      ASSERT_EQ(Destination[I], SENTINEL8) << "written at " << I;
    }
  }
}

TEST(AsciiStrings, LengthCopyAndAppend) {
  EXPECT_EQ(AsciiLength(""), 0u);
  EXPECT_EQ(AsciiLength("boot-path"), 9u);

  CHAR8 Buffer[32];
  memset(Buffer, SENTINEL8, sizeof(Buffer));
  AsciiCopy(Buffer, "fs0:");
  EXPECT_STREQ(Buffer, "fs0:");
  // The text fills indexes 0 to 3 and its terminator index 4, which makes 5 the first that must be
  // untouched. The same count gives 11 after the append.
  EXPECT_EQ(Buffer[5], SENTINEL8);
  EXPECT_EQ(AsciiAppend(Buffer, "/diags"), Buffer);
  EXPECT_STREQ(Buffer, "fs0:/diags");
  EXPECT_EQ(Buffer[11], SENTINEL8);
  // Appending an empty string must leave the text as it was.
  AsciiAppend(Buffer, "");
  EXPECT_STREQ(Buffer, "fs0:/diags");
}

TEST(Ucs2Strings, LengthSizeCopyAndAppend) {
  EXPECT_EQ(Ucs2Length(u""), 0u);
  EXPECT_EQ(Ucs2Size(u""), 2u);
  EXPECT_EQ(Ucs2Length(u"TestSupport.efi"), 15u);
  // The size is in bytes and includes the terminator: 15 characters and one zero, times 2, make
  // 32. The length counts characters without it.
  EXPECT_EQ(Ucs2Size(u"TestSupport.efi"), 32u);

  CHAR16 Buffer[32];
  for (CHAR16 &C : Buffer) C = SENTINEL16;
  Ucs2Copy(Buffer, u"EFI/");
  EXPECT_EQ(Ucs2(Buffer), u"EFI/");
  EXPECT_EQ(Buffer[5], SENTINEL16);
  Ucs2Append(Buffer, u"Drivers");
  EXPECT_EQ(Ucs2(Buffer), u"EFI/Drivers");
  EXPECT_EQ(Buffer[12], SENTINEL16);
}

// One-character strings in both encodings: length, size, copy, and append behind them.
TEST(Strings, OneCharacterLengthCopyAndAppend) {
  // The rows cover an empty start, an empty addition, and an append behind one and behind two
  // characters.
  const struct {
    std::string Start, Appended;
  } Rows[] = {{"a", "b"}, {"", "c"}, {"a", ""}, {"ab", "c"}};
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Start + " + " + Row.Appended);
    const std::string Whole = Row.Start + Row.Appended;
    CHAR8 Ascii[8];
    CHAR16 Wide[8];
    memset(Ascii, SENTINEL8, sizeof(Ascii));
    for (CHAR16 &C : Wide) C = SENTINEL16;
    // Widening character by character is correct here because the rows hold only 7-bit text.
    const std::u16string WideStart(Row.Start.begin(), Row.Start.end());
    const std::u16string WideAppended(Row.Appended.begin(), Row.Appended.end());
    AsciiCopy(Ascii, Row.Start.c_str());
    Ucs2Copy(Wide, WideStart.c_str());
    EXPECT_EQ(AsciiLength(Ascii), Row.Start.size());
    EXPECT_EQ(Ucs2Length(Wide), Row.Start.size());
    EXPECT_EQ(Ucs2Size(Wide), 2 * Row.Start.size() + 2);
    EXPECT_EQ(AsciiAppend(Ascii, Row.Appended.c_str()), Ascii);
    Ucs2Append(Wide, WideAppended.c_str());
    EXPECT_EQ(std::string(Ascii), Whole);
    EXPECT_EQ(Ucs2(Wide), std::u16string(Whole.begin(), Whole.end()));
    // Index Whole.size() holds the terminator, so the next one is the first that neither the copy
    // nor the append may touch.
    EXPECT_EQ(Ascii[Whole.size() + 1], SENTINEL8);
    EXPECT_EQ(Wide[Whole.size() + 1], SENTINEL16);
  }
}

// Both comparisons return the difference of the first pair of characters that differ, not just -1,
// 0 or 1. A string that ends early contributes its terminator, so "ab" against "abc" gives 0 -
// 'c'.
TEST(Compare, SignConventionsDifferBetweenEncodings) {
  struct AsciiCase {
    std::string First, Second;
    INTN Expected;
  };
  // 8-bit characters are compared as signed values: 0x80 counts as -128, so against "A" the result
  // is -193, while "A" against 0xFF, which is -1, gives 66.
  const AsciiCase AsciiCases[] = {
      {"abc", "abc", 0},
      {"", "", 0},
      {"abc", "abd", 'c' - 'd'},
      {"ab", "abc", -'c'},
      {"abc", "ab", 'c'},
      {"\x80", "A", -128 - 0x41},  // bytes of 0x80 and above order below 7-bit text
      {"A", "\xFF", 0x41 + 1},
      {"a", "A", 'a' - 'A'},
      {"a", "b", -1},
      {"", "a", -'a'},
      {"a", "", 'a'},
  };
  for (const AsciiCase &C : AsciiCases) {
    SCOPED_TRACE(C.First + " vs " + C.Second);
    EXPECT_EQ(AsciiCompare(C.First.c_str(), C.Second.c_str()), C.Expected);
  }

  struct Ucs2Case {
    std::u16string First, Second;
    INTN Expected;
  };
  // 16-bit characters are compared as unsigned values, so 0x0080 orders above "A" with 63. The
  // 0xFFFF row gives 65470, which would turn negative if the result were narrowed to 16 bits.
  const Ucs2Case Ucs2Cases[] = {
      {u"abc", u"abc", 0},
      {u"", u"", 0},
      {u"ab", u"abc", -INTN{u'c'}},
      {u"abc", u"ab", u'c'},
      {u"\u0080", u"A", 0x80 - 0x41},  // unsigned: positive
      {u"\uFFFF", u"A", 0xFFFF - 0x41},
      {u"a", u"A", 'a' - 'A'},
      {u"a", u"b", -1},
      {u"", u"a", -INTN{u'a'}},
      {u"a", u"", u'a'},
  };
  for (const Ucs2Case &C : Ucs2Cases) {
    // The expected value identifies the row because a std::u16string cannot be streamed into the
    // message.
    SCOPED_TRACE(testing::Message() << "expected " << C.Expected);
    EXPECT_EQ(Ucs2Compare(C.First.c_str(), C.Second.c_str()), C.Expected);
  }
}

// The terminator counts as part of the searched text, so looking for 0 returns a pointer to the
// end, offset 23 in Path, instead of null.
TEST(AsciiFindLast, FindsLastOccurrenceOrTerminator) {
  const CHAR8 Path[] = "fs0:/EFI/diags/boot.efi";
  struct Case {
    INTN Character;
    ptrdiff_t Expected;  // offset into Path, -1 for NULL
  };
  // The argument is wider than a character and is cut to its low byte: 0x100 + '/' still finds the
  // slash at 14, and 0x100 becomes 0 and finds the terminator.
  const Case Cases[] = {
      {'/', 14}, {'f', 21}, {'s', 13}, {0, 23}, {'#', -1}, {0x100 + '/', 14},  // only the low byte counts
      {0x100, 23},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Character);
    CHAR8 *Found = AsciiFindLast(Path, C.Character);
    if (C.Expected < 0) {
      EXPECT_EQ(Found, nullptr);
    } else {
      EXPECT_EQ(Found, Path + C.Expected);
    }
  }
  const CHAR8 Empty[] = "";
  EXPECT_EQ(AsciiFindLast(Empty, '/'), nullptr);
  EXPECT_EQ(AsciiFindLast(Empty, 0), Empty);
  const CHAR8 Slash[] = "/";
  EXPECT_EQ(AsciiFindLast(Slash, '/'), Slash);
  EXPECT_EQ(AsciiFindLast(Slash, 'a'), nullptr);
  EXPECT_EQ(AsciiFindLast(Slash, 0), Slash + 1);
}

TEST(AsciiFindString, FindsFirstOccurrence) {
  const CHAR8 Path[] = "fs0:/diags/x/diags/boot.efi";
  struct Case {
    const CHAR8 *String;
    const CHAR8 *Pattern;
    ptrdiff_t Expected;  // offset into String, -1 for NULL
  };
  const CHAR8 Short[] = "ab";
  const CHAR8 Empty[] = "";
  const CHAR8 Repeat[] = "aaab";
  const CHAR8 One[] = "a";
  const CHAR8 Near[] = "ax";
  // An empty or null pattern matches at the start of the string. "aab" in "aaab" fails at offset 0
  // on its third character and must be retried from offset 1; resuming after the characters
  // already matched would miss it. "/boot." has to get past three earlier slashes before it
  // matches at 18.
  const Case Cases[] = {
      {Path, "/diags", 4},  {Path, "/boot.", 18},   {Path, "boot.efi", 19}, {Path, "f", 0},
      {Path, "", 0},        {Path, nullptr, 0},     {Path, "/boot.efx", -1}, {Short, "abc", -1},
      {Empty, "a", -1},     {Empty, "", 0},         {Repeat, "aab", 1},     {Path, "efi", 24},
      // One-character strings and patterns.
      {One, "a", 0},        {One, "b", -1},         {One, "ab", -1},        {One, "", 0},
      {Near, "ab", -1},     {Near, "x", 1},         {Near, "ax", 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Pattern == nullptr ? "(null)" : C.Pattern);
    CHAR8 *Found = AsciiFindString(C.String, C.Pattern);
    if (C.Expected < 0) {
      EXPECT_EQ(Found, nullptr);
    } else {
      // EXPECT_EQ on character pointers compares addresses, so this checks the position of the
      // match and not merely equal text.
      EXPECT_EQ(Found, C.String + C.Expected);
    }
  }
}

TEST(Ucs2Trim, RemovesLeadingAndTrailingRuns) {
  struct Case {
    std::u16string Before;
    CHAR16 Character;
    std::u16string After;
  };
  // Only the runs at the two ends go, so the inner space of " a b " stays. Text made up entirely
  // of the trimmed character becomes empty, and trimming the character 0 changes nothing.
  const Case Cases[] = {
      {u"  word  ", u' ', u"word"},   {u"   ", u' ', u""},        {u"word", u' ', u"word"},
      {u"", u' ', u""},               {u" a b ", u' ', u"a b"},   {u"xxaxx", u'x', u"a"},
      {u"  lead", u' ', u"lead"},     {u"trail  ", u' ', u"trail"}, {u" x ", 0, u" x "},
      // One-character strings and runs.
      {u" ", u' ', u""},              {u"a", u' ', u"a"},          {u"a", u'a', u""},
      {u" a", u' ', u"a"},            {u"a ", u' ', u"a"},         {u" a ", u' ', u"a"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Before.begin(), C.Before.end()));
    std::vector<CHAR16> Buffer(C.Before.begin(), C.Before.end());
    Buffer.push_back(0);
    Buffer.push_back(SENTINEL16);
    // Index of the marker just behind the original terminator. Trimming works in place and may
    // only shorten the text, so this element must survive; what remains between the new terminator
    // and the old one is not checked.
    const size_t End = C.Before.size() + 1;
    Ucs2Trim(Buffer.data(), C.Character);
    EXPECT_EQ(Ucs2(Buffer.data()), C.After);
    EXPECT_EQ(Buffer[End], SENTINEL16);
  }
}

TEST(IsSameGuid, ComparesEveryWord) {
  const EFI_GUID Base = {0x77C56676, 0x07B3, 0x43F4, {0xB3, 0x90, 0x19, 0x5D, 0xB0, 0x17, 0xAE, 0xAB}};
  EFI_GUID Copy = Base;
  EXPECT_TRUE(IsSameGuid(&Base, &Copy));
  EXPECT_TRUE(IsSameGuid(&Base, &Base));
  // Each pass flips one bit in a single byte of a fresh copy, so a comparison that skipped any
  // part of the GUID would report equality for that byte.
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
    SCOPED_TRACE(Byte);
    EFI_GUID Changed = Base;
    reinterpret_cast<UINT8 *>(&Changed)[Byte] ^= 0x01;
    EXPECT_FALSE(IsSameGuid(&Base, &Changed));
  }
}

}  // namespace
