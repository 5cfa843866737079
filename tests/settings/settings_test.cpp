// Host tests of the launcher's settings parser: what it keeps, and which lines
// it refuses with which line number.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds short texts to SettingsParse and checks what comes back: the status, the number of the
// refused line, the reason and the settings. Calls go through Parse, save those that pass null
// arguments, which must reach the parser directly. The first tests name the fields one by one, and
// the later ones run tables of texts. Where a table also checks the settings, a Kept names the
// differences from the defaults and ExpectSettings does the comparing. No state passes from one
// text to the next, so a row can be added or removed alone.
struct Parsed {
  EFI_STATUS Status;
  // Lines count from 1. A 0 goes with success and with refusals that belong to no single line,
  // such as a file that is too long.
  UINTN BadLine;
  std::string Reason;
  LAUNCHER_SETTINGS Settings;
};

// Parses Text into settings that start out as garbage: every field must come from the parser.
Parsed Parse(const std::string &Text) {
  Parsed Result{};
  // The fill has to follow Result{}, which zeroes the struct: in zeroed memory, a FALSE flag or an
  // empty string that the parser forgot to write would look right.
  memset(&Result.Settings, 0xA5, sizeof(Result.Settings));
  const CHAR8 *Reason = nullptr;
  // The length goes along on its own, so a NUL inside Text reaches the parser as one more
  // character and does not end the text.
  Result.Status = SettingsParse(Text.data(), Text.size(), &Result.Settings, &Result.BadLine, &Reason);
  // A std::string must not be built from a null pointer, so a missing reason becomes an empty one.
  Result.Reason = Reason != nullptr ? Reason : "";
  return Result;
}

// One text holds all eight keys, a comment, a blank line, both kinds of line end and a last line
// without one. The extra Parse calls further down give some keys their other word, so that FALSE
// is also seen to come from a written value.
TEST(LauncherSettings, KeepsEveryKeyAsWritten) {
  Parsed Result = Parse("# comment\r\n\r\nbios-version=  1.02 build 7 \r\nruntime-files=/Tools\n"
                        "preload-service=yes\ncycles=20\nwait-for-flash=yes\nwhen-done=power-off\n"
                        "machine-lines=serial-or-console\nsave-flash=yes");
  ASSERT_EQ(Result.Status, EFI_SUCCESS) << Result.Reason;
  EXPECT_TRUE(Result.Settings.HasBiosVersion);
  EXPECT_STREQ(Result.Settings.BiosVersion, "  1.02 build 7 ");
  // Two spaces, "1.02", a space, "build", a space, "7" and a space make 2 + 4 + 1 + 5 + 1 + 1 + 1
  // = 15. Blanks around the value belong to it; the CR before the line feed does not.
  EXPECT_EQ(Result.Settings.BiosVersionLength, 15u);
  EXPECT_TRUE(Result.Settings.HasRuntimeFiles);
  EXPECT_STREQ(Result.Settings.RuntimeFiles, "/Tools");
  EXPECT_TRUE(Result.Settings.PreloadService);
  EXPECT_EQ(Result.Settings.Cycles, 20u);
  EXPECT_TRUE(Result.Settings.WaitForFlash);
  EXPECT_FALSE(Parse("wait-for-flash=no\n").Settings.WaitForFlash);
  EXPECT_TRUE(Result.Settings.PowerOffWhenDone);
  EXPECT_FALSE(Parse("when-done=wait-key\n").Settings.PowerOffWhenDone);
  EXPECT_TRUE(Result.Settings.MachineLinesOnConsole);
  EXPECT_FALSE(Parse("machine-lines=serial\n").Settings.MachineLinesOnConsole);
  EXPECT_TRUE(Result.Settings.SaveFlash);
  EXPECT_FALSE(Parse("save-flash=no\n").Settings.SaveFlash);
}

