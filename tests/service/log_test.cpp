// The service's log: the three writing slots, the format engine behind two of
// them, line splitting, the bounded ring and the console echo.
#include "service/test_support_service.h"

#include <stdarg.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"
#include "tests/support/status_values.h"

namespace {

// ASCII text widened to UCS-2.
std::u16string u16(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// Feeds text to the service's log through its slots and reads the stored lines back. Two variadic
// helpers pack their arguments into a va_list and call the formatting slots through gService,
// which the fixture sets on construction and clears on destruction. Stored lines are read by
// index, oldest first, with their text, slot and arguments, while the fake console shows what was
// echoed. The expected counts rely on a log that is empty when a test starts.
TEST_SUPPORT_PROTOCOL *gService = nullptr;

// Calls slot 149 as the module's variadic front-end does.
EFI_STATUS EFIAPI WriteV(UINTN W, const CHAR16 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  EFI_STATUS Status = reinterpret_cast<TS_WRITE_V>(gService->Slot[TS_SLOT_WRITE_V])(W, Format, Args);
  VA_END(Args);
  return Status;
}

// Calls slot 38 as the module's tagged front-end does.
EFI_STATUS EFIAPI WriteTagged(UINT32 Tag1, UINT32 Tag2, const CHAR16 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  EFI_STATUS Status =
      reinterpret_cast<TS_WRITE_TAGGED_V>(gService->Slot[TS_SLOT_WRITE_TAGGED_V])(Tag1, Tag2, Format, Args);
  VA_END(Args);
  return Status;
}

class ServiceLogTest : public ServiceTest {
 protected:
  ServiceLogTest() { gService = Table; }
  ~ServiceLogTest() override { gService = nullptr; }

  static std::u16string Line(UINTN Index) {
    const TS_LOG_LINE *L = TsLogLineAt(Index);
    return L == nullptr ? u"<none>" : L->Text;
  }
  // The zero check comes first because the count is unsigned: 0 - 1 would wrap to a huge index.
  static std::u16string Last() { return TsLogLineCount() == 0 ? u"<none>" : Line(TsLogLineCount() - 1); }
  EFI_STATUS WriteFormatted(UINTN W, UINTN X, UINTN Y, UINTN Z, const CHAR16 *Text) {
    return Slot<TS_WRITE_FORMATTED>(TS_SLOT_WRITE_FORMATTED)(W, X, Y, Z, Text);
  }
};

TEST_F(ServiceLogTest, PreformattedTextIsKeptAsItStandsWithItsArguments) {
  ASSERT_EQ(WriteFormatted(1, 2, 3, 4, u"100% done: %d"), EFI_SUCCESS);
  ASSERT_EQ(TsLogLineCount(), 1u);
  const TS_LOG_LINE *L = TsLogLineAt(0);
  EXPECT_EQ(std::u16string(L->Text), u"100% done: %d");
  EXPECT_EQ(L->Slot, TS_SLOT_WRITE_FORMATTED);
  EXPECT_EQ(L->Args[0], 1u);
  EXPECT_EQ(L->Args[3], 4u);
  EXPECT_EQ(fw.ConOut().Text(), u"100% done: %d\r\n");
  EXPECT_EQ(WriteFormatted(0, 0, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TsLogLineCount(), 1u);
}

TEST_F(ServiceLogTest, FormatEngineConversions) {
  EFI_GUID Guid = gTestSupportProtocolGuid;
  // A pointer that needs every bit: above 4 GiB on x86-64, where %p shows 16 digits.
  const uintptr_t WidePointer = sizeof(void *) == 8 ? static_cast<uintptr_t>(0x123400001234ull) : 0x1234u;
  struct Row {
    EFI_STATUS Status;
    std::u16string Expected;
  };
  const Row Rows[] = {
      {WriteV(0, u"%s=%s", u"name", u"value"), u"name=value"},
      {WriteV(0, u"[%a] [%c]", "ascii", u'Z'), u"[ascii] [Z]"},
      {WriteV(0, u"%d %i %u", -42, 7, 0xFFFFFFFFu), u"-42 7 4294967295"},
      {WriteV(0, u"%x %X %08x %lx", 0xBEEFu, 0xBEEFu, 0x1Fu, UINTN{0x10}), u"beef BEEF 0000001f 10"},
      {WriteV(0, u"%lx %lu", ~UINTN{0}, ~UINTN{0}),
       sizeof(UINTN) == 8 ? u"ffffffffffffffff 18446744073709551615" : u"ffffffff 4294967295"},
      {WriteV(0, u"[%5d] [%-5d] [%05d] [%*s]", 42, 42, -42, UINTN{3}, u"a"), u"[   42] [42   ] [-0042] [  a]"},
      {WriteV(0, u"%-6s| %3s|", u"ab", u"abcdef"), u"ab    | abcdef|"},
      {WriteV(0, u"%r %p", EFI_NOT_FOUND, reinterpret_cast<VOID *>(WidePointer)),
       u16(ErrorHex(0xE) + " " + StatusText(WidePointer).substr(2))},
      {WriteV(0, u"%g", &Guid), u"77C56676-07B3-43F4-B390-195DB017AEAB"},
      {WriteV(0, u"%s %a", static_cast<CHAR16 *>(nullptr), static_cast<CHAR8 *>(nullptr)), u"(null) (null)"},
      {WriteV(0, u"100%% %q %d", 5), u"100% %q 5"},
      {WriteV(0, u"ends with %"), u"ends with %"},
  };
  ASSERT_EQ(TsLogLineCount(), sizeof(Rows) / sizeof(Rows[0]));
  for (UINTN Index = 0; Index < TsLogLineCount(); ++Index) {
    SCOPED_TRACE(Index);
    EXPECT_EQ(Rows[Index].Status, EFI_SUCCESS);
    EXPECT_EQ(Line(Index), Rows[Index].Expected);
    EXPECT_EQ(TsLogLineAt(Index)->Slot, TS_SLOT_WRITE_V);
  }
}

TEST_F(ServiceLogTest, WidthOfManyDigitsIsReadWholeAndBounded) {
  // Every digit belongs to the width, which is held to the engine's buffer: the conversion
  // takes its argument and the padded text is cut, not written out as literal text.
  EXPECT_EQ(WriteV(0, u"[%10000d]", 5), EFI_WARN_BUFFER_TOO_SMALL);
  // A line keeps TS_LOG_LINE_CHARS - 1 characters. The bracket takes one, padding fills the rest,
  // and the right-aligned 5 falls beyond the cut.
  EXPECT_EQ(Last(), u"[" + std::u16string(TS_LOG_LINE_CHARS - 2, u' '));
  EXPECT_EQ(WriteV(0, u"%-123456789012x|", 0xABu), EFI_WARN_BUFFER_TOO_SMALL);
  // Left-aligned, so the two digits survive and the padding is what gets cut.
  EXPECT_EQ(Last(), u"ab" + std::u16string(TS_LOG_LINE_CHARS - 3, u' '));
}

TEST_F(ServiceLogTest, TaggedWritesKeepTheirTags) {
  ASSERT_EQ(WriteTagged(0x7463705F, 0x54585432, u"%s=%s", u"boot-path", u"\\EFI\\diags\\"), EFI_SUCCESS);
  const TS_LOG_LINE *L = TsLogLineAt(0);
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(std::u16string(L->Text), u"boot-path=\\EFI\\diags\\");
  EXPECT_EQ(L->Slot, TS_SLOT_WRITE_TAGGED_V);
  // The tags travel as arguments of the line and do not appear in its text.
  EXPECT_EQ(L->Args[0], 0x7463705Fu);
  EXPECT_EQ(L->Args[1], 0x54585432u);
  EXPECT_EQ(WriteTagged(1, 2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteV(0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TsLogLineCount(), 1u);
}

TEST_F(ServiceLogTest, TextIsSplitIntoLinesAndLongLinesAreCut) {
  ASSERT_EQ(WriteV(9, u"one\r\ntwo\n\nthree\n"), EFI_SUCCESS);
  // CR LF counts as one break, the doubled LF yields an empty line, and the final LF does not open
  // a fifth.
  ASSERT_EQ(TsLogLineCount(), 4u);
  EXPECT_EQ(Line(0), u"one");
  EXPECT_EQ(Line(1), u"two");
  EXPECT_EQ(Line(2), u"");
  EXPECT_EQ(Line(3), u"three");
  EXPECT_EQ(TsLogLineAt(3)->Args[0], 9u);
  ASSERT_EQ(WriteFormatted(0, 0, 0, 0, u""), EFI_SUCCESS);
  EXPECT_EQ(Last(), u"");

  const std::u16string Long(TS_LOG_LINE_CHARS + 40, u'L');
  // The warning covers the whole call, yet the line after the cut one is still stored.
  EXPECT_EQ(WriteFormatted(0, 0, 0, 0, (Long + u"\nshort").c_str()), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Line(TsLogLineCount() - 2), Long.substr(0, TS_LOG_LINE_CHARS - 1));
  EXPECT_EQ(Last(), u"short");

  // A formatted text longer than the engine's buffer is cut and says so.
  const std::u16string Huge(TS_LOG_TEXT_CHARS + 10, u'h');
  EXPECT_EQ(WriteV(0, u"%s", Huge.c_str()), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Last(), Huge.substr(0, TS_LOG_LINE_CHARS - 1));
}

TEST_F(ServiceLogTest, FullRingDropsTheOldestLines) {
  for (UINTN Index = 0; Index < TS_LOG_LINES + 5; ++Index) {
    ASSERT_EQ(WriteV(0, u"line %u", Index), EFI_SUCCESS);
  }
  EXPECT_EQ(TsLogLineCount(), TS_LOG_LINES);
  EXPECT_EQ(TsLogLinesDropped(), 5u);
  EXPECT_EQ(Line(0), u"line 5");
  EXPECT_EQ(Last(), u"line 36");
  EXPECT_EQ(TsLogLineAt(TS_LOG_LINES), nullptr);
  // Every line also reached the console, oldest included.
  EXPECT_NE(fw.ConOut().Text().find(u"line 0\r\n"), std::u16string::npos);
}

}  // namespace
