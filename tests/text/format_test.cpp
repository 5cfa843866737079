// Tests of the format engine and its buffer and console front-ends.
#include "text/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake/fake_console.h"
#include "lib/globals.h"
#include "text/number.h"
#include "tests/support/status_values.h"

namespace {

// Value in 16 upper-case hex digits, as %r shows a status it has no name for.
std::string Hex16(UINT64 Value) {
  char Text[20];
  std::snprintf(Text, sizeof(Text), "%016llX", static_cast<unsigned long long>(Value));
  return Text;
}

// The text widened to UCS-2.
std::u16string Widen(const std::string &Text) {
  std::u16string Out;
  // Going through unsigned char keeps the high byte zero where char is signed; otherwise 0xE9
  // would become 0xFFE9.
  for (char C : Text) Out += static_cast<char16_t>(static_cast<unsigned char>(C));
  return Out;
}

// Formats into a buffer of BufferSize bytes.
using FormatCall = std::function<UINTN(CHAR16 *Buffer, UINTN BufferSize)>;

// What one formatting call left behind: the text and the returned count are kept apart because
// they differ once a zero character is stored in the middle.
struct Formatted {
  std::u16string Text;  // up to the first terminator
  UINTN Result;
};

// Runs Call into a large buffer and returns the text and the engine's result.
Formatted FormatInto(const FormatCall &Call, UINTN BufferSize = 512) {
  // For 512 bytes this makes 257 characters, one more than the call is told of. The fill is not
  // zero, so a terminator found afterwards was written by the call. BufferSize must be at least 2,
  // since smaller sizes write no terminator and the text below is read up to one.
  std::vector<CHAR16> Buffer(BufferSize / 2 + 1, 0xBEEF);
  const UINTN Result = Call(Buffer.data(), BufferSize);
  return {std::u16string(Buffer.data()), Result};
}

// The text narrowed to 8 bits, characters above 0xFF as '?'.
std::string Narrow(const std::u16string &Text) {
  std::string Out;
  // Lets expected texts be plain 8-bit strings: 0xE9 is kept as that byte, 0x20AC becomes '?'.
  // Tests of wider characters compare the UCS-2 text instead.
  for (char16_t C : Text) Out += C > 0xFF ? '?' : static_cast<char>(C);
  return Out;
}

const EFI_GUID SUPPORT_GUID = {0x77C56676, 0x07B3, 0x43F4, {0xB3, 0x90, 0x19, 0x5D, 0xB0, 0x17, 0xAE, 0xAB}};
// The 59 seconds must not show up: %t prints this time as "03/07/2024  09:05".
const EFI_TIME SAMPLE_TIME = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};

