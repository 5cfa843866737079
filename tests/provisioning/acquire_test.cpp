// Tests of the support service acquisition, alone and through the module's entry point.
#include "provisioning/acquire.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/globals.h"
#include "module/bootrom.h"
#include "provisioning/loader.h"
#include "service/test_support_service.h"
#include "test_support.h"
#include "testsupport/test_support_client.h"
#include "tests/support/fixtures.h"

namespace {

const std::u16string DRIVER_FILE = u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi";

std::vector<UINT8> Text(const std::string &Value) {
  std::vector<UINT8> Data(Value.begin(), Value.end());
  Data.push_back(0);
  return Data;
}

// Every variable write of a run has the attributes 0x00000002 alone.
void ExpectBootServiceAttributesOnly(const fake::FakeFirmware &fw) {
  for (const fake::VariableWrite &Write : fw.VariableWrites()) {
    if (!Write.Data.empty()) {
      EXPECT_EQ(Write.Attributes, 0x00000002u) << std::string(Write.Name.begin(), Write.Name.end());
    }
  }
}

class AcquireTest : public ModuleLoad {
 protected:
  AcquireTest() { InitFirmwareGlobals(Image, fw.SystemTable()); }
  // Runs the acquisition as the module image Module would.
  EFI_STATUS Acquire(EFI_HANDLE Module) {
    fake::FakeFirmware::RunAs As(fw, Module);
    return AcquireTestSupport(Module);
  }
  // A fresh module image on Device with the raw FilePath, the globals back at their load-time values.
  EFI_HANDLE FreshModule(EFI_HANDLE Device, const Bytes &FilePath) {
    ResetModuleGlobals();
    EFI_HANDLE Module = fw.AddImageWithPath(nullptr, Device, FilePath);
    InitFirmwareGlobals(Module, fw.SystemTable());
    return Module;
  }
  // The stored data of variable Name, empty when it is absent.
  std::vector<UINT8> Var(const std::u16string &Name) const {
    auto V = fw.GetVariable(Name, gDiagsVariableGuid);
    return V ? V->Data : std::vector<UINT8>{};
  }
  // The data of every "boot-device" write from the From-th variable write on.
  std::vector<std::vector<UINT8>> BootDeviceWrites(size_t From = 0) const {
    std::vector<std::vector<UINT8>> Writes;
    for (size_t At = From; At < fw.VariableWrites().size(); At++) {
      if (fw.VariableWrites()[At].Name == u"boot-device") Writes.push_back(fw.VariableWrites()[At].Data);
    }
    return Writes;
  }
};

TEST_F(AcquireTest, ServiceAlreadyRunningIsBoundWithoutWritingAnything) {
  StartService();
  EXPECT_EQ(Acquire(Image), EFI_SUCCESS);
  EXPECT_EQ(gTestSupport, TsServiceProtocol());
  EXPECT_EQ(gSupportAgentHandle, Image);
  EXPECT_TRUE(fw.VariableWrites().empty());
}

TEST_F(AcquireTest, ProvisionsTheServiceFromTheBootDisk) {
  fw.AddFile(BootDevice, DRIVER_FILE, TestSupportDriverFile());
  EXPECT_EQ(Acquire(Image), EFI_SUCCESS);

  EXPECT_EQ(Var(u"boot-device"), DiskDevicePath());
  EXPECT_EQ(Var(u"boot-path"), Text("/EFI/diags/"));
  EXPECT_EQ(Var(u"TestSupport"), std::vector<UINT8>{1});
  ASSERT_EQ(fw.VariableWrites().size(), 3u);
  EXPECT_EQ(fw.VariableWrites()[0].Name, u"boot-device");
  EXPECT_EQ(fw.VariableWrites()[1].Name, u"boot-path");
  EXPECT_EQ(fw.VariableWrites()[2].Name, u"TestSupport");
  ExpectBootServiceAttributesOnly(fw);

  ASSERT_NE(gSupportDriverHandle, nullptr);
  EXPECT_TRUE(fw.ImageStarted(gSupportDriverHandle));
  EXPECT_EQ(fw.LoadedImage(gSupportDriverHandle)->DeviceHandle, BootDevice);
  EXPECT_EQ(BytesOfPath(fw.LoadedImage(gSupportDriverHandle)->FilePath), PathOf({FilePathNode(DRIVER_FILE)}));
  EXPECT_EQ(gTestSupport, fw.Interface(gSupportDriverHandle, gTestSupportProtocolGuid));
  EXPECT_EQ(gSupportAgentHandle, Image);
  ExpectEveryHandleConnectedRecursively(fw);

  // The module's own file path now ends where its file-path node stood.
  EXPECT_EQ(BytesOfPath(fw.LoadedImage(Image)->FilePath), EndNode());
  EXPECT_TRUE(fw.LeakedBlocks(Image).empty()) << fw.LeakReport();
  EXPECT_EQ(fw.ConOut().Ascii(), "");
}

TEST_F(AcquireTest, EntryPointProvisionsBindsAndRegisters) {
  fw.AddFile(BootDevice, DRIVER_FILE, TestSupportDriverFile());
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"boot-device"), DiskDevicePath());
  EXPECT_EQ(Var(u"boot-path"), Text("/EFI/diags/"));
  EXPECT_EQ(Var(u"TestSupport"), std::vector<UINT8>{1});
  ExpectBootServiceAttributesOnly(fw);
  ExpectEveryHandleConnectedRecursively(fw);
  TS_REGISTRATION_INFO Info = {};
  ASSERT_TRUE(TsRegistrationOf(Image, &Info));
  EXPECT_EQ(Info.TestCount, 2u);
  EXPECT_EQ(Info.ErrorCount, 10u);
  EXPECT_TRUE(fw.HasProtocol(Image, gTestModuleProtocolGuid));
  EXPECT_TRUE(fw.LeakedBlocks(Image).empty()) << fw.LeakReport();
}