TEST(LauncherSettings, DirectoryNamesThatAreRealOnesAreKept) {
  // Dots are refused only where one or two of them are a whole path component, so "..." and ".x"
  // pass. Slashes at either end stay as written, with no tidying of the path.
  for (const char *Value : {"/", "Runtime_Files/", "/Tools", "Tools/Sub.1", "a/b/", "...", ".x/y..z"}) {
    Parsed Result = Parse(std::string("runtime-files=") + Value + "\n");
    EXPECT_EQ(Result.Status, EFI_SUCCESS) << Value << ": " << Result.Reason;
    EXPECT_STREQ(Result.Settings.RuntimeFiles, Value);
  }
}

TEST(LauncherSettings, RefusedFileKeepsNothingOfItsEarlierLines) {
  // Every key is good, the last line is not: none of the earlier values may stay behind.
  const char *Texts[] = {
      "bios-version=7.1\nruntime-files=/Tools\npreload-service=yes\ncycles=5\nspeed=fast\n",
      "bios-version=7.1\nruntime-files=/Tools\npreload-service=yes\ncycles=5\ncycles=9\n",
      "wait-for-flash=yes\nruntime-files=/Tools\npreload-service=yes\ncycles=5\nwait-for-flash=no\n",
      "bios-version=7.1\nruntime-files=/Tools\npreload-service=yes\nwhen-done=power-off\ncycles=9x\n",
      "machine-lines=serial-or-console\nbios-version=7.1\npreload-service=yes\ncycles=5\nmachine-lines=serial\n",
      "save-flash=yes\nbios-version=7.1\npreload-service=yes\ncycles=5\nsave-flash=maybe\n",
  };
  for (const char *Text : Texts) {
    Parsed Result = Parse(Text);
    ASSERT_EQ(Result.Status, EFI_INVALID_PARAMETER) << Text;
    EXPECT_EQ(Result.BadLine, 5u) << Text;
    EXPECT_FALSE(Result.Settings.HasBiosVersion) << Text;
    EXPECT_STREQ(Result.Settings.BiosVersion, "") << Text;
    EXPECT_FALSE(Result.Settings.HasRuntimeFiles) << Text;
    EXPECT_STREQ(Result.Settings.RuntimeFiles, "") << Text;
    EXPECT_FALSE(Result.Settings.PreloadService) << Text;
    EXPECT_EQ(Result.Settings.Cycles, 1u) << Text;
    EXPECT_FALSE(Result.Settings.WaitForFlash) << Text;
    EXPECT_FALSE(Result.Settings.PowerOffWhenDone) << Text;
    EXPECT_FALSE(Result.Settings.MachineLinesOnConsole) << Text;
    EXPECT_FALSE(Result.Settings.SaveFlash) << Text;
  }
}

TEST(LauncherSettings, MissingArgumentsAreRefused) {
  LAUNCHER_SETTINGS Settings;
  // Starts at a value that is no right answer here, so the 0 expected below must have been written
  // by the call.
  UINTN BadLine = 99;
  const CHAR8 *Reason = nullptr;
  EXPECT_EQ(SettingsParse(nullptr, 4, &Settings, &BadLine, &Reason), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BadLine, 0u);
  EXPECT_NE(Reason, nullptr);
  // A null text is accepted when its length is 0 and counts as an empty file; the same pointer
  // with length 4 was refused above.
  EXPECT_EQ(SettingsParse(nullptr, 0, &Settings, &BadLine, &Reason), EFI_SUCCESS);
  // The text is good and 8 is its exact length, so in these three calls the null pointer alone
  // causes the refusal. None of the three outputs is optional.
  EXPECT_EQ(SettingsParse("cycles=2", 8, nullptr, &BadLine, &Reason), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SettingsParse("cycles=2", 8, &Settings, nullptr, &Reason), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SettingsParse("cycles=2", 8, &Settings, &BadLine, nullptr), EFI_INVALID_PARAMETER);
}

// These defaults are written down again in Kept and in the test of refused files, so a changed
// default has to be changed in all three places.
TEST(LauncherSettings, EmptyFileGivesTheDefaults) {
  Parsed Result = Parse("");
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_FALSE(Result.Settings.HasBiosVersion);
  EXPECT_FALSE(Result.Settings.HasRuntimeFiles);
  EXPECT_FALSE(Result.Settings.PreloadService);
  EXPECT_EQ(Result.Settings.Cycles, 1u);
  EXPECT_FALSE(Result.Settings.WaitForFlash);
  EXPECT_FALSE(Result.Settings.PowerOffWhenDone);
  EXPECT_FALSE(Result.Settings.MachineLinesOnConsole);
  EXPECT_FALSE(Result.Settings.SaveFlash);
}

