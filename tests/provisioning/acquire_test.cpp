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
#include "tests/support/provisioning_outcomes.h"
#include "tests/support/status_values.h"

namespace {

const std::u16string DRIVER_FILE = u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi";

std::vector<UINT8> Text(const std::string &Value) {
  std::vector<UINT8> Data(Value.begin(), Value.end());
  Data.push_back(0);
  return Data;
}

// Node with bit 7 of its type set.
Bytes HighTypeBit(Bytes Node) {
  Node[0] |= 0x80;
  return Node;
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
      // Bit 7 of the node's type is not looked at.
      {PathOf({HighTypeBit(FilePathNode(u"\\EFI\\tools\\x.efi"))}), "/EFI/tools/x.efi/"},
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

// Network boot, byte for byte: the device's path is stored first; when it holds a MAC-address node (type 3
// with bit 7 cleared, subtype 0x0B) and the file path begins with an IPv4 node (3, 0x0C), it is stored again
// with that one node behind it, cut at a file-path node (4, 4) if it holds one, and ended by 7F FF 04 00.
TEST_F(AcquireTest, NetworkBootDeviceIsStoredByteForByte) {
  struct Row {
    const char *Case;
    Bytes Device;
    Bytes FilePath;
    std::vector<Bytes> Writes;
  };
  const Row Rows[] = {
      {"PCI, MAC; IPv4, file",
       {0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
       {0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x04, 0x04, 0x0A, 0x00, 0x5C, 0x00, 0x61, 0x00, 0x00, 0x00,
        0x7F, 0xFF, 0x04, 0x00},
       {{0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
        {0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0x0C, 0x08, 0x00,
         0x0A, 0x00, 0x00, 0x02, 0x7F, 0xFF, 0x04, 0x00}}},
      {"only the IPv4 node is joined, not the node behind it",
       {0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
       {0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x03, 0x05, 0x06, 0x00, 0x01, 0x02, 0x04, 0x04, 0x0A, 0x00,
        0x5C, 0x00, 0x61, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00},
       {{0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
        {0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x7F, 0xFF,
         0x04, 0x00}}},
      {"a file-path node in the device's path ends the second value there",
       {0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x04, 0x04, 0x08, 0x00, 0x64, 0x00, 0x00, 0x00, 0x7F, 0xFF,
        0x04, 0x00},
       {0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x04, 0x04, 0x0A, 0x00, 0x5C, 0x00, 0x61, 0x00, 0x00, 0x00,
        0x7F, 0xFF, 0x04, 0x00},
       {{0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x04, 0x04, 0x08, 0x00, 0x64, 0x00, 0x00, 0x00, 0x7F, 0xFF,
         0x04, 0x00},
        {0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00}}},
      {"bit 7 of both types is ignored, the node is joined as it stands",
       {0x83, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
       {0x83, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x04, 0x04, 0x0A, 0x00, 0x5C, 0x00, 0x61, 0x00, 0x00, 0x00,
        0x7F, 0xFF, 0x04, 0x00},
       {{0x83, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
        {0x83, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x83, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x7F, 0xFF,
         0x04, 0x00}}},
      {"a MAC-address node behind an end-of-instance node still makes the device a network one",
       {0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x7F, 0x01, 0x04, 0x00, 0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD,
        0x7F, 0xFF, 0x04, 0x00},
       {0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x04, 0x04, 0x0A, 0x00, 0x5C, 0x00, 0x61, 0x00, 0x00, 0x00,
        0x7F, 0xFF, 0x04, 0x00},
       {{0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x7F, 0x01, 0x04, 0x00, 0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD,
         0x7F, 0xFF, 0x04, 0x00},
        {0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x7F, 0x01, 0x04, 0x00, 0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD,
         0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x7F, 0xFF, 0x04, 0x00}}},
      {"the file-path node behind an end-of-instance node of the file path gives the boot path",
       {0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
       {0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x7F, 0x01, 0x04, 0x00, 0x04, 0x04, 0x0A, 0x00, 0x5C, 0x00,
        0x61, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00},
       {{0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
        {0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x7F, 0xFF,
         0x04, 0x00}}},
      {"subtype 0x0C on the device is no MAC-address node",
       {0x03, 0x0C, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
       {0x03, 0x0C, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x04, 0x04, 0x0A, 0x00, 0x5C, 0x00, 0x61, 0x00, 0x00, 0x00,
        0x7F, 0xFF, 0x04, 0x00},
       {{0x03, 0x0C, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00}}},
      {"subtype 0x0B first in the file path is no IPv4 node",
       {0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00},
       {0x03, 0x0B, 0x08, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x04, 0x04, 0x0A, 0x00, 0x5C, 0x00, 0x61, 0x00, 0x00, 0x00,
        0x7F, 0xFF, 0x04, 0x00},
       {{0x03, 0x0B, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x7F, 0xFF, 0x04, 0x00}}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    size_t From = fw.VariableWrites().size();
    EFI_HANDLE Module = FreshModule(fw.AddBootDevice(R.Device), R.FilePath);
    Acquire(Module);  // no driver file: the load fails, the variables stay
    EXPECT_EQ(BootDeviceWrites(From), R.Writes);
    EXPECT_EQ(Var(u"boot-path"), Text("/a/"));
    EXPECT_TRUE(fw.LeakedBlocks(Module).empty()) << fw.LeakReport();
  }
  ExpectBootServiceAttributesOnly(fw);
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

// One provisioning environment on a fresh host test bed: a disk, or a network card whose server holds the
// driver file.
struct SweepRun {
  explicit SweepRun(bool Network = false) {
    if (Network) {
      Device = fw->AddBootDevice(NetworkDevicePath());
      Bytes Server = NetworkDevicePath();
      Server.resize(Server.size() - 4);
      fw->AddFile(fw->AddBootDevice(PathOf({Server, Ipv4Node()})), DRIVER_FILE, TestSupportDriverFile());
      Image = Bed.LoadModuleWithPath(Device, PathOf({Ipv4Node(), FilePathNode(MODULE_FILE_PATH)}));
    } else {
      Device = fw->AddBootDevice(DiskDevicePath());
      Image = Bed.LoadModule(Device, MODULE_FILE_PATH);
      fw->AddFile(Device, DRIVER_FILE, TestSupportDriverFile());
    }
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
  // The stored data of variable Name, empty when it is absent.
  std::vector<UINT8> Var(const std::u16string &Name) const {
    auto V = fw->GetVariable(Name, gDiagsVariableGuid);
    return V ? V->Data : std::vector<UINT8>{};
  }
  // The image of the support driver, once loaded: the one whose identity is the driver file.
  EFI_HANDLE Driver() const {
    for (EFI_HANDLE Handle : fw->HandlesWith(gEfiLoadedImageProtocolGuid)) {
      if (BytesOfPath(fw->LoadedImage(Handle)->FilePath) == PathOf({FilePathNode(DRIVER_FILE)})) return Handle;
    }
    return nullptr;
  }

  TestBed Bed;
  fake::FakeFirmware *fw = &Bed.Firmware;
  EFI_HANDLE Device = nullptr;
  EFI_HANDLE Image = nullptr;
};

// Runs Check on a fresh SweepRun for every call K of Log and every error status its service can return,
// with that call made to fail, and for each of its warnings, with that call ending in success with it.
template <typename CHECK>
void SweepEveryFailure(const std::vector<fake::Service> &Log, CHECK Check, bool Network = false) {
  for (size_t K = 1; K <= Log.size(); K++) {
    fake::Service S = Log[K - 1];
    for (EFI_STATUS Injected : fake::SweepStatusesOf(S)) {
      SCOPED_TRACE(testing::Message() << "call " << K << " " << fake::ServiceName(S) << " fails with 0x"
                                      << std::hex << Injected);
      SweepRun Run(Network);
      Run.fw->FailNthCall(K, Injected);
      Check(K, S, Injected, Run);
      Run.ExpectNoLeak(S == fake::Service::FreePool);
    }
  }
}

// Sweeps every call of a good provisioning run (from a disk or over the network) with each status its
// service can return and expects the one outcome the steps prescribe: status, message, variables, driver.
void SweepTheAcquisition(bool Network) {
  std::vector<fake::Service> Log;
  std::vector<fake::VariableWrite> Writes;
  Bytes DevicePath, Joined;
  {
    SweepRun Good(Network);
    ASSERT_EQ(Good.Acquire(), EFI_SUCCESS);
    Log = Good.fw->CallLog();
    Writes = Good.fw->VariableWrites();
    ASSERT_EQ(Writes.size(), Network ? 4u : 3u);
    DevicePath = Writes[0].Data;
    Joined = Writes[Network ? 1 : 0].Data;
  }
  std::vector<CallExpect> Expected = ExpectedOutcomes(Log, Writes);
  SweepEveryFailure(
      Log,
      [&](size_t K, fake::Service S, EFI_STATUS Injected, SweepRun &Run) {
        const Expect &E = EFI_ERROR(Injected) ? Expected[K - 1].OnError : Expected[K - 1].OnWarning;
        EFI_STATUS Status = Run.Acquire();
        EXPECT_EQ(gSupportAgentHandle != nullptr, gTestSupport != nullptr);
        if (E.Status == Result::ServiceOwn) {
          EXPECT_EQ(Status == EFI_SUCCESS, gTestSupport != nullptr);
          return;
        }
        EXPECT_EQ(Status, ExpectedStatus(E, Injected)) << std::hex << Status;
        EXPECT_EQ(gTestSupport != nullptr, Status == EFI_SUCCESS);
        EXPECT_EQ(gSupportAgentHandle, Status == EFI_SUCCESS ? Run.Image : nullptr);
        EXPECT_EQ(Run.fw->ConOut().Ascii(), E.Message ? E.Message + StatusDigits(Injected) + "\r\n" : std::string());
        EXPECT_EQ(Run.Var(u"boot-device"),
                  E.State == Reach::Nothing ? Bytes{} : (E.JoinedBootDevice ? Joined : DevicePath));
        EXPECT_EQ(Run.Var(u"boot-path"), E.State >= Reach::BothVariables ? Text("/EFI/diags/") : Bytes{});
        EXPECT_EQ(Run.Var(u"TestSupport"), E.State == Reach::Counted ? Bytes{1} : Bytes{});
        EFI_HANDLE Driver = Run.Driver();
        EXPECT_EQ(Driver != nullptr && Run.fw->ImageStarted(Driver), E.State >= Reach::StartedUncounted);
        // The loader hands the driver's handle out once it has started it, before it counts it.
        bool HandedOut =
            E.State == Reach::Counted || (E.State == Reach::StartedUncounted && S != fake::Service::StartImage);
        EXPECT_EQ(gSupportDriverHandle, HandedOut ? Driver : nullptr);
      },
      Network);
}

TEST(AcquireFaultSweep, EveryCallOfAProvisioningFromDiskEndsAsTheStepsPrescribe) { SweepTheAcquisition(false); }

TEST(AcquireFaultSweep, EveryCallOfAProvisioningOverTheNetworkEndsAsTheStepsPrescribe) {
  SweepTheAcquisition(true);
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

// The service runs from a copy that a former provisioning loaded and counted; the first lookup of the
// acquisition fails anyway when SetupFailure is set, so that the provisioning finds that copy.
struct FoundCopyRun : SweepRun {
  explicit FoundCopyRun(bool SetupFailure) {
    fw->RemoveFile(Device, DRIVER_FILE);
    Copy = fw->AddImage(TestSupportDriverFile().Entry, Device, DRIVER_FILE);
    EXPECT_EQ(fw->Start(Copy), EFI_SUCCESS);
    fw->SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    InitFirmwareGlobals(Image, fw->SystemTable());
    fw->ResetCallCounts();
    if (SetupFailure) fw->FailCall(fake::Service::LocateProtocol, 1, EFI_NOT_FOUND);
  }
  EFI_STATUS Run() {
    fake::FakeFirmware::RunAs As(*fw, Image);
    return AcquireTestSupport(Image);
  }
  EFI_HANDLE Copy = nullptr;
};

// Each call of a provisioning that finds the support driver loaded, in the order of the steps, given each
// status its service can return: its outcome for an error and for a warning.
TEST(AcquireFaultSweep, EveryCallOfAProvisioningThatFindsTheDriverLoaded) {
  using fake::Service;
  const EFI_STATUS GIVEN = 0xFFFFFFFF;  // the status the call was given
  struct Outcome {
    EFI_STATUS Status;    // or GIVEN
    Reach State;          // Nothing, BootDevice or BothVariables
    UINT8 Count;          // the stored count
    bool HandleKept;      // gSupportDriverHandle holds the copy found
    const char *Message;  // printed with the status given, or nothing
  };
  const Outcome Found = {EFI_ALREADY_STARTED, Reach::BothVariables, 2, true, nullptr};
  const Outcome Refused = {GIVEN, Reach::Nothing, 1, false, nullptr};
  const Outcome NoCopy = {EFI_NOT_FOUND, Reach::BothVariables, 1, false, nullptr};  // loaded from disk: no file
  struct Row {
    Service S;
    const char *Step;
    Outcome OnError, OnWarning;
  };
  const Row Rows[] = {
      {Service::LocateProtocol, "first lookup, the service running", Found, Found},
      {Service::HandleProtocol, "module's loaded image", Refused, Refused},
      {Service::HandleProtocol, "device's path", Refused, Refused},
      {Service::SetVariable, "boot-device", Refused, {GIVEN, Reach::BootDevice, 1, false, nullptr}},
      {Service::GetVariable, "network test reads boot-device", Found, Found},
      {Service::AllocatePool, "its copy", Found, Found},
      {Service::CopyMem, "", Found, Found},
      {Service::FreePool, "its copy freed", Found, Found},
      {Service::SetVariable, "boot-path", {GIVEN, Reach::BootDevice, 1, false, nullptr},
       {GIVEN, Reach::BothVariables, 1, false, nullptr}},
      {Service::GetVariable, "runtime-files", Found, Found},
      {Service::GetVariable, "boot-path read back", {GIVEN, Reach::BothVariables, 1, false, nullptr}, Found},
      {Service::LocateHandleBuffer, "loaded images", NoCopy, NoCopy},
      {Service::HandleProtocol, "the module's image", {EFI_ALREADY_STARTED, Reach::BothVariables, 2, true,
                                                       "HandleProtocol Error: 0x"}, Found},
      {Service::HandleProtocol, "the copy", {EFI_NOT_FOUND, Reach::BothVariables, 1, false,
                                             "HandleProtocol Error: 0x"}, Found},
      {Service::GetVariable, "count read", {EFI_NOT_FOUND, Reach::BothVariables, 1, true,
                                            "_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: 0x"},
       Found},
      {Service::SetVariable, "count written", {EFI_NOT_FOUND, Reach::BothVariables, 1, true, nullptr}, Found},
      {Service::FreePool, "handle buffer", Found, Found},
  };
  {
    FoundCopyRun Good(true);
    EXPECT_EQ(Good.Run(), EFI_ALREADY_STARTED);
    std::vector<Service> Log = Good.fw->CallLog();
    ASSERT_EQ(Log.size(), std::size(Rows)) << "the steps make one call a row";
    for (size_t K = 0; K < Log.size(); K++) EXPECT_EQ(Log[K], Rows[K].S) << "call " << K + 1;
  }
  for (size_t K = 1; K <= std::size(Rows); K++) {
    const Row &R = Rows[K - 1];
    for (EFI_STATUS Injected : fake::SweepStatusesOf(R.S)) {
      SCOPED_TRACE(testing::Message() << "call " << K << " (" << R.Step << ") gives 0x" << std::hex << Injected);
      FoundCopyRun Run(K != 1);
      Run.fw->FailNthCall(K, Injected);
      const Outcome &O = EFI_ERROR(Injected) ? R.OnError : R.OnWarning;
      EXPECT_EQ(Run.Run(), O.Status != GIVEN ? O.Status : Injected);
      EXPECT_EQ(gTestSupport, nullptr);
      EXPECT_EQ(gSupportAgentHandle, nullptr);
      EXPECT_EQ(gSupportDriverHandle, O.HandleKept ? Run.Copy : nullptr);
      EXPECT_EQ(Run.fw->ConOut().Ascii(), O.Message ? O.Message + StatusDigits(Injected) + "\r\n" : std::string());
      EXPECT_EQ(Run.Var(u"boot-device"), O.State == Reach::Nothing ? Bytes{} : DiskDevicePath());
      EXPECT_EQ(Run.Var(u"boot-path"), O.State == Reach::BothVariables ? Text("/EFI/diags/") : Bytes{});
      EXPECT_EQ(Run.Var(u"TestSupport"), Bytes{O.Count});
      EXPECT_EQ(Run.fw->HandlesWith(gEfiLoadedImageProtocolGuid).size(), 2u) << "nothing else loaded";
      EXPECT_TRUE(Run.fw->ConnectCalls().empty());
      Run.ExpectNoLeak(R.S == Service::FreePool);
    }
  }
}

}  // namespace
