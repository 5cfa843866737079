// Tests of the format engine and its buffer and console front-ends.
#include "text/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake/fake_console.h"
#include "lib/globals.h"

namespace {

// Formats into a buffer of BufferSize bytes.
using FormatCall = std::function<UINTN(CHAR16 *Buffer, UINTN BufferSize)>;

struct Formatted {
  std::u16string Text;  // up to the first terminator
  UINTN Result;
};

// Runs Call into a large buffer and returns the text and the engine's result.
Formatted FormatInto(const FormatCall &Call, UINTN BufferSize = 512) {
  std::vector<CHAR16> Buffer(BufferSize / 2 + 1, 0xBEEF);
  const UINTN Result = Call(Buffer.data(), BufferSize);
  return {std::u16string(Buffer.data()), Result};
}

// The text narrowed to 8 bits, characters above 0xFF as '?'.
std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) Out += C > 0xFF ? '?' : static_cast<char>(C);
  return Out;
}

const EFI_GUID SUPPORT_GUID = {0x77C56676, 0x07B3, 0x43F4, {0xB3, 0x90, 0x19, 0x5D, 0xB0, 0x17, 0xAE, 0xAB}};
const EFI_TIME SAMPLE_TIME = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};

struct DirectiveCase {
  const char *Name;
  FormatCall Call;
  std::string Expected;
};

// Checks each row's text and that the result is its length plus one.
void CheckRows(const std::vector<DirectiveCase> &Rows) {
  for (const DirectiveCase &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const Formatted Out = FormatInto(Row.Call);
    EXPECT_EQ(Narrow(Out.Text), Row.Expected);
    EXPECT_EQ(Out.Result, Out.Text.size() + 1);
  }
}

