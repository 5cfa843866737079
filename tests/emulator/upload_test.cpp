// Sending the report pair to the server, on the fake firmware with a fake network card: what the
// server holds afterwards, the names that tell machines apart, the retries and their bound, the
// machine lines and the screen, and that nothing the upload made is left in the firmware. Expected
// codes are HTTP's own (RFC 9110): 201 Created, 409 Conflict, 503 Service Unavailable.
#include "emulator/launcher/upload.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/launcher/console.h"
#include "emulator/launcher/report.h"
#include "emulator/launcher/screen.h"
#include "fake/fake_console.h"
#include "fake/fake_firmware.h"
#include "fake/fake_network.h"
#include "tests/support/status_values.h"

namespace {

using Member = fake::FakeHttpCard::Member;

constexpr char URL[] = "http://10.0.2.2:8080/reports/";
const std::array<UINT8, 6> MAC = {0x02, 0x00, 0xC0, 0xA8, 0x01, 0x07};
const std::string TXT = "serial-SN-1234-20270103-101500-run-0007.txt";
const std::string JSON = "serial-SN-1234-20270103-101500-run-0007.json";

// A finished run of the machine with serial SN-1234 at 2027-01-03 10:15:00.
RUN_RECORD Record() {
  RUN_RECORD Result = {};
  std::strcpy(Result.FirmwareVendor, "Vendor");
  Result.FirmwareRevision = 0x00010000;
  Result.TimeStatus = EFI_SUCCESS;
  Result.Time.Year = 2027;
  Result.Time.Month = 1;
  Result.Time.Day = 3;
  Result.Time.Hour = 10;
  Result.Time.Minute = 15;
  Result.CyclesRun = 1;
  Result.CyclesWithResults = 1;
  Result.First.RowCount = 1;
  Result.First.Rows[0] = {1, 0x40000001, FALSE, "Boot ROM Checksum Test", "Primary Checksum Signature Not Found"};
  Result.Machine.Found = TRUE;
  Result.Machine.HasSystem = TRUE;
  std::strcpy(Result.Machine.Serial, "SN-1234");
  return Result;
}

// The text or JSON report of the record as the launcher saves it.
std::string Saved(const RUN_RECORD &Run, UINT32 Number, bool Json) {
  static CHAR8 Buffer[REPORT_BYTES_MAX];
  TEXT_BUFFER Text;
  TextStart(&Text, Buffer, sizeof(Buffer));
  if (Json) {
    ReportBuildJson(&Run, Number, &Text);
  } else {
    ReportBuildText(&Run, Number, &Text);
  }
  return std::string(Buffer, Text.Length);
}

class UploadTest : public testing::Test {
 protected:
  UploadTest() {
    LineBind(Lines.Protocol());
    ScreenBind(Screen.Protocol());
  }
  ~UploadTest() override {
    LineBind(nullptr);
    ScreenBind(nullptr);
  }

  // Installs the card the upload finds: with an address, or one to get by DHCP; with or without its
  // IPv4 configuration.
  fake::FakeHttpCard &UseCard(bool HasAddress = true, bool WithIp4Config = true) {
    Card = std::make_unique<fake::FakeHttpCard>(fw, MAC, HasAddress, WithIp4Config);
    return *Card;
  }

  // Uploads run 7 of Run and returns the outcome; checks that the record is unchanged, that nothing
  // the upload made is left in the firmware and that it waited no longer than its bound.
  UPLOAD_OUTCOME Upload(const RUN_RECORD &Run) {
    UPLOAD_OUTCOME Outcome;
    RUN_RECORD Before = Run;
    UINT64 StalledBefore = fw.StalledMicroseconds();
    UploadReports(fw.BootServices(), URL, &Run, 7, &Outcome);
    EXPECT_EQ(std::memcmp(&Before, &Run, sizeof(Run)), 0) << "the record the reports are built from was changed";
    if (Card != nullptr) {
      EXPECT_EQ(Card->LiveChildren(), 0u);
      EXPECT_EQ(Card->PendingTokens(), 0u);
    }
    EXPECT_EQ(fw.LiveEvents(), 0u);
    EXPECT_TRUE(fw.LeakedBlocks(fake::FIRMWARE_OWNER).empty()) << fw.LeakReport();
    EXPECT_LE(fw.StalledMicroseconds() - StalledBefore, UPLOAD_TIME_MAX);
    return Outcome;
  }