TEST_F(AcquireTest, BootPathFollowsTheModulesFileName) {
  struct Row {
    Bytes FilePath;
    std::string BootPath;
  };
  const Row Rows[] = {
      {PathOf({FilePathNode(u"\\EFI\\diags\\Test.efi")}), "/EFI/diags/"},
      {PathOf({FilePathNode(u"\\EFI\\tools\\boot.efi")}), "/EFI/tools/"},
      {PathOf({FilePathNode(u"\\EFI\\diags")}), "/EFI/"},
      {PathOf({FilePathNode(u"\\diags")}), "/"},
      {PathOf({FilePathNode(u"\\EFI\\Tests")}), "/EFI/Tests/"},
      {PathOf({FilePathNode(u"\\EFI\\BOOT\\BOOTIA32.EFI")}), "/EFI/BOOT/BOOTIA32.EFI/"},
      // The markers are whole: "/diag" and "/boot" alone are neither.
      {PathOf({FilePathNode(u"\\EFI\\diagnose\\Tool.efi")}), "/EFI/diagnose/Tool.efi/"},
      {PathOf({FilePathNode(u"\\EFI\\boot\\Tool.efi")}), "/EFI/boot/Tool.efi/"},
      {PathOf({FilePathNode(u"\\")}), "/"},
      {PathOf({FilePathNode(u"")}), "/"},
      {PathOf({HardDriveNode(2)}), ""},
      {PathOf({HardDriveNode(2), FilePathNode(u"\\EFI\\diags\\Test.efi")}), "/EFI/diags/"},
      // Names at the buffer limits: 254 characters get their '/', 255 with a marker need none.
      {PathOf({FilePathNode(u"\\" + std::u16string(253, u'a'))}), "/" + std::string(253, 'a') + "/"},
      {PathOf({FilePathNode(u"\\diags\\" + std::u16string(248, u'a'))}), "/diags/"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.BootPath);
    EFI_HANDLE Module = FreshModule(BootDevice, R.FilePath);
    Acquire(Module);  // no driver file: the load fails, the variables stay
    EXPECT_EQ(Var(u"boot-path"), Text(R.BootPath));
  }
  ExpectBootServiceAttributesOnly(fw);
}

TEST_F(AcquireTest, NoFilePathNodeStoresTheEmptyBootPathAndLoadsAnyway) {
  fw.AddFile(BootDevice, u"\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi", TestSupportDriverFile());
  EFI_HANDLE Module = FreshModule(BootDevice, PathOf({HardDriveNode(2)}));
  fw.ResetCallCounts();
  EFI_STATUS Status = Acquire(Module);
  EXPECT_EQ(Var(u"boot-path"), std::vector<UINT8>{0});
  EXPECT_EQ(fw.CallCount(fake::Service::LoadImage), 1u);
  if (Status == EFI_SUCCESS) {
    EXPECT_EQ(gTestSupport, TsServiceProtocol());
  }
}