// A missing bios-version also has length 0, so only HasBiosVersion tells the two apart. It is the
// one key that may be empty: the tables below refuse an empty value for each of the other seven.
TEST(LauncherSettings, EmptyBiosVersionIsKept) {
  Parsed Result = Parse("bios-version=\n");
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_TRUE(Result.Settings.HasBiosVersion);
  EXPECT_EQ(Result.Settings.BiosVersionLength, 0u);
}

TEST(LauncherSettings, LengthBounds) {
  // The module reads "bios-version" into 128 bytes, its NUL included.
  EXPECT_EQ(Parse("bios-version=" + std::string(127, 'x')).Status, EFI_SUCCESS);
  // 127 characters and the NUL fill 128 bytes exactly; with 128 characters there is no room left
  // for the NUL.
  EXPECT_EQ(Parse("bios-version=" + std::string(128, 'x')).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Parse("runtime-files=" + std::string(127, 'x')).Status, EFI_SUCCESS);
  EXPECT_EQ(Parse("runtime-files=" + std::string(128, 'x')).Status, EFI_INVALID_PARAMETER);
  // A file of "#" alone is one long comment, so no limit on a value gets in the way of the size
  // limit. A file of exactly the maximum size still passes.
  EXPECT_EQ(Parse(std::string(SETTINGS_FILE_MAX, '#')).Status, EFI_SUCCESS);
  // The largest count that is taken; 1001 is refused in the next table.
  Parsed Longest = Parse("cycles=1000\n");
  EXPECT_EQ(Longest.Status, EFI_SUCCESS) << Longest.Reason;
  EXPECT_EQ(Longest.Settings.Cycles, 1000u);
  Parsed Large = Parse(std::string(SETTINGS_FILE_MAX + 1, '#'));
  EXPECT_EQ(Large.Status, EFI_INVALID_PARAMETER);
  // The size is a fault of the whole file, so no line is named.
  EXPECT_EQ(Large.BadLine, 0u);
}

TEST(LauncherSettings, RefusesBadLinesWithTheirNumber) {
  struct Row {
    std::string Text;
    UINTN BadLine;
  };
  const Row Rows[] = {
      {"cycles=1\nspeed=fast\n", 2},
      {"cycles=1\ncycles=2\n", 2},
      {"no equals sign\n", 1},
      {"cycles=0\n", 1},
      {"cycles=1001\n", 1},
      {"cycles=10000\n", 1},
      {"cycles=4294967297\n", 1},
      {"cycles=07\n", 1},
      {"cycles=\n", 1},
      {"cycles=1x\n", 1},
      {"preload-service=true\n", 1},
      {"wait-for-flash=\n", 1},
      {"wait-for-flash=YES\n", 1},
      {"when-done=reboot\n", 1},
      {"when-done=Power-Off\n", 1},
      {"when-done=power-off\nwhen-done=power-off\n", 2},
      {"machine-lines=console\n", 1},
      {"machine-lines=\n", 1},
      {"machine-lines=Serial\n", 1},
      {"save-flash=\n", 1},
      {"save-flash=Yes\n", 1},
      {"save-flash=yes\nsave-flash=no\n", 2},
      {"runtime-files=\n", 1},
      {"runtime-files=a b\n", 1},
      {"runtime-files=a\\b\n", 1},
      {"\n\nbios-version=a\tb\n", 3},
      {std::string("bios-version=a\0b\n", 17), 1},
      {"bios-version=caf\xC3\xA9\n", 1},
      {" cycles=1\n", 1},
      {"runtime-files=../x\n", 1},
      {"runtime-files=/EFI/../x\n", 1},
      {"runtime-files=x/..\n", 1},
      {"runtime-files=./x\n", 1},
      {"runtime-files=x/.\n", 1},
      {"runtime-files=//Tools\n", 1},
      {"runtime-files=a//b\n", 1},
      {"runtime-files=a//\n", 1},
  };
  for (const Row &Case : Rows) {
    Parsed Result = Parse(Case.Text);
    EXPECT_EQ(Result.Status, EFI_INVALID_PARAMETER) << Case.Text;
    EXPECT_EQ(Result.BadLine, Case.BadLine) << Case.Text;
    EXPECT_FALSE(Result.Reason.empty()) << Case.Text;
  }
}

