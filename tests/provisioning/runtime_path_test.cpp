// Tests of the runtime file path resolution.
#include "provisioning/runtime_path.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tests/support/fixtures.h"

namespace {

// Checks how PrefixRuntimeFilePath builds a path from a file name and two firmware variables,
// "boot-path" and "runtime-files". The tests store variables in the fake firmware, resolve a name
// into a buffer, then look at the status, the text, the console and the characters behind the
// text. A full path is boot-path, then runtime-files or its default, then the name, with '/'
// turned into a backslash; a leading '/' in a later part drops the parts before it. Buffers start
// out filled with this sentinel, so a stray write shows.
constexpr CHAR16 SENTINEL = 0xBEEF;

class RuntimePathTest : public FirmwareTest {
 protected:
  // Stores Value as a NUL-terminated ASCII variable.
  void SetText(const std::u16string &Name, const std::string &Value) {
    fw.SetAsciiVariable(Name, gDiagsVariableGuid, Value);
  }
  // Stores the raw bytes of variable Name.
  void SetRaw(const std::u16string &Name, const std::vector<UINT8> &Data) {
    fw.SetVariable(Name, gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Data);
  }
  // Resolves Name into a sentinel-filled buffer of Chars characters, of which BufferSize bytes are offered.
  EFI_STATUS Resolve(const std::u16string &Name, UINTN BufferSize, UINTN Chars = 1024) {
    // Refilled on each call, so text from an earlier call cannot pass for a result. The vector may
    // be larger than the room offered: 1024 characters are 2048 bytes, so a write just past an
    // offered 512 bytes still lands where UntouchedFrom can find it.
    Buffer.assign(Chars, SENTINEL);
    return PrefixRuntimeFilePath(Name.c_str(), Buffer.data(), BufferSize);
  }
  // Reads up to the first NUL, so it needs a successful Resolve before it: a buffer still full of
  // sentinels holds no terminator.
  std::u16string Result() const { return std::u16string(Buffer.data()); }
  // TRUE when every character from Index on still holds the sentinel.
  bool UntouchedFrom(size_t Index) const {
    for (size_t At = Index; At < Buffer.size(); At++) {
      if (Buffer[At] != SENTINEL) {
        return false;
      }
    }
    return true;
  }