// The format and its arguments sit inside Call, because each row passes a different number and
// type of variable arguments.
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
    // The result counts the terminator, so "1F" returns 3. This holds only for rows that store no
    // zero character, as Text stops at the first one.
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
      {"100d is the widest field", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%100d", 7u); },
       "                            7"},
      {"+d and blank", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%+d|% d", 5u, 6u); }, "5|6"},
      {"ld negative", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%ld", -1234567ll); }, "-1234567"},
      {"6ld negative", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%6ld", -42ll); }, "   -42"},
      {"40d capped", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%40d", 7u); }, std::string(28, ' ') + "7"},
      {"*d", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%*d", UINTN{4}, 7u); }, "   7"},
      {"later width wins", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%3*d|%*3d", UINTN{6}, 7u, UINTN{6}, 8u); },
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
      {"*s", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"[%*s]", UINTN{4}, u"ab"); }, "[ab  ]"},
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
      {"unknown keeps * consumed", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%*q%d", UINTN{7}, 42u); }, "q42"},
      {"dot ends directive", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%.2x", 5u); }, ".2x"},
      {"ends inside directive", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"ab%-0"); }, "ab"},
      {"ends after percent", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"ab%"); }, "ab"},
      {"empty", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u""); }, ""},
  });

  // %a widens with a zero high byte, %s passes every unit.
  const Formatted Wide = FormatInto([](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%a%s", "\xE9", u"\u0141"); });
  EXPECT_EQ(Wide.Text, std::u16string(u"\u00E9\u0141"));
  // %c keeps the argument's low 16 bits, not only its low byte.
  const Formatted Char = FormatInto([](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%c%c", 0x10141u, 0x20ACu); });
  EXPECT_EQ(Char.Text, std::u16string(u"\u0141\u20AC"));
}

TEST(FormatTextV, CharacterZeroIsStoredAndFormattingGoesOn) {
  // The array is checked by hand because FormatInto's text would end at the stored zero. The
  // result 4 counts 'A', the zero, 'B' and the terminator, and the sentinel at index 4 shows that
  // nothing more was written.
  CHAR16 Buffer[8];
  for (CHAR16 &C : Buffer) C = 0xBEEF;
  EXPECT_EQ(FormatText(Buffer, sizeof(Buffer), u"A%cB", 0u), 4u);
  EXPECT_EQ(Buffer[0], u'A');
  EXPECT_EQ(Buffer[1], 0);
  EXPECT_EQ(Buffer[2], u'B');
  EXPECT_EQ(Buffer[3], 0);
  EXPECT_EQ(Buffer[4], 0xBEEF);
}

// Plain text of every length up to 40 characters, made of characters that are copied as they stand
// (letters, digits, a blank, '!' to '$', '&', ''' and '.', control characters 11 to 31, units above
// 0xFF), in front of each way a run of them ends: each character arrives once and in its place, and
// the end is acted on, whatever the length.
TEST(FormatTextV, PlainTextOfEveryLengthBeforeEachEnding) {
  const std::u16string Pool = u"Ab $!\x0B\"#\x1F\u0141z&9'\uFFFF.";
  struct Ending {
    const char16_t *Format;
    std::u16string Text;
  };
  const Ending Endings[] = {{u"", u""}, {u"%x", u"2A"}, {u"\n", u"\r\n"}, {u"%%", u"%"}, {u" %d", u" 42"}};
  for (size_t Length = 0; Length <= 40; Length++) {
    std::u16string Plain;
    for (size_t I = 0; I < Length; I++) Plain += Pool[(I * 7) % Pool.size()];
    for (const Ending &End : Endings) {
      SCOPED_TRACE("length " + std::to_string(Length) + ", ending \"" + Narrow(End.Format) + "\"");
      const std::u16string Format = Plain + End.Format;
      const Formatted Out = FormatInto([&](CHAR16 *B, UINTN S) { return FormatText(B, S, Format.c_str(), 42u); });
      EXPECT_EQ(Narrow(Out.Text), Narrow(Plain + End.Text));
      EXPECT_TRUE(Out.Text == Plain + End.Text);
      EXPECT_EQ(Out.Result, Plain.size() + End.Text.size() + 1);
    }
  }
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
      {"r not found", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", ErrorStatus(0xE)); }, "Not Found"},
      {"r success", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", UINTN{0}); }, "Success"},
      {"r unknown", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", ErrorStatus(0x19)); }, Hex16(ErrorStatus(0x19))},
      {"r end row code", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", ErrorStatus(0)); },
       Hex16(ErrorStatus(0))},
      {"r unknown warning", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", UINTN{5}); }, "0000000000000005"},
      {"r flags dropped", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%-20r|", 3u); },
       "Warning Write Failure|"},
      {"r width dropped",
       [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%12r|%*r|", ErrorStatus(0x15), UINTN{9}, UINTN{0}); },
       "Aborted|Success|"},
      {"r flags dropped, unknown code", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%-l4r|", ErrorStatus(0x19)); },
       Hex16(ErrorStatus(0x19)) + "|"},
  });

  // Every row of the status-text table, written out here rather than read from the engine's own table.
  const struct {
    EFI_STATUS Status;
    std::u16string Text;
  } Rows[] = {
      {0x00000000, u"Success"},           {ErrorStatus(0x1), u"Load Error"},
      {ErrorStatus(0x2), u"Invalid Parameter"}, {ErrorStatus(0x3), u"Unsupported"},
      {ErrorStatus(0x4), u"Bad Buffer Size"},   {ErrorStatus(0x5), u"Buffer Too Small"},
      {ErrorStatus(0x6), u"Not Ready"},         {ErrorStatus(0x7), u"Device Error"},
      {ErrorStatus(0x8), u"Write Protected"},   {ErrorStatus(0x9), u"Out of Resources"},
      {ErrorStatus(0xA), u"Volume Corrupt"},    {ErrorStatus(0xB), u"Volume Full"},
      {ErrorStatus(0xC), u"No Media"},          {ErrorStatus(0xD), u"Media changed"},
      {ErrorStatus(0xE), u"Not Found"},         {ErrorStatus(0xF), u"Access Denied"},
      {ErrorStatus(0x10), u"No Response"},       {ErrorStatus(0x11), u"No mapping"},
      {ErrorStatus(0x12), u"Time out"},          {ErrorStatus(0x13), u"Not started"},
      {ErrorStatus(0x14), u"Already started"},   {ErrorStatus(0x15), u"Aborted"},
      {ErrorStatus(0x16), u"ICMP Error"},        {ErrorStatus(0x17), u"TFTP Error"},
      {ErrorStatus(0x18), u"Protocol Error"},    {0x00000001, u"Warning Unknown Glyph"},
      {0x00000002, u"Warning Delete Failure"}, {0x00000003, u"Warning Write Failure"},
      {0x00000004, u"Warning Buffer Too Small"}, {ErrorStatus(0x19), Widen(Hex16(ErrorStatus(0x19)))},
      {ErrorStatus(0x0), Widen(Hex16(ErrorStatus(0)))},
  };
  for (const auto &R : Rows) {
    const EFI_STATUS Status = R.Status;
    const Formatted Out = FormatInto([Status](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", Status); });
    EXPECT_EQ(Out.Text, R.Text) << std::hex << R.Status;
  }
}

// A line feed becomes carriage return and line feed only if both fit in front of the terminator;
// otherwise the line feed goes out alone. For "ab\n", 10 bytes hold five characters and give
// "ab\r\n", while 8 bytes hold four and give "ab\n". The odd byte of 9 does not count. A carriage
// return already in the format is not noticed, so "\r\n" comes out as "\r\r\n".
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
    // The added carriage return is counted: "\n" into 512 bytes returns 3, but into 4 bytes it
    // returns 2.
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
      {"status cut", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", ErrorStatus(0xE)); }, 8, "Not"},
      {"unknown status cut", [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"%r", ErrorStatus(0x19)); }, 8,
       Hex16(ErrorStatus(0x19)).substr(0, 3)},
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
  // Neither size holds one whole character, so not even a terminator may be stored. The result 0
  // tells this apart from an empty text, which returns 1.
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
                           &SUPPORT_GUID, &SAMPLE_TIME, ErrorStatus(5), ErrorStatus(0x77), UINTN{6}, u"w",
                           static_cast<CHAR16 *>(nullptr));
       },
       false},
      {"nested back to back",
       [](CHAR16 *B, UINTN S) {
         return FormatText(B, S, u"%g%t%r%g", &SUPPORT_GUID, &SAMPLE_TIME, ErrorStatus(0x15), &SUPPORT_GUID);
       },
       false},
      {"line feeds and nested",
       [](CHAR16 *B, UINTN S) { return FormatText(B, S, u"\n\n%g\n%t\n%r\n", &SUPPORT_GUID, &SAMPLE_TIME, UINTN{0}); },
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

// One directive and the whole text it prints, written out from the directive rules. The
// engine formats "[%" Inert Directive "]" with the row's arguments.
struct CutRow {
  // Holds neither the '%' nor the brackets, so that the test can put the inert flags between '%'
  // and the directive.
  const char *Directive;  // the directive behind its '%', e.g. "-05d"
  // Takes the format as a parameter, since one row is run with several flag variants while its
  // arguments stay the same.
  std::function<UINTN(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format)> Call;
  std::string Expected;  // the directive's whole text
  const char *Inert;     // flag characters that change nothing for this directive
};

// Flags that change nothing for x and X (',' groups decimal digits only), for d, and for the
// conversions that take no number flags at all.
constexpr const char *HEX_INERT = "+ ,";
// ',' is left out because it groups the digits of d: 1234567 becomes "1,234,567".
constexpr const char *DECIMAL_INERT = "+ ";
// Includes '-', '0' and 'l', so "%-s" must still pad on the right and "%lr" must print the same
// status text as "%r".
constexpr const char *ANY_INERT = "-+ ,l0";

// A row whose directive reads one 32-bit argument.
CutRow U32(const char *Directive, UINT32 Value, std::string Expected, const char *Inert) {
  return {Directive, [Value](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F, Value); },
          std::move(Expected), Inert};
}
// A row whose directive reads one 64-bit argument.
CutRow U64(const char *Directive, UINT64 Value, std::string Expected, const char *Inert) {
  return {Directive, [Value](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F, Value); },
          std::move(Expected), Inert};
}
// A row whose directive reads one pointer; no flag changes its text.
CutRow Pointer(const char *Directive, const void *Value, std::string Expected) {
  return {Directive, [Value](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F, Value); },
          std::move(Expected), ANY_INERT};
}
// A row whose directive reads one status (a UINTN).
CutRow Status(const char *Directive, UINTN Value, std::string Expected) {
  return {Directive, [Value](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F, Value); },
          std::move(Expected), ANY_INERT};
}
// A row whose directive reads a width for '*' and then a 32-bit value.
CutRow Starred(const char *Directive, UINTN Width, UINT32 Value, std::string Expected, const char *Inert) {
  return {Directive, [Width, Value](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F, Width, Value); },
          std::move(Expected), Inert};
}

// Count blanks.
std::string Blanks(size_t Count) { return std::string(Count, ' '); }
// Count zero digits.
std::string Zeros(size_t Count) { return std::string(Count, '0'); }

// A year of three digits shows that %t fills the year to four: "12/31/0987  23:59".
const EFI_TIME OLD_TIME = {987, 12, 31, 23, 59, 0, 0, 0, 0, 0, 0};
// Small fields show that %g keeps leading zeros, from "00000001" down to the single bytes "01" and
// "0F".
const EFI_GUID SMALL_GUID = {0x1, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 0xF}};
// Longer than the 29 characters of a number field, so a string forced through such a field would
// come out short.
const CHAR16 FORTY_CHARACTERS[] = u"0123456789abcdefghijklmnopqrstuvwxyzABCD";