// What a parse must leave: the defaults, apart from what is named here.
struct Kept {
  const char *BiosVersion = nullptr;   // the kept bios-version, NULL for none
  const char *RuntimeFiles = nullptr;  // the kept runtime-files, NULL for none
  BOOLEAN PreloadService = FALSE;
  // The one default that is not zero, FALSE or absent.
  UINT32 Cycles = 1;
  BOOLEAN WaitForFlash = FALSE;
  BOOLEAN PowerOffWhenDone = FALSE;
  BOOLEAN MachineLinesOnConsole = FALSE;
  BOOLEAN SaveFlash = FALSE;
};
// Checks that Settings holds what Want names and the defaults elsewhere.
void ExpectSettings(const LAUNCHER_SETTINGS &Settings, const Kept &Want) {
  // Equality with TRUE or FALSE is stricter than EXPECT_TRUE, which would also take a leftover
  // 0xA5 from Parse's fill as true.
  EXPECT_EQ(Settings.HasBiosVersion, Want.BiosVersion != nullptr ? TRUE : FALSE);
  EXPECT_STREQ(Settings.BiosVersion, Want.BiosVersion != nullptr ? Want.BiosVersion : "");
  // EXPECT_STREQ stops at the first NUL, so the stored length needs a check of its own.
  EXPECT_EQ(Settings.BiosVersionLength, Want.BiosVersion != nullptr ? strlen(Want.BiosVersion) : 0u);
  EXPECT_EQ(Settings.HasRuntimeFiles, Want.RuntimeFiles != nullptr ? TRUE : FALSE);
  EXPECT_STREQ(Settings.RuntimeFiles, Want.RuntimeFiles != nullptr ? Want.RuntimeFiles : "");
  EXPECT_EQ(Settings.RuntimeFilesLength, Want.RuntimeFiles != nullptr ? strlen(Want.RuntimeFiles) : 0u);
  EXPECT_EQ(Settings.PreloadService, Want.PreloadService);
  EXPECT_EQ(Settings.Cycles, Want.Cycles);
  EXPECT_EQ(Settings.WaitForFlash, Want.WaitForFlash);
  EXPECT_EQ(Settings.PowerOffWhenDone, Want.PowerOffWhenDone);
  EXPECT_EQ(Settings.MachineLinesOnConsole, Want.MachineLinesOnConsole);
  EXPECT_EQ(Settings.SaveFlash, Want.SaveFlash);
}

// The defaults with a kept bios-version.
Kept BiosVersion(const char *Value) {
  Kept Want;
  // Kept stores the pointer, not the characters, so Value must outlive it. The string literals in
  // the table do.
  Want.BiosVersion = Value;
  return Want;
}
// The defaults with a kept runtime-files.
Kept RuntimeFiles(const char *Value) {
  Kept Want;
  Want.RuntimeFiles = Value;
  return Want;
}
// The defaults with another cycle count.
Kept CyclesOf(UINT32 Cycles) {
  Kept Want;
  Want.Cycles = Cycles;
  return Want;
}

