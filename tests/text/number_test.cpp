// Tests of the number converters, the 64-bit helpers and the hexadecimal-text conversions.
#include "text/number.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks formatting, 64-bit arithmetic and hexadecimal conversion by running tables of inputs
// against literal results or against the host compiler's own arithmetic. The two number formatters
// are reached through Hex and Decimal, which hand a lambda to Convert; that helper owns the
// buffer, looks for writes past its end and compares the returned count with the text. The byte
// and text conversions instead prefill their outputs with marker values, so a test can tell an
// untouched element from a written one. The tests share no mutable state, so they can run in any
// order.
constexpr CHAR16 SENTINEL16 = 0xBEEF;

// The NUL-terminated text narrowed to 8 bits.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  // Stops only at a zero character, so the text must be terminated. The cast keeps just the low
  // byte, which loses nothing for the digits, signs, commas and padding expected here.
  for (; *Text != 0; Text++) Out += static_cast<char>(*Text);
  return Out;
}

// Runs a converter into a 30-character buffer followed by a guard region, checks the guard and that
// the count it returned is the length of its text.
template <typename Converter>
std::string Convert(Converter Run) {
  // The eight extra characters are the guard region: indexes 30 to 37 must still hold the marker
  // after the converter returns.
  CHAR16 Buffer[NUMBER_BUFFER_CHARS + 8];
  for (CHAR16 &C : Buffer) C = SENTINEL16;
  // The count excludes the terminator, since it is compared below with the size of the narrowed
  // text.
  const UINTN Returned = Run(Buffer);
  for (size_t I = NUMBER_BUFFER_CHARS; I < sizeof(Buffer) / sizeof(Buffer[0]); I++) {
    EXPECT_EQ(Buffer[I], SENTINEL16) << "written past the 30 characters at " << I;
  }
  const std::string Text = Narrow(Buffer);
  EXPECT_EQ(Returned, Text.size()) << "the count returned for \"" << Text << "\"";
  return Text;
}

// FormatHexNumber's output for Value, guard and count checked.
std::string Hex(UINT64 Value, UINTN Flags, UINTN Width) {
  // Capturing by reference is fine because Convert calls the lambda before this function returns.
  return Convert([&](CHAR16 *Buffer) { return FormatHexNumber(Buffer, Value, Flags, Width); });
}

// FormatDecimalNumber's output for Value, guard and count checked.
std::string Decimal(INT64 Value, UINTN Flags, UINTN Width) {
  return Convert([&](CHAR16 *Buffer) { return FormatDecimalNumber(Buffer, Value, Flags, Width); });
}

// Width is both a minimum and a maximum: short output is padded on the left, and long output loses
// its most significant digits, as 0x123 at width 2 gives "23". Width 0 means neither padding nor
// cutting. FMT_LEFT drops the padding, even together with FMT_ZERO, but still cuts, so 0x12345678
// at width 4 gives "5678".
TEST(FormatHexNumber, WidthsPaddingAndTruncation) {
  struct Case {
    UINT64 Value;
    UINTN Flags;
    UINTN Width;
    std::string Expected;
  };
  // Widths above 29 act as 29, which leaves one of the 30 characters for the terminator. With 16
  // digits, width 30 therefore gives 13 zeros rather than 14.
  const Case Cases[] = {
      {0, 0, 0, "0"},
      {0, FMT_ZERO, 4, "0000"},
      {0, 0, 4, "   0"},
      {0x123, 0, 2, "23"},
      {0x1F, 0, 0, "1F"},
      {0xabcdef, 0, 0, "ABCDEF"},
      {0xFFFFFFFFFFFFFFFFull, 0, 0, "FFFFFFFFFFFFFFFF"},
      {0x123456789ull, 0, 0, "123456789"},
      {0x1F, FMT_ZERO, 40, std::string(27, '0') + "1F"},
      {0x1F, 0, 29, std::string(27, ' ') + "1F"},
      {0x1F, FMT_LEFT, 8, "1F"},
      {0x1F, FMT_LEFT | FMT_ZERO, 8, "1F"},
      {0x12345678, FMT_LEFT, 4, "5678"},
      {0x1F, FMT_PLUS | FMT_SPACE | FMT_INT64 | FMT_GROUP, 0, "1F"},
      {0x1F, FMT_ZERO, 16, "000000000000001F"},
      // Widths at and around the cap of 29, and the smallest ones.
      {0x1F, 0, 1, "F"},
      {0x10, FMT_ZERO, 1, "0"},
      {0x1F, 0, 2, "1F"},
      {0xFEDCBA9876543210ull, 0, 16, "FEDCBA9876543210"},
      {0xFEDCBA9876543210ull, 0, 15, "EDCBA9876543210"},
      {0xFEDCBA9876543210ull, FMT_ZERO, 28, std::string(12, '0') + "FEDCBA9876543210"},
      {0xFEDCBA9876543210ull, FMT_ZERO, 29, std::string(13, '0') + "FEDCBA9876543210"},
      {0xFEDCBA9876543210ull, FMT_ZERO, 30, std::string(13, '0') + "FEDCBA9876543210"},
      {0xFEDCBA9876543210ull, 0, 31, std::string(13, ' ') + "FEDCBA9876543210"},
      {0xFEDCBA9876543210ull, FMT_LEFT, 29, "FEDCBA9876543210"},
      {0x1F, FMT_LEFT | FMT_ZERO, 29, "1F"},
      {0x1F, FMT_LEFT | FMT_ZERO, 1, "F"},
  };
  for (const Case &C : Cases) {
    // std::hex stays in force until std::dec, so the value and the flags are traced in hexadecimal
    // and the width in decimal.
    SCOPED_TRACE(testing::Message() << std::hex << C.Value << " flags " << C.Flags << std::dec << " width " << C.Width);
    EXPECT_EQ(Hex(C.Value, C.Flags, C.Width), C.Expected);
  }
}

