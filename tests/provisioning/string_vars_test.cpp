// Tests of the ASCII text variable helpers.
#include "provisioning/string_vars.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/globals.h"
#include "service/test_support_service.h"
#include "test_support.h"
#include "testsupport/test_support_client.h"
#include "tests/support/fixtures.h"

namespace {

// Checks the pair of helpers that store and read ASCII text in firmware variables, with the fake
// firmware showing what was really stored. SetAsciiVariable writes the text with its NUL, or
// deletes the variable when the value is null. GetAsciiVariable either fills the caller's buffer
// or, given none, sends a "name=value" line to the test support service, whose log the tests read
// back. That second form needs the service to be started and bound first. Both helpers refuse
// names of more than 255 characters and hand back the status of the firmware call.
std::vector<UINT8> AsciiBytes(const std::string &Text) { return std::vector<UINT8>(Text.begin(), Text.end()); }

// Widens character by character, which is enough for the ASCII names used here.
std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

class SetAsciiVariableTest : public FirmwareTest {};

TEST_F(SetAsciiVariableTest, StoresTextWithItsNulOrDeletesIt) {
  struct Row {
    const char *Value;            // nullptr deletes
    std::vector<UINT8> Expected;  // empty: the variable is absent afterwards
  };
  // An empty text is not a deletion: it is stored as one NUL byte. The NUL is appended through
  // std::string because a plain literal would lose it on conversion.
  const Row Rows[] = {
      {"/EFI/diags/", AsciiBytes(std::string("/EFI/diags/") + '\0')},
      {"", {0}},
      {nullptr, {}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Value == nullptr ? "NULL" : R.Value);
    // Every row starts from an existing value, so the rows show replacement and deletion rather
    // than a first write.
    fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "old");
    EXPECT_EQ(SetAsciiVariable("boot-path", R.Value), EFI_SUCCESS);
    auto Stored = fw.GetVariable(u"boot-path", gDiagsVariableGuid);
    if (R.Expected.empty()) {
      EXPECT_FALSE(Stored.has_value());
    } else {
      ASSERT_TRUE(Stored.has_value());
      EXPECT_EQ(Stored->Data, R.Expected);
      // Boot-service access alone; the non-volatile bit is clear, so the text does not outlast a
      // reset.
      EXPECT_EQ(Stored->Attributes, 0x00000002u);
    }
  }
}

TEST_F(SetAsciiVariableTest, NameOfMoreThan255CharactersIsRefusedWithoutAWrite) {
  std::string Longest(255, 'n');
  EXPECT_EQ(SetAsciiVariable(Longest.c_str(), "v"), EFI_SUCCESS);
  ASSERT_TRUE(fw.GetVariable(Wide(Longest), gDiagsVariableGuid).has_value());

  std::string TooLong(256, 'n');
  // The accepted name above has already caused a write, so the count is compared with this value
  // and not with zero.
  size_t WritesBefore = fw.VariableWrites().size();
  EXPECT_EQ(SetAsciiVariable(TooLong.c_str(), "v"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.VariableWrites().size(), WritesBefore);
}

class GetAsciiVariableTest : public ModuleLoad {
 protected:
  // Starts the stand-in service and binds the module to it, as a finished acquisition would.
  void BindService() {
    // Tests of the form without a buffer need all three steps, since its line goes out through the
    // service. Reading into a buffer works with the firmware globals alone.
    StartService();
    gTestSupport = TsServiceProtocol();
    InitFirmwareGlobalsForTest();
  }
  void InitFirmwareGlobalsForTest() { InitFirmwareGlobals(Image, fw.SystemTable()); }
  // The texts of the service's log lines.
  std::vector<std::u16string> LogTexts() const {
    std::vector<std::u16string> Texts;
    for (UINTN Index = 0; Index < TsLogLineCount(); Index++) {
      Texts.push_back(TsLogLineAt(Index)->Text);
    }
    return Texts;
  }
};

TEST_F(GetAsciiVariableTest, ReadsIntoTheCallersBuffer) {
  InitFirmwareGlobalsForTest();
  fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "/EFI/diags/");
  CHAR8 Buffer[32] = {};
  EXPECT_EQ(GetAsciiVariable("boot-path", Buffer, sizeof(Buffer)), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "/EFI/diags/");

  CHAR8 Small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetAsciiVariable("boot-path", Small, sizeof(Small)), EFI_BUFFER_TOO_SMALL);
  // Compared by length, as the four characters carry no terminator; a value that does not fit
  // leaves them as they were.
  EXPECT_EQ(std::string(Small, 4), "xxxx");
}