// Every conversion with its flags and widths around the number field's cap of 29.
std::vector<CutRow> CutRows() {
  const std::string Guid = "77C56676-07B3-43F4-B390-195DB017AEAB";
  return {
      // x: upper-case digits, padded on the left unless '-', a non-zero width cuts high digits.
      U32("x", 0x1F, "1F", HEX_INERT),
      U32("x", 0, "0", HEX_INERT),
      U32("x", 0xFFFFFFFF, "FFFFFFFF", HEX_INERT),
      U32("1x", 0x1F, "F", HEX_INERT),
      U32("2x", 0x123, "23", HEX_INERT),
      U32("-2x", 0x123, "23", HEX_INERT),
      U32("8x", 0x1F, Blanks(6) + "1F", HEX_INERT),
      U32("08x", 0x1F, "0000001F", HEX_INERT),
      U32("-8x", 0x1F, "1F", HEX_INERT),
      U32("-08x", 0x1F, "1F", HEX_INERT),
      U32("0-8x", 0x1F, "1F", HEX_INERT),
      U32("28x", 0xDEADBEEF, Blanks(20) + "DEADBEEF", HEX_INERT),
      U32("29x", 0xDEADBEEF, Blanks(21) + "DEADBEEF", HEX_INERT),
      U32("30x", 0xDEADBEEF, Blanks(21) + "DEADBEEF", HEX_INERT),
      U32("31x", 0xDEADBEEF, Blanks(21) + "DEADBEEF", HEX_INERT),
      U32("028x", 0xDEADBEEF, Zeros(20) + "DEADBEEF", HEX_INERT),
      U32("029x", 0xDEADBEEF, Zeros(21) + "DEADBEEF", HEX_INERT),
      U32("030x", 0xDEADBEEF, Zeros(21) + "DEADBEEF", HEX_INERT),
      U32("-029x", 0xDEADBEEF, "DEADBEEF", HEX_INERT),
      U32("0-30x", 0xDEADBEEF, "DEADBEEF", HEX_INERT),
      Starred("*x", 29, 0x1F, Blanks(27) + "1F", HEX_INERT),
      Starred("*x", 30, 0x1F, Blanks(27) + "1F", HEX_INERT),
      Starred("0*x", 30, 0x1F, Zeros(27) + "1F", HEX_INERT),
      Starred("-0*x", 30, 0x1F, "1F", HEX_INERT),
      Starred("5*x", 2, 0x123, "23", HEX_INERT),
      Starred("*5x", 2, 0x123, "  123", HEX_INERT),
      U64("lx", 0x123456789ull, "123456789", HEX_INERT),
      U64("Lx", 0x100000000ull, "100000000", HEX_INERT),
      U64("lx", 0xFFFFFFFFFFFFFFFFull, std::string(16, 'F'), HEX_INERT),
      U64("029lx", 0xFFFFFFFFFFFFFFFFull, Zeros(13) + std::string(16, 'F'), HEX_INERT),
      U64("0l29x", 0xDEADBEEFull, Zeros(21) + "DEADBEEF", HEX_INERT),
      U64("30lx", 0xFEDCBA9876543210ull, Blanks(13) + "FEDCBA9876543210", HEX_INERT),
      U64("4lx", 0xFEDCBA9876543210ull, "3210", HEX_INERT),
      U64("-029lx", 0x123456789ull, "123456789", HEX_INERT),
      // X: x with zeros and 16 digits whatever the width; '-' leaves the digits alone.
      U32("X", 0x1F, Zeros(14) + "1F", HEX_INERT),
      U32("X", 0, Zeros(16), HEX_INERT),
      U32("X", 0xDEADBEEF, "00000000DEADBEEF", HEX_INERT),
      U32("5X", 0x1F, Zeros(14) + "1F", HEX_INERT),
      U32("29X", 0x1F, Zeros(14) + "1F", HEX_INERT),
      U32("30X", 0x1F, Zeros(14) + "1F", HEX_INERT),
      U32("-X", 0x1F, "1F", HEX_INERT),
      U32("-30X", 0x1F, "1F", HEX_INERT),
      U32("-0X", 0x1F, "1F", HEX_INERT),
      Starred("*X", 4, 0x1F, Zeros(14) + "1F", HEX_INERT),
      U64("lX", 0x123456789ull, "0000000123456789", HEX_INERT),
      U64("lX", 0xFEDCBA9876543210ull, "FEDCBA9876543210", HEX_INERT),
      U64("-lX", 0x123456789ull, "123456789", HEX_INERT),
      // d: unsigned without l, grouping with ',', the minus sign in front with l.
      U32("d", 42, "42", DECIMAL_INERT),
      U32("d", 0, "0", DECIMAL_INERT),
      U32("d", 0xFFFFFFFF, "4294967295", DECIMAL_INERT),
      U32("1d", 42, "2", DECIMAL_INERT),
      U32("5d", 42, "   42", DECIMAL_INERT),
      U32("05d", 42, "00042", DECIMAL_INERT),
      U32("-5d", 42, "42", DECIMAL_INERT),
      U32("-05d", 42, "42", DECIMAL_INERT),
      U32("0-5d", 42, "42", DECIMAL_INERT),
      U32("5d", 0, "    0", DECIMAL_INERT),
      U32("28d", 0xFFFFFFFF, Blanks(18) + "4294967295", DECIMAL_INERT),
      U32("29d", 0xFFFFFFFF, Blanks(19) + "4294967295", DECIMAL_INERT),
      U32("30d", 0xFFFFFFFF, Blanks(19) + "4294967295", DECIMAL_INERT),
      U32("31d", 0xFFFFFFFF, Blanks(19) + "4294967295", DECIMAL_INERT),
      U32("029d", 0xFFFFFFFF, Zeros(19) + "4294967295", DECIMAL_INERT),
      U32("030d", 0xFFFFFFFF, Zeros(19) + "4294967295", DECIMAL_INERT),
      U32("-29d", 0xFFFFFFFF, "4294967295", DECIMAL_INERT),
      U32("-030d", 0xFFFFFFFF, "4294967295", DECIMAL_INERT),
      U32(",d", 1234567, "1,234,567", DECIMAL_INERT),
      U32(",d", 123, "123", DECIMAL_INERT),
      U32(",d", 1000, "1,000", DECIMAL_INERT),
      U32(",3d", 1234567, ",56", DECIMAL_INERT),
      U32(",5d", 1234567, "4,567", DECIMAL_INERT),
      U32(",12d", 1234567, "   1,234,567", DECIMAL_INERT),
      U32(",012d", 1234567, "0001,234,567", DECIMAL_INERT),
      U32("-,12d", 1234567, "1,234,567", DECIMAL_INERT),
      U32(",-012d", 1234567, "1,234,567", DECIMAL_INERT),
      U32(",29d", 0xFFFFFFFF, Blanks(16) + "4,294,967,295", DECIMAL_INERT),
      U32(",30d", 0xFFFFFFFF, Blanks(16) + "4,294,967,295", DECIMAL_INERT),
      U32(",029d", 0xFFFFFFFF, Zeros(16) + "4,294,967,295", DECIMAL_INERT),
      Starred("*d", 29, 7, Blanks(28) + "7", DECIMAL_INERT),
      Starred("*d", 30, 7, Blanks(28) + "7", DECIMAL_INERT),
      Starred("0*d", 30, 7, Zeros(28) + "7", DECIMAL_INERT),
      Starred("-0*d", 30, 7, "7", DECIMAL_INERT),
      U64("ld", static_cast<UINT64>(-42ll), "-42", DECIMAL_INERT),
      U64("6ld", static_cast<UINT64>(-42ll), "   -42", DECIMAL_INERT),
      U64("06ld", static_cast<UINT64>(-42ll), "-00042", DECIMAL_INERT),
      U64("-6ld", static_cast<UINT64>(-42ll), "-42", DECIMAL_INERT),
      U64("-06ld", static_cast<UINT64>(-42ll), "-42", DECIMAL_INERT),
      U64("1ld", static_cast<UINT64>(-5ll), "-", DECIMAL_INERT),
      U64("3ld", static_cast<UINT64>(-12345ll), "-45", DECIMAL_INERT),
      U64("ld", 0xFFFFFFFFFFFFFFFFull, "-1", DECIMAL_INERT),
      U64("ld", 0x100000000ull, "4294967296", DECIMAL_INERT),
      U64("ld", 0x8000000000000000ull, "-9223372036854775808", DECIMAL_INERT),
      U64(",ld", 0x8000000000000000ull, "-9,223,372,036,854,775,808", DECIMAL_INERT),
      U64(",29ld", 0x8000000000000000ull, Blanks(3) + "-9,223,372,036,854,775,808", DECIMAL_INERT),
      U64(",029ld", 0x8000000000000000ull, "-0009,223,372,036,854,775,808", DECIMAL_INERT),
      U64("29ld", 0x7FFFFFFFFFFFFFFFull, Blanks(10) + "9223372036854775807", DECIMAL_INERT),
      U64("-030Ld", 0x7FFFFFFFFFFFFFFFull, "9223372036854775807", DECIMAL_INERT),
      // s, S, a: the whole string, padded with blanks on the right to any width.
      Pointer("s", u"ab", "ab"),
      Pointer("s", u"x", "x"),
      Pointer("s", u"", ""),
      Pointer("3s", u"ab", "ab "),
      Pointer("5s", u"ab", "ab   "),
      Pointer("1s", u"abc", "abc"),
      Pointer("29s", u"ab", "ab" + Blanks(27)),
      Pointer("30s", u"ab", "ab" + Blanks(28)),
      Pointer("31s", u"ab", "ab" + Blanks(29)),
      Pointer("s", FORTY_CHARACTERS, "0123456789abcdefghijklmnopqrstuvwxyzABCD"),
      Pointer("s", static_cast<const CHAR16 *>(nullptr), "<null string>"),
      Pointer("15s", static_cast<const CHAR16 *>(nullptr), "<null string>  "),
      Pointer("S", u"ab", "ab"),
      Pointer("4S", u"ab", "ab  "),
      {"*s", [](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F, UINTN{30}, u"ab"); },
       "ab" + Blanks(28), ANY_INERT},
      Pointer("a", "boot", "boot"),
      Pointer("a", "b", "b"),
      Pointer("6a", "boot", "boot  "),
      Pointer("30a", "x", "x" + Blanks(29)),
      Pointer("a", static_cast<const CHAR8 *>(nullptr), "<null string>"),
      Pointer("14a", static_cast<const CHAR8 *>(nullptr), "<null string> "),
      // c and %: one character, whatever the flags and width.
      U32("c", 0x41, "A", ANY_INERT),
      U32("5c", 0x41, "A", ANY_INERT),
      U32("30c", 0x10041, "A", ANY_INERT),
      Starred("*c", 5, 0x42, "B", ANY_INERT),
      {"%", [](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F); }, "%", ANY_INERT},
      {"5%", [](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F); }, "%", ANY_INERT},
      {"30%", [](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F); }, "%", ANY_INERT},
      // Any other conversion character prints itself; a '.' ends the directive.
      {"q", [](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F); }, "q", ANY_INERT},
      {"30q", [](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F); }, "q", ANY_INERT},
      {".5d", [](CHAR16 *B, UINTN S, const CHAR16 *F) { return FormatText(B, S, F); }, ".5d", ANY_INERT},
      // g, t, r: their nested formats, whatever the directive's flags and width.
      Pointer("g", &SUPPORT_GUID, Guid),
      Pointer("40g", &SUPPORT_GUID, Guid),
      Pointer("g", &SMALL_GUID, "00000001-0002-0003-0001-02030405060F"),
      Pointer("g", nullptr, ""),
      Pointer("t", &SAMPLE_TIME, "03/07/2024  09:05"),
      Pointer("20t", &OLD_TIME, "12/31/0987  23:59"),
      Status("r", ErrorStatus(0xE), "Not Found"),
      Status("20r", ErrorStatus(0xE), "Not Found"),
      Status("r", 0, "Success"),
      Status("r", 4, "Warning Buffer Too Small"),
      Status("r", ErrorStatus(0x19), Hex16(ErrorStatus(0x19))),
      Status("30r", ErrorStatus(0x19), Hex16(ErrorStatus(0x19))),
      Status("r", ErrorStatus(0), Hex16(ErrorStatus(0))),
      Status("r", ~UINTN{0}, Hex16(~UINTN{0})),
  };
}