// The minus sign and the commas count towards the width, and the sign is kept when digits are cut:
// -12345 at width 3 gives "-45", and -5 at width 1 gives just "-". Padding zeros go after the sign
// and receive no commas of their own, so 1234567 grouped to width 12 becomes "0001,234,567".
TEST(FormatDecimalNumber, WidthsPaddingGroupingAndSign) {
  struct Case {
    INT64 Value;
    UINTN Flags;
    UINTN Width;
    std::string Expected;
  };
  // Grouped cutting is the subtle case. For 1234567 at width 3 the digits 7, 6 and 5 are allowed,
  // the 5 brings a comma, and ",567" is then one character too long, so ",56" remains. At width 5
  // the last allowed digit is the 4, which brings no comma, and the result is "4,567". The longest
  // unpadded result, INT64_MIN with grouping, takes 26 characters: 19 digits, 6 commas and the
  // sign.
  const Case Cases[] = {
      {0, 0, 0, "0"},
      {42, 0, 5, "   42"},
      {42, FMT_ZERO, 5, "00042"},
      {42, FMT_LEFT, 5, "42"},
      {4294967295ll, 0, 0, "4294967295"},
      {4294967296ll, 0, 0, "4294967296"},
      {12345, 0, 3, "345"},
      {1234567, FMT_GROUP, 0, "1,234,567"},
      {123, FMT_GROUP, 0, "123"},
      {1000, FMT_GROUP, 0, "1,000"},
      {100000, FMT_GROUP, 0, "100,000"},
      {1234567, FMT_GROUP, 9, "1,234,567"},
      {1234567, FMT_GROUP, 12, "   1,234,567"},
      {1234567, FMT_GROUP, 5, "4,567"},
      // A comma that the last allowed digit brought along is kept; the least significant
      // character gives way.
      {1234567, FMT_GROUP, 3, ",56"},
      {1234567, FMT_GROUP, 7, ",234,56"},
      {INT64_MAX, 0, 0, "9223372036854775807"},
      {INT64_MAX, FMT_GROUP, 0, "9,223,372,036,854,775,807"},
      {static_cast<INT64>(18446744073709551615ull), 0, 0, "-1"},
      {7, 0, 40, std::string(28, ' ') + "7"},
      // Negative values: a leading minus that counts for the width.
      {-5, 0, 0, "-5"},
      {-5, 0, 1, "-"},
      {-5, 0, 4, "  -5"},
      {-5, FMT_ZERO, 4, "-005"},
      {-5, FMT_LEFT, 4, "-5"},
      {-12345, 0, 3, "-45"},
      {-1234567, FMT_GROUP, 0, "-1,234,567"},
      {-1234567, FMT_GROUP, 4, "-,56"},
      {INT64_MIN, 0, 0, "-9223372036854775808"},
      {INT64_MIN, FMT_GROUP, 0, "-9,223,372,036,854,775,808"},
      // '-' with '0': no padding at all.
      {42, FMT_LEFT | FMT_ZERO, 5, "42"},
      {42, FMT_LEFT | FMT_ZERO, 29, "42"},
      {-5, FMT_LEFT | FMT_ZERO, 4, "-5"},
      {1234567, FMT_LEFT | FMT_ZERO | FMT_GROUP, 12, "1,234,567"},
      {42, FMT_PLUS | FMT_SPACE | FMT_INT64, 5, "   42"},
      // The smallest widths and values.
      {0, 0, 1, "0"},
      {10, 0, 1, "0"},
      {42, 0, 2, "42"},
      {1000, FMT_GROUP, 1, "0"},
      {999, FMT_GROUP, 0, "999"},
      {1000000, FMT_GROUP, 0, "1,000,000"},
      // Widths at and around the cap of 29; zeros stand between the sign and the digits.
      {INT64_MAX, FMT_ZERO, 28, std::string(9, '0') + "9223372036854775807"},
      {INT64_MAX, FMT_ZERO, 29, std::string(10, '0') + "9223372036854775807"},
      {INT64_MAX, FMT_ZERO, 30, std::string(10, '0') + "9223372036854775807"},
      {INT64_MAX, 0, 31, std::string(10, ' ') + "9223372036854775807"},
      {1234567, FMT_GROUP | FMT_ZERO, 12, "0001,234,567"},
      {-1234567, FMT_GROUP | FMT_ZERO, 12, "-001,234,567"},
      {INT64_MIN, FMT_GROUP, 29, "   -9,223,372,036,854,775,808"},
      {INT64_MIN, FMT_GROUP | FMT_ZERO, 30, "-0009,223,372,036,854,775,808"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Value << " flags " << C.Flags << " width " << C.Width);
    EXPECT_EQ(Decimal(C.Value, C.Flags, C.Width), C.Expected);
  }
}