TEST_F(AcquireTest, NamesThatDoNotFitAreRefusedBeforeBootPathIsWritten) {
  struct Row {
    std::u16string Name;
    bool PathUnchanged;  // the split refused before cutting the path
  };
  const Row Rows[] = {
      {u"\\" + std::u16string(254, u'a'), false},  // 255 characters and its '/' need 257 bytes
      {u"\\" + std::u16string(255, u'a'), true},   // 256 characters do not fit the name buffer
      {u"\\EFI\\diags\\" + std::u16string(1000, u'a'), true},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name.size());
    fw.SetVariable(u"boot-path", gDiagsVariableGuid, 0, {});
    Bytes FilePath = PathOf({FilePathNode(R.Name)});
    EFI_HANDLE Module = FreshModule(BootDevice, FilePath);
    EXPECT_EQ(Acquire(Module), EFI_BUFFER_TOO_SMALL);
    EXPECT_FALSE(fw.GetVariable(u"boot-path", gDiagsVariableGuid).has_value());
    EXPECT_EQ(Var(u"boot-device"), DiskDevicePath());
    EXPECT_EQ(gTestSupport, nullptr);
    EXPECT_EQ(gSupportAgentHandle, nullptr);
    if (R.PathUnchanged) {
      EXPECT_EQ(BytesOfPath(fw.LoadedImage(Module)->FilePath), FilePath);
    }
  }
}