// The smallest values every key takes, and the smallest files and lines.
TEST(LauncherSettings, SmallestValuesAndLinesThatAreKept) {
  Kept Preload;
  Preload.PreloadService = TRUE;
  Kept Wait;
  Wait.WaitForFlash = TRUE;
  Kept PowerOff;
  PowerOff.PowerOffWhenDone = TRUE;
  Kept OnConsole;
  OnConsole.MachineLinesOnConsole = TRUE;
  Kept SaveFlash;
  SaveFlash.SaveFlash = TRUE;
  // Space and "~" are the first and last printable ASCII characters, and a, z, A, Z, 0 and 9 are
  // the ends of the ranges a directory name may use. The line splits at its first "=", so
  // "bios-version==" keeps "=", and a "#" starts a comment only at the beginning of a line.
  const struct {
    std::string Text;
    Kept Want;
  } Rows[] = {
      {"bios-version=x", BiosVersion("x")},
      {"bios-version= \n", BiosVersion(" ")},
      {"bios-version=~\n", BiosVersion("~")},
      {"bios-version==\n", BiosVersion("=")},
      {"bios-version=#\n", BiosVersion("#")},
      {"runtime-files=x", RuntimeFiles("x")},
      {"runtime-files=/\n", RuntimeFiles("/")},
      {"runtime-files=a\n", RuntimeFiles("a")},
      {"runtime-files=z\n", RuntimeFiles("z")},
      {"runtime-files=A\n", RuntimeFiles("A")},
      {"runtime-files=Z\n", RuntimeFiles("Z")},
      {"runtime-files=0\n", RuntimeFiles("0")},
      {"runtime-files=9\n", RuntimeFiles("9")},
      {"runtime-files=_\n", RuntimeFiles("_")},
      {"runtime-files=-\n", RuntimeFiles("-")},
      {"runtime-files=..a\n", RuntimeFiles("..a")},
      {"runtime-files=/a/\n", RuntimeFiles("/a/")},
      {"preload-service=yes", Preload},
      {"preload-service=no\n", Kept()},
      {"cycles=1", CyclesOf(1)},
      {"cycles=9\n", CyclesOf(9)},
      {"cycles=10\n", CyclesOf(10)},
      {"cycles=100\r\n", CyclesOf(100)},
      {"wait-for-flash=yes", Wait},
      {"when-done=power-off", PowerOff},
      {"when-done=wait-key", Kept()},
      {"machine-lines=serial-or-console", OnConsole},
      {"machine-lines=serial\n", Kept()},
      {"save-flash=yes", SaveFlash},
      {"save-flash=no\n", Kept()},
      {"#", Kept()},
      {"#x=y", Kept()},
      {"\n", Kept()},
      {"\r\n", Kept()},
      {"\r", Kept()},
      {"\n\n", Kept()},
      {"\r\n\r\ncycles=2\r\n", CyclesOf(2)},
  };
  for (const auto &Row : Rows) {
    // ExpectSettings does not know which text it is checking; the trace adds it to each failure
    // reported inside this pass of the loop.
    SCOPED_TRACE(testing::Message() << '"' << Row.Text << '"');
    Parsed Result = Parse(Row.Text);
    EXPECT_EQ(Result.Status, EFI_SUCCESS) << Result.Reason;
    EXPECT_EQ(Result.BadLine, 0u);
    ExpectSettings(Result.Settings, Row.Want);
  }
}