// The size given is the buffer's whole room: a value one byte longer does not fit, one that fills it does.
TEST_F(GetAsciiVariableTest, BufferSizeIsTheRoomGivenToTheRead) {
  InitFirmwareGlobalsForTest();
  fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "/EFI/diags/");  // 12 bytes with the NUL
  struct Row {
    UINTN Size;
    EFI_STATUS Expected;
  };
  const Row Rows[] = {{1, EFI_BUFFER_TOO_SMALL}, {11, EFI_BUFFER_TOO_SMALL}, {12, EFI_SUCCESS}, {13, EFI_SUCCESS}};
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "size " << R.Size);
    // Four guard characters follow the room that is offered. With size 12 the value fills 0 to 11
    // and the guards are 12 to 15, so a write past the stated size changes one of them.
    std::vector<CHAR8> Buffer(R.Size + 4, 'x');
    EXPECT_EQ(GetAsciiVariable("boot-path", Buffer.data(), R.Size), R.Expected);
    std::string Got(Buffer.begin(), Buffer.end());
    if (R.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Got.substr(0, 12), std::string("/EFI/diags/") + '\0');
      EXPECT_EQ(Got.substr(R.Size), std::string(4, 'x'));
    } else {
      // A refused read may not leave part of the value behind, so the whole buffer is compared and
      // not just the guards.
      EXPECT_EQ(Got, std::string(R.Size + 4, 'x'));
    }
  }
}

TEST_F(GetAsciiVariableTest, WithoutABufferWritesNameEqualsValueThroughTheService) {
  BindService();
  fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "/EFI/diags/");
  EXPECT_EQ(GetAsciiVariable("boot-path", nullptr, 0), EFI_SUCCESS);
  // Fatal on a mismatch, because the next line dereferences the entry.
  ASSERT_EQ(TsLogLineCount(), 1u);
  const TS_LOG_LINE *Line = TsLogLineAt(0);
  // The service records the slot and the arguments beside the text, so a line sent another way
  // fails here even if its text is right.
  EXPECT_EQ(Line->Slot, 38u);
  EXPECT_EQ(Line->Args[0], 0x7463705Fu);
  EXPECT_EQ(Line->Args[1], 0x54585432u);
  EXPECT_EQ(std::u16string(Line->Text), u"boot-path=/EFI/diags/");
}