TEST_F(AcquireTest, NetworkBootJoinsTheIpv4NodeOnlyWhenBothSidesSayNetwork) {
  EFI_HANDLE Nic = fw.AddBootDevice(NetworkDevicePath());
  const Bytes NetBoot = PathOf({Ipv4Node(), FilePathNode(u"\\EFI\\diags\\Test.efi")});
  struct Row {
    const char *Case;
    EFI_HANDLE Device;
    Bytes FilePath;
    std::vector<Bytes> Writes;
  };
  Bytes NicPath = NetworkDevicePath();
  Bytes Joined(NicPath.begin(), NicPath.end() - 4);
  Joined = Concat({Joined, Ipv4Node(), EndNode()});
  const Row Rows[] = {
      {"network", Nic, NetBoot, {NicPath, Joined}},
      {"MAC device, file-path first", Nic, PathOf({FilePathNode(u"\\EFI\\diags\\Test.efi")}), {NicPath}},
      {"IPv4 first, no MAC on the device", BootDevice, NetBoot, {DiskDevicePath()}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    size_t From = fw.VariableWrites().size();
    EFI_HANDLE Module = FreshModule(R.Device, R.FilePath);
    Acquire(Module);
    EXPECT_EQ(BootDeviceWrites(From), R.Writes);
    EXPECT_EQ(Var(u"boot-path"), Text("/EFI/diags/"));
    EXPECT_TRUE(fw.LeakedBlocks(Module).empty()) << fw.LeakReport();
  }
}

TEST_F(AcquireTest, NetworkJoinWithoutPoolEndsOutOfResources) {
  EFI_HANDLE Nic = fw.AddBootDevice(NetworkDevicePath());
  const Bytes NetBoot = PathOf({Ipv4Node(), FilePathNode(u"\\EFI\\diags\\Test.efi")});
  // A good run shows which allocations the join makes: those between the two "boot-device" writes,
  // after the first, which is the copy that tells a network device.
  EFI_HANDLE Module = FreshModule(Nic, NetBoot);
  fw.ResetCallCounts();
  Acquire(Module);
  std::vector<UINTN> JoinAllocations;
  UINTN SetVariables = 0, Allocations = 0, InWindow = 0;
  for (fake::Service S : fw.CallLog()) {
    if (S == fake::Service::SetVariable) SetVariables++;
    if (S == fake::Service::AllocatePool) {
      Allocations++;
      if (SetVariables == 1 && InWindow++ > 0) JoinAllocations.push_back(Allocations);
    }
  }
  ASSERT_FALSE(JoinAllocations.empty());
  for (UINTN Nth : JoinAllocations) {
    SCOPED_TRACE(Nth);
    fw.SetVariable(u"boot-path", gDiagsVariableGuid, 0, {});
    size_t From = fw.VariableWrites().size();
    Module = FreshModule(Nic, NetBoot);
    fw.FailCall(fake::Service::AllocatePool, Nth, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Acquire(Module), EFI_OUT_OF_RESOURCES);
    fw.ClearFailures();
    EXPECT_EQ(BootDeviceWrites(From), std::vector<Bytes>{NetworkDevicePath()});
    EXPECT_FALSE(fw.GetVariable(u"boot-path", gDiagsVariableGuid).has_value());
    EXPECT_TRUE(fw.LeakedBlocks(Module).empty()) << fw.LeakReport();
  }
}

TEST_F(AcquireTest, FoundCopyEndsAlreadyStartedWithoutASecondLocate) {
  fw.AddImage(nullptr, BootDevice, DRIVER_FILE);
  fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  fw.ResetCallCounts();
  EXPECT_EQ(Acquire(Image), EFI_ALREADY_STARTED);
  EXPECT_EQ(Var(u"TestSupport"), std::vector<UINT8>{2});
  EXPECT_EQ(gTestSupport, nullptr);
  EXPECT_EQ(gSupportAgentHandle, nullptr);
  EXPECT_EQ(fw.CallCount(fake::Service::LocateProtocol), 1u);
}

// --- Fault sweep ---------------------------------------------------------------

// What a run must end with when one call fails.
enum class Outcome {
  Injected,        // the failed call's status
  OutOfResources,  // a pool helper's NULL, turned into EFI_OUT_OF_RESOURCES
  Success,         // the failure is absorbed
  Consistent,      // whatever the callee makes of it: an error exactly when nothing is bound
};

// Derives the outcome of failing each call of a good provisioning run from where it lies in the run.
std::vector<Outcome> ExpectedOutcomes(const std::vector<fake::Service> &Log) {
  using fake::Service;
  std::vector<size_t> Sets, Locates;
  size_t Load = Log.size(), Start = Log.size();
  for (size_t At = 0; At < Log.size(); At++) {
    if (Log[At] == Service::SetVariable) Sets.push_back(At);
    if (Log[At] == Service::LocateProtocol) Locates.push_back(At);
    if (Log[At] == Service::LoadImage && Load == Log.size()) Load = At;
    if (Log[At] == Service::StartImage && Start == Log.size()) Start = At;
  }
  std::vector<Outcome> Out(Log.size(), Outcome::Consistent);
  if (Sets.size() < 3 || Locates.size() < 2 || Load >= Start) return Out;
  size_t Count = 0;  // the module's own SetVariable after the start creates the count
  for (size_t At : Sets) {
    if (At > Start) {
      Count = At;
      break;
    }
  }
  UINTN ResolveReads = 0;
  for (size_t At = 0; At < Log.size(); At++) {
    Service S = Log[At];
    Outcome &O = Out[At];
    if (At < Sets[0]) {
      O = (At == Locates[0]) ? Outcome::Success : (S == Service::HandleProtocol ? Outcome::Injected : O);
    } else if (At == Sets[0] || At == Sets[1] || At == Load || At == Start || At == Count || At == Locates.back()) {
      O = Outcome::Injected;
    } else if (At < Sets[1]) {
      O = Outcome::Success;  // the network test reads "boot-device" back; a failure there means "not network"
    } else if (At < Load) {
      if (S == Service::GetVariable) {
        O = (ResolveReads++ == 0) ? Outcome::Success : Outcome::Injected;  // runtime-files, boot-path, boot-device
      } else if (S == Service::AllocatePool) {
        O = Outcome::OutOfResources;
      } else if (S == Service::HandleProtocol || S == Service::LocateHandleBuffer || S == Service::FreePool) {
        O = Outcome::Success;
      }
    } else if (At < Start) {
      O = (S == Service::HandleProtocol) ? Outcome::Injected : (S == Service::FreePool ? Outcome::Success : O);
    } else if (Count != 0 && At > Count && At < Locates.back()) {
      O = Outcome::Success;  // the connect pass
    }
  }
  return Out;
}

// One provisioning environment on a fresh host test bed.
struct SweepRun {
  SweepRun() {
    Device = fw->AddBootDevice(DiskDevicePath());
    Image = Bed.LoadModule(Device, MODULE_FILE_PATH);
    fw->AddFile(Device, DRIVER_FILE, TestSupportDriverFile());
  }
  // Binds the library globals and runs AcquireTestSupport as the module's image, counting from zero.
  EFI_STATUS Acquire() {
    InitFirmwareGlobals(Image, fw->SystemTable());
    fw->ResetCallCounts();
    fake::FakeFirmware::RunAs As(*fw, Image);
    return AcquireTestSupport(Image);
  }
  // Starts the module's image, counting from zero.
  EFI_STATUS StartModule() {
    fw->ResetCallCounts();
    return fw->Start(Image);
  }
  // Leaked blocks of the module, allowing one when the failed call was the FreePool that would have freed it.
  void ExpectNoLeak(bool FreeFailed) const {
    size_t Leaks = fw->LeakedBlocks(Image).size();
    EXPECT_LE(Leaks, FreeFailed ? 1u : 0u) << fw->LeakReport();
  }

  TestBed Bed;
  fake::FakeFirmware *fw = &Bed.Firmware;
  EFI_HANDLE Device = nullptr;
  EFI_HANDLE Image = nullptr;
};

// Runs Check on a fresh SweepRun for every call K of Log and every error status its service can return,
// with that call made to fail, and for each of its warnings, with that call ending in success with it.
template <typename CHECK>
void SweepEveryFailure(const std::vector<fake::Service> &Log, CHECK Check) {
  for (size_t K = 1; K <= Log.size(); K++) {
    fake::Service S = Log[K - 1];
    for (EFI_STATUS Injected : fake::SweepStatusesOf(S)) {
      SCOPED_TRACE(testing::Message() << "call " << K << " " << fake::ServiceName(S) << " fails with 0x"
                                      << std::hex << Injected);
      SweepRun Run;
      Run.fw->FailNthCall(K, Injected);
      Check(K, S, Injected, Run);
      Run.ExpectNoLeak(S == fake::Service::FreePool);
    }
  }
}

TEST(AcquireFaultSweep, EveryFailedCallOfTheAcquisitionEndsAsTheStepsPrescribe) {
  std::vector<fake::Service> Log;
  {
    SweepRun Good;
    ASSERT_EQ(Good.Acquire(), EFI_SUCCESS);
    Log = Good.fw->CallLog();
  }
  std::vector<Outcome> Expected = ExpectedOutcomes(Log);
  ASSERT_NE(std::find(Expected.begin(), Expected.end(), Outcome::Injected), Expected.end())
      << "the good run shows the landmarks of a provisioning load";
  SweepEveryFailure(Log, [&](size_t K, fake::Service, EFI_STATUS Injected, SweepRun &Run) {
    EFI_STATUS Status = Run.Acquire();
    EXPECT_EQ(gSupportAgentHandle != nullptr, gTestSupport != nullptr);
    if (!EFI_ERROR(Injected)) {
      // A step that takes anything but EFI_SUCCESS as a failure passes the warning on; the others go on.
      EXPECT_TRUE(Status == EFI_SUCCESS || Status == Injected) << std::hex << Status;
      if (Status == EFI_SUCCESS) {
        EXPECT_NE(gTestSupport, nullptr);
      }
      return;
    }
    switch (Expected[K - 1]) {
      case Outcome::Injected: EXPECT_EQ(Status, Injected); break;
      case Outcome::OutOfResources: EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES); break;
      case Outcome::Success: EXPECT_EQ(Status, EFI_SUCCESS); break;
      case Outcome::Consistent: break;
    }
    EXPECT_EQ(EFI_ERROR(Status), gTestSupport == nullptr);
  });
}

