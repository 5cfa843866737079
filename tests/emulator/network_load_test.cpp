// The module loaded as a network boot would, on the fake firmware: from memory, under the network
// card's path, an EFI 1.10 IPv4 node (19 bytes, all zeros) and a file-path node, so that the firmware
// gives the image the card as its device and the IPv4 and file-path nodes as its file path; the
// memory and the path freed again; each failing step named.
#include "emulator/launcher/network_load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"

namespace {

const std::vector<UINT8> MODULE = {'M', 'Z', 0x90, 0x00, 'm', 'o', 'd', 'u', 'l', 'e'};
const std::u16string MODULE_FILE = u"\\EFI\\diags\\BootRom.efi";

int gStarts = 0;
EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ++gStarts;
  return EFI_WARN_WRITE_FAILURE;
}

// Returns the bytes of a device path through its end node.
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  size_t Offset = 0;
  while (Start[Offset] != 0x7F) Offset += Start[Offset + 2] | (Start[Offset + 3] << 8);
  return Bytes(Start, Start + Offset + 4);
}

class NetworkLoad : public testing::Test {
 protected:
  NetworkLoad() {
    gStarts = 0;
    Disk = fw.AddBootDevice(DiskDevicePath());
    Launcher = fw.AddImage(nullptr, Disk, u"\\EFI\\BOOT\\BOOTIA32.EFI", EfiLoaderCode);
    fake::FileSpec File;
    File.Type = fake::FileSpec::Kind::Data;
    File.Bytes = MODULE;
    fw.AddFile(Disk, MODULE_FILE, File);
    fake::FileSpec Image;
    Image.Entry = ModuleEntry;
    fw.AddImageBuffer(MODULE, Image);
  }

  // Installs a network card: a handle whose path ends in a MAC-address node.
  EFI_HANDLE AddCard() {
    EFI_HANDLE Card = nullptr;
    CardPath = NetworkDevicePath();
    EXPECT_EQ(fw.Install(&Card, gEfiDevicePathProtocolGuid, CardPath.data()), EFI_SUCCESS);
    return Card;
  }

  fake::FakeFirmware fw;
  EFI_HANDLE Disk = nullptr;
  EFI_HANDLE Launcher = nullptr;
  Bytes CardPath;
};

TEST_F(NetworkLoad, TheModuleRunsWithTheCardAsItsDeviceAndAnIpv4NodeFirstInItsFilePath) {
  EFI_HANDLE Card = AddCard();
  UINTN CardSize = 0;
  EXPECT_EQ(NetworkCard(fw.BootServices(), &CardSize), Card);
  EXPECT_EQ(CardSize, CardPath.size());
  EFI_HANDLE Image = nullptr;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  const CHAR8 *Call = nullptr;
  fake::FakeFirmware::RunAs AsLauncher(fw, Launcher);
  ASSERT_EQ(LoadAsNetworkBoot(fw.BootServices(), Launcher, Disk, reinterpret_cast<const CHAR16 *>(MODULE_FILE.c_str()),
                              &Image, &EntryStatus, &Call),
            EFI_SUCCESS)
      << Call;
  EXPECT_EQ(gStarts, 1);
  EXPECT_EQ(EntryStatus, EFI_WARN_WRITE_FAILURE);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = fw.LoadedImage(Image);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->DeviceHandle, Card);
  EXPECT_EQ(Loaded->ParentHandle, Launcher);
  Bytes Ipv4(19, 0);
  Ipv4[0] = 0x03;
  Ipv4[1] = 0x0C;
  Ipv4[2] = 19;
  EXPECT_EQ(PathBytes(Loaded->FilePath), PathOf({Ipv4, FilePathNode(MODULE_FILE)}));
  EXPECT_TRUE(fw.LeakedBlocks(Launcher).empty()) << fw.LeakReport();
}

TEST_F(NetworkLoad, EachFailingStepIsNamedAndNothingIsKept) {
  struct Row {
    const char *Name;
    bool WithCard;
    fake::Service Failing;
    UINTN Nth;
    EFI_STATUS Status;
    EFI_STATUS Wanted;
    const char *CallBegins;
  };
  const Row Rows[] = {
      {"no network card", false, fake::Service::Count, 0, EFI_SUCCESS, EFI_NOT_FOUND, "finding a network card"},
      {"no handles with a path", true, fake::Service::LocateHandleBuffer, 1, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND,
       "finding a network card"},
      {"no memory for the file", true, fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "AllocatePool"},
      {"no memory for the path", true, fake::Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "AllocatePool"},
      {"the firmware refuses the image", true, fake::Service::LoadImage, 1, EFI_SECURITY_VIOLATION,
       EFI_SECURITY_VIOLATION, "LoadImage"},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    EFI_HANDLE Card = Case.WithCard ? AddCard() : nullptr;
    if (Case.Failing != fake::Service::Count) fw.FailCall(Case.Failing, Case.Nth, Case.Status);
    EFI_HANDLE Image = nullptr;
    EFI_STATUS EntryStatus = EFI_SUCCESS;
    const CHAR8 *Call = nullptr;
    fake::FakeFirmware::RunAs AsLauncher(fw, Launcher);
    EXPECT_EQ(LoadAsNetworkBoot(fw.BootServices(), Launcher, Disk, reinterpret_cast<const CHAR16 *>(MODULE_FILE.c_str()),
                                &Image, &EntryStatus, &Call),
              Case.Wanted);
    EXPECT_EQ(std::string(Call).rfind(Case.CallBegins, 0), 0u) << Call;
    EXPECT_EQ(Image, nullptr);
    EXPECT_EQ(EntryStatus, EFI_NOT_STARTED);
    EXPECT_EQ(gStarts, 0);
    EXPECT_TRUE(fw.LeakedBlocks(Launcher).empty()) << fw.LeakReport();
    fw.ClearFailures();
    if (Card != nullptr) fw.BootServices()->UninstallProtocolInterface(Card, &gEfiDevicePathProtocolGuid, CardPath.data());
  }
}

}  // namespace