TEST(FormatDecimalNumber, MatchesHostArithmeticAcrossMagnitudes) {
  std::vector<UINT64> Values;
  // Powers of three give varied digits at each magnitude. The last one pushed is 3^39; 3^40 is
  // above 2^63 but still below 2^64, so the loop ends before the multiplication can wrap.
  for (UINT64 Power = 1; Power != 0 && Power < 0x8000000000000000ull; Power *= 3) {
    Values.push_back(Power);
    Values.push_back(Power - 1);
    // Even for 3^39 this stays below 2^63, so the casts to INT64 further down leave the values
    // non-negative.
    Values.push_back(Power * 2 + 1);
  }
  // These two sit on either side of the 32-bit boundary, where a value starts to need its upper
  // half.
  Values.push_back(0xFFFFFFFFull);
  Values.push_back(0x100000000ull);
  Values.push_back(0x7FFFFFFFFFFFFFFFull);
  for (UINT64 Value : Values) {
    SCOPED_TRACE(Value);
    EXPECT_EQ(Decimal(static_cast<INT64>(Value), 0, 0), std::to_string(static_cast<INT64>(Value)));
  }
}

TEST(Shift64, ShiftsByCountModulo64) {
  const UINT64 Value = 0x8123456789ABCDEFull;
  const UINTN Counts[] = {0, 1, 4, 31, 32, 33, 63, 64, 65, 96, 127, 128};
  for (UINTN Count : Counts) {
    SCOPED_TRACE(Count);
    // C++ leaves a shift of a 64-bit value by 64 or more undefined, so the expected value uses the
    // reduced count: 65 acts as 1, and 64 acts as 0 and returns the value unchanged.
    const UINTN Effective = Count % 64;
    EXPECT_EQ(ShiftLeft64(Value, Count), Value << Effective);
    EXPECT_EQ(ShiftRight64(Value, Count), Value >> Effective);
  }
  // These literal results check the move between the upper and lower halves without relying on the
  // host's shift operators.
  EXPECT_EQ(ShiftLeft64(0x00000000DEADBEEFull, 32), 0xDEADBEEF00000000ull);
  EXPECT_EQ(ShiftRight64(0xDEADBEEF00000000ull, 32), 0x00000000DEADBEEFull);
  EXPECT_EQ(ShiftLeft64(Value, 64), Value);
  EXPECT_EQ(ShiftRight64(Value, 64), Value);
}

TEST(Multiply64x32, MatchesHostProductModulo2To64) {
  struct Case {
    UINT64 Value;
    UINT32 Multiplier;
  };
  const Case Cases[] = {
      {0, 0xFFFFFFFF},          {1, 0},
      {0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF},
      {0x123456789ull, 10},     {0x8000000000000000ull, 2},
      {0xDEADBEEFCAFEBABEull, 0x12345},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Value);
    // The multiplier widens to 64 bits and the unsigned product wraps, which gives the expected
    // low 64 bits. For example, 0x8000000000000000 times 2 is 0.
    EXPECT_EQ(Multiply64x32(C.Value, C.Multiplier), C.Value * C.Multiplier);
  }
}

