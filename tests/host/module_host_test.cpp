// Tests of the host test bed: the load state it resets, the images it loads.
#include "host/module_host.h"

#include <gtest/gtest.h>

#include "host/devpath_bytes.h"
#include "lib/globals.h"
#include "module/bootrom.h"
#include "provisioning/acquire.h"
#include "provisioning/loader.h"
#include "service/test_support_service.h"
#include "testsupport/test_support_client.h"

namespace {

// Gives every global of the module a value that a fresh load does not have.
void DirtyModuleGlobals() {
  static EFI_SYSTEM_TABLE System{};
  static EFI_BOOT_SERVICES Boot{};
  static EFI_RUNTIME_SERVICES Runtime{};
  static TEST_SUPPORT_PROTOCOL Service{};
  static DXE_SERVICES Dxe{};
  static int Handle;
  gSystemTable = &System;
  gBootServices = &Boot;
  gRuntimeServices = &Runtime;
  gTestSupport = &Service;
  gSupportAgentHandle = &Handle;
  gSupportDriverHandle = &Handle;
  gDxeServices = &Dxe;
  gBootRomDriverBinding.ImageHandle = &Handle;
  gBootRomDriverBinding.DriverBindingHandle = &Handle;
}

// Expects every global of the module at its value in a freshly loaded image.
void ExpectFreshModuleGlobals() {
  EXPECT_EQ(gSystemTable, nullptr);
  EXPECT_EQ(gBootServices, nullptr);
  EXPECT_EQ(gRuntimeServices, nullptr);
  EXPECT_EQ(gTestSupport, nullptr);
  EXPECT_EQ(gSupportAgentHandle, nullptr);
  EXPECT_EQ(gSupportDriverHandle, nullptr);
  EXPECT_EQ(gDxeServices, nullptr);
  EXPECT_EQ(gBootRomDriverBinding.ImageHandle, nullptr);
  EXPECT_EQ(gBootRomDriverBinding.DriverBindingHandle, nullptr);
}

TEST(TestBed, ResetsTheLoadStateWhenMadeAndWhenGone) {
  DirtyModuleGlobals();
  {
    TestBed Bed;
    ExpectFreshModuleGlobals();
    Bed.StartService(nullptr);
    EXPECT_NE(TsServiceImageHandle(), nullptr);
    DirtyModuleGlobals();
  }
  ExpectFreshModuleGlobals();
  EXPECT_EQ(TsServiceImageHandle(), nullptr);
}

TEST(TestBed, StartsTheServiceAndLoadsTheModuleFromItsPath) {
  TestBed Bed;
  EFI_HANDLE Disk = Bed.Firmware.AddBootDevice(DiskDevicePath());
  EFI_STATUS Status = EFI_NOT_STARTED;
  EFI_HANDLE Service = Bed.StartService(Disk, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  ASSERT_NE(Bed.ServiceProtocol(Service), nullptr);
  EXPECT_EQ(BytesOfPath(Bed.Firmware.LoadedImage(Service)->FilePath),
            PathOf({FilePathNode(u"\\EFI\\Drivers\\TestSupport.efi")}));

  EFI_HANDLE Module = Bed.LoadModule(Disk, u"\\EFI\\diags\\BootRom.efi");
  EXPECT_EQ(Bed.Firmware.LoadedImage(Module)->DeviceHandle, Disk);
  EXPECT_EQ(BytesOfPath(Bed.Firmware.LoadedImage(Module)->FilePath),
            PathOf({FilePathNode(u"\\EFI\\diags\\BootRom.efi")}));
  EXPECT_FALSE(Bed.ModuleInterfaceInstalled());
  ASSERT_EQ(Bed.Firmware.Start(Module), EFI_SUCCESS);
  EXPECT_TRUE(Bed.ModuleInterfaceInstalled());
  ASSERT_EQ(Bed.Firmware.Unload(Module), EFI_SUCCESS);
  EXPECT_FALSE(Bed.ModuleInterfaceInstalled());
}

}  // namespace
