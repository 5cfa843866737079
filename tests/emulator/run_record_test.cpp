// Keeping a run's findings: texts made safe, the first cycle kept, later ones compared.
#include "emulator/launcher/run_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The second code alone decides the outcome: Cycle(0) makes row 2 pass, while any other code makes
// it fail. Row 1 passes either way, so a cycle has one failure at most.
RECORD_CYCLE Cycle(UINT32 SecondCode) {
  RECORD_CYCLE Result = {};
  Result.RowCount = 2;
  Result.Rows[0] = {1, 0, TRUE, "One", ""};
  Result.Rows[1] = {2, SecondCode, SecondCode == 0, "Two", "Bad"};
  std::strcpy(Result.FirmwareVersion, "1.0");
  return Result;
}

TEST(RunRecord, TextsBecomePrintableAsciiAndAreCut) {
  CHAR8 Text[6];
  // Six bytes leave room for five characters and the terminator. The accented letter and the tab
  // each become one question mark, so the length is kept.
  RecordText(Text, sizeof(Text), u"a\u00E9\tz");
  EXPECT_STREQ(Text, "a??z");
  RecordText(Text, sizeof(Text), u"abcdefgh");
  EXPECT_STREQ(Text, "abcde");
  RecordText(Text, sizeof(Text), nullptr);
  EXPECT_STREQ(Text, "");
}

TEST(RunRecord, FirstCycleWithResultsIsKeptAndLaterOnesCompared) {
  RUN_RECORD Record = {};
  RECORD_CYCLE Empty = {};
  // A cycle without rows raises CyclesRun but must not become First.
  RecordCycle(&Record, &Empty);
  RECORD_CYCLE Failing = Cycle(0x40000001);
  RECORD_CYCLE Passing = Cycle(0);
  RecordCycle(&Record, &Failing);
  RecordCycle(&Record, &Failing);
  RecordCycle(&Record, &Passing);
  RECORD_CYCLE OtherVersion = Cycle(0x40000001);
  std::strcpy(OtherVersion.FirmwareVersion, "2.0");
  RecordCycle(&Record, &OtherVersion);
  EXPECT_EQ(Record.CyclesRun, 5u);
  EXPECT_EQ(Record.CyclesWithResults, 4u);
  // The repeated failing cycle equals First; the passing one differs by its row, the last by its
  // version alone.
  EXPECT_EQ(Record.CyclesDiffering, 2u);
  EXPECT_EQ(Record.First.Rows[1].Code, 0x40000001u);
  EXPECT_EQ(RecordFailures(&Record.First), 1u);
}

}  // namespace
