// The launcher's service client against the stand-in service on the fake
// firmware: the module's tests run one at a time with a progress row before
// each, and the machine lines come out as a run of the whole module gave them.
#include "tests/support/status_values.h"
#include "emulator/launcher/service_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/launcher/console.h"
#include "emulator/launcher/screen.h"
#include "fake/fake_console.h"
#include "tests/support/service_fixture.h"

namespace {

constexpr UINT32 CODE_FAIL = 0x40000001;

fake::FakeConsole *gScreenDouble = nullptr;  // the screen, as each test's run routine finds it
std::vector<std::string> gScreenAtRun;       // the screen's last write when each test began

// Keeps what the screen's last write held: the progress row the client wrote before this test.
VOID NoteScreen() {
  const auto &Events = gScreenDouble->Events();
  const std::u16string Last = Events.empty() ? u"" : Events.back().Text;
  gScreenAtRun.push_back(std::string(Last.begin(), Last.end()));
}

UINT32 EFIAPI RunPass(VOID *) {
  NoteScreen();
  return 0;
}
UINT32 EFIAPI RunFail(VOID *) {
  NoteScreen();
  return CODE_FAIL;
}

const ERROR_RECORD kErrors[] = {{CODE_FAIL, u"Primary Checksum Signature Not Found"}};

class ServiceClientTest : public ServiceTest {
 protected:
  ServiceClientTest() {
    LineBind(Lines.Protocol());
    ScreenBind(Screen.Protocol());
    gScreenDouble = &Screen;
    gScreenAtRun.clear();
  }
  ~ServiceClientTest() override {
    LineBind(nullptr);
    ScreenBind(nullptr);
    gScreenDouble = nullptr;
  }

  static TEST_RECORD Row(UINT32 Id, TEST_RUN_ROUTINE Run, const CHAR16 *Name) {
    return {Id, TEST_RECORD_SIGNATURE, Run, Name, u"", u"", u"(class=\"BootROM\")", 1};
  }
  // Registers Rows for Module as the module does, its handle written into the record.
  void Register(EFI_HANDLE Module, const std::vector<TEST_RECORD> &Rows) {
    TEST_REGISTRATION *Registration = nullptr;
    ASSERT_EQ(Slot<TS_REGISTER_TESTS>(TS_SLOT_REGISTER_TESTS)(&Module, Rows.data(), Rows.size(), kErrors, 1,
                                                              &Registration),
              EFI_SUCCESS);
    Registration->ModuleHandle = reinterpret_cast<UINTN>(Module);
  }
  // The machine lines written so far, without their line ends.
  std::vector<std::string> MachineLines() const {
    std::vector<std::string> Result;
    const std::string Text = Lines.Ascii();
    size_t Start = 0;
    for (size_t End = Text.find("\r\n"); End != std::string::npos; End = Text.find("\r\n", Start)) {
      Result.push_back(Text.substr(Start, End - Start));
      Start = End + 2;
    }
    return Result;
  }
  // A progress row as the screen writes it: padded to the row's width and ended.
  static std::string Padded(const std::string &Text) {
    return Text + std::string(SCREEN_COLUMNS - Text.size(), ' ') + "\r\n";
  }

  fake::FakeConsole Lines;
  fake::FakeConsole Screen;
  RECORD_CYCLE Cycle = {};
  std::vector<TEST_RECORD> ModuleRows;
  std::vector<TEST_RECORD> OtherRows;
};

TEST_F(ServiceClientTest, EachTestRunsBehindItsOwnProgressRowAndTheLinesStayAsTheyWere) {
  EFI_HANDLE Other = AddModule();
  EFI_HANDLE Module = AddModule();
  OtherRows = {Row(1, RunPass, u"Someone else's test")};
  ModuleRows = {Row(2, RunPass, u"Boot ROM FW GUID MAC Addr Checksum Test"),
                Row(1, RunFail, u"Boot ROM Checksum Test")};
  Register(Other, OtherRows);
  Register(Module, ModuleRows);

  ServiceReport(Table, Module, 2, 3, &Cycle);

  EXPECT_EQ(gScreenAtRun, (std::vector<std::string>{
                              Padded(" Cycle 2 of 3: Running test 1 of 2: Boot ROM Checksum Test"),
                              Padded(" Cycle 2 of 3: Running test 2 of 2: Boot ROM FW GUID MAC Addr Checksum Test"),
                          }));
  EXPECT_EQ(MachineLines(), (std::vector<std::string>{
                                "HOLDS|contexts|0",
                                "HOLDS|registrations|2",
                                ("RUN|" + StatusText(0)),
                                "RESULT|1|Boot ROM Checksum Test|0x40000001|FAIL|Primary Checksum Signature Not Found",
                                "REPORTED|1|0|other-value|0|0x00000000",
                                "RESULT|2|Boot ROM FW GUID MAC Addr Checksum Test|0x00000000|PASS|",
                                "REPORTED|2|0|other-value|0|0x00000000",
                                ("ATTR|class|(status " + ErrorHex(0x0E) + ")"),
                                ("ATTR|firmware-version|(status " + ErrorHex(0x0E) + ")"),
                            }));
  ASSERT_EQ(Cycle.RowCount, 2u);
  EXPECT_EQ(Cycle.Rows[0].Number, 1u);
  EXPECT_FALSE(Cycle.Rows[0].Pass);
  EXPECT_STREQ(Cycle.Rows[1].Name, "Boot ROM FW GUID MAC Addr Checksum Test");
  // Only the module's own tests ran.
  ASSERT_EQ(TsResultCount(), 2u);
}

TEST_F(ServiceClientTest, AModuleThatDidNotRegisterRunsNothingAndSaysWhy) {
  EFI_HANDLE Other = AddModule();
  OtherRows = {Row(1, RunPass, u"Someone else's test")};
  Register(Other, OtherRows);

  ServiceReport(Table, AddModule(), 1, 1, &Cycle);

  EXPECT_TRUE(gScreenAtRun.empty());
  EXPECT_TRUE(Screen.Events().empty());
  const std::vector<std::string> Lines = MachineLines();
  ASSERT_GE(Lines.size(), 3u);
  EXPECT_EQ(Lines[2], ("RUN|" + ErrorHex(0x0E)));
  EXPECT_EQ(Cycle.RowCount, 0u);
  EXPECT_EQ(TsResultCount(), 0u);
}

}  // namespace
