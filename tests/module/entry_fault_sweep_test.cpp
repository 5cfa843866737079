// Fault sweep over the entry point: for each scenario a good run's firmware
// calls are recorded, then every call of it in turn fails with every error
// that its service can return, or ends in success with each of its warnings,
// each time on a fresh load. Whatever happens, the entry point reports
// EFI_SUCCESS exactly when its registration completed, its status is the one
// that the steps prescribe for that call and status, it leaves no pool block of its own, after an error nothing
// of it stays installed, and after anything else (the firmware keeps the image)
// a later unload leaves nothing of it and calls nothing through NULL.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"
#include "module/bootrom.h"
#include "service/test_support_service.h"
#include "tests/support/module_load.h"
#include "tests/support/provisioning_outcomes.h"
#include "tests/support/status_values.h"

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

// The one outcome of each call of a scenario's good run, for an error and for a warning: the entry point's
// own steps as they prescribe; the calls of the acquisition as it prescribes, its status being the entry
// point's; the calls of the support driver's own entry point are the driver's (ServiceOwn).
std::vector<CallExpect> EntryOutcomes(Scenario Kind, const std::vector<Service> &Log,
                                      const std::vector<fake::VariableWrite> &Writes) {
  const Expect Fails{Result::Injected}, Passes{Result::Success}, Missing{Result::NotFound};
  std::vector<CallExpect> Out(Log.size(), {{Result::ServiceOwn}, {Result::ServiceOwn}});
  size_t First = std::find(Log.begin(), Log.end(), Service::LocateProtocol) - Log.begin();
  size_t Last = Log.rend() - std::find(Log.rbegin(), Log.rend(), Service::LocateProtocol) - 1;
  if (First >= Log.size()) return Out;
  for (size_t At = 0; At < First; At++) {
    // The module's own StartImage gives its status whatever the entry point did; the driver model counts a
    // warning as success; the loaded image must be read with EFI_SUCCESS.
    Out[At] = {Fails, (At == 0 || Log[At] == Service::HandleProtocol) ? Fails : Passes};
  }
  if (Kind == Scenario::ServiceRunning) {
    Out[First] = {Missing, Missing};  // provisioning from a disk that holds no driver file
  } else {
    std::vector<Service> Acquisition(Log.begin() + First, Log.begin() + Last + 1);
    std::vector<CallExpect> Steps = ExpectedOutcomes(Acquisition, Writes);
    std::copy(Steps.begin(), Steps.end(), Out.begin() + First);
  }
  for (size_t At = Last + 1; At < Log.size(); At++) {
    // TEST_MODULE_PROTOCOL refused: EFI_SUCCESS, unregistered; "bios-version" unread: "?".
    if (Log[At] == Service::InstallProtocolInterface || Log[At] == Service::GetVariable) Out[At] = {Passes, Passes};
  }
  return Out;
}

// Returns a readable name for a run of the sweep, for failure messages.
std::string RunName(Scenario Kind, UINTN Nth, Service Failed, EFI_STATUS Injected) {
  static const char *const Names[] = {"service running", "provisioning", "network provisioning"};
  return std::string(Names[static_cast<int>(Kind)]) + ", call " + std::to_string(Nth) + " (" +
         fake::ServiceName(Failed) + ") fails with " + StatusText(Injected);
}

// The good run of a scenario: its call log and variable writes, after checking that it registers and unloads
// cleanly.
std::vector<Service> GoodRun(Scenario Kind, std::vector<fake::VariableWrite> *Writes) {
  SweepLoad Load(Kind);
  EXPECT_EQ(Load.fw.Start(Load.Image), EFI_SUCCESS);
  EXPECT_TRUE(Load.Registered());
  std::vector<Service> Log = Load.fw.CallLog();
  *Writes = Load.fw.VariableWrites();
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
  std::vector<fake::VariableWrite> Writes;
  const std::vector<Service> Log = GoodRun(Kind, &Writes);
  ASSERT_FALSE(Log.empty());
  const std::vector<CallExpect> Expected = EntryOutcomes(Kind, Log, Writes);
  for (UINTN Nth = 1; Nth <= Log.size(); Nth++) {
    const Service Failed = Log[Nth - 1];
    for (EFI_STATUS Injected : fake::SweepStatusesOf(Failed)) {
      const std::string Name = RunName(Kind, Nth, Failed, Injected);
      SweepLoad Load(Kind);
      Load.fw.FailNthCall(Nth, Injected);
      const EFI_STATUS Status = Load.fw.Start(Load.Image);
      const bool Registered = Load.Registered();

      const Expect &E = EFI_ERROR(Injected) ? Expected[Nth - 1].OnError : Expected[Nth - 1].OnWarning;
      if (E.Status != Result::ServiceOwn) {
        EXPECT_EQ(Status, ExpectedStatus(E, Injected)) << Name << ": returned 0x" << std::hex << Status;
      }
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