  std::vector<CHAR16> Buffer;
};

TEST_F(RuntimePathTest, ComposesTheThreeShapes) {
  struct Row {
    const char *Case;
    std::u16string FileName;
    // nullopt leaves the variable absent, which selects the default prefix; an empty string is a
    // present value that adds nothing.
    std::optional<std::string> RuntimeFiles;
    std::optional<std::string> BootPath;
    std::u16string Expected;
  };
  const std::u16string Driver = u"EFI/Drivers/TestSupport.efi";
  // A non-empty runtime-files without a final '/' gets one, while boot-path is joined as it
  // stands. Only '/' marks a name as absolute, so a name that begins with a backslash still gets
  // both prefixes, and two backslashes meet in the result.
  const Row Rows[] = {
      {"default prefix", Driver, std::nullopt, "/EFI/diags/", u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi"},
      {"empty boot path", Driver, std::nullopt, "", u"Runtime_Files\\EFI\\Drivers\\TestSupport.efi"},
      {"relative prefix gets its slash", Driver, "Tools", "/EFI/diags/", u"\\EFI\\diags\\Tools\\EFI\\Drivers\\TestSupport.efi"},
      {"relative prefix with slash", Driver, "Tools/", "/B/", u"\\B\\Tools\\EFI\\Drivers\\TestSupport.efi"},
      {"absolute prefix, boot path not read", Driver, "/Tools", std::nullopt, u"\\Tools\\EFI\\Drivers\\TestSupport.efi"},
      {"absolute name, neither read", u"/EFI/x.efi", "/Other", std::nullopt, u"\\EFI\\x.efi"},
      {"backslash name is relative", u"\\EFI\\x.efi", std::nullopt, "/EFI/diags/", u"\\EFI\\diags\\Runtime_Files\\\\EFI\\x.efi"},
      {"empty runtime-files adds nothing", Driver, "", "/EFI/diags/", u"\\EFI\\diags\\EFI\\Drivers\\TestSupport.efi"},
      // The smallest values: one character each.
      {"one-character runtime-files gets its slash", Driver, "T", "/EFI/diags/",
       u"\\EFI\\diags\\T\\EFI\\Drivers\\TestSupport.efi"},
      {"runtime-files a lone slash: absolute, no slash added", Driver, "/", std::nullopt,
       u"\\EFI\\Drivers\\TestSupport.efi"},
      {"boot-path a lone slash", Driver, std::nullopt, "/", u"\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi"},
      {"one-character name", u"a", "T", "/B/", u"\\B\\T\\a"},
      {"a lone slash as the name", u"/", "T", std::nullopt, u"\\"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    fw.ConOut().Clear();
    // Empty data removes a variable, so a row with nullopt does not see the value of the row
    // before it.
    SetRaw(u"runtime-files", {});
    SetRaw(u"boot-path", {});
    if (R.RuntimeFiles) SetText(u"runtime-files", *R.RuntimeFiles);
    if (R.BootPath) SetText(u"boot-path", *R.BootPath);
    EXPECT_EQ(Resolve(R.FileName, 512), EFI_SUCCESS);
    EXPECT_EQ(Result(), R.Expected);
    // The 1 skips the terminator: nothing behind it may change, although 512 bytes were offered.
    EXPECT_TRUE(UntouchedFrom(R.Expected.size() + 1));
    EXPECT_EQ(fw.ConOut().Ascii(), "");
    EXPECT_TRUE(fw.VariableWrites().empty());
  }
}

TEST_F(RuntimePathTest, ExampleResultHas52CharactersIn106Bytes) {
  SetText(u"boot-path", "/EFI/diags/");
  // 11 characters of boot-path, 14 of "Runtime_Files/" and 27 of the name make 52; with the NUL
  // that is 53 characters of 2 bytes, 106 in all. One byte less is refused before anything is
  // written.
  EXPECT_EQ(Resolve(u"EFI/Drivers/TestSupport.efi", 106), EFI_SUCCESS);
  EXPECT_EQ(Result().size(), 52u);
  EXPECT_EQ(Resolve(u"EFI/Drivers/TestSupport.efi", 105), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(UntouchedFrom(0));
}

TEST_F(RuntimePathTest, RelativePrefixWithoutBootPathIsNotFoundWithoutMessage) {
  EXPECT_EQ(Resolve(u"EFI/Drivers/TestSupport.efi", 512), EFI_NOT_FOUND);
  EXPECT_TRUE(UntouchedFrom(0));
  // One byte more than the 512 that the read of boot-path accepts. The error of that read is
  // returned as it is, and the console stays empty because the message belongs to a short output
  // buffer.
  SetRaw(u"boot-path", std::vector<UINT8>(513, 'b'));
  EXPECT_EQ(Resolve(u"EFI/Drivers/TestSupport.efi", 512), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(UntouchedFrom(0));
  EXPECT_EQ(fw.ConOut().Ascii(), "");
}

TEST_F(RuntimePathTest, UnreadableRuntimeFilesFallsBackToTheDefault) {
  SetText(u"boot-path", "/B/");
  // 129 bytes exceed the 128 allowed for runtime-files. Unlike a failed read of boot-path, this
  // does not stop the resolution.
  SetRaw(u"runtime-files", std::vector<UINT8>(129, 'r'));
  EXPECT_EQ(Resolve(u"x.efi", 512), EFI_SUCCESS);
  EXPECT_EQ(Result(), u"\\B\\Runtime_Files\\x.efi");
}

TEST_F(RuntimePathTest, RuntimeFilesFillingAll128BytesKeepsEveryCharacterAndGetsItsSlash) {
  SetText(u"boot-path", "/B/");
  std::string Full(127, 'r');  // 127 characters and the NUL fill the 128 bytes
  SetText(u"runtime-files", Full);
  EXPECT_EQ(Resolve(u"x.efi", 1024), EFI_SUCCESS);
  EXPECT_EQ(Result(), u"\\B\\" + std::u16string(127, u'r') + u"\\x.efi");

  SetRaw(u"runtime-files", std::vector<UINT8>(128, 'r'));  // no NUL in the 128 bytes
  EXPECT_EQ(Resolve(u"x.efi", 1024), EFI_SUCCESS);
  EXPECT_EQ(Result(), u"\\B\\" + std::u16string(128, u'r') + u"\\x.efi");
}

TEST_F(RuntimePathTest, SizeBoundaryAt255And256Characters) {
  SetText(u"boot-path", "/B/");  // with "Runtime_Files/": 17 characters in front of the name
  // 17 + 238 characters and the NUL are 256 characters, exactly the 512 bytes offered.
  std::u16string Fits(255 - 17, u'f');
  EXPECT_EQ(Resolve(Fits, 512), EFI_SUCCESS);
  EXPECT_EQ(Result().size(), 255u);
  EXPECT_TRUE(UntouchedFrom(256));

  // One character more makes 257 with the NUL, hence the 514 bytes that the message asks for.
  std::u16string TooLong(256 - 17, u'f');
  EXPECT_EQ(Resolve(TooLong, 512), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.ConOut().Ascii(), "PrefixRuntimeFilePath: Buffer Too Small needed: 514, have: 512\r\n");
  EXPECT_TRUE(UntouchedFrom(0));
}

TEST_F(RuntimePathTest, CompositionLongerThanAnyWorkAreaIsMeasuredInFull) {
  // 511 + 127 + 1 + 600 characters: far beyond 512, yet measured and refused without a write.
  SetText(u"boot-path", std::string(511, 'b'));
  SetText(u"runtime-files", std::string(127, 'r'));
  std::u16string Name(600, u'n');
  // 1239 characters and the NUL are 1240, or 2480 bytes. boot-path has no final '/' here and gets
  // none; the 1 in the sum is the slash added after runtime-files.
  EXPECT_EQ(Resolve(Name, 512, 4096), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.ConOut().Ascii(), "PrefixRuntimeFilePath: Buffer Too Small needed: 2480, have: 512\r\n");
  EXPECT_TRUE(UntouchedFrom(0));

  // Given room, the same composition is produced whole.
  fw.ConOut().Clear();
  EXPECT_EQ(Resolve(Name, 2480, 4096), EFI_SUCCESS);
  EXPECT_EQ(Result(), std::u16string(511, u'b') + std::u16string(127, u'r') + u"\\" + Name);
  EXPECT_TRUE(UntouchedFrom(1240));
}

TEST_F(RuntimePathTest, BootPathWithoutNulEndsAtTheReturnedBytes) {
  // 512 bytes are the most the read takes, and none is a NUL, so the text has to end at the size
  // the read returned.
  SetRaw(u"boot-path", std::vector<UINT8>(512, 'b'));
  EXPECT_EQ(Resolve(u"x", 4096, 4096), EFI_SUCCESS);
  EXPECT_EQ(Result(), std::u16string(512, u'b') + u"Runtime_Files\\x");
}

TEST_F(RuntimePathTest, HighBytesAreWidenedBySignExtension) {
  // 0xE9 is negative as a signed 8-bit character, so it widens to 0xFFE9; a zero extension would
  // give 0x00E9.
  SetText(u"boot-path", "/\xE9/");
  EXPECT_EQ(Resolve(u"x", 512), EFI_SUCCESS);
  EXPECT_EQ(Result(), std::u16string(u"\\\xFFE9\\Runtime_Files\\x"));
}

TEST_F(RuntimePathTest, RefusesAMissingBuffer) {
  // With a size of 0 even a valid pointer is refused, and its single character must survive.
  CHAR16 One[1] = {SENTINEL};
  EXPECT_EQ(PrefixRuntimeFilePath(u"x", nullptr, 512), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PrefixRuntimeFilePath(u"x", One, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(One[0], SENTINEL);
}

// Each read given each status its service can return: "runtime-files" is used only when read with
// EFI_SUCCESS, else the default prefix stands; "boot-path" stops the resolution only on an error.
TEST_F(RuntimePathTest, EachReadGivenEachStatus) {
  // A marker for the Expected column, replaced by the injected status in the comparison below; it
  // only has to differ from EFI_SUCCESS, the other value used there.
  const EFI_STATUS GIVEN = 0xFFFFFFFF;  // the status the call was given
  struct Row {
    int Nth;  // 1: "runtime-files", 2: "boot-path"
    bool Error;
    EFI_STATUS Expected;  // or GIVEN
    std::u16string Path;  // the result on success
  };
  // A warning on read 1 discards the stored "T" in favour of the default, whereas a warning on
  // read 2 still lets "/B/" be used.
  const Row Rows[] = {
      {1, true, EFI_SUCCESS, u"\\B\\Runtime_Files\\x.efi"},
      {1, false, EFI_SUCCESS, u"\\B\\Runtime_Files\\x.efi"},
      {2, true, GIVEN, u""},
      {2, false, EFI_SUCCESS, u"\\B\\T\\x.efi"},
  };
  for (const Row &R : Rows) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::GetVariable)) {
      // Each row takes only its own half of the statuses, either the errors or the rest.
      if (EFI_ERROR(Injected) != R.Error) continue;
      SCOPED_TRACE(testing::Message() << "read " << R.Nth << " gives 0x" << std::hex << Injected);
      SetText(u"runtime-files", "T");
      SetText(u"boot-path", "/B/");
      fw.FailCall(fake::Service::GetVariable, R.Nth, Injected);
      EFI_STATUS Status = Resolve(u"x.efi", 512);
      // Disarmed at once, so that an injected status cannot reach the next turn.
      fw.ClearFailures();
      EXPECT_EQ(Status, R.Expected == GIVEN ? Injected : R.Expected);
      if (Status == EFI_SUCCESS) {
        EXPECT_EQ(Result(), R.Path);
      } else {
        EXPECT_TRUE(UntouchedFrom(0));
      }
      EXPECT_EQ(fw.ConOut().Ascii(), "");
    }
  }
}

}  // namespace
