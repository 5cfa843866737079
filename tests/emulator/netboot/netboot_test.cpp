// The network boot program on the fake firmware with a fake PXE card and RAM disk protocol: what
// the firmware holds afterwards (a RAM disk with the served image, or none and nothing left in the
// pool), what was asked of the server, and what the screen says. The RAM disk's type is the virtual
// disk of the UEFI standard (77AB535A-45FC-624B-5560-F7B281D1F96E); TFTP error 1 is "file not found"
// (RFC 1350).
#include "emulator/netboot/netboot.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake/fake_firmware.h"
#include "fake/fake_pxe.h"
#include "tests/support/status_values.h"

namespace {

const std::array<UINT8, 4> SERVER = {192, 0, 2, 10};
// The card's path: PciRoot(0)/Pci(1,0)/MAC(...)/IPv4(...), end.
const std::vector<UINT8> CARD_PATH = {
    0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // ACPI PciRoot(0)
    0x01, 0x01, 0x06, 0x00, 0x00, 0x01,                                      // Pci(1,0)
    0x03, 0x0B, 0x25, 0x00, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,  // MAC
    0x7F, 0xFF, 0x04, 0x00};
const UINT8 VIRTUAL_DISK[16] = {0x5A, 0x53, 0xAB, 0x77, 0xFC, 0x45, 0x4B, 0x62,
                                0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E};
// The removable-media boot file of the architecture under test.
const std::u16string BOOT_FILE = sizeof(void *) == 4 ? u"\\EFI\\BOOT\\BOOTIA32.EFI" : u"\\EFI\\BOOT\\BOOTX64.EFI";
const std::string BOOT_FILE_SHOWN = sizeof(void *) == 4 ? "\\EFI\\BOOT\\BOOTIA32.EFI" : "\\EFI\\BOOT\\BOOTX64.EFI";

// The status the fake launcher returns, and the device it found itself loaded from.
constexpr UINTN LAUNCHER_STATUS = ErrorStatus(21);
EFI_HANDLE gLauncherDevice = nullptr;
UINTN gLauncherRuns = 0;
// The RAM disks as the launcher found them.
const fake::FakeRamDiskProtocol *gRamDisks = nullptr;
std::vector<fake::RamDisk> gDisksWhileRunning;

// The launcher on the RAM disk: notes where it was loaded from; returns LAUNCHER_STATUS.
EFI_STATUS EFIAPI FakeLauncher(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  ++gLauncherRuns;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (SystemTable->BootServices->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid,
                                                reinterpret_cast<VOID **>(&Loaded)) == EFI_SUCCESS) {
    gLauncherDevice = Loaded->DeviceHandle;
  }
  gDisksWhileRunning = gRamDisks->Disks();
  return LAUNCHER_STATUS;
}

// An image of Bytes bytes, each its offset's low byte mixed, so that a byte out of place shows.
std::vector<UINT8> Image(size_t Bytes) {
  std::vector<UINT8> Result(Bytes);
  for (size_t Index = 0; Index < Bytes; ++Index) Result[Index] = static_cast<UINT8>(Index * 7 + (Index >> 8));
  return Result;
}

// A machine booted by PXE: the card, its server holding the image, the RAM disk protocol whose disks
// hold the launcher, and the program loaded from the card.
struct Machine {
  fake::FakeFirmware Firmware;
  fake::FakePxeCard Card{Firmware, CARD_PATH, SERVER, "diags/netboot.efi"};
  std::unique_ptr<fake::FakeRamDiskProtocol> RamDisk = std::make_unique<fake::FakeRamDiskProtocol>(Firmware);
  std::vector<UINT8> Served = Image(3 * 4096 + 100);
  EFI_HANDLE Program = nullptr;

  Machine() {
    gLauncherDevice = nullptr;
    gLauncherRuns = 0;
    gRamDisks = RamDisk.get();
    gDisksWhileRunning.clear();
    Card.AddFile("diags/diags.img", Served);
    fake::FileSpec Launcher;
    Launcher.Entry = FakeLauncher;
    Launcher.CodeType = EfiLoaderCode;
    Launcher.Bytes.assign(64, 0);
    RamDisk->Holds(BOOT_FILE, Launcher);
    Program = Firmware.AddImage(nullptr, Card.Handle(), u"", EfiLoaderCode);
  }

  // Runs the program as the firmware's PXE boot starts it; returns its status.
  EFI_STATUS Boot() {
    fake::FakeFirmware::RunAs As(Firmware, Program);
    return NetbootRun(Program, Firmware.SystemTable());
  }

