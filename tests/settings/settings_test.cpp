// Host tests of the launcher's settings parser: what it keeps, and which lines
// it refuses with which line number.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Parsed {
  EFI_STATUS Status;
  UINTN BadLine;
  std::string Reason;
  LAUNCHER_SETTINGS Settings;
};

Parsed Parse(const std::string &Text) {
  Parsed Result{};
  const CHAR8 *Reason = nullptr;
  Result.Status = SettingsParse(Text.data(), Text.size(), &Result.Settings, &Result.BadLine, &Reason);
  Result.Reason = Reason != nullptr ? Reason : "";
  return Result;
}

TEST(LauncherSettings, KeepsEveryKeyAsWritten) {
  Parsed Result = Parse("# comment\r\n\r\nbios-version=  1.02 build 7 \r\nruntime-files=/Tools\n"
                        "preload-service=yes\ncycles=20\nwait-for-flash=yes\nwhen-done=power-off");
  ASSERT_EQ(Result.Status, EFI_SUCCESS) << Result.Reason;
  EXPECT_TRUE(Result.Settings.HasBiosVersion);
  EXPECT_STREQ(Result.Settings.BiosVersion, "  1.02 build 7 ");
  EXPECT_EQ(Result.Settings.BiosVersionLength, 15u);
  EXPECT_TRUE(Result.Settings.HasRuntimeFiles);
  EXPECT_STREQ(Result.Settings.RuntimeFiles, "/Tools");
  EXPECT_TRUE(Result.Settings.PreloadService);
  EXPECT_EQ(Result.Settings.Cycles, 20u);
  EXPECT_TRUE(Result.Settings.WaitForFlash);
  EXPECT_FALSE(Parse("wait-for-flash=no\n").Settings.WaitForFlash);
  EXPECT_TRUE(Result.Settings.PowerOffWhenDone);
  EXPECT_FALSE(Parse("when-done=wait-key\n").Settings.PowerOffWhenDone);
}

TEST(LauncherSettings, DirectoryNamesThatAreRealOnesAreKept) {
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
  }
}

TEST(LauncherSettings, MissingArgumentsAreRefused) {
  LAUNCHER_SETTINGS Settings;
  UINTN BadLine = 99;
  const CHAR8 *Reason = nullptr;
  EXPECT_EQ(SettingsParse(nullptr, 4, &Settings, &BadLine, &Reason), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BadLine, 0u);
  EXPECT_NE(Reason, nullptr);
  EXPECT_EQ(SettingsParse(nullptr, 0, &Settings, &BadLine, &Reason), EFI_SUCCESS);
  EXPECT_EQ(SettingsParse("cycles=2", 8, nullptr, &BadLine, &Reason), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SettingsParse("cycles=2", 8, &Settings, nullptr, &Reason), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SettingsParse("cycles=2", 8, &Settings, &BadLine, nullptr), EFI_INVALID_PARAMETER);
}

TEST(LauncherSettings, EmptyFileGivesTheDefaults) {
  Parsed Result = Parse("");
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_FALSE(Result.Settings.HasBiosVersion);
  EXPECT_FALSE(Result.Settings.HasRuntimeFiles);
  EXPECT_FALSE(Result.Settings.PreloadService);
  EXPECT_EQ(Result.Settings.Cycles, 1u);
  EXPECT_FALSE(Result.Settings.WaitForFlash);
  EXPECT_FALSE(Result.Settings.PowerOffWhenDone);
}

TEST(LauncherSettings, EmptyBiosVersionIsKept) {
  Parsed Result = Parse("bios-version=\n");
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_TRUE(Result.Settings.HasBiosVersion);
  EXPECT_EQ(Result.Settings.BiosVersionLength, 0u);
}

TEST(LauncherSettings, LengthBounds) {
  EXPECT_EQ(Parse("bios-version=" + std::string(255, 'x')).Status, EFI_SUCCESS);
  EXPECT_EQ(Parse("bios-version=" + std::string(256, 'x')).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Parse("runtime-files=" + std::string(127, 'x')).Status, EFI_SUCCESS);
  EXPECT_EQ(Parse("runtime-files=" + std::string(128, 'x')).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Parse(std::string(SETTINGS_FILE_MAX, '#')).Status, EFI_SUCCESS);
  Parsed Longest = Parse("cycles=1000\n");
  EXPECT_EQ(Longest.Status, EFI_SUCCESS) << Longest.Reason;
  EXPECT_EQ(Longest.Settings.Cycles, 1000u);
  Parsed Large = Parse(std::string(SETTINGS_FILE_MAX + 1, '#'));
  EXPECT_EQ(Large.Status, EFI_INVALID_PARAMETER);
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

}  // namespace
