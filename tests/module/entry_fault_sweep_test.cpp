// Fault sweep over the entry point: for each scenario a good run's firmware
// calls are recorded, then every call of it in turn fails with every error
// that its service can return, or ends in success with each of its warnings,
// each time on a fresh load. Whatever happens, the entry point reports
// EFI_SUCCESS exactly when its registration completed, its status follows from
// the injected one, it leaves no pool block of its own, after an error nothing
// of it stays installed, and after anything else (the firmware keeps the image)
// a later unload leaves nothing of it and calls nothing through NULL.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"
#include "module/bootrom.h"
#include "service/test_support_service.h"
#include "tests/support/module_load.h"

namespace {

using fake::Service;

// Where the provisioning scenarios keep the support driver: the boot directory, then the runtime files.
const std::u16string DRIVER_PATH = u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi";

enum class Scenario { ServiceRunning, Provisioning, NetworkProvisioning };

// A fresh load of the module in one scenario, with the call log starting at the module's StartImage.
struct SweepLoad {
  TestBed Bed;
  fake::FakeFirmware &fw = Bed.Firmware;
  EFI_HANDLE Device = nullptr;
  EFI_HANDLE Image = nullptr;

  explicit SweepLoad(Scenario Kind) {
    bool Network = Kind == Scenario::NetworkProvisioning;
    Device = fw.AddBootDevice(Network ? NetworkDevicePath() : DiskDevicePath());
    if (Kind == Scenario::ServiceRunning) {
      EFI_STATUS Started = EFI_SUCCESS;
      Bed.StartService(Device, &Started);
      EXPECT_EQ(Started, EFI_SUCCESS);
    } else if (Network) {
      // Files of a network boot come from the server that the IPv4 node behind the card names.
      Bytes Server = NetworkDevicePath();
      Server.resize(Server.size() - 4);
      Server = PathOf({Server, Ipv4Node()});
      fw.AddFile(fw.AddBootDevice(Server), DRIVER_PATH, TestSupportDriverFile());
    } else {
      fw.AddFile(Device, DRIVER_PATH, TestSupportDriverFile());
    }
    Image = Network ? Bed.LoadModuleWithPath(Device, PathOf({Ipv4Node(), FilePathNode(MODULE_FILE_PATH)}))
                    : Bed.LoadModule(Device, MODULE_FILE_PATH);
    fw.ResetCallCounts();
  }

  // Returns whether the service holds the module's registration.
  bool Registered() const {
    TS_REGISTRATION_INFO Info;
    return TsRegistrationOf(Image, &Info) != FALSE;
  }

  // Returns whether an interface of the module's static data is installed on any handle.
  bool ModuleInterfaceInstalled() const { return Bed.ModuleInterfaceInstalled(); }
};

// Returns the statuses the entry point may return when call Failed of the good run returns Injected.
std::vector<EFI_STATUS> AllowedStatuses(Scenario Kind, Service Failed, UINTN Nth, EFI_STATUS Injected) {
  if (Nth == 1) {
    return {Injected};  // the module's own StartImage: the firmware's status, whatever the entry point did
  }
  const bool Network = Kind == Scenario::NetworkProvisioning;
  if (!EFI_ERROR(Injected)) {
    // A step that takes anything but EFI_SUCCESS as a failure passes the warning up; the others go on. A
    // warned lookup of a running service leads into provisioning, and in the network case a warned read
    // of the stored path makes the boot one from the card, which holds no driver file.
    std::vector<EFI_STATUS> Allowed = {EFI_SUCCESS, Injected};
    if ((Failed == Service::LocateProtocol && Kind == Scenario::ServiceRunning) ||
        (Failed == Service::GetVariable && Network)) {
      Allowed.push_back(EFI_NOT_FOUND);
    }
    return Allowed;
  }
  switch (Failed) {
    case Service::AllocatePool:
      // In the network case the test for the card's MAC node reads the stored path back: when that fails,
      // the boot is taken as one from the card itself, which holds no driver file.
      return Network ? std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}
                     : std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES};
    case Service::GetVariable:
      return Network ? std::vector<EFI_STATUS>{EFI_SUCCESS, Injected, EFI_NOT_FOUND}
                     : std::vector<EFI_STATUS>{EFI_SUCCESS, Injected};
    case Service::FreePool:
    case Service::ConnectController:
      return {EFI_SUCCESS};
    case Service::SetVariable:
    case Service::LoadImage:
      return {Injected};
    case Service::LocateProtocol:
      // While the service runs, a failed lookup leads into provisioning, and no driver file is on the disk.
      return Kind == Scenario::ServiceRunning ? std::vector<EFI_STATUS>{EFI_NOT_FOUND, Injected}
                                              : std::vector<EFI_STATUS>{Injected, EFI_SUCCESS};
    default:
      return {EFI_SUCCESS, Injected};
  }
}

// Returns a readable name for a run of the sweep, for failure messages.
std::string RunName(Scenario Kind, UINTN Nth, Service Failed, EFI_STATUS Injected) {
  static const char *const Names[] = {"service running", "provisioning", "network provisioning"};
  char Status[16];
  std::snprintf(Status, sizeof(Status), "0x%08X", static_cast<unsigned>(Injected));
  return std::string(Names[static_cast<int>(Kind)]) + ", call " + std::to_string(Nth) + " (" +
         fake::ServiceName(Failed) + ") fails with " + Status;
}