TEST(Divide64x32, MatchesHostQuotientAndRemainder) {
  struct Case {
    UINT64 Dividend;
    UINT32 Divisor;
  };
  // The rows include a zero dividend, a dividend smaller than its divisor, divisors with the top
  // bit set, and quotients wider than 32 bits: 0xFFFFFFFF00000000 divided by 0xFFFFFFFF is exactly
  // 0x100000000.
  const Case Cases[] = {
      {0x123456789ull, 10},
      {0, 7},
      {9, 10},
      {0xFFFFFFFFFFFFFFFFull, 1},
      {0xFFFFFFFFFFFFFFFFull, 10},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF},
      {0xFFFFFFFF00000000ull, 0xFFFFFFFF},
      {0x00000009FFFFFFFFull, 10},
      {0x8000000000000000ull, 3},
      {0xDEADBEEFCAFEBABEull, 0x80000001},
      {0x0000000100000000ull, 0x10000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << C.Dividend << " / " << C.Divisor);
    // A non-zero start value shows that a remainder of zero is really stored and not just left
    // over.
    UINTN Remainder = 0xA5A5A5A5;
    EXPECT_EQ(Divide64x32(C.Dividend, C.Divisor, &Remainder), C.Dividend / C.Divisor);
    EXPECT_EQ(Remainder, C.Dividend % C.Divisor);
    // The remainder pointer is optional; passing null must not change the quotient.
    EXPECT_EQ(Divide64x32(C.Dividend, C.Divisor, nullptr), C.Dividend / C.Divisor);
  }
  UINTN Remainder = 0;
  EXPECT_EQ(Divide64x32(0x123456789ull, 10, &Remainder), 488671834u);
  EXPECT_EQ(Remainder, 5u);
}

TEST(HighestBit64, IndexAndPowerOfTwo) {
  struct Case {
    UINT64 Value;
    UINT8 Bit;
    UINT64 Power;
  };
  // Zero has no set bit, so the index is 0xFF, which no real index from 0 to 63 can equal, and the
  // power is 0. Otherwise the power is 1 shifted left by the index: 1000 has bit 9 as its highest,
  // which gives 512.
  const Case Cases[] = {
      {0, 0xFF, 0},
      {1, 0, 1},
      {2, 1, 2},
      {3, 1, 2},
      {1000, 9, 512},
      {0x80000000ull, 31, 0x80000000ull},
      {0xFFFFFFFFull, 31, 0x80000000ull},
      {0x100000000ull, 32, 0x100000000ull},
      {0x8000000000000000ull, 63, 0x8000000000000000ull},
      {0xFFFFFFFFFFFFFFFFull, 63, 0x8000000000000000ull},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Value);
    EXPECT_EQ(HighestSetBit64(C.Value), C.Bit);
    EXPECT_EQ(HighestPowerOfTwo64(C.Value), C.Power);
  }
}