  fake::FakeFirmware fw;
  std::unique_ptr<fake::FakeHttpCard> Card;
  fake::FakeConsole Lines;
  fake::FakeConsole Screen;
};

TEST_F(UploadTest, BothFilesArriveAsSavedUnderNamesThatTellTheMachineAndTheRun) {
  fake::FakeHttpCard &Card = UseCard();
  RUN_RECORD Run = Record();
  UploadAndTell(fw.BootServices(), URL, &Run, 7, TRUE);
  std::map<std::string, std::string> Expected = {{"/reports/" + TXT, Saved(Run, 7, false)},
                                                 {"/reports/" + JSON, Saved(Run, 7, true)}};
  EXPECT_EQ(Card.Files(), Expected);
  ASSERT_EQ(Card.Requests().size(), 2u);
  const fake::HttpRequest &First = Card.Requests()[0];
  EXPECT_EQ(First.Method, HttpMethodPut);
  EXPECT_EQ(First.Url, std::string(URL) + TXT);
  std::vector<std::pair<std::string, std::string>> Headers = {
      {"Host", "10.0.2.2:8080"}, {"Content-Type", "text/plain"}, {"Content-Length", std::to_string(First.Body.size())}};
  EXPECT_EQ(First.Headers, Headers);
  EXPECT_EQ(Card.Requests()[1].Headers[1].second, "application/json");
  EXPECT_EQ(Lines.Ascii(), "UPLOAD|arrived|" + TXT + "|201\r\nUPLOAD|arrived|" + JSON + "|201\r\n");
  EXPECT_NE(Screen.Ascii().find(" Report sent to the server (201, 201):\r\n   " + TXT + "\r\n   " + JSON + "\r\n"),
            std::string::npos)
      << Screen.Ascii();
  EXPECT_EQ(Card.LiveChildren(), 0u);
  EXPECT_EQ(fw.LiveEvents(), 0u);
  EXPECT_EQ(Card.Policy(), Ip4Config2PolicyStatic) << "a card with an address keeps its policy";
}

TEST(UploadNames, SerialElseMacElseUnknownThenTheClockAndTheRun) {
  struct Row {
    const char *Serial;
    bool WithMac;
    bool WithTime;
    UINT32 Number;
    const char *Name;
  };
  const Row Rows[] = {
      {"SN-1234", true, true, 7, "serial-SN-1234-20270103-101500-run-0007.txt"},
      {"A B/C\\D:E*", true, true, 12, "serial-A_B_C_D_E_-20270103-101500-run-0012.txt"},
      {"x.y_z", false, false, 9999, "serial-x.y_z-no-time-run-9999.txt"},
      {"", true, true, 1, "mac-0200C0A80107-20270103-101500-run-0001.txt"},
      {"", false, true, 1, "machine-unknown-20270103-101500-run-0001.txt"},
  };
  for (const Row &Case : Rows) {
    RUN_RECORD Run = Record();
    std::strcpy(Run.Machine.Serial, Case.Serial);
    if (!Case.WithTime) Run.TimeStatus = EFI_UNSUPPORTED;
    CHAR8 Name[UPLOAD_NAME_CHARS];
    UploadName(&Run, Case.WithMac ? MAC.data() : nullptr, Case.Number, "txt", Name);
    EXPECT_STREQ(Name, Case.Name);
  }
  RUN_RECORD Longest = Record();
  std::memset(Longest.Machine.Serial, 'S', SMBIOS_TEXT_CHARS - 1);
  Longest.Machine.Serial[SMBIOS_TEXT_CHARS - 1] = '\0';
  CHAR8 Name[UPLOAD_NAME_CHARS];
  UploadName(&Longest, nullptr, 1, "json", Name);
  EXPECT_EQ(std::string(Name), "serial-" + std::string(SMBIOS_TEXT_CHARS - 1, 'S') + "-20270103-101500-run-0001.json");
}

TEST_F(UploadTest, ACardWithoutAnAddressAsksForOneByDhcpAndWaitsForIt) {
  fake::FakeHttpCard &Card = UseCard(false);
  Card.DhcpAfter(3);
  UPLOAD_OUTCOME Outcome = Upload(Record());
  EXPECT_EQ(Card.Policy(), Ip4Config2PolicyDhcp);
  EXPECT_TRUE(Card.HasAddress());
  EXPECT_TRUE(UploadArrived(&Outcome.Files[0]));
  EXPECT_TRUE(UploadArrived(&Outcome.Files[1]));
  EXPECT_EQ(Card.Files().size(), 2u);
}

// One row: how the card or the server fails, and what each file then says.
struct FailureRow {
  const char *Name;
  bool HasAddress;
  void (*Arrange)(fake::FakeHttpCard &Card);
  UINT32 HttpStatus[2];
  EFI_STATUS Status[2];
  UINT32 Attempts[2];
  std::string Reason[2];
  size_t StoredAfter;  // files the server holds afterwards
};

TEST_F(UploadTest, FailuresAreToldPerFileRetriedOnlyWhenWorthItAndBounded) {
  const FailureRow Rows[] = {
      {"no address from DHCP", false, [](fake::FakeHttpCard &C) { C.DhcpAfter(0); }, {0, 0}, {EFI_TIMEOUT, EFI_TIMEOUT},
       {0, 0}, {("no address from DHCP within 10 s (" + ErrorHex(0x12) + ")"), ("no address from DHCP within 10 s (" + ErrorHex(0x12) + ")")}, 0},
      {"a report of that name is there", true,
       [](fake::FakeHttpCard &C) { C.AddFile("/reports/" + TXT, "earlier"); }, {409, 201}, {EFI_SUCCESS, EFI_SUCCESS},
       {1, 1}, {"the server answered 409: a report of that name is there already", ""}, 2},
      {"the server's trouble passes", true, [](fake::FakeHttpCard &C) { C.AnswerInTurn({503, 500}); }, {201, 201},
       {EFI_SUCCESS, EFI_SUCCESS}, {3, 1}, {"", ""}, 2},
      {"a 409 after a 503 is the server's refusal", true,
       [](fake::FakeHttpCard &C) {
         C.AnswerInTurn({503, 409});
         C.AddFile("/reports/" + TXT, "earlier");
       },
       {409, 201}, {EFI_SUCCESS, EFI_SUCCESS}, {2, 1},
       {"the server answered 409: a report of that name is there already", ""}, 2},
      {"the server's trouble stays", true, [](fake::FakeHttpCard &C) { C.AnswerInTurn({500, 500, 500, 403}); },
       {500, 403}, {EFI_SUCCESS, EFI_SUCCESS}, {3, 1}, {"the server answered 500", "the server answered 403"}, 0},
      {"the server is down", true, [](fake::FakeHttpCard &C) { C.Down(EFI_NO_RESPONSE); }, {0, 0},
       {EFI_NO_RESPONSE, EFI_NO_RESPONSE}, {3, 3},
       {("the request did not reach the server (" + ErrorHex(0x10) + ")"), ("the request did not reach the server (" + ErrorHex(0x10) + ")")}, 0},
      {"the server never answers", true, [](fake::FakeHttpCard &C) { C.Silent(); }, {0, 0}, {EFI_TIMEOUT, EFI_TIMEOUT},
       {3, 1},
       {("no answer from the server before the upload's 30 s were up (" + ErrorHex(0x12) + ")"),
        ("no answer from the server before the upload's 30 s were up (" + ErrorHex(0x12) + ")")},
       0},
      {"no child for the upload", true, [](fake::FakeHttpCard &C) { C.FailMemberAlways(Member::CreateChild, EFI_OUT_OF_RESOURCES); },
       {0, 0}, {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}, {0, 0},
       {("the card's HTTP service made no connection for the upload (" + ErrorHex(0x09) + ")"),
        ("the card's HTTP service made no connection for the upload (" + ErrorHex(0x09) + ")")},
       0},
  };
  for (const FailureRow &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    fake::FakeHttpCard &Net = UseCard(Case.HasAddress);
    Case.Arrange(Net);
    UPLOAD_OUTCOME Outcome = Upload(Record());
    for (int Index = 0; Index < 2; ++Index) {
      const UPLOAD_FILE &File = Outcome.Files[Index];
      EXPECT_STREQ(File.Name, (Index == 0 ? TXT : JSON).c_str());
      EXPECT_EQ(File.HttpStatus, Case.HttpStatus[Index]) << Index;
      EXPECT_EQ(File.Status, Case.Status[Index]) << Index;
      EXPECT_EQ(File.Attempts, Case.Attempts[Index]) << Index;
      EXPECT_EQ(std::string(File.Reason), Case.Reason[Index]) << Index;
    }
    EXPECT_EQ(Net.Files().size(), Case.StoredAfter);
    if (Net.Files().count("/reports/" + TXT) != 0 && Case.HttpStatus[0] == 409) {
      EXPECT_EQ(Net.Files().at("/reports/" + TXT), "earlier") << "a report on the server was replaced";
    }
    Card.reset();
  }
}

TEST_F(UploadTest, APairNotSavedIsNotSentAndNoCardMeansNoRequest) {
  fake::FakeHttpCard &Card = UseCard();
  RUN_RECORD Run = Record();
  UploadAndTell(fw.BootServices(), URL, &Run, 7, FALSE);
  EXPECT_EQ(Lines.Ascii(), "UPLOAD|skipped|the report pair is not saved on this disk\r\n");
  EXPECT_TRUE(Card.Requests().empty());
  EXPECT_EQ(Card.Calls(Member::CreateChild), 0u);
  EXPECT_EQ(fw.CallCount(fake::Service::LocateHandleBuffer), 0u);

  Card.FailMemberAlways(Member::CreateChild, EFI_DEVICE_ERROR);
  this->Card.reset();
  Lines.Clear();
  UploadAndTell(fw.BootServices(), URL, &Run, 7, TRUE);
  const std::string Why = ("the firmware offers no HTTP service on any network card (" + ErrorHex(0x0E) + ")");
  EXPECT_EQ(Lines.Ascii(), "UPLOAD|failed|" + TXT + ("|" + ErrorHex(0x0E) + "|") + Why + "\r\nUPLOAD|failed|" + JSON + ("|" + ErrorHex(0x0E) + "|") +
                               Why + "\r\n");
  // The reason is broken at a blank where its status does not fit the line (16 digits on x86-64).
  EXPECT_NE(Screen.Ascii().find(" The report did not reach the server:\r\n   " + TXT +
                                "\r\n     the firmware offers no HTTP service on any network card"),
            std::string::npos)
      << Screen.Ascii();
  EXPECT_NE(Screen.Ascii().find("(" + ErrorHex(0x0E) + ")\r\n"), std::string::npos)
      << Screen.Ascii();
  EXPECT_NE(Screen.Ascii().find("The report pair on this disk is whole."), std::string::npos);
}

TEST_F(UploadTest, ARefusedFileIsToldWithTheServersCode) {
  fake::FakeHttpCard &Card = UseCard();
  Card.AddFile("/reports/" + JSON, "earlier");
  RUN_RECORD Run = Record();
  UploadAndTell(fw.BootServices(), URL, &Run, 7, TRUE);
  EXPECT_EQ(Lines.Ascii(), "UPLOAD|arrived|" + TXT + "|201\r\nUPLOAD|refused|" + JSON +
                               "|409|the server answered 409: a report of that name is there already\r\n");
}

// Every call of the upload's firmware services and protocol members, failed once with each status it
// can return: the upload ends, leaves nothing behind and names each file's fate; a failure of a step
// that is tried again (a request or its answer) costs one try, a failure before any file is sent
// fails both files with that status, and a failure of a call whose result does not matter changes
// nothing.
TEST_F(UploadTest, FaultSweepOfEveryCallEndsAsTheStepsPrescribe) {
  struct MemberRow {
    Member Target;
    std::vector<EFI_STATUS> Statuses;
    enum { BothFail, OneRetry, Nothing } Outcome;
  };
  const MemberRow Members[] = {
      {Member::CreateChild, {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}, MemberRow::BothFail},
      {Member::Configure, {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_ALREADY_STARTED, EFI_DEVICE_ERROR,
                           EFI_UNSUPPORTED, EFI_NO_MAPPING}, MemberRow::BothFail},
      {Member::Request, {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_NOT_STARTED, EFI_UNSUPPORTED,
                         EFI_ACCESS_DENIED, EFI_DEVICE_ERROR, EFI_NO_MAPPING, EFI_TIMEOUT}, MemberRow::OneRetry},
      // The request went out and reached the server: the second try is answered 409, the file is there.
      {Member::Response, {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_NOT_STARTED, EFI_ACCESS_DENIED,
                          EFI_DEVICE_ERROR}, MemberRow::OneRetry},
      {Member::Poll, {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_NOT_READY, EFI_NOT_STARTED}, MemberRow::Nothing},
      {Member::GetData, {EFI_INVALID_PARAMETER, EFI_NOT_READY, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL},
       MemberRow::BothFail},
      {Member::DestroyChild, {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_ACCESS_DENIED}, MemberRow::Nothing},
  };
  for (const MemberRow &Row : Members) {
    for (EFI_STATUS Status : Row.Statuses) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(Row.Target) << " " << std::hex << Status);
      fake::FakeHttpCard &Net = UseCard();
      Net.FailMember(Row.Target, 1, Status);
      UPLOAD_OUTCOME Outcome;
      UINT64 StalledBefore = fw.StalledMicroseconds();
      RUN_RECORD Run = Record();
      UploadReports(fw.BootServices(), URL, &Run, 7, &Outcome);
      EXPECT_LE(fw.StalledMicroseconds() - StalledBefore, UPLOAD_TIME_MAX);
      EXPECT_EQ(fw.LiveEvents(), 0u);
      EXPECT_EQ(Net.PendingTokens(), 0u);
      EXPECT_TRUE(fw.LeakedBlocks(fake::FIRMWARE_OWNER).empty()) << fw.LeakReport();
      if (Row.Target != Member::DestroyChild) EXPECT_EQ(Net.LiveChildren(), 0u);
      if (Row.Outcome == MemberRow::BothFail) {
        for (const UPLOAD_FILE &File : Outcome.Files) {
          EXPECT_EQ(File.Status, Status);
          EXPECT_EQ(File.Attempts, 0u);
          EXPECT_NE(std::string(File.Reason).find("("), std::string::npos);
        }
        EXPECT_TRUE(Net.Files().empty());
      } else {
        EXPECT_TRUE(UploadArrived(&Outcome.Files[0]));
        EXPECT_TRUE(UploadArrived(&Outcome.Files[1]));
        EXPECT_EQ(Outcome.Files[0].Attempts, Row.Outcome == MemberRow::OneRetry ? 2u : 1u);
        EXPECT_EQ(Net.Files().size(), 2u);
      }
      Card.reset();
    }
  }
  struct ServiceRow {
    fake::Service Target;
    enum { BothFail, OneRetry, Nothing, NoMac } Outcome;
  };
  const ServiceRow Services[] = {
      {fake::Service::LocateHandleBuffer, ServiceRow::BothFail}, {fake::Service::HandleProtocol, ServiceRow::NoMac},
      {fake::Service::CreateEvent, ServiceRow::OneRetry},       {fake::Service::CheckEvent, ServiceRow::OneRetry},
      {fake::Service::CloseEvent, ServiceRow::Nothing},          {fake::Service::FreePool, ServiceRow::Nothing},
      {fake::Service::Stall, ServiceRow::Nothing},
  };
  for (const ServiceRow &Row : Services) {
    for (EFI_STATUS Status : fake::SweepStatusesOf(Row.Target)) {
      SCOPED_TRACE(testing::Message() << fake::ServiceName(Row.Target) << " " << std::hex << Status);
      fake::FakeHttpCard &Net = UseCard();
      fw.FailCall(Row.Target, 1, Status);
      UPLOAD_OUTCOME Outcome;
      RUN_RECORD Run = Record();
      UploadReports(fw.BootServices(), URL, &Run, 7, &Outcome);
      fw.ClearFailures();
      EXPECT_EQ(Net.LiveChildren(), 0u);
      EXPECT_EQ(Net.PendingTokens(), 0u);
      bool Warning = !EFI_ERROR(Status);
      if (Row.Outcome == ServiceRow::BothFail) {
        for (const UPLOAD_FILE &File : Outcome.Files) EXPECT_EQ(File.Status, Status);
        EXPECT_TRUE(Net.Files().empty());
      } else if (Row.Outcome == ServiceRow::NoMac) {
        EXPECT_TRUE(UploadArrived(&Outcome.Files[1]));
        EXPECT_EQ(std::string(Outcome.Files[0].Name).rfind("serial-SN-1234-", 0), 0u);
      } else {
        EXPECT_TRUE(UploadArrived(&Outcome.Files[0]));
        EXPECT_TRUE(UploadArrived(&Outcome.Files[1]));
        bool Retried = Row.Outcome == ServiceRow::OneRetry && !Warning &&
                       !(Row.Target == fake::Service::CheckEvent && Status == EFI_NOT_READY);
        UINT32 Tries = Retried ? 2u : 1u;
        EXPECT_EQ(Outcome.Files[0].Attempts, Tries);
      }
      Card.reset();
    }
  }
}

