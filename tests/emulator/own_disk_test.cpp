// The files on the launcher's own disk, on the fake firmware: the settings file read as it lies, the
// service's path built from the settings, a file's device path on the disk, the disk's own line.
#include "tests/support/disk_layout.h"
#include "tests/support/status_values.h"
#include "emulator/launcher/own_disk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/launcher/console.h"
#include "fake/fake_console.h"
#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"

namespace {

// Returns the bytes of a device path through its end node, at most 2048 of them.
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  size_t Offset = 0;
  while (Offset + 4 <= 2048) {
    size_t Length = Start[Offset + 2] | (Start[Offset + 3] << 8);
    Offset += Length;
    if (Start[Offset - Length] == 0x7F && Start[Offset - Length + 1] == 0xFF) {
      break;
    }
  }
  return Bytes(Start, Start + Offset);
}

// Returns the text as the UCS-2 string it is.
std::u16string Text16(const CHAR16 *Text) { return std::u16string(reinterpret_cast<const char16_t *>(Text)); }

class LauncherOwnDisk : public testing::Test {
 protected:
  LauncherOwnDisk() {
    Disk = fw.AddBootDevice(DiskDevicePath());
    Launcher = fw.AddImage(nullptr, Disk, u"\\EFI\\BOOT\\BOOTIA32.EFI", EfiLoaderCode);
  }

  // Puts a settings file of Text on the disk.
  void PutSettings(const std::string &Text) {
    fake::FileSpec File;
    File.Type = fake::FileSpec::Kind::Data;
    File.Bytes.assign(Text.begin(), Text.end());
    fw.AddFile(Disk, u"\\EFI\\diags\\launcher.cfg", File);
  }

  fake::FakeFirmware fw;
  EFI_HANDLE Disk = nullptr;
  EFI_HANDLE Launcher = nullptr;
};

TEST(LauncherDevicePath, SizeThroughTheEndNodeOrNoneForAMalformedOrOverlongPath) {
  struct Row {
    const char *Name;
    Bytes Path;
    UINTN Size;
  };
  Bytes Overlong;
  while (Overlong.size() < DEVICE_PATH_MAX) {
    Overlong = Concat({Overlong, PciNode(1, 0)});
  }
  const Row Rows[] = {
      {"a disk's path", DiskDevicePath(), DiskDevicePath().size()},
      {"the end node alone", EndNode(), 4},
      {"an end of instance is not the end", Concat({AcpiRootNode(), EndInstanceNode(), PciNode(2, 0), EndNode()}),
       12 + 4 + 6 + 4},
      {"a node shorter than its header", Concat({AcpiRootNode(), Bytes{0x01, 0x01, 0x03, 0x00}, EndNode()}), 0},
      // Stepping over the three-byte node would land on a node of four bytes and then an end node.
      {"a node shorter than its header, an end behind it",
       Concat({AcpiRootNode(), Bytes{0x01, 0x01, 0x03, 0x00, 0x7F, 0x04, 0x00}, EndNode()}), 0},
      {"no end within 1024 bytes", Concat({Overlong, EndNode()}), 0},
  };
  for (const Row &Case : Rows) {
    Bytes Path = Case.Path;
    Path.resize(Path.size() + 2048, 0x00);  // zeros behind it read as a node shorter than its header
    EXPECT_EQ(DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data())), Case.Size)
        << Case.Name;
  }
}

TEST_F(LauncherOwnDisk, AFilesPathIsTheDisksPathAndOneFileNode) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  const CHAR8 *Call = nullptr;
  ASSERT_EQ(FileOnDevice(fw.BootServices(), Disk, u"\\EFI\\diags\\BootRom.efi", &Path, &Call), EFI_SUCCESS);
  EXPECT_EQ(PathBytes(Path), PathOf({AcpiRootNode(), PciNode(0x1F, 2), HardDriveNode(1),
                                     FilePathNode(u"\\EFI\\diags\\BootRom.efi")}));
  ASSERT_TRUE(fw.Block(Path).has_value());
  fw.BootServices()->FreePool(Path);
}

TEST_F(LauncherOwnDisk, AFilesPathThatCannotBeBuiltNamesTheStepAndKeepsNothing) {
  struct Row {
    const char *Name;
    fake::Service Failing;
    EFI_STATUS Status;
    const char *Call;
  };
  const Row Rows[] = {
      {"no device path on the disk", fake::Service::HandleProtocol, EFI_UNSUPPORTED, "HandleProtocol(DevicePath)"},
      {"no pool for the path", fake::Service::AllocatePool, EFI_OUT_OF_RESOURCES, "AllocatePool"},
  };
  for (const Row &Case : Rows) {
    const size_t Blocks = fw.LiveBlocks().size();
    fw.FailCall(Case.Failing, 1, Case.Status);
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    const CHAR8 *Call = nullptr;
    EXPECT_EQ(FileOnDevice(fw.BootServices(), Disk, u"\\EFI\\diags\\BootRom.efi", &Path, &Call), Case.Status)
        << Case.Name;
    EXPECT_STREQ(Call, Case.Call) << Case.Name;
    EXPECT_EQ(Path, nullptr) << Case.Name;
    EXPECT_EQ(fw.LiveBlocks().size(), Blocks) << Case.Name << fw.LeakReport();
    fw.ClearFailures();
  }
}

