// The result screen on a console double: what a person reads, in which colours,
// and lines that never run past the narrowest text mode or leave one open.
#include "tests/support/status_values.h"
#include "emulator/launcher/screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/launcher/flash_window.h"
#include "fake/fake_console.h"
#include "fake/fake_firmware.h"
#include "host/flash_image.h"

namespace {

// The low four bits of an attribute are the foreground and the next ones the background, so 0x4F
// is white (F) on red (4).
constexpr UINTN PLAIN = 0x07;          // light grey on black
constexpr UINTN FAIL_COLOUR = 0x4F;    // white on red
constexpr UINTN PASS_COLOUR = 0x0A;    // light green on black
constexpr UINTN WARNING_COLOUR = 0x0E; // yellow on black

// Each test gets a fresh console that the screen code writes to through a global binding, so tests
// compare recorded events instead of return values.
class ScreenTest : public ::testing::Test {
 protected:
  // Console is declared further down but is already built when this body runs, since members are
  // constructed before the constructor's body.
  ScreenTest() { ScreenBind(Console.Protocol()); }
  // The destructor's body runs before Console is destroyed, so the screen code never keeps a
  // pointer to a dead console between tests.
  ~ScreenTest() override { ScreenBind(nullptr); }

  // The attribute in force when Text was written.
  UINTN ColourOf(const std::string &Text) {
    UINTN Attribute = 0;
    // Events are replayed in the order they were written, carrying the latest attribute along. The
    // first write containing Text decides, and the search stays within one event, so a text split
    // over two writes is not found.
    for (const auto &Event : Console.Events()) {
      if (Event.IsAttribute) {
        Attribute = Event.Attribute;
      } else if (std::string(Event.Text.begin(), Event.Text.end()).find(Text) != std::string::npos) {
        return Attribute;
      }
    }
    // ADD_FAILURE does not stop the test, so the later colour checks still run and report.
    ADD_FAILURE() << "not on the screen: " << Text;
    return 0;
  }