  // Checks what a boot that stopped leaves: no RAM disk, no launcher run, nothing in the pool, and
  // the screen's reason.
  void ExpectStopped(const std::string &Reason, UINTN Status) {
    EXPECT_TRUE(RamDisk == nullptr || RamDisk->Disks().empty());
    EXPECT_EQ(gLauncherRuns, 0u);
    EXPECT_TRUE(Firmware.LeakedBlocks(Program).empty()) << Firmware.LeakReport();
    EXPECT_NE(Firmware.ConOut().Ascii().find("Network boot stopped: " + Reason + " (" + StatusText(Status) + ")\r\n"),
              std::string::npos)
        << Firmware.ConOut().Ascii();
  }
};

// Names the boot file Name in the card's DHCP answer.
void BootFileIs(Machine &M, const char *Name) {
  std::snprintf(reinterpret_cast<char *>(M.Card.Mode().DhcpAck.Dhcpv4.BootpBootFile), 128, "%s", Name);
}

TEST(Netboot, TheServedImageBecomesARamDiskBehindTheCardAndTheLauncherStartsFromIt) {
  Machine M;
  EXPECT_EQ(M.Boot(), LAUNCHER_STATUS);
  EXPECT_EQ(M.Card.Asked(), (std::vector<std::string>{"diags/diags.img", "diags/diags.img"}));
  ASSERT_EQ(gLauncherRuns, 1u);
  ASSERT_EQ(gDisksWhileRunning.size(), 1u);
  const fake::RamDisk &Disk = gDisksWhileRunning[0];
  EXPECT_EQ(Disk.Bytes, M.Served);
  EXPECT_EQ(Disk.Size, M.Served.size());
  EXPECT_EQ(std::memcmp(&Disk.Type, VIRTUAL_DISK, sizeof(VIRTUAL_DISK)), 0);
  // The disk's path is the card's, then the RAM disk node.
  ASSERT_GT(Disk.Path.size(), CARD_PATH.size());
  EXPECT_TRUE(std::equal(CARD_PATH.begin(), CARD_PATH.end() - 4, Disk.Path.begin()));
  EXPECT_EQ(Disk.Path[CARD_PATH.size() - 4], 0x04);
  EXPECT_EQ(Disk.Path[CARD_PATH.size() - 3], 0x09);
  EXPECT_EQ(gLauncherDevice, Disk.Partition);
  // A launcher that returns ends the boot: the disk is gone, its memory freed.
  EXPECT_TRUE(M.RamDisk->Disks().empty());
  EXPECT_TRUE(M.Firmware.LeakedBlocks(M.Program).empty()) << M.Firmware.LeakReport();
  EXPECT_EQ(M.Firmware.ConOut().Ascii(),
            "Network boot of the diagnostics\r\nFetching diags/diags.img by TFTP from 192.0.2.10\r\n"
            "Fetched diags/diags.img (12 KiB)\r\nStarting " + BOOT_FILE_SHOWN + " from the RAM disk\r\n"
            "Network boot stopped: the launcher returned (" + StatusText(LAUNCHER_STATUS) + ")\r\n");
}

TEST(Netboot, ABootFileWithoutAFolderHasTheImageReadFromTheTopFolder) {
  Machine M;
  BootFileIs(M, "netboot.efi");
  M.Card.AddFile("diags.img", M.Served);
  EXPECT_EQ(M.Boot(), LAUNCHER_STATUS);
  EXPECT_EQ(M.Card.Asked(), (std::vector<std::string>{"diags.img", "diags.img"}));
  EXPECT_EQ(gDisksWhileRunning.size(), 1u);
}

// A boot that cannot go on: what is wrong with the machine, and the status and reason it stops with.
struct StopCase {
  const char *What;
  void (*Spoil)(Machine &M);
  UINTN Status;
  std::string Reason;
};

TEST(Netboot, WhatTheServerOrTheFirmwareLacksStopsTheBootWithTheReasonAndNothingLeft) {
  const StopCase Cases[] = {
      {"no server", [](Machine &M) { M.Card.NoServer(); }, ErrorStatus(18),
       "cannot learn the size of diags/diags.img: no answer from the TFTP server"},
      {"no such file", [](Machine &M) { BootFileIs(M, "other/netboot.efi"); }, ErrorStatus(23),
       "cannot learn the size of other/diags.img: the server has no such file"},
      {"a read that times out", [](Machine &M) { M.Card.TimeoutAfter(5000); }, ErrorStatus(18),
       "cannot read diags/diags.img: no answer from the TFTP server"},
      {"an empty image", [](Machine &M) { M.Card.AddFile("diags/diags.img", {}); }, ErrorStatus(4),
       "the server's image is empty or too large for this machine"},
      {"no RAM disk protocol", [](Machine &M) { M.RamDisk.reset(); }, ErrorStatus(14),
       "this firmware has no RAM disk protocol"},
      {"a RAM disk refused",
       [](Machine &M) { M.RamDisk->FailMemberAlways(fake::FakeRamDiskProtocol::Member::Register, ErrorStatus(9)); },
       ErrorStatus(9), "the firmware did not register the image as a RAM disk"},
      {"no memory", [](Machine &M) { M.Firmware.FailCall(fake::Service::AllocatePool, 1, ErrorStatus(9)); },
       ErrorStatus(9), "no memory for the image"},
      {"a base code not started", [](Machine &M) { M.Card.Mode().Started = FALSE; }, ErrorStatus(6),
       "the PXE base code holds no IPv4 DHCP answer"},
      {"started from a stick",
       [](Machine &M) {
         EFI_HANDLE Stick = M.Firmware.AddBootDevice({0x04, 0x04, 0x08, 0x00, 'A', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00});
         M.Program = M.Firmware.AddImage(nullptr, Stick, u"", EfiLoaderCode);
       },
       ErrorStatus(3), "the device this program was started from has no PXE base code (not booted by PXE)"},
  };
  for (const StopCase &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Machine M;
    Case.Spoil(M);
    EXPECT_EQ(M.Boot(), Case.Status);
    M.ExpectStopped(Case.Reason, Case.Status);
  }
}