// One-character values that no key takes, words cut short or run on, and lone characters.
TEST(LauncherSettings, SmallestValuesAndLinesThatAreRefused) {
  // Holds the neighbours of what is kept: 0x1F and 0x7F lie just outside printable ASCII, and ":",
  // "@", "[", "`" and "{" lie next to the ranges of digits and letters. Only one CR is dropped
  // before a line feed, so the second one in "cycles=2\r\r\n" becomes part of the number. Comments
  // and blank lines count towards the line number, as in the rows that expect 4.
  const struct {
    std::string Text;
    UINTN BadLine;
  } Rows[] = {
      {"x", 1},
      {"=", 1},
      {"=x\n", 1},
      {"a=b\n", 1},
      {"bios-version=\x7F\n", 1},
      {"bios-version=\x1F\n", 1},
      {"bios-version=\xFF\n", 1},
      {"runtime-files=.\n", 1},
      {"runtime-files=..\n", 1},
      {"runtime-files= \n", 1},
      {"runtime-files=\\\n", 1},
      {"runtime-files=:\n", 1},
      {"runtime-files=@\n", 1},
      {"runtime-files=[\n", 1},
      {"runtime-files=`\n", 1},
      {"runtime-files={\n", 1},
      {"runtime-files=,\n", 1},
      {"runtime-files=/.\n", 1},
      {"runtime-files=/./\n", 1},
      {"runtime-files=//\n", 1},
      {"runtime-files=//a\n", 1},
      {"preload-service=y\n", 1},
      {"preload-service=n\n", 1},
      {"preload-service=ye\n", 1},
      {"preload-service=yess\n", 1},
      {"preload-service=nope\n", 1},
      {"preload-service=\n", 1},
      {"cycles=0\n", 1},
      {"cycles=x\n", 1},
      {"cycles=-1\n", 1},
      {"cycles= 1\n", 1},
      {"wait-for-flash=y\n", 1},
      {"wait-for-flash=n\n", 1},
      {"save-flash=y\n", 1},
      {"save-flash=n\n", 1},
      {"when-done=w\n", 1},
      {"when-done=p\n", 1},
      {"when-done=\n", 1},
      {"when-done=wait-ke\n", 1},
      {"when-done=power-offs\n", 1},
      {"cycle=1\n", 1},
      {"cycless=1\n", 1},
      {"bios-versio=x\n", 1},
      {"c=1\n", 1},
      {"\n\n\ncycles=0", 4},
      {"\r\n#\n\r\nx\n", 4},
      {"cycles=2\r\r\n", 1},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << '"' << Row.Text << '"');
    Parsed Result = Parse(Row.Text);
    EXPECT_EQ(Result.Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(Result.BadLine, Row.BadLine);
    EXPECT_FALSE(Result.Reason.empty());
    // Even a file refused on its first line must leave the defaults in place of the fill.
    ExpectSettings(Result.Settings, Kept());
  }
}

// How editors save the file, and directory names that FAT takes for devices.
TEST(LauncherSettings, ByteOrderMarksAndDeviceNames) {
  struct Row {
    std::string Text;
    EFI_STATUS Status;
    UINTN BadLine;
    const char *Reason;
  };
  const std::string Utf8Mark = "\xEF\xBB\xBF";
  const Row Rows[] = {
      {Utf8Mark + "cycles=3\r\n", EFI_SUCCESS, 0, ""},
      {Utf8Mark + "# settings\nwhen-done=power-off\n", EFI_SUCCESS, 0, ""},
      {Utf8Mark, EFI_SUCCESS, 0, ""},
      // Only the first bytes of the file may be the mark.
      {"cycles=3\n" + Utf8Mark + "when-done=power-off\n", EFI_INVALID_PARAMETER, 2,
       "character outside printable ASCII"},
      {Utf8Mark + Utf8Mark + "cycles=3\n", EFI_INVALID_PARAMETER, 1, "character outside printable ASCII"},
      {"\xEF\xBB" "cycles=3\n", EFI_INVALID_PARAMETER, 1, "character outside printable ASCII"},
      {"\xEF\xBB\xBE" "cycles=3\n", EFI_INVALID_PARAMETER, 1, "character outside printable ASCII"},
      {std::string("\xFF\xFE" "c\0y\0", 6), EFI_INVALID_PARAMETER, 1, "the file is saved as UTF-16 text"},
      {std::string("\xFE\xFF\0c\0y", 6), EFI_INVALID_PARAMETER, 1, "the file is saved as UTF-16 text"},
      {"runtime-files=/CON\n", EFI_INVALID_PARAMETER, 1, "runtime-files must not name a device of FAT"},
      {"runtime-files=Tools/nul.txt/x\n", EFI_INVALID_PARAMETER, 1, "must not name a device"},
      {"runtime-files=/com1\n", EFI_INVALID_PARAMETER, 1, "must not name a device"},
      {"runtime-files=LPT9.\n", EFI_INVALID_PARAMETER, 1, "must not name a device"},
      {"runtime-files=/Aux/\n", EFI_INVALID_PARAMETER, 1, "must not name a device"},
      {"runtime-files=/PRN\n", EFI_INVALID_PARAMETER, 1, "must not name a device"},
      {"runtime-files=/CONSOLE\n", EFI_SUCCESS, 0, ""},
      {"runtime-files=/COM0/LPT10/COM\n", EFI_SUCCESS, 0, ""},
      {"runtime-files=/XCON/NULL.x\n", EFI_SUCCESS, 0, ""},
  };
  for (const Row &Case : Rows) {
    Parsed Result = Parse(Case.Text);
    EXPECT_EQ(Result.Status, Case.Status) << Case.Text << ": " << Result.Reason;
    EXPECT_EQ(Result.BadLine, Case.BadLine) << Case.Text;
    EXPECT_NE(Result.Reason.find(Case.Reason), std::string::npos) << Case.Text << ": " << Result.Reason;
  }
  Parsed Marked = Parse(Utf8Mark + "bios-version=1.02\n");
  ASSERT_EQ(Marked.Status, EFI_SUCCESS);
  EXPECT_STREQ(Marked.Settings.BiosVersion, "1.02");
}

}  // namespace

