// Tests of the fake firmware's small services: ConnectController, the DXE
// services table and ResetSystem.
#include <gtest/gtest.h>

#include <cstring>

#include "fake/fake_firmware.h"

namespace {

using fake::FakeFirmware;

// Calls single services through the fake's boot, DXE and runtime tables and reads back what the
// fake noted about the calls. A returned status alone would not show the arguments or the number
// of calls, so the tests look at the records too. Each test starts from a new firmware with empty
// records.
TEST(FakeFirmwareControllers, ConnectControllerNeedsAHandleAndSomeDriver) {
  FakeFirmware Fw;
  EFI_HANDLE Controller = nullptr;
  int Dummy = 0;
  ASSERT_EQ(Fw.Install(&Controller, gEfiDevicePathProtocolGuid, &Dummy), EFI_SUCCESS);
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // The address of Dummy is no handle the firmware knows; the call is refused but still recorded,
  // as entry 0.
  EXPECT_EQ(Bs->ConnectController(&Dummy, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EFI_HANDLE Driver = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  ASSERT_EQ(Fw.Install(&Driver, gEfiDriverBindingProtocolGuid, &Binding), EFI_SUCCESS);
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Fw.ConnectCalls().size(), 3u);
  EXPECT_EQ(Fw.ConnectCalls()[1].Controller, Controller);
  EXPECT_TRUE(Fw.ConnectCalls()[1].Recursive);
  EXPECT_FALSE(Fw.ConnectCalls()[2].Recursive);
}

TEST(FakeFirmwareControllers, DxeServicesAreFoundInTheConfigurationTable) {
  FakeFirmware Fw;
  Fw.InstallDxeServices(EFI_NOT_FOUND);
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  ASSERT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_EQ(std::memcmp(&St->ConfigurationTable[0].VendorGuid, &gEfiDxeServicesTableGuid, sizeof(EFI_GUID)), 0);
  auto *Dxe = static_cast<DXE_SERVICES *>(St->ConfigurationTable[0].VendorTable);
  EXPECT_EQ(Dxe->Dispatch(), EFI_NOT_FOUND);
  // The status given to InstallDxeServices comes back on the second call as well as the first.
  EXPECT_EQ(Dxe->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(Fw.DispatchCalls(), 2u);
}

TEST(FakeFirmwareControllers, ResetSystemIsRecordedAndReturns) {
  FakeFirmware Fw;
  // Real firmware does not return from this call; the fake does, so the record can be checked.
  Fw.RuntimeServices()->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  ASSERT_EQ(Fw.Resets().size(), 1u);
  EXPECT_EQ(Fw.Resets()[0], EfiResetShutdown);
}

}  // namespace