TEST(AcquireFaultSweep, EveryFailedCallOfTheEntryPointLeavesAConsistentModule) {
  std::vector<fake::Service> Log;
  {
    SweepRun Good;
    ASSERT_EQ(Good.StartModule(), EFI_SUCCESS);
    Log = Good.fw->CallLog();
  }
  SweepEveryFailure(Log, [&](size_t K, fake::Service S, EFI_STATUS Injected, SweepRun &Run) {
    EFI_STATUS Status = Run.StartModule();
    TS_REGISTRATION_INFO Info = {};
    bool Registered = TsRegistrationOf(Run.Image, &Info);
    // A refused TEST_MODULE_PROTOCOL ends the entry point with EFI_SUCCESS and nothing registered.
    bool ModuleProtocolRefused = S == fake::Service::InstallProtocolInterface && Status == EFI_SUCCESS &&
                                 !Run.fw->HasProtocol(Run.Image, gTestModuleProtocolGuid);
    // A warning of the module's own StartImage (call 1) comes after the whole entry point ran.
    bool EntryFailed = Status != EFI_SUCCESS && !(K == 1 && !EFI_ERROR(Injected));
    EXPECT_EQ(EntryFailed || ModuleProtocolRefused, !Registered);
    if (EFI_ERROR(Status)) {
      for (const EFI_GUID *Guid : {&gEfiDriverBindingProtocolGuid, &gEfiComponentNameProtocolGuid,
                                   &gTestModuleProtocolGuid}) {
        EXPECT_FALSE(Run.fw->HasProtocol(Run.Image, *Guid));
      }
      for (const fake::DanglingInterface &Left : Run.fw->DanglingInterfaces()) {
        EXPECT_NE(Left.Image, Run.Image);
      }
    }
  });
}

}  // namespace