// Near the end of the buffer the text is the whole text cut at Capacity - 1 characters, for every
// directive, every flag and every buffer size from 2 bytes to a whole number field more than the
// text needs (odd sizes included); nothing is written at or past BufferSize.
TEST(FormatTextV, EveryDirectiveIsCutAtTheEndOfTheBuffer) {
  for (const CutRow &Row : CutRows()) {
    // The empty entry runs the directive as written. For HEX_INERT this makes five variants: none,
    // '+', blank, ',' and all three together.
    std::vector<std::string> Variants = {""};
    for (const char *Flag = Row.Inert; *Flag != 0; Flag++) Variants.push_back(std::string(1, *Flag));
    Variants.push_back(Row.Inert);
    for (const std::string &Flags : Variants) {
      // The opening bracket puts text in front of the directive, and the closing one shows where
      // it ended. Row "08x" with all its flags becomes "[%+ ,08x]".
      const std::string Format = "[%" + Flags + Row.Directive + "]";
      const std::u16string Wide = Widen(Format);
      const std::string Whole = "[" + Row.Expected + "]";
      // The largest size is odd and well beyond the need, so the loop covers sizes that cut the
      // text, the exact fit, and sizes with room left over. A directive that reserved a whole
      // number field before writing would be caught near the end.
      const UINTN Largest = 2 * (Whole.size() + NUMBER_BUFFER_CHARS + 2) + 1;
      for (UINTN Size = 2; Size <= Largest; Size++) {
        // Made anew for each size, so bytes written by an earlier call cannot hide or cause a
        // failure; 16 bytes lie behind even the largest buffer.
        std::vector<UINT8> Raw(Largest + 16, 0xA5);
        CHAR16 *Buffer = reinterpret_cast<CHAR16 *>(Raw.data());
        const UINTN Result = Row.Call(Buffer, Size, Wide.c_str());
        // For "[1F]", 8 bytes leave three characters, "[1F", and 10 bytes or more give all four,
        // since substr stops at the end of the text.
        const std::string Cut = Whole.substr(0, Size / 2 - 1);
        // The inner string takes only the characters inside the buffer, so a lost terminator
        // cannot lead the read beyond it; c_str() then ends the text at the first zero.
        const std::string Got = Narrow(std::u16string(Buffer, Size / 2).c_str());
        bool Outside = false;
        for (UINTN Byte = Size; Byte < Raw.size(); Byte++) Outside |= Raw[Byte] != 0xA5;
        if (Got != Cut || Result != Cut.size() + 1 || Outside) {
          ADD_FAILURE() << Format << " into " << Size << " bytes: \"" << Got << "\" (result " << Result
                        << (Outside ? ", written past the buffer" : "") << "), want \"" << Cut << "\"";
          // One report for each variant is enough, as the larger sizes would mostly repeat it; the
          // next variant still runs.
          break;
        }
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
    // Pointers not set below are null, so a front-end that used another service of the table would
    // fail at once.
    memset(&Table_, 0, sizeof(Table_));
    Table_.ConOut = ConOut_.Protocol();
    Table_.StdErr = StdErr_.Protocol();
    gSystemTable = &Table_;
  }
  // Needed because Table_ goes away with the fixture while gSystemTable outlives it; it also
  // undoes a test that sets the pointer to null.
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
  EXPECT_EQ(ConOutPrint(u"LoadDriver Image Start Failed: 0x%x %r\n", 0x8000000Eu, ErrorStatus(0xE)), 54u);
  EXPECT_EQ(ConOut_.Ascii(), "LoadDriver Image Start Failed: 0x8000000E Not Found\r\n");
  EXPECT_TRUE(StdErr_.Events().empty());
}

TEST_F(ConsoleFrontEnd, ConOutPrintCutsAt319Characters) {
  const std::u16string Long(400, u'm');
  // 319 characters and the terminator make 320; the rest of the 400 is dropped without an error.
  EXPECT_EQ(ConOutPrint(Long.c_str()), 320u);
  EXPECT_EQ(ConOut_.Text(), Long.substr(0, 319));

  ConOut_.Clear();
  // The result 4 counts the stored zero and the 'B' behind it, but the console stops at the zero
  // and shows only "A".
  EXPECT_EQ(ConOutPrint(u"A%cB", 0u), 4u);
  EXPECT_EQ(ConOut_.Text(), u"A");
}

// Formatting and output are separate steps: with no console, or with no system table at all, the
// result is still that of the formatted text, "x12" and its terminator.
TEST_F(ConsoleFrontEnd, ConOutPrintWithoutConsoleStillFormats) {
  Table_.ConOut = nullptr;
  EXPECT_EQ(ConOutPrint(u"x%d", 12u), 4u);
  EXPECT_EQ(ConOutPrintAscii("x%d", 12u), 4u);
  gSystemTable = nullptr;
  EXPECT_EQ(ConOutPrint(u"x%d", 12u), 4u);
  // The tag is not part of the result, which stays 4 as for the untagged calls.
  EXPECT_EQ(StdErrPrintAscii(u"T", "x%d", 12u), 4u);
  EXPECT_TRUE(ConOut_.Events().empty());
  EXPECT_TRUE(StdErr_.Events().empty());
}

TEST_F(ConsoleFrontEnd, ConOutPrintIgnoresTheConsoleStatus) {
  ConOut_.SetOutputStatus(EFI_DEVICE_ERROR);
  // The device error does not reach the caller: the result is the two characters and the
  // terminator.
  EXPECT_EQ(ConOutPrint(u"%a", "ok"), 3u);
  EXPECT_EQ(ConOut_.Ascii(), "ok");
}

// An 8-bit format must fit whole, unlike a UCS-2 format, whose output is cut. At 319 characters it
// prints and returns 320; at 320 nothing is printed and the result is 0.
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
    // Holds no '%', so the output is as long as the format and one number covers both.
    const std::string Format(C.Length, 'q');
    EXPECT_EQ(ConOutPrintAscii(Format.c_str()), C.Result);
    EXPECT_EQ(ConOut_.Ascii(), C.Printed ? Format : "");
    // The empty format still makes one output call, while a refused one makes none.
    EXPECT_EQ(ConOut_.Events().size(), C.Printed ? 1u : 0u);
    EXPECT_EQ(StdErrPrintAscii(u"TAG: ", Format.c_str()), C.Result);
    EXPECT_EQ(StdErr_.Ascii(), C.Printed ? "TAG: " + Format : "");
    // A printed message changes the colour twice, to red for the tag and back to white. A refused
    // format must leave tag and colour alone as well, so no half-written line appears.
    EXPECT_EQ(StdErr_.Attributes().size(), C.Printed ? 2u : 0u);
  }
}

TEST_F(ConsoleFrontEnd, ConOutPrintAsciiFormatsArguments) {
  // Only the format is 8-bit: %s still takes a UCS-2 string and %a an 8-bit one. "count=3 ok" with
  // its line end is 12 characters, so the result is 13.
  EXPECT_EQ(ConOutPrintAscii("%a=%d %s\n", "count", 3u, u"ok"), 13u);
  EXPECT_EQ(ConOut_.Ascii(), "count=3 ok\r\n");
  ConOut_.Clear();
  // A high byte of the format is widened with a zero high byte.
  ConOutPrintAscii("\xE9");
  EXPECT_EQ(ConOut_.Text(), u"\u00E9");
}

TEST_F(ConsoleFrontEnd, StdErrPrintAsciiTagsInRedThenRestoresWhite) {
  EXPECT_EQ(StdErrPrintAscii(u"ERROR: ", "status %r\n", ErrorStatus(3)), 21u);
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
