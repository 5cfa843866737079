// Opening the volume an application was booted from, on the fake firmware: the root directory of the
// image's device, and which call failed when it cannot be opened.
#include "emulator/launcher/volume.h"

#include <gtest/gtest.h>

#include <string>

#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"

namespace {

// An OpenVolume that refuses, for the step the launcher names.
EFI_STATUS EFIAPI RefusingOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **) {
  return EFI_MEDIA_CHANGED;
}

class LauncherVolume : public testing::Test {
 protected:
  LauncherVolume() {
    Disk = fw.AddBootDevice(DiskDevicePath());
    fake::FileSpec Settings;
    Settings.Type = fake::FileSpec::Kind::Data;
    Settings.Bytes = {'o', 'k'};
    fw.AddFile(Disk, u"\\EFI\\diags\\launcher.cfg", Settings);
    Self = fw.AddImage(nullptr, Disk, u"\\EFI\\BOOT\\BOOTIA32.EFI");
  }

  // Returns the bytes of File read through Root, or "(unopened)".
  static std::string Read(EFI_FILE_PROTOCOL *Root, const char16_t *File) {
    EFI_FILE_PROTOCOL *Handle = nullptr;
    if (Root->Open(Root, &Handle, const_cast<CHAR16 *>(File), EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
      return "(unopened)";
    }
    char Bytes[16] = {};
    UINTN Size = sizeof(Bytes);
    Handle->Read(Handle, &Size, Bytes);
    Handle->Close(Handle);
    return std::string(Bytes, Size);
  }

  fake::FakeFirmware fw;
  EFI_HANDLE Disk = nullptr;
  EFI_HANDLE Self = nullptr;
};

TEST_F(LauncherVolume, OpensTheRootOfTheDeviceTheImageCameFrom) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  ASSERT_EQ(OpenOwnVolume(fw.BootServices(), Self, &Root), EFI_SUCCESS);
  EXPECT_EQ(Read(Root, u"\\EFI\\diags\\launcher.cfg"), "ok");
  Root->Close(Root);

  Root = nullptr;
  const CHAR8 *Call = nullptr;
  ASSERT_EQ(OpenDeviceVolume(fw.BootServices(), Disk, &Root, &Call), EFI_SUCCESS);
  EXPECT_EQ(Read(Root, u"\\EFI\\diags\\launcher.cfg"), "ok");
  Root->Close(Root);
}

// A handle without a file system, and a file system that refuses to open: the failing call's status,
// the call named, nothing opened.
TEST_F(LauncherVolume, NamesTheCallThatFailed) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  const CHAR8 *Call = nullptr;
  EXPECT_EQ(OpenDeviceVolume(fw.BootServices(), Self, &Root, &Call), EFI_UNSUPPORTED);
  EXPECT_STREQ(Call, "HandleProtocol(SimpleFileSystem)");
  EXPECT_EQ(Root, nullptr);

  auto *FileSystem =
      static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fw.Interface(Disk, gEfiSimpleFileSystemProtocolGuid));
  ASSERT_NE(FileSystem, nullptr);
  FileSystem->OpenVolume = RefusingOpenVolume;
  EXPECT_EQ(OpenDeviceVolume(fw.BootServices(), Disk, &Root, &Call), EFI_MEDIA_CHANGED);
  EXPECT_STREQ(Call, "OpenVolume");
  EXPECT_EQ(OpenOwnVolume(fw.BootServices(), Self, &Root), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Root, nullptr);
}

// Either lookup of OpenOwnVolume given each status it can return: that status, nothing opened.
TEST_F(LauncherVolume, EveryLookupGivenEachStatus) {
  for (UINTN K = 1; K <= 2; K++) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::HandleProtocol)) {
      SCOPED_TRACE(testing::Message() << "lookup " << K << " gives 0x" << std::hex << Injected);
      EFI_FILE_PROTOCOL *Root = nullptr;
      fw.ResetCallCounts();
      fw.FailNthCall(K, Injected);
      EXPECT_EQ(OpenOwnVolume(fw.BootServices(), Self, &Root), Injected);
      fw.ClearFailures();
      EXPECT_EQ(Root, nullptr);
    }
  }
}

}  // namespace