// The good run of a scenario: its call log, after checking that it registers and unloads cleanly.
std::vector<Service> GoodRun(Scenario Kind) {
  SweepLoad Load(Kind);
  EXPECT_EQ(Load.fw.Start(Load.Image), EFI_SUCCESS);
  EXPECT_TRUE(Load.Registered());
  std::vector<Service> Log = Load.fw.CallLog();
  if (Kind == Scenario::NetworkProvisioning) {
    UINTN DeviceWrites = 0;
    for (const fake::VariableWrite &Write : Load.fw.VariableWrites()) {
      DeviceWrites += Write.Name == u"boot-device" ? 1 : 0;
    }
    EXPECT_EQ(DeviceWrites, 2u) << "the network scenario did not take the network branch";
  }
  EXPECT_EQ(Load.fw.Unload(Load.Image), EFI_SUCCESS);
  EXPECT_FALSE(Load.ModuleInterfaceInstalled());
  EXPECT_TRUE(Load.fw.LeakedBlocks(Load.Image).empty()) << Load.fw.LeakReport();
  return Log;
}

// Fails each call of the scenario's good run in turn with each of its errors and checks every outcome.
void Sweep(Scenario Kind) {
  const std::vector<Service> Log = GoodRun(Kind);
  ASSERT_FALSE(Log.empty());
  for (UINTN Nth = 1; Nth <= Log.size(); Nth++) {
    const Service Failed = Log[Nth - 1];
    for (EFI_STATUS Injected : fake::SweepStatusesOf(Failed)) {
      const std::string Name = RunName(Kind, Nth, Failed, Injected);
      SweepLoad Load(Kind);
      Load.fw.FailNthCall(Nth, Injected);
      const EFI_STATUS Status = Load.fw.Start(Load.Image);
      const bool Registered = Load.Registered();

      const std::vector<EFI_STATUS> Allowed = AllowedStatuses(Kind, Failed, Nth, Injected);
      EXPECT_TRUE(std::find(Allowed.begin(), Allowed.end(), Status) != Allowed.end())
          << Name << ": returned 0x" << std::hex << Status;
      // A warning of the module's own StartImage comes after the whole entry point ran.
      const EFI_STATUS EntryStatus = Nth == 1 && !EFI_ERROR(Injected) ? EFI_SUCCESS : Status;
      EXPECT_EQ(Registered, EntryStatus == EFI_SUCCESS && Load.ModuleInterfaceInstalled() &&
                                Load.fw.HasProtocol(Load.Image, gTestModuleProtocolGuid))
          << Name << ": registration and status disagree";
      if (EntryStatus == EFI_SUCCESS && !Registered) {
        // Only a failed install of the module's protocol ends this way: driver model kept, nothing else.
        EXPECT_EQ(Failed, Service::InstallProtocolInterface) << Name;
        EXPECT_FALSE(Load.fw.HasProtocol(Load.Image, gTestModuleProtocolGuid)) << Name;
        EXPECT_EQ(TsContextAttributeCount(Load.Image), 0u) << Name;
      }
      EXPECT_TRUE(Load.fw.LeakedBlocks(Load.Image).empty()) << Name << "\n" << Load.fw.LeakReport();
      EXPECT_EQ(Load.fw.BadFrees(), 0u) << Name;
      if (Nth > 1) {
        EXPECT_EQ(Load.fw.ImageLoaded(Load.Image), !EFI_ERROR(Status)) << Name << ": kept or released wrongly";
      }
      if (EFI_ERROR(Status)) {
        EXPECT_TRUE(Load.fw.DanglingInterfaces().empty()) << Name << ": interfaces left on a released image";
        EXPECT_FALSE(Load.ModuleInterfaceInstalled()) << Name << ": a protocol of the module stays installed";
        EXPECT_EQ(TsContextAttributeCount(Load.Image), 0u) << Name << ": the context stays open";
      } else {
        if (EntryStatus != EFI_SUCCESS) {
          EXPECT_FALSE(Load.ModuleInterfaceInstalled()) << Name << ": a warning left a protocol installed";
        }
        Load.fw.ClearFailures();
        const bool Unloadable = Load.fw.LoadedImage(Load.Image)->Unload != nullptr;
        EXPECT_EQ(Load.fw.Unload(Load.Image), Unloadable ? EFI_SUCCESS : EFI_UNSUPPORTED) << Name;
        EXPECT_FALSE(Load.ModuleInterfaceInstalled()) << Name << ": the unload left a protocol installed";
        EXPECT_FALSE(Load.Registered()) << Name << ": the unload left the registration";
        EXPECT_EQ(TsContextAttributeCount(Load.Image), 0u) << Name << ": the unload left the context";
        EXPECT_TRUE(Load.fw.DanglingInterfaces().empty()) << Name << ": interfaces left on a released image";
        EXPECT_TRUE(Load.fw.LeakedBlocks(Load.Image).empty()) << Name << "\n" << Load.fw.LeakReport();
      }
      if (::testing::Test::HasFailure()) {
        return;  // the first failing run says enough; the rest would repeat it
      }
    }
  }
}

TEST(EntryFaultSweep, ServiceRunning) { Sweep(Scenario::ServiceRunning); }

TEST(EntryFaultSweep, Provisioning) { Sweep(Scenario::Provisioning); }

TEST(EntryFaultSweep, NetworkProvisioning) { Sweep(Scenario::NetworkProvisioning); }

}  // namespace