TEST_F(GetAsciiVariableTest, WithoutABufferWritesNothingWhenTheValueCannotBeRead) {
  BindService();
  EXPECT_EQ(GetAsciiVariable("boot-path", nullptr, 0), EFI_NOT_FOUND);
  // One byte too many: without a caller's buffer the value may take 256 bytes, as the raw value of
  // the next test does.
  fw.SetAsciiVariable(u"long", gDiagsVariableGuid, std::string(256, 'v'));  // 257 bytes with the NUL
  EXPECT_EQ(GetAsciiVariable("long", nullptr, 0), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(LogTexts().empty());
}

TEST_F(GetAsciiVariableTest, ValueWithoutNulEndsInsideTheReturnedBytes) {
  BindService();
  fw.SetVariable(u"raw", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, std::vector<UINT8>(256, 'v'));
  EXPECT_EQ(GetAsciiVariable("raw", nullptr, 0), EFI_SUCCESS);
  // Three bytes without a NUL, read after 256 others. Text that did not end at the returned size
  // could run on into leftover bytes.
  fw.SetVariable(u"short", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, AsciiBytes("abc"));
  EXPECT_EQ(GetAsciiVariable("short", nullptr, 0), EFI_SUCCESS);
  // The service keeps the first 159 characters of a line; the value's text stops at the returned bytes.
  std::vector<std::u16string> Texts = LogTexts();
  ASSERT_EQ(Texts.size(), 2u);
  // "raw=" takes 4 of the 159 characters kept, which leaves 155 of the value; the exact end of a
  // value is seen on the short one.
  EXPECT_EQ(Texts[0], (u"raw=" + std::u16string(255, u'v')).substr(0, TS_LOG_LINE_CHARS - 1));
  EXPECT_EQ(Texts[1], u"short=abc");
}

TEST_F(GetAsciiVariableTest, NameOfMoreThan255CharactersIsRefusedWithoutARead) {
  BindService();
  std::string TooLong(256, 'n');
  // Stored under the first 255 characters of the long name, so a helper that cut the name instead
  // of refusing it would find this value.
  fw.SetAsciiVariable(Wide(TooLong.substr(0, 255)), gDiagsVariableGuid, "cut");
  CHAR8 Buffer[8] = {};
  EXPECT_EQ(GetAsciiVariable(TooLong.c_str(), Buffer, sizeof(Buffer)), EFI_INVALID_PARAMETER);
  EXPECT_STREQ(Buffer, "");
  EXPECT_EQ(GetAsciiVariable(TooLong.c_str(), nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(LogTexts().empty());
}

// SetAsciiVariable returns whatever SetVariable returns; a warning comes back with the text stored.
TEST_F(SetAsciiVariableTest, EveryStatusOfTheWriteIsReturned) {
  for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::SetVariable)) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << Injected);
    // Removes what the previous turn stored, so that the presence checked below comes from this
    // write.
    fw.SetVariable(u"boot-path", gDiagsVariableGuid, 0, {});
    fw.FailCall(fake::Service::SetVariable, 1, Injected);
    EXPECT_EQ(SetAsciiVariable("boot-path", "/"), Injected);
    fw.ClearFailures();
    auto Stored = fw.GetVariable(u"boot-path", gDiagsVariableGuid);
    // An injected error must leave the variable absent, while any other status must come with the
    // text stored.
    EXPECT_EQ(Stored.has_value(), !EFI_ERROR(Injected));
    if (Stored) EXPECT_EQ(Stored->Data, AsciiBytes(std::string("/") + '\0'));
  }
}

// Every status of the read comes back unchanged; a name=value line is written only after EFI_SUCCESS.
TEST_F(GetAsciiVariableTest, EveryStatusOfTheReadIsReturnedAndOnlySuccessWritesALine) {
  BindService();
  fw.SetAsciiVariable(u"v", gDiagsVariableGuid, "x");
  struct Row {
    EFI_STATUS Injected;
    bool Line;
  };
  std::vector<Row> Rows = {{EFI_SUCCESS, true}};
  // The sweep does not contain EFI_SUCCESS, which is why that row is added by hand. All the others
  // expect no line, warnings included.
  for (EFI_STATUS Status : fake::SweepStatusesOf(fake::Service::GetVariable)) Rows.push_back({Status, false});
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << R.Injected);
    // The log grows from turn to turn, so the count before the call is also the index of the line
    // it may add.
    UINTN Lines = TsLogLineCount();
    if (R.Injected != EFI_SUCCESS) fw.FailCall(fake::Service::GetVariable, 1, R.Injected);
    EXPECT_EQ(GetAsciiVariable("v", nullptr, 0), R.Injected);
    fw.ClearFailures();
    ASSERT_EQ(TsLogLineCount(), Lines + (R.Line ? 1 : 0));
    if (R.Line) EXPECT_EQ(std::u16string(TsLogLineAt(Lines)->Text), u"v=x");
    CHAR8 Buffer[4] = {};
    // Armed a second time because the failures were cleared after the first call; the form with a
    // buffer must return the same status.
    if (R.Injected != EFI_SUCCESS) fw.FailCall(fake::Service::GetVariable, 1, R.Injected);
    EXPECT_EQ(GetAsciiVariable("v", Buffer, sizeof(Buffer)), R.Injected);
    fw.ClearFailures();
  }
}

}  // namespace