namespace {

TEST(LauncherSettings, ReportUrlIsAnHttpFolderOrRefusedWithItsReason) {
  EXPECT_FALSE(Parse("").Settings.HasReportUrl);
  const std::string Longest = "http://h/" + std::string(117, 'a') + "/";
  for (const char *Url : {"http://10.0.2.2:8080/reports/", "http://diags.example/", "http://h/a/b-c/d_e.f~g/",
                          "http://h:65535/x/", "http://h:1/", Longest.c_str()}) {
    Parsed Result = Parse(std::string("report-url=") + Url + "\n");
    EXPECT_EQ(Result.Status, EFI_SUCCESS) << Url << ": " << Result.Reason;
    EXPECT_TRUE(Result.Settings.HasReportUrl) << Url;
    EXPECT_STREQ(Result.Settings.ReportUrl, Url);
  }
  struct Row {
    std::string Url;
    const char *Reason;
  };
  const Row Rows[] = {
      {"", "report-url must have 1 to 127 characters"},
      {"http://h/" + std::string(118, 'a') + "/", "report-url must have 1 to 127 characters"},
      {"https://h/reports/", "report-url must begin with http://"},
      {"ftp://h/", "report-url must begin with http://"},
      {"HTTP://h/", "report-url must begin with http://"},
      {"http://", "report-url must name a host"},
      {"http:///reports/", "report-url must name a host"},
      {"http://user@h/", "report-url must name a host"},
      {"http://h_1/", "report-url must name a host"},
      {"http://h:0/", "report-url's port must be a number from 1 to 65535"},
      {"http://h:65536/", "report-url's port must be a number from 1 to 65535"},
      {"http://h:080/", "report-url's port must be a number from 1 to 65535"},
      {"http://h:/", "report-url's port must be a number from 1 to 65535"},
      {"http://h:123456/", "report-url's port must be a number from 1 to 65535"},
      {"http://h", "report-url must end with '/'"},
      {"http://h:80", "report-url must end with '/'"},
      {"http://h/reports", "report-url must end with '/'"},
      {"http://h/a//", "report-url's path must not name an empty, '.' or '..' folder"},
      {"http://h/../", "report-url's path must not name an empty, '.' or '..' folder"},
      {"http://h/a/./", "report-url's path must not name an empty, '.' or '..' folder"},
      {"http://h/a b/", "report-url's path may hold only letters"},
      {"http://h/a?b=/", "report-url's path may hold only letters"},
      {"http://h/a%2F/", "report-url's path may hold only letters"},
  };
  for (const Row &R : Rows) {
    Parsed Result = Parse("report-url=" + R.Url + "\n");
    EXPECT_EQ(Result.Status, EFI_INVALID_PARAMETER) << R.Url;
    EXPECT_EQ(Result.BadLine, 1u) << R.Url;
    EXPECT_EQ(Result.Reason.rfind(R.Reason, 0), 0u) << R.Url << ": " << Result.Reason;
    EXPECT_FALSE(Result.Settings.HasReportUrl) << R.Url;
  }
  EXPECT_EQ(Parse("report-url=http://h/\nreport-url=http://h/\n").BadLine, 2u);
}

}  // namespace