  fake::FakeConsole Console;
};

// Expects every line of Text to be at most SCREEN_COLUMNS wide.
void ExpectLinesFit(const std::string &Text) {
  // Only lines closed by CR LF are measured. An unfinished last line would go unnoticed here, so a
  // caller that cares checks the ending itself.
  size_t Start = 0;
  for (size_t End = Text.find("\r\n"); End != std::string::npos; End = Text.find("\r\n", Start)) {
    EXPECT_LE(End - Start, SCREEN_COLUMNS) << Text.substr(Start, End - Start);
    // Skips both characters of the line end, so the next line's width does not count them.
    Start = End + 2;
  }
}

// A build of the diagnostics, as the launcher's record names it.
constexpr BUILD_IDENTITY BUILD = {"4.5.6", "00aa11bb22cc", "clean", "4.5.6 (commit 00aa11bb22cc, clean)", "IA32"};

RUN_RECORD Record() {
  RUN_RECORD Result = {};
  Result.Build = &BUILD;
  std::strcpy(Result.FirmwareVendor, "Example Firmware");
  Result.FirmwareRevision = 0x00010000;
  Result.TimeStatus = EFI_SUCCESS;
  Result.Time.Year = 2026;
  Result.Time.Month = 12;
  Result.Time.Day = 23;
  Result.CyclesRun = 1;
  Result.CyclesWithResults = 1;
  Result.First.RowCount = 2;
  Result.First.Rows[0] = {1, 0x40000001, FALSE, "Boot ROM Checksum Test", "Primary Checksum Signature Not Found"};
  Result.First.Rows[1] = {2, 0, TRUE, "Boot ROM FW GUID MAC Addr Checksum Test", ""};
  std::strcpy(Result.First.FirmwareVersion, "1.02");
  Result.SecureBootKnown = TRUE;
  Result.SecureBoot = {EFI_SUCCESS, 0, EFI_SUCCESS, 0};
  Result.Machine.HasSystem = TRUE;
  std::strcpy(Result.Machine.Manufacturer, "Example Systems");
  std::strcpy(Result.Machine.Product, "Board X1");
  std::strcpy(Result.Machine.Serial, "SN-0042");
  return Result;
}

TEST_F(ScreenTest, ResultsReportAndWhatFollows) {
  RUN_RECORD Run = Record();
  ScreenResults(&Run);
  REPORT_OUTCOME Saved = {EFI_SUCCESS, nullptr, 1, "\\results\\run-0001.txt", "\\results\\run-0001.json", nullptr};
  ScreenReport(&Saved);
  ScreenNext(TRUE);
  const std::string Text = Console.Ascii();
  for (const char *Wanted : {" Boot ROM diagnostics", " Machine:                  Example Systems Board X1 (serial SN-0042)",
                             "Example Firmware, revision 0x00010000", "2026-12-23 00:00:00",
                             " Diagnostics:              4.5.6 (commit 00aa11bb22cc, clean), IA32",
                             "Module firmware-version:  1.02", "Secure Boot is off.", "Boot ROM Checksum Test", "0x40000001",
                             "Primary Checksum Signature Not Found", "Verdict: 1 of 2 tests FAILED.",
                             "\\results\\run-0001.txt", "\\results\\run-0001.json",
                             "Press any key to return to the firmware."}) {
    EXPECT_NE(Text.find(Wanted), std::string::npos) << Wanted << "\n" << Text;
  }
  EXPECT_EQ(ColourOf("FAIL"), FAIL_COLOUR);
  EXPECT_EQ(ColourOf("PASS"), PASS_COLOUR);
  EXPECT_EQ(ColourOf("Boot ROM Checksum Test"), PLAIN);
  // Every line ends, and none is wider than 79 columns.
  ASSERT_GE(Text.size(), 2u);
  EXPECT_EQ(Text.substr(Text.size() - 2), "\r\n");
  ExpectLinesFit(Text);
  EXPECT_EQ(Console.Attributes().back(), PLAIN);
}

TEST_F(ScreenTest, AllPassedAndPowerOff) {
  RUN_RECORD Run = Record();
  // The row's message is left in place on purpose: the last check shows that a passed row does not
  // print it.
  Run.First.Rows[0].Pass = TRUE;
  Run.First.Rows[0].Code = 0;
  ScreenResults(&Run);
  ScreenNext(FALSE);
  EXPECT_EQ(ColourOf("Verdict: all 2 tests passed."), PASS_COLOUR);
  EXPECT_NE(Console.Ascii().find("The machine powers off now."), std::string::npos);
  EXPECT_EQ(Console.Ascii().find("Primary Checksum"), std::string::npos);
}

TEST_F(ScreenTest, FailedSaveAndNoResultsAreWarnings) {
  RUN_RECORD Run = Record();
  Run.CyclesWithResults = 0;
  std::strcpy(Run.Problem, ("the module's entry point returned " + ErrorHex(0x0E)).c_str());
  ScreenResults(&Run);
  REPORT_OUTCOME Failed = {EFI_VOLUME_FULL, "checking the volume", 0, "", "", nullptr};
  ScreenReport(&Failed);
  // A reason of the outcome's own is shown whole, in place of its status's.
  REPORT_OUTCOME Last = {EFI_OUT_OF_RESOURCES, "numbering the report: move \\results off this disk", 0, "", "",
                         "no number is left after run-9999"};
  ScreenReport(&Last);
  // The status, 8 or 16 digits long, may be broken onto a line of its own.
  EXPECT_EQ(ColourOf("The module gave no results: the module's entry point returned"), WARNING_COLOUR);
  EXPECT_EQ(ColourOf(ErrorHex(0x0E)), WARNING_COLOUR);
  EXPECT_EQ(ColourOf(("The report could not be saved: the volume is full (" + ErrorHex(0x0B) + ")")), WARNING_COLOUR);
  EXPECT_EQ(ColourOf("while checking the volume"), WARNING_COLOUR);
  EXPECT_EQ(ColourOf("The report could not be saved: no number is left after run-9999"), WARNING_COLOUR);
  EXPECT_EQ(ColourOf("(" + ErrorHex(0x09) + ")\r\n"), WARNING_COLOUR);
  EXPECT_EQ(ColourOf("while numbering the report: move \\results off this disk\r\n"), WARNING_COLOUR);
  EXPECT_EQ(Console.Ascii().find("Verdict"), std::string::npos);
}

TEST_F(ScreenTest, ARefusedFileIsNamedWithWhatToDo) {
  RUN_RECORD Run = Record();
  Run.CyclesWithResults = 0;
  Run.SecureBoot = {EFI_SUCCESS, 1, EFI_SUCCESS, 0};
  std::strcpy(Run.Problem, ("Secure Boot refused \\EFI\\diags\\BootRom.efi, status " + ErrorHex(0x0F)).c_str());
  std::strcpy(Run.RefusedFile, "\\EFI\\diags\\BootRom.efi");
  Run.RefusedStatus = ErrorStatus(0x0F);
  ScreenResults(&Run);
  EXPECT_EQ(ColourOf("The firmware refused to load this file (Access Denied):"), WARNING_COLOUR);
  EXPECT_EQ(ColourOf("   \\EFI\\diags\\BootRom.efi\r\n"), WARNING_COLOUR);
  const std::string Text = Console.Ascii();
  for (const char *Wanted : {"Secure Boot is on: the firmware runs only files signed with a key in its db.",
                             "Sign the", "turn\r\n Secure Boot off in the firmware's setup."}) {
    EXPECT_NE(Text.find(Wanted), std::string::npos) << Wanted << "\n" << Text;
  }
  ExpectLinesFit(Text);
  // Without a refusal, nothing of it is shown.
  Console.Clear();
  Run.RefusedFile[0] = '\0';
  ScreenResults(&Run);
  EXPECT_EQ(Console.Ascii().find("refused to load"), std::string::npos);
}

TEST_F(ScreenTest, ProgressNamesEachTestAndItsPlaceOnOneRow) {
  // The longest prefix is 44 characters, so with 79 columns 35 of the 200 x's fit and the rest
  // must be cut.
  const std::string Cut = " Cycle 1000 of 1000: Running test 32 of 32: ";
  // Case stores a bare pointer into this string, so it has to outlive the table.
  const std::u16string Long(200, u'x');
  struct Case {
    UINTN Number;
    UINTN Count;
    const CHAR16 *Name;
    UINT32 Cycle;
    UINT32 Cycles;
    std::string Wanted;
  };
  // The cycle part appears in the rows with more than one cycle and is left out when Cycles is 1.
  // Unprintable characters turn into question marks, and a null name leaves the place empty.
  const Case Cases[] = {
      {1, 2, u"Boot ROM Checksum Test", 1, 1, " Running test 1 of 2: Boot ROM Checksum Test"},
      {2, 2, u"Boot ROM FW GUID MAC Addr Checksum Test", 3, 10,
       " Cycle 3 of 10: Running test 2 of 2: Boot ROM FW GUID MAC Addr Checksum Test"},
      {1, 1, u"Caf\u00E9\tTest", 1, 1, " Running test 1 of 1: Caf??Test"},
      {1, 1, nullptr, 1, 1, " Running test 1 of 1: "},
      {32, 32, Long.c_str(), 1000, 1000, Cut + std::string(SCREEN_COLUMNS - Cut.size(), 'x')},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Wanted);
    Console.Clear();
    ScreenTestProgress(C.Number, C.Count, C.Name, C.Cycle, C.Cycles);
    // Short rows are expected to be filled with blanks to the full width, so a shorter name leaves
    // no remains of a longer one. With no name, 22 characters are followed by 57 blanks.
    std::string Row = C.Wanted + std::string(SCREEN_COLUMNS - C.Wanted.size(), ' ') + "\r\n";
    EXPECT_EQ(Console.Ascii(), Row);
    EXPECT_EQ(ColourOf("Running test"), PLAIN);
  }
}