TEST(FormatTextV, NumberDirectivesAndFlags) {
  CheckRows({
      {"x", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%x", 0x1Fu); }, "1F"},
      {"08x", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%08x", 0x1Fu); }, "0000001F"},
      {"010x", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%010x", 0xABCu); }, "0000000ABC"},
      {"4x", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%4x", 0x1Fu); }, "  1F"},
      {"2x cuts", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%2x", 0x123u); }, "23"},
      {"X", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%X", 0x1Fu); }, "000000000000001F"},
      {"4X ignores width", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%4X", 0x1Fu); }, "000000000000001F"},
      {"-X", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%-X", 0x1Fu); }, "1F"},
      {"lX", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%lX", 0x123456789ull); }, "0000000123456789"},
      {"lx", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%lx", 0x123456789ull); }, "123456789"},
      {"Lx", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%Lx", 0xFFFFFFFFFFFFFFFFull); }, "FFFFFFFFFFFFFFFF"},
      {"d unsigned", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%d", 0xFFFFFFFFu); }, "4294967295"},
      {",d", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%,d", 1234567u); }, "1,234,567"},
      {"5d", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%5d", 42u); }, "   42"},
      {"-5d", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%-5d", 42u); }, "42"},
      {"05d", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%05d", 42u); }, "00042"},
      {"+d and blank", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%+d|% d", 5u, 6u); }, "5|6"},
      {"ld negative", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%ld", -1234567ll); }, "-1234567"},
      {"6ld negative", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%6ld", -42ll); }, "   -42"},
      {"40d capped", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%40d", 7u); }, std::string(28, ' ') + "7"},
      {"*d", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%*d", 4u, 7u); }, "   7"},
      {"later width wins", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%3*d|%*3d", 6u, 7u, 6u, 8u); },
       "     7|  8"},
      {"mixed widths of arguments",
       [](CHAR16 *B, UINTN S) {
         return FormatText(B, S, u"%lx|%d|%ld|%x|%c", 0x1122334455667788ull, 7u, -2ll, 0xABu, 0x41u);
       },
       "1122334455667788|7|-2|AB|A"},
  });
}

TEST(FormatTextV, StringCharacterAndLiteralDirectives) {
  CheckRows({
      {"s", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%s]", u"ab"); }, "[ab]"},
      {"S", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%S]", u"ab"); }, "[ab]"},
      {"5s", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%5s]", u"ab"); }, "[ab   ]"},
      {"-5s", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%-5s]", u"ab"); }, "[ab   ]"},
      {"05s", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%05s]", u"ab"); }, "[ab   ]"},
      {"1s no cut", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%1s]", u"abc"); }, "[abc]"},
      {"*s", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%*s]", 4u, u"ab"); }, "[ab  ]"},
      {"40s", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%40s|", u"a"); }, "a" + std::string(39, ' ') + "|"},
      {"s null", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%s", static_cast<CHAR16 *>(nullptr)); },
       "<null string>"},
      {"a", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%a]", "boot"); }, "[boot]"},
      {"6a", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%6a]", "boot"); }, "[boot  ]"},
      {"a null", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%a", static_cast<CHAR8 *>(nullptr)); },
       "<null string>"},
      {"c", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%c", 0x41u); }, "A"},
      {"5c ignores width", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%5c]", 0x10041u); }, "[A]"},
      {"%%", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"100%%"); }, "100%"},
      {"unknown", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%q"); }, "q"},
      {"unknown drops width", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%-08q"); }, "q"},
      {"unknown keeps * consumed", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%*q%d", 7u, 42u); }, "q42"},
      {"dot ends directive", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%.2x", 5u); }, ".2x"},
      {"ends inside directive", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"ab%-0"); }, "ab"},
      {"ends after percent", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"ab%"); }, "ab"},
      {"empty", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u""); }, ""},
  });

  // %a widens with a zero high byte, %s passes every unit.
  const Formatted Wide = FormatInto([](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%a%s", "\xE9", u"\u0141"); });
  EXPECT_EQ(Wide.Text, std::u16string(u"\u00E9\u0141"));
}

TEST(FormatTextV, CharacterZeroIsStoredAndFormattingGoesOn) {
  CHAR16 Buffer[8];
  for (CHAR16 &C : Buffer) C = 0xBEEF;
  EXPECT_EQ(FormatText(Buffer, sizeof(Buffer), u"A%cB", 0u), 4u);
  EXPECT_EQ(Buffer[0], u'A');
  EXPECT_EQ(Buffer[1], 0);
  EXPECT_EQ(Buffer[2], u'B');
  EXPECT_EQ(Buffer[3], 0);
  EXPECT_EQ(Buffer[4], 0xBEEF);
}

TEST(FormatTextV, FirmwareConversions) {
  CheckRows({
      {"g", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%g", &SUPPORT_GUID); },
       "77C56676-07B3-43F4-B390-195DB017AEAB"},
      {"g then text", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"<%g>", &SUPPORT_GUID); },
       "<77C56676-07B3-43F4-B390-195DB017AEAB>"},
      {"g small fields",
       [](CHAR16 *B, UINTN S) {
         static const EFI_GUID Small = {0x1, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 0xF}};
         return FormatText(B, S, u"%g", &Small);
       },
       "00000001-0002-0003-0001-02030405060F"},
      {"g null consumes", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%g]%d", nullptr, 5u); }, "[]5"},
      {"t", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%t", &SAMPLE_TIME); }, "03/07/2024  09:05"},
      {"t null consumes", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%t]%d", nullptr, 5u); }, "[]5"},
      {"r not found", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", 0x8000000Eu); }, "Not Found"},
      {"r success", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", 0u); }, "Success"},
      {"r unknown", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", 0x80000019u); }, "0000000080000019"},
      {"r end row code", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", 0x80000000u); },
       "0000000080000000"},
      {"r unknown warning", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", 5u); }, "0000000000000005"},
      {"r flags dropped", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%-20r|", 3u); },
       "Warning Write Failure|"},
      {"r width dropped", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%12r|%*r|", 0x80000015u, 9u, 0u); },
       "Aborted|Success|"},
      {"r flags dropped, unknown code", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%-l4r|", 0x80000019u); },
       "0000000080000019|"},
  });

  // Every row of the status-text table, written out here rather than read from the engine's own table.
  const struct {
    EFI_STATUS Status;
    const char16_t *Text;
  } Rows[] = {
      {0x00000000, u"Success"},           {0x80000001, u"Load Error"},
      {0x80000002, u"Invalid Parameter"}, {0x80000003, u"Unsupported"},
      {0x80000004, u"Bad Buffer Size"},   {0x80000005, u"Buffer Too Small"},
      {0x80000006, u"Not Ready"},         {0x80000007, u"Device Error"},
      {0x80000008, u"Write Protected"},   {0x80000009, u"Out of Resources"},
      {0x8000000A, u"Volume Corrupt"},    {0x8000000B, u"Volume Full"},
      {0x8000000C, u"No Media"},          {0x8000000D, u"Media changed"},
      {0x8000000E, u"Not Found"},         {0x8000000F, u"Access Denied"},
      {0x80000010, u"No Response"},       {0x80000011, u"No mapping"},
      {0x80000012, u"Time out"},          {0x80000013, u"Not started"},
      {0x80000014, u"Already started"},   {0x80000015, u"Aborted"},
      {0x80000016, u"ICMP Error"},        {0x80000017, u"TFTP Error"},
      {0x80000018, u"Protocol Error"},    {0x00000001, u"Warning Unknown Glyph"},
      {0x00000002, u"Warning Delete Failure"}, {0x00000003, u"Warning Write Failure"},
      {0x00000004, u"Warning Buffer Too Small"}, {0x80000019, u"0000000080000019"},
      {0x80000000, u"0000000080000000"},
  };
  for (const auto &R : Rows) {
    const EFI_STATUS Status = R.Status;
    const Formatted Out = FormatInto([Status](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", Status); });
    EXPECT_EQ(Out.Text, R.Text) << std::hex << R.Status;
  }
}

TEST(FormatTextV, LineFeedRuleAtTheEndOfTheBuffer) {
  struct Case {
    const CHAR16 *Format;
    UINTN BufferSize;
    std::u16string Expected;
  };
  const Case Cases[] = {
      {u"\n", 512, u"\r\n"},       {u"\n", 4, u"\n"},         {u"\n", 6, u"\r\n"},
      {u"ab\n", 8, u"ab\n"},       {u"ab\n", 10, u"ab\r\n"},  {u"ab\n", 9, u"ab\n"},
      {u"\r\n", 512, u"\r\r\n"},   {u"a\nb\n", 512, u"a\r\nb\r\n"}, {u"ab\ncd", 8, u"ab\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << Narrow(C.Format) << " size " << C.BufferSize);
    const Formatted Out = FormatInto([&C](CHAR16 *B, UINTN S) { return FormatText(B, S, C.Format); }, C.BufferSize);
    EXPECT_EQ(Out.Text, C.Expected);
    EXPECT_EQ(Out.Result, C.Expected.size() + 1);
  }
}

TEST(FormatTextV, CutsTextAtTheCapacity) {
  const std::u16string Long(200, u'z');
  const Formatted Out = FormatInto([&Long](CHAR16 *B, UINTN S) { return FormatText(B, S, Long.c_str()); }, 256);
  EXPECT_EQ(Out.Text, Long.substr(0, 127));
  EXPECT_EQ(Out.Result, 128u);

  struct Case {
    const char *Name;
    FormatCall Call;
    UINTN BufferSize;
    std::string Expected;
  };
  const Case Cases[] = {
      {"number", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"ab%x", 0x12345u); }, 10, "ab12"},
      {"padded string", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%8s", u"ab"); }, 10, "ab  "},
      {"guid fills the buffer", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%gZ", &SUPPORT_GUID); }, 74,
       "77C56676-07B3-43F4-B390-195DB017AEAB"},
      {"guid cut", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"x%g", &SUPPORT_GUID); }, 20, "x77C56676"},
      {"time cut", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%t", &SAMPLE_TIME); }, 14, "03/07/"},
      {"status cut", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", 0x8000000Eu); }, 8, "Not"},
      {"unknown status cut", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", 0x80000019u); }, 8, "000"},
      {"odd size", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"abcdef"); }, 7, "ab"},
      {"size 2", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"abc%g", &SUPPORT_GUID); }, 2, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Formatted Cut = FormatInto(C.Call, C.BufferSize);
    EXPECT_EQ(Narrow(Cut.Text), C.Expected);
    EXPECT_EQ(Cut.Result, C.Expected.size() + 1);
  }
}

TEST(FormatTextV, BufferTooSmallForTheTerminatorWritesNothing) {
  for (UINTN Size : {0u, 1u}) {
    SCOPED_TRACE(Size);
    CHAR16 Buffer[2] = {0xBEEF, 0xBEEF};
    EXPECT_EQ(FormatText(Buffer, Size, u"abc%d", 5u), 0u);
    EXPECT_EQ(Buffer[0], 0xBEEF);
    EXPECT_EQ(Buffer[1], 0xBEEF);
  }
}

// For every buffer size, formats into a larger sentinel-filled array and checks that no byte at
// or past BufferSize changed, that the text is terminated within the capacity, and (for formats
// without a line feed) that it is the start of the uncut text.
TEST(FormatTextV, NeverWritesPastTheBufferAtAnySize) {
  struct Row {
    const char *Name;
    FormatCall Call;
    bool HasLineFeed;
  };
  const std::vector<Row> Rows = {
      {"module message",
       [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"LoadDriver Image Start Failed: 0x%x\n", 0x8000000Eu); },
       true},
      {"two numbers",
       [](CHAR16 *B, UINTN S) {
         return FormatText(B, S, u"PrefixRuntimeFilePath: Buffer Too Small needed: %d, have: %d\n", 300u, 256u);
       },
       true},
      {"every conversion",
       [](CHAR16 *B, UINTN S) {
         return FormatText(B, S, u"%s|%-8s|%a|%5a|%c|%%|%q|%08x|%X|%lx|%,d|%ld|%g|%t|%r|%r|%*s|%S", u"str",
                           u"pad", "asc", "ii", 0x42u, 0xBEEFu, 0x1Fu, 0x123456789ABCull, 1234567u, -99ll,
                           &SUPPORT_GUID, &SAMPLE_TIME, 0x80000005u, 0x80000077u, 6u, u"w",
                           static_cast<CHAR16 *>(nullptr));
       },
       false},
      {"nested back to back",
       [](CHAR16 *B, UINTN S) {
         return FormatText(B, S, u"%g%t%r%g", &SUPPORT_GUID, &SAMPLE_TIME, 0x80000015u, &SUPPORT_GUID);
       },
       false},
      {"line feeds and nested",
       [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"\n\n%g\n%t\n%r\n", &SUPPORT_GUID, &SAMPLE_TIME, 0u); },
       true},
      {"wide fields",
       [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%29d%,29d%040x%-30s|", 1u, 12345678u, 0xAu, u"x"); },
       false},
  };
  constexpr UINTN Total = 256;
  for (const Row &R : Rows) {
    const Formatted Full = FormatInto(R.Call, 2048);
    for (UINTN Size = 0; Size <= 90; Size++) {
      SCOPED_TRACE(testing::Message() << R.Name << " size " << Size);
      UINT8 Raw[Total * 2];
      memset(Raw, 0xA5, sizeof(Raw));
      CHAR16 *Buffer = reinterpret_cast<CHAR16 *>(Raw);
      const UINTN Result = R.Call(Buffer, Size);
      for (UINTN Byte = Size; Byte < sizeof(Raw); Byte++) {
        ASSERT_EQ(Raw[Byte], 0xA5) << "byte " << Byte << " written";
      }
      if (Size < 2) {
        EXPECT_EQ(Result, 0u);
        continue;
      }
      ASSERT_GE(Result, 1u);
      ASSERT_LE(Result, Size / 2);
      EXPECT_EQ(Buffer[Result - 1], 0);
      if (!R.HasLineFeed) {
        const std::u16string Cut(Buffer, Result - 1);
        EXPECT_EQ(Cut, Full.Text.substr(0, Result - 1));
        EXPECT_EQ(Result - 1, std::min<size_t>(Full.Text.size(), Size / 2 - 1));
      }
    }
  }
}

// Points gSystemTable at a small system table whose ConOut and StdErr are fake consoles,
// and puts the previous table back afterwards.
class ConsoleFrontEnd : public testing::Test {
 protected:
  void SetUp() override {
    Saved_ = gSystemTable;
    memset(&Table_, 0, sizeof(Table_));
    Table_.ConOut = ConOut_.Protocol();
    Table_.StdErr = StdErr_.Protocol();
    gSystemTable = &Table_;
  }
  void TearDown() override { gSystemTable = Saved_; }

  fake::FakeConsole ConOut_;
  fake::FakeConsole StdErr_;
  EFI_SYSTEM_TABLE Table_;

 private:
  EFI_SYSTEM_TABLE *Saved_ = nullptr;
};

TEST_F(ConsoleFrontEnd, ConOutPrintWritesTheFormattedLine) {
  EXPECT_EQ(ConOutPrint(u"PrefixRuntimeFilePath: Buffer Too Small needed: %d, have: %d\n", 300u, 256u), 65u);
  EXPECT_EQ(ConOut_.Ascii(), "PrefixRuntimeFilePath: Buffer Too Small needed: 300, have: 256\r\n");
  ConOut_.Clear();
  EXPECT_EQ(ConOutPrint(u"LoadDriver Image Start Failed: 0x%x %r\n", 0x8000000Eu, 0x8000000Eu), 54u);
  EXPECT_EQ(ConOut_.Ascii(), "LoadDriver Image Start Failed: 0x8000000E Not Found\r\n");
  EXPECT_TRUE(StdErr_.Events().empty());
}

TEST_F(ConsoleFrontEnd, ConOutPrintCutsAt319Characters) {
  const std::u16string Long(400, u'm');
  EXPECT_EQ(ConOutPrint(Long.c_str()), 320u);
  EXPECT_EQ(ConOut_.Text(), Long.substr(0, 319));

  ConOut_.Clear();
  EXPECT_EQ(ConOutPrint(u"A%cB", 0u), 4u);
  EXPECT_EQ(ConOut_.Text(), u"A");
}

TEST_F(ConsoleFrontEnd, ConOutPrintWithoutConsoleStillFormats) {
  Table_.ConOut = nullptr;
  EXPECT_EQ(ConOutPrint(u"x%d", 12u), 4u);
  EXPECT_EQ(ConOutPrintAscii("x%d", 12u), 4u);
  gSystemTable = nullptr;
  EXPECT_EQ(ConOutPrint(u"x%d", 12u), 4u);
  EXPECT_EQ(StdErrPrintAscii(u"T", "x%d", 12u), 4u);
  EXPECT_TRUE(ConOut_.Events().empty());
  EXPECT_TRUE(StdErr_.Events().empty());
}

TEST_F(ConsoleFrontEnd, ConOutPrintIgnoresTheConsoleStatus) {
  ConOut_.SetOutputStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(ConOutPrint(u"%a", "ok"), 3u);
  EXPECT_EQ(ConOut_.Ascii(), "ok");
}

TEST_F(ConsoleFrontEnd, AsciiFormatsOf319CharactersAtMost) {
  struct Case {
    size_t Length;
    UINTN Result;
    bool Printed;
  };
  const Case Cases[] = {{0, 1, true}, {318, 319, true}, {319, 320, true}, {320, 0, false}, {1000, 0, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length);
    ConOut_.Clear();
    StdErr_.Clear();
    const std::string Format(C.Length, 'q');
    EXPECT_EQ(ConOutPrintAscii(Format.c_str()), C.Result);
    EXPECT_EQ(ConOut_.Ascii(), C.Printed ? Format : "");
    EXPECT_EQ(ConOut_.Events().size(), C.Printed ? 1u : 0u);
    EXPECT_EQ(StdErrPrintAscii(u"TAG: ", Format.c_str()), C.Result);
    EXPECT_EQ(StdErr_.Ascii(), C.Printed ? "TAG: " + Format : "");
    EXPECT_EQ(StdErr_.Attributes().size(), C.Printed ? 2u : 0u);
  }
}

TEST_F(ConsoleFrontEnd, ConOutPrintAsciiFormatsArguments) {
  EXPECT_EQ(ConOutPrintAscii("%a=%d %s\n", "count", 3u, u"ok"), 13u);
  EXPECT_EQ(ConOut_.Ascii(), "count=3 ok\r\n");
  ConOut_.Clear();
  // A high byte of the format is widened with a zero high byte.
  ConOutPrintAscii("\xE9");
  EXPECT_EQ(ConOut_.Text(), u"\u00E9");
}

TEST_F(ConsoleFrontEnd, StdErrPrintAsciiTagsInRedThenRestoresWhite) {
  EXPECT_EQ(StdErrPrintAscii(u"ERROR: ", "status %r\n", 0x80000003u), 21u);
  const std::vector<fake::FakeConsole::Event> &Events = StdErr_.Events();
  ASSERT_EQ(Events.size(), 4u);
  EXPECT_TRUE(Events[0].IsAttribute);
  EXPECT_EQ(Events[0].Attribute, EFI_RED | EFI_BLACK);
  EXPECT_FALSE(Events[1].IsAttribute);
  EXPECT_EQ(Events[1].Text, u"ERROR: ");
  EXPECT_TRUE(Events[2].IsAttribute);
  EXPECT_EQ(Events[2].Attribute, EFI_WHITE | EFI_BLACK);
  EXPECT_FALSE(Events[3].IsAttribute);
  EXPECT_EQ(Events[3].Text, u"status Unsupported\r\n");
  EXPECT_TRUE(ConOut_.Events().empty());

  StdErr_.Clear();
  EXPECT_EQ(StdErrPrintAscii(nullptr, "plain"), 6u);
  EXPECT_EQ(StdErr_.Ascii(), "plain");
  EXPECT_TRUE(StdErr_.Attributes().empty());

  StdErr_.Clear();
  Table_.StdErr = nullptr;
  EXPECT_EQ(StdErrPrintAscii(u"ERROR: ", "plain"), 6u);
  EXPECT_TRUE(StdErr_.Events().empty());
}

}  // namespace