TEST(HexDigits, CharValueAndNibble) {
  // The counter is an int because a 16-bit one would wrap to 0 before reaching 0x10000 and the
  // loop would not end.
  for (int C = 0; C < 0x10000; C++) {
    // 0xEE is not the value of a hexadecimal digit, so it reveals whether a rejected character
    // still caused a store.
    UINT8 Value = 0xEE;
    const bool IsDigit = (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F') || (C >= 'a' && C <= 'f');
    ASSERT_EQ(HexCharValue(&Value, static_cast<CHAR16>(C)) != FALSE, IsDigit) << C;
    if (IsDigit) {
      ASSERT_EQ(Value, std::stoi(std::string(1, static_cast<char>(C)), nullptr, 16)) << C;
    } else {
      ASSERT_EQ(Value, 0xEE) << "stored for " << C;
    }
  }
  const std::string Digits = "0123456789ABCDEF";
  // Going on to 31 shows that only the low four bits select the digit: 16 gives '0' again.
  for (UINT8 V = 0; V < 32; V++) {
    EXPECT_EQ(NibbleToHexDigit(V), Digits[V & 0xF]);
  }
  EXPECT_EQ(NibbleToHexDigit(0xAB), u'B');
}

// The bytes are read as a little-endian number, so the last byte is printed first and 0x01, 0xAB
// becomes "AB01". The need is two characters for each byte plus the terminator, hence 5 here and 1
// for no bytes.
TEST(BytesToHexText, WritesLittleEndianNumberOrReportsNeed) {
  struct Case {
    std::vector<UINT8> Bytes;
    UINTN Capacity;
    EFI_STATUS Status;
    UINTN Need;
    std::string Text;  // empty when nothing must be written
  };
  const Case Cases[] = {
      {{0x01, 0xAB}, 5, EFI_SUCCESS, 5, "AB01"},
      {{0x01, 0xAB}, 8, EFI_SUCCESS, 5, "AB01"},
      {{0x01, 0xAB}, 4, EFI_BUFFER_TOO_SMALL, 5, ""},
      {{0x01, 0xAB}, 0, EFI_BUFFER_TOO_SMALL, 5, ""},
      {{0x0F, 0xE0, 0x00, 0x7C}, 9, EFI_SUCCESS, 9, "7C00E00F"},
      {{}, 1, EFI_SUCCESS, 1, ""},
      {{}, 0, EFI_BUFFER_TOO_SMALL, 1, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Bytes.size() << " bytes, capacity " << C.Capacity);
    std::vector<CHAR16> Text(16, SENTINEL16);
    // Length carries the capacity in and the need out, on success as well as on failure; a
    // capacity of 8 also comes back as 5.
    UINTN Length = C.Capacity;
    EXPECT_EQ(BytesToHexText(Text.data(), &Length, C.Bytes.data(), C.Bytes.size()), C.Status);
    EXPECT_EQ(Length, C.Need);
    // Stays 0 when the buffer is too small, so the loop below then demands that the whole buffer
    // is untouched.
    size_t Written = 0;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Narrow(Text.data()), C.Text);
      Written = C.Need;
    }
    for (size_t I = Written; I < Text.size(); I++) {
      ASSERT_EQ(Text[I], SENTINEL16) << "written at " << I;
    }
  }
}

// Parsing stops at the first character that is not a digit, and the last digits fill the first
// byte. "1AB " has three digits, which round up to two bytes, 0xAB and 0x01. Text without a
// leading digit, including a leading space, succeeds with zero bytes and leaves the digit count
// unwritten.
TEST(HexTextToBytes, ParsesLeadingDigitsOrReportsNeed) {
  struct Case {
    std::u16string Text;
    UINTN Capacity;
    EFI_STATUS Status;
    UINTN ByteCount;
    std::vector<UINT8> Bytes;  // expected bytes on success
    UINTN DigitCount;          // 0xDEAD when it must stay unwritten
  };
  const Case Cases[] = {
      {u"1AB ", 2, EFI_SUCCESS, 2, {0xAB, 0x01}, 3},
      {u"1AB ", 1, EFI_BUFFER_TOO_SMALL, 2, {}, 0xDEAD},
      {u" 1AB", 4, EFI_SUCCESS, 0, {}, 0xDEAD},
      {u"", 4, EFI_SUCCESS, 0, {}, 0xDEAD},
      {u"7c00e00f", 4, EFI_SUCCESS, 4, {0x0F, 0xE0, 0x00, 0x7C}, 8},
      {u"fG", 4, EFI_SUCCESS, 1, {0x0F}, 1},
      {u"123456789", 5, EFI_SUCCESS, 5, {0x89, 0x67, 0x45, 0x23, 0x01}, 9},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Text.begin(), C.Text.end()));
    std::vector<UINT8> Bytes(8, 0x5A);
    // Count is the capacity in bytes on entry and the number of bytes needed on return, even when
    // the buffer is too small.
    UINTN Count = C.Capacity;
    UINTN Digits = 0xDEAD;
    EXPECT_EQ(HexTextToBytes(Bytes.data(), &Count, C.Text.c_str(), &Digits), C.Status);
    EXPECT_EQ(Count, C.ByteCount);
    EXPECT_EQ(Digits, C.DigitCount);
    for (size_t I = 0; I < Bytes.size(); I++) {
      // Past the expected bytes the fill value must survive. A row that fails lists no bytes, so
      // all eight are checked.
      const UINT8 Expected = I < C.Bytes.size() ? C.Bytes[I] : 0x5A;
      EXPECT_EQ(Bytes[I], Expected) << "byte " << I;
    }
  }
  UINTN Count = 2;
  // The digit count pointer may be null. The temporary vector lives until the end of the full
  // expression, long enough for the call to write its two bytes.
  EXPECT_EQ(HexTextToBytes(std::vector<UINT8>(2).data(), &Count, u"ABC", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);
}

}  // namespace