TEST(Netboot, ADiskWithoutTheBootFileIsUnregisteredAndItsMemoryFreed) {
  Machine M;
  M.RamDisk.reset();
  M.RamDisk = std::make_unique<fake::FakeRamDiskProtocol>(M.Firmware);
  EXPECT_EQ(M.Boot(), ErrorStatus(14));
  M.ExpectStopped("cannot load the RAM disk's boot file " + BOOT_FILE_SHOWN, ErrorStatus(14));
  EXPECT_EQ(M.RamDisk->Calls(fake::FakeRamDiskProtocol::Member::Unregister), 1u);
}

// Lines of every length across the screen's 64-character pieces arrive whole, each with its CR LF.
TEST(Netboot, LinesOfEveryLengthReachTheScreenWhole) {
  for (size_t Folder = 1; Folder <= 70; ++Folder) {
    Machine M;
    std::string Name = std::string(Folder, 'f') + "/diags.img";
    BootFileIs(M, (std::string(Folder, 'f') + "/netboot.efi").c_str());
    M.Card.AddFile(Name, M.Served);
    M.Boot();
    EXPECT_NE(M.Firmware.ConOut().Ascii().find("\r\nFetching " + Name + " by TFTP from 192.0.2.10\r\nFetched " + Name +
                                               " (12 KiB)\r\n"),
              std::string::npos)
        << M.Firmware.ConOut().Ascii();
  }
}

// Every firmware call of a boot, failed in turn with each status it may return: the boot starts the
// launcher from a RAM disk that holds the image or not, and either way ends with the reason on the screen
// and nothing left behind.
TEST(Netboot, EveryCallFailedInTurnLeavesARamDiskAndTheLauncherOrNothing) {
  UINTN Calls = 0;
  {
    Machine M;
    M.Firmware.ResetCallCounts();
    M.Boot();
    Calls = M.Firmware.TotalCalls();
  }
  for (UINTN Nth = 1; Nth <= Calls; ++Nth) {
    std::vector<fake::Service> Log;
    {
      Machine M;
      M.Firmware.ResetCallCounts();
      M.Boot();
      Log = M.Firmware.CallLog();
    }
    for (EFI_STATUS Status : fake::SweepStatusesOf(Log[Nth - 1])) {
      Machine M;
      M.Firmware.ResetCallCounts();
      M.Firmware.FailNthCall(Nth, Status);
      EFI_STATUS Result = M.Boot();
      SCOPED_TRACE(std::string(fake::ServiceName(Log[Nth - 1])) + " " + StatusText(Status));
      if (gLauncherRuns == 1) {
        EXPECT_EQ(Result, LAUNCHER_STATUS);
        ASSERT_EQ(gDisksWhileRunning.size(), 1u);
        EXPECT_EQ(gDisksWhileRunning[0].Bytes, M.Served);
      }
      EXPECT_TRUE(M.RamDisk->Disks().empty());
      EXPECT_TRUE(M.Firmware.LeakedBlocks(M.Program).empty()) << M.Firmware.LeakReport();
      EXPECT_NE(M.Firmware.ConOut().Ascii().find("Network boot stopped: "), std::string::npos);
    }
  }
  // The base code's and the RAM disk's members, each status they may return.
  for (UINTN Nth = 1; Nth <= 2; ++Nth) {
    for (EFI_STATUS Status : {ErrorStatus(2), ErrorStatus(7), ErrorStatus(9), ErrorStatus(18), ErrorStatus(23),
                              ErrorStatus(22), ErrorStatus(21)}) {
      Machine M;
      M.Card.FailMtftp(Nth, Status);
      EXPECT_EQ(M.Boot(), Status);
      EXPECT_TRUE(M.RamDisk->Disks().empty());
      EXPECT_TRUE(M.Firmware.LeakedBlocks(M.Program).empty()) << M.Firmware.LeakReport();
    }
  }
}

}  // namespace