EFI_STATUS EFIAPI EntryReturningWarning(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_WARN_WRITE_FAILURE; }

TEST_F(LauncherOwnDisk, LoadsAFileOfTheDiskAsTheLaunchersChildAndStartsIt) {
  fake::FileSpec Service;
  Service.Entry = EntryReturningWarning;
  fw.AddFile(Disk, u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi", Service);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  const CHAR8 *Call = nullptr;
  fake::FakeFirmware::RunAs AsLauncher(fw, Launcher);
  ASSERT_EQ(LoadAndStart(fw.BootServices(), Launcher, Disk, u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi",
                         &Image, &EntryStatus, &Call),
            EFI_SUCCESS);
  EXPECT_EQ(EntryStatus, EFI_WARN_WRITE_FAILURE);
  EXPECT_TRUE(fw.ImageStarted(Image));
  EXPECT_EQ(fw.LoadedImage(Image)->ParentHandle, Launcher);
  EXPECT_TRUE(fw.LeakedBlocks(Launcher).empty()) << fw.LeakReport();

  // A file that is not there: LoadImage's status, no image and no entry status.
  EXPECT_EQ(LoadAndStart(fw.BootServices(), Launcher, Disk, u"\\EFI\\diags\\BootRom.efi", &Image, &EntryStatus, &Call),
            EFI_NOT_FOUND);
  EXPECT_STREQ(Call, "LoadImage");
  EXPECT_EQ(Image, nullptr);
  EXPECT_EQ(EntryStatus, EFI_NOT_STARTED);
  EXPECT_TRUE(fw.LeakedBlocks(Launcher).empty()) << fw.LeakReport();
}

TEST_F(LauncherOwnDisk, TheSettingsFileIsReadAsItLiesOneByteBeyondTheLimitIncluded) {
  struct Row {
    const char *Name;
    bool There;
    std::string Text;
    UINTN Size;
  };
  const Row Rows[] = {
      {"no settings file", false, "", 0},
      {"an empty file", true, "", 0},
      {"two lines", true, "cycles=3\r\nwhen-done=power-off\n", 30},
      {"exactly the limit", true, std::string(SETTINGS_FILE_MAX, '#'), SETTINGS_FILE_MAX},
      {"far beyond the limit", true, std::string(5000, '#'), SETTINGS_FILE_MAX + 1},
  };
  for (const Row &Case : Rows) {
    fw.RemoveFile(Disk, u"\\EFI\\diags\\launcher.cfg");
    if (Case.There) {
      PutSettings(Case.Text);
    }
    std::vector<CHAR8> Text(SETTINGS_FILE_MAX + 1 + 16, '\x5A');
    UINTN Size = 99;
    BOOLEAN Folder = TRUE;
    const CHAR8 *Call = nullptr;
    ASSERT_EQ(ReadSettingsFile(fw.BootServices(), Disk, Text.data(), &Size, &Folder, &Call), EFI_SUCCESS)
        << Case.Name;
    EXPECT_EQ(Size, Case.Size) << Case.Name;
    EXPECT_FALSE(Folder) << Case.Name;
    EXPECT_EQ(std::string(Text.data(), Size), Case.Text.substr(0, Size)) << Case.Name;
    EXPECT_EQ(Text[SETTINGS_FILE_MAX + 1], '\x5A') << Case.Name << ": written beyond its room";
  }
}

TEST_F(LauncherOwnDisk, ASettingsFileOnADiskWithoutAFileSystemNamesTheStep) {
  EFI_HANDLE Bare = nullptr;
  Bytes Path = NetworkDevicePath();
  ASSERT_EQ(fw.Install(&Bare, gEfiDevicePathProtocolGuid, Path.data()), EFI_SUCCESS);
  CHAR8 Text[SETTINGS_FILE_MAX + 1];
  UINTN Size = 99;
  BOOLEAN Folder = TRUE;
  const CHAR8 *Call = nullptr;
  EXPECT_EQ(ReadSettingsFile(fw.BootServices(), Bare, Text, &Size, &Folder, &Call), EFI_UNSUPPORTED);
  EXPECT_STREQ(Call, "HandleProtocol(SimpleFileSystem)");
  EXPECT_EQ(Size, 0u);
}

TEST_F(LauncherOwnDisk, AFolderInThePlaceOfTheSettingsFileIsToldAsSuchAndNotRead) {
  fake::FileSpec Inside;
  Inside.Type = fake::FileSpec::Kind::Data;
  Inside.Bytes = {'c', 'y', 'c', 'l', 'e', 's', '=', '2'};
  fw.AddFile(Disk, u"\\EFI\\diags\\launcher.cfg\\inside.cfg", Inside);
  CHAR8 Text[SETTINGS_FILE_MAX + 1];
  UINTN Size = 99;
  BOOLEAN Folder = FALSE;
  const CHAR8 *Call = nullptr;
  EXPECT_EQ(ReadSettingsFile(fw.BootServices(), Disk, Text, &Size, &Folder, &Call), EFI_SUCCESS);
  EXPECT_TRUE(Folder);
  EXPECT_EQ(Size, 0u);
}

TEST(LauncherServicePath, TheRuntimeFilesDirectoryBelowTheModulesOrFromTheRoot) {
  struct Row {
    const char *RuntimeFiles;  // NULL: not set
    std::u16string Path;
  };
  // A relative folder lies in the architecture's own folder; one from the root is the same for both.
  const Row Rows[] = {
      {nullptr, ARCH_FOLDER + u"Runtime_Files\\EFI\\Drivers\\TestSupport.efi"},
      {"/Tools", u"\\Tools\\EFI\\Drivers\\TestSupport.efi"},
      {"/Tools/", u"\\Tools\\EFI\\Drivers\\TestSupport.efi"},
      {"/", u"\\EFI\\Drivers\\TestSupport.efi"},
      {"My_Files/x-1.2", ARCH_FOLDER + u"My_Files\\x-1.2\\EFI\\Drivers\\TestSupport.efi"},
  };
  for (const Row &Case : Rows) {
    LAUNCHER_SETTINGS Settings;
    SettingsDefaults(&Settings);
    if (Case.RuntimeFiles != nullptr) {
      std::string Text = std::string("runtime-files=") + Case.RuntimeFiles;
      UINTN BadLine = 0;
      const CHAR8 *Reason = nullptr;
      ASSERT_EQ(SettingsParse(Text.data(), Text.size(), &Settings, &BadLine, &Reason), EFI_SUCCESS) << Reason;
    }
    CHAR16 Path[SERVICE_PATH_CHARS];
    ServicePath(&Settings, Path);
    EXPECT_EQ(Text16(Path), Case.Path) << (Case.RuntimeFiles ? Case.RuntimeFiles : "(not set)");
  }
}

TEST(LauncherServicePath, TheLongestRuntimeFilesFitsWhole) {
  LAUNCHER_SETTINGS Settings;
  SettingsDefaults(&Settings);
  std::string Text = "runtime-files=" + std::string(RUNTIME_FILES_MAX, 'a');
  UINTN BadLine = 0;
  const CHAR8 *Reason = nullptr;
  ASSERT_EQ(SettingsParse(Text.data(), Text.size(), &Settings, &BadLine, &Reason), EFI_SUCCESS);
  CHAR16 Path[SERVICE_PATH_CHARS];
  ServicePath(&Settings, Path);
  EXPECT_EQ(Text16(Path), ARCH_FOLDER + std::u16string(127, u'a') + u"\\EFI\\Drivers\\TestSupport.efi");
}

TEST_F(LauncherOwnDisk, TheDisksLineHoldsItsPathInHexOrSaysWhyNot) {
  fake::FakeConsole Lines;
  LineBind(Lines.Protocol());
  ReportDisk(fw.BootServices(), Disk);
  fw.FailCall(fake::Service::HandleProtocol, 1, EFI_UNSUPPORTED);
  ReportDisk(fw.BootServices(), Disk);
  EFI_HANDLE Bent = nullptr;
  Bytes Malformed = Concat({AcpiRootNode(), Bytes{0x01, 0x01, 0x00, 0x00}});
  ASSERT_EQ(fw.Install(&Bent, gEfiDevicePathProtocolGuid, Malformed.data()), EFI_SUCCESS);
  ReportDisk(fw.BootServices(), Bent);
  LineBind(nullptr);
  std::string Hex;
  for (UINT8 Byte : DiskDevicePath()) {
    const char Digits[] = "0123456789ABCDEF";
    Hex += Digits[Byte >> 4];
    Hex += Digits[Byte & 0xF];
  }
  EXPECT_EQ(Lines.Ascii(), "DISK|" + Hex + "\r\n" +
                               ("FAILED|HandleProtocol(DevicePath) of the launcher's disk|" + ErrorHex(0x03) + "\r\n") +
                               ("FAILED|the launcher's disk path is malformed or too long|" + ErrorHex(0x02) + "\r\n"));
}

}  // namespace