TEST_F(UploadTest, AMachineWithoutASerialIsNamedByItsCardsMacAddress) {
  fake::FakeHttpCard &Card = UseCard();
  RUN_RECORD Run = Record();
  Run.Machine.Serial[0] = '\0';
  UPLOAD_OUTCOME Outcome = Upload(Run);
  EXPECT_STREQ(Outcome.Files[0].Name, "mac-0200C0A80107-20270103-101500-run-0007.txt");
  EXPECT_STREQ(Outcome.Files[1].Name, "mac-0200C0A80107-20270103-101500-run-0007.json");
  EXPECT_EQ(Card.Files().count("/reports/mac-0200C0A80107-20270103-101500-run-0007.json"), 1u);
}

TEST_F(UploadTest, TheServersCodeIsToldAsTheServerGaveIt) {
  // A code that the server answers is the one the line gives, across the protocol's whole list.
  const UINT32 Codes[] = {100, 101, 200, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304, 305, 307, 308,
                          400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415,
                          416, 417, 501, 502, 504, 505};
  for (UINT32 Code : Codes) {
    SCOPED_TRACE(Code);
    fake::FakeHttpCard &Net = UseCard();
    // A server error is tried three times.
    Net.AnswerInTurn(Code >= 500 ? std::vector<UINT32>{Code, Code, Code, 201} : std::vector<UINT32>{Code, 201});
    UPLOAD_OUTCOME Outcome = Upload(Record());
    EXPECT_EQ(Outcome.Files[0].HttpStatus, Code);
    EXPECT_EQ(Outcome.Files[1].HttpStatus, 201u);
    Card.reset();
  }
}

}  // namespace
