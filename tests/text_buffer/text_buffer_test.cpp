// The bounded text builder.
#include "text_buffer/text_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextBuffer, PiecesAsTheyAreWritten) {
  CHAR8 Data[128];
  TEXT_BUFFER Text;
  TextStart(&Text, Data, sizeof(Data));
  TextAscii(&Text, "a");
  TextDecimal(&Text, 7, 4);
  TextAscii(&Text, " ");
  TextDecimal(&Text, 4294967295u, 1);
  TextAscii(&Text, " ");
  TextHex32(&Text, 0x8000000B);
  TextAscii(&Text, "\nab");
  TextPadTo(&Text, 5);
  TextAscii(&Text, "|");
  TextPadTo(&Text, 2);  // already past the column: nothing added
  TextAscii(&Text, " ");
  TextJsonString(&Text, "q\"b\\s\x01\x7F");
  EXPECT_EQ(std::string(Data), "a0007 4294967295 0x8000000B\nab   | \"q\\\"b\\\\s\\u0001\\u007F\"");
  EXPECT_EQ(Text.Length, std::string(Data).size());
  EXPECT_FALSE(Text.Overflow);
}

TEST(TextBuffer, TimeInBothForms) {
  CHAR8 Data[48];
  TEXT_BUFFER Text;
  EFI_TIME Time = {};
  Time.Year = 2026;
  Time.Month = 1;
  Time.Day = 2;
  Time.Hour = 3;
  Time.Minute = 4;
  Time.Second = 5;
  TextStart(&Text, Data, sizeof(Data));
  TextTime(&Text, &Time, 'T');
  TextAscii(&Text, ",");
  TextTime(&Text, &Time, ' ');
  EXPECT_EQ(std::string(Data), "2026-01-02T03:04:05,2026-01-02 03:04:05");
}

TEST(TextBuffer, NothingIsWrittenPastTheCapacity) {
  for (UINTN Capacity = 1; Capacity < 24; ++Capacity) {
    CHAR8 Data[32];
    std::string(sizeof(Data), '#').copy(Data, sizeof(Data));
    TEXT_BUFFER Text;
    TextStart(&Text, Data, Capacity);
    TextAscii(&Text, "0123456789");
    TextHex32(&Text, 1);
    TextPadTo(&Text, 40);
    TextJsonString(&Text, "x");
    EXPECT_EQ(Text.Length, Capacity - 1);
    EXPECT_EQ(Data[Capacity - 1], '\0');
    EXPECT_EQ(std::string(Data + Capacity, sizeof(Data) - Capacity), std::string(sizeof(Data) - Capacity, '#'));
    EXPECT_TRUE(Text.Overflow) << Capacity;
  }
}

}  // namespace