TEST_F(ScreenTest, AReasonUnderEachFailedTestAndWhereTheFlashWent) {
  // Both tests fail: the configuration volume's sum is off by one and the MAC record's magic is wrong.
  FlashImage Image = FourVolumeFlash();
  ++Image.At(FV_STARTS[2] + 50);
  Image.PutMacRecord({0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00});
  RUN_RECORD Run = Record();
  {
    fake::FakeFirmware Firmware;
    Image.MapInto(Firmware);
    FlashWindowExplain(&Run.Explanation);
  }
  Run.Explained = TRUE;
  Run.First.Rows[0] = {1, 0x40000005, FALSE, "Boot ROM Checksum Test", "Configuration Checksum Failed"};
  Run.First.Rows[1] = {2, 0x40000008, FALSE, "Boot ROM FW GUID MAC Addr Checksum Test", "MAC Magic Not Found"};
  ScreenResults(&Run);
  Run.SaveFlash = TRUE;
  std::strcpy(Run.FlashFile, "flash-0007.rom");
  ScreenFlashFile(&Run);
  const std::string Text = Console.Ascii();
  for (const char *Wanted : {"      Configuration Checksum Failed\r\n      configuration volume at 0xFFF80000: sum "
                             "0x0001, checksum should be 0x",
                             "      MAC Magic Not Found\r\n      MAC record 00 00 11 22 33 44 55 00: magic byte 0x00, "
                             "not 0xEA\r\n",
                             " Flash saved on this disk:  \\results\\flash-0007.rom\r\n"}) {
    EXPECT_NE(Text.find(Wanted), std::string::npos) << Wanted << "\n" << Text;
  }
  EXPECT_EQ(ColourOf("configuration volume at"), PLAIN);
  ExpectLinesFit(Text);
  // A flash that was not saved is a warning with its reason; without the setting nothing is said.
  Console.Clear();
  Run.FlashFile[0] = '\0';
  std::strcpy(Run.FlashProblem, ("flash-0007.rom: no room for its 2 MiB on the volume, the volume is full (" + ErrorHex(0x0B) + ")").c_str());
  ScreenFlashFile(&Run);
  EXPECT_EQ(ColourOf("The flash could not be saved:"), WARNING_COLOUR);
  // The reason, too long for one line, is broken at a blank.
  EXPECT_EQ(ColourOf("   flash-0007.rom: no room for its 2 MiB on the volume, the volume is full\r\n"), WARNING_COLOUR);
  EXPECT_EQ(ColourOf(("   (" + ErrorHex(0x0B) + ")\r\n")), WARNING_COLOUR);
  Console.Clear();
  Run.SaveFlash = FALSE;
  ScreenFlashFile(&Run);
  EXPECT_TRUE(Console.Events().empty());
  // Without an explanation a failed row has its message only.
  Console.Clear();
  Run.Explained = FALSE;
  ScreenResults(&Run);
  EXPECT_EQ(Console.Ascii().find("volume at"), std::string::npos);
}

TEST_F(ScreenTest, NothingIsWrittenWhenUnbound) {
  // The fixture's destructor unbinds once more, so binding null twice in a row has to work.
  ScreenBind(nullptr);
  ScreenStart();
  ScreenProgress("Loading", 1, 2);
  ScreenTestProgress(1, 2, u"Test", 1, 2);
  RUN_RECORD Run = Record();
  ScreenResults(&Run);
  ScreenNext(TRUE);
  // Attribute changes are events too, so an unbound screen may not even set a colour. This also
  // shows that the fixture's binding writes nothing.
  EXPECT_TRUE(Console.Events().empty());
}

}  // namespace
