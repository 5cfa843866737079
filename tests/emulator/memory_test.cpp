// The launcher's count of free memory: conventional-memory pages in a memory map, walked by the
// descriptor size the firmware gives.
#include "tests/support/status_values.h"
#include "emulator/launcher/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/launcher/console.h"
#include "fake/fake_console.h"
#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"

namespace {

// One descriptor's fields, as the memory map lays them out.
struct Entry {
  UINT32 Type;
  UINT64 Pages;
};

// Returns a map of Entries with DescriptorSize bytes each; the bytes beyond a descriptor's fields are 0xA5.
std::vector<UINT8> Map(const std::vector<Entry> &Entries, size_t DescriptorSize) {
  std::vector<UINT8> Bytes(Entries.size() * DescriptorSize, 0xA5);
  for (size_t I = 0; I < Entries.size(); ++I) {
    UINT8 *At = Bytes.data() + I * DescriptorSize;
    std::memset(At, 0, 40);
    std::memcpy(At + 0, &Entries[I].Type, 4);   // Type
    std::memcpy(At + 24, &Entries[I].Pages, 8);  // NumberOfPages
  }
  return Bytes;
}

TEST(LauncherMemory, CountsOnlyConventionalMemoryWalkingByTheFirmwaresDescriptorSize) {
  const std::vector<Entry> Entries = {{7, 100}, {4, 50}, {7, 0x100000000ull}, {3, 9}, {7, 1}};
  for (size_t DescriptorSize : {40u, 48u, 64u}) {
    std::vector<UINT8> Bytes = Map(Entries, DescriptorSize);
    EXPECT_EQ(CountConventionalPages(Bytes.data(), Bytes.size(), DescriptorSize), 0x100000000ull + 101)
        << DescriptorSize;
  }
}

TEST(LauncherMemory, APartialDescriptorAndUnusableSizesCountNothingMore) {
  std::vector<UINT8> Bytes = Map({{7, 10}, {7, 20}}, 48);
  // The second descriptor cut short is not read.
  EXPECT_EQ(CountConventionalPages(Bytes.data(), 48 + 39, 48), 10u);
  EXPECT_EQ(CountConventionalPages(Bytes.data(), Bytes.size(), 32), 0u);  // smaller than a descriptor
  EXPECT_EQ(CountConventionalPages(Bytes.data(), Bytes.size(), 0xFFFFFFF0u), 10u);  // one step, then the end
  EXPECT_EQ(CountConventionalPages(nullptr, 96, 48), 0u);
  EXPECT_EQ(CountConventionalPages(Bytes.data(), 0, 48), 0u);
}

// A firmware whose loader keeps 3 pages per LoadImage: its memory map, one conventional descriptor of
// 1000 pages less 3 per load so far.
fake::FakeFirmware *gLoaderFirmware = nullptr;
EFI_STATUS EFIAPI LoaderKeepingMemoryMap(UINTN *MapSize, VOID *Buffer, UINTN *MapKey, UINTN *DescriptorSize,
                                         UINT32 *DescriptorVersion) {
  EFI_MEMORY_DESCRIPTOR *Map = static_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer);
  if (*MapSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    *MapSize = sizeof(EFI_MEMORY_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(Map, 0, sizeof(EFI_MEMORY_DESCRIPTOR));
  Map->Type = EfiConventionalMemory;
  Map->NumberOfPages = 1000 - 3 * gLoaderFirmware->CallCount(fake::Service::LoadImage);
  *MapSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  *MapKey = 1;
  *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  *DescriptorVersion = 1;
  return EFI_SUCCESS;
}

// A firmware that checks signatures and defers its refusal: the image is loaded, and the call fails.
EFI_IMAGE_LOAD gFirmwareLoadImage = nullptr;
EFI_STATUS EFIAPI RefusingLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                    VOID *Source, UINTN SourceSize, EFI_HANDLE *Image) {
  EFI_STATUS Status = gFirmwareLoadImage(BootPolicy, Parent, Path, Source, SourceSize, Image);
  return Status == EFI_SUCCESS ? EFI_SECURITY_VIOLATION : Status;
}

TEST(LauncherLoaderProbe, LoadsAndUnloadsTheImageBetweenTwoFiguresAndSaysHowItWent) {
  struct Row {
    const char *Name;
    bool ImageThere;
    bool Refusing;
    fake::Service Failing;  // the service failed at its FailingCall-th call (0: none)
    UINTN FailingCall;
    EFI_STATUS Status;
    std::string Lines;
  };
  const Row Rows[] = {
      {"three loads, each one unloaded", true, false, fake::Service::LoadImage, 0, EFI_SUCCESS,
       ("MEMORY|probe-before|997\r\nMEMORY|probe-after|988\r\nPROBE|3|" + StatusText(0) + "\r\n")},
      {"no image on the disk", false, false, fake::Service::LoadImage, 0, EFI_SUCCESS, "PROBE|absent\r\n"},
      {"the image cannot be loaded at all", true, false, fake::Service::LoadImage, 1, EFI_LOAD_ERROR,
       ("PROBE|0|" + ErrorHex(0x01) + "\r\n")},
      {"a refused image, loaded all the same, is unloaded", true, true, fake::Service::LoadImage, 0, EFI_SUCCESS,
       ("PROBE|0|" + ErrorHex(0x1A) + "\r\n")},
      {"a later load fails", true, false, fake::Service::LoadImage, 3, EFI_OUT_OF_RESOURCES,
       ("MEMORY|probe-before|997\r\nMEMORY|probe-after|991\r\nPROBE|1|" + ErrorHex(0x09) + "\r\n")},
      {"an unload fails", true, false, fake::Service::UnloadImage, 2, EFI_INVALID_PARAMETER,
       ("MEMORY|probe-before|997\r\nMEMORY|probe-after|994\r\nPROBE|0|" + ErrorHex(0x02) + "\r\n")},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    fake::FakeFirmware Firmware;
    gLoaderFirmware = &Firmware;
    Firmware.BootServices()->GetMemoryMap = LoaderKeepingMemoryMap;
    gFirmwareLoadImage = Firmware.BootServices()->LoadImage;
    if (Case.Refusing) {
      Firmware.BootServices()->LoadImage = RefusingLoadImage;
    }
    fake::FakeConsole Lines;
    LineBind(Lines.Protocol());
    EFI_HANDLE Disk = Firmware.AddBootDevice(DiskDevicePath());
    EFI_HANDLE Launcher = Firmware.AddImage(nullptr, Disk, u"\\EFI\\BOOT\\BOOTIA32.EFI", EfiLoaderCode);
    if (Case.ImageThere) {
      Firmware.AddFile(Disk, u"\\EFI\\diags\\DoNothing.efi", fake::FileSpec{});
    }
    Bytes Path =
        PathOf({AcpiRootNode(), PciNode(0x1F, 2), HardDriveNode(1), FilePathNode(u"\\EFI\\diags\\DoNothing.efi")});
    if (Case.FailingCall != 0) {
      Firmware.FailCall(Case.Failing, Case.FailingCall, Case.Status);
    }
    const size_t Blocks = Firmware.LiveBlocks().size();
    ProbeLoader(Firmware.BootServices(), Launcher, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), 3);
    LineBind(nullptr);
    EXPECT_EQ(Lines.Ascii(), Case.Lines);
    // Never started, and every image that was loaded is gone again but for one whose unload failed.
    EXPECT_EQ(Firmware.CallCount(fake::Service::StartImage), 0u);
    const size_t Stuck = Case.Failing == fake::Service::UnloadImage ? 1 : 0;
    EXPECT_EQ(Firmware.LiveBlocks().size() - Stuck, Blocks) << Firmware.LeakReport();
  }
}

}  // namespace
