// The service's driver image: installation, the shared unsupported slot, and
// the unload routine that refuses while modules still use the table.
#include "service/test_support_service.h"

#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"

namespace {

// Drives the service driver through its life in a fake firmware: start, a refused second start,
// unload and a failed installation. The fixture has already started one service image when a test
// body begins, and the tests reach it through the published table's slots and through accessors
// that read its internal state. Unloading depends on two separate claims of a module, its
// registration and its open context: both must be given up, or the module's own image unloaded,
// before the service image goes.
typedef EFI_STATUS(EFIAPI *ANY_SLOT)(UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);

UINT32 EFIAPI RunNothing(VOID *) { return 0; }

class ServiceDriverTest : public ServiceTest {
 protected:
  // Makes a module image that holds an open context and a registration of one test; returns its handle.
  EFI_HANDLE AddRegisteredModule() {
    // Static, because the registration made from this array stays in use after the helper returns.
    static const TEST_RECORD Tests[] = {{1, TEST_RECORD_SIGNATURE, RunNothing, u"T", u"", u"", u"", 1}};
    EFI_HANDLE Module = AddModule();
    TEST_CONTEXT *Context = nullptr;
    TEST_REGISTRATION *Registration = nullptr;
    // EXPECT rather than ASSERT, since the ASSERT macros need a function returning void; callers
    // check HasFailure() before going on.
    EXPECT_EQ(Slot<TS_OPEN_CONTEXT>(TS_SLOT_OPEN_CONTEXT)(&Module, &Context), EFI_SUCCESS);
    EXPECT_EQ(Slot<TS_REGISTER_TESTS>(TS_SLOT_REGISTER_TESTS)(&Module, Tests, 1, nullptr, 0, &Registration),
              EFI_SUCCESS);
    return Module;
  }
};

TEST_F(ServiceDriverTest, EntryPublishesTheTableAndTheUnloadRoutine) {
  EXPECT_EQ(reinterpret_cast<UINTN>(Table->Slot[0]), TS_SERVICE_SIGNATURE);
  EXPECT_EQ(Table, TsServiceProtocol());
  EXPECT_EQ(TsServiceSystemTable(), fw.SystemTable());
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(fw.Interface(ServiceImage, gEfiLoadedImageProtocolGuid));
  ASSERT_NE(Loaded, nullptr);
  EXPECT_NE(Loaded->Unload, nullptr);

  for (UINTN Index : {1u, 2u, 10u, 27u, 39u, 99u, 111u, 150u, 167u}) {
    SCOPED_TRACE(Index);
    // Six nonzero arguments go in, yet the answer is the same at each sampled index.
    EXPECT_EQ(Slot<ANY_SLOT>(Index)(1, 2, 3, 4, 5, 6), EFI_UNSUPPORTED);
  }
}

TEST_F(ServiceDriverTest, SecondInstanceIsRefusedAndLeavesTheFirstAlone) {
  EFI_HANDLE Module = AddModule();
  TEST_CONTEXT *Context = nullptr;
  ASSERT_EQ(Slot<TS_OPEN_CONTEXT>(TS_SLOT_OPEN_CONTEXT)(&Module, &Context), EFI_SUCCESS);

  EFI_HANDLE Second = fw.AddImage(TestSupportDriverEntry, nullptr, u"\\EFI\\Drivers\\TestSupport.efi");
  EXPECT_EQ(fw.Start(Second), EFI_ALREADY_STARTED);
  EXPECT_EQ(fw.HandlesWith(gTestSupportProtocolGuid), std::vector<EFI_HANDLE>{ServiceImage});
  // Context 0 still belongs to Module, so the refused start did not reset the state of the running
  // instance.
  EXPECT_EQ(TsContextModule(0), Module);
  EXPECT_EQ(TsServiceSystemTable(), fw.SystemTable());
}

TEST_F(ServiceDriverTest, UnloadIsRefusedWhileAModuleIsRegisteredOrHasAContext) {
  EFI_HANDLE Module = AddRegisteredModule();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(fw.Unload(ServiceImage), EFI_ACCESS_DENIED);
  // The registration goes first, so the next refusal can come from the open context alone.
  ASSERT_EQ(Slot<TS_UNREGISTER_TESTS>(TS_SLOT_UNREGISTER_TESTS)(Module), EFI_SUCCESS);
  EXPECT_EQ(fw.Unload(ServiceImage), EFI_ACCESS_DENIED);
  EXPECT_TRUE(fw.ImageLoaded(ServiceImage));
  EXPECT_EQ(fw.HandlesWith(gTestSupportProtocolGuid).size(), 1u);

  ASSERT_EQ(Slot<TS_CLOSE_CONTEXT>(TS_SLOT_CLOSE_CONTEXT)(Module), EFI_SUCCESS);
  EXPECT_EQ(fw.Unload(ServiceImage), EFI_SUCCESS);
  EXPECT_TRUE(fw.HandlesWith(gTestSupportProtocolGuid).empty());
  EXPECT_TRUE(fw.DanglingInterfaces().empty());
  EXPECT_EQ(TsServiceSystemTable(), nullptr);

  // A fresh load starts over.
  EFI_HANDLE Again = fw.AddImage(TestSupportDriverEntry, nullptr, u"\\EFI\\Drivers\\TestSupport.efi");
  EXPECT_EQ(fw.Start(Again), EFI_SUCCESS);
  EXPECT_NE(fw.Interface(Again, gTestSupportProtocolGuid), nullptr);
}

TEST_F(ServiceDriverTest, WhatAnUnloadedModuleLeftBehindDoesNotHoldTheServiceLoaded) {
  EFI_HANDLE Module = AddRegisteredModule();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(fw.Unload(Module), EFI_SUCCESS);

  // No unregister or close call came before this; unloading the module was enough to end both
  // claims.
  EXPECT_EQ(fw.Unload(ServiceImage), EFI_SUCCESS);
  EXPECT_TRUE(fw.HandlesWith(gTestSupportProtocolGuid).empty());
  EXPECT_EQ(Slot<TS_REGISTRATION_COUNT>(TS_SLOT_REGISTRATION_COUNT)(), 0u);
  EXPECT_EQ(Slot<TS_CONTEXT_COUNT>(TS_SLOT_CONTEXT_COUNT)(), 0u);
}

// Runs without the fixture because the failure has to be armed before the driver's first start.
// The resets at both ends keep service state from passing between tests.
TEST(ServiceDriver, FailedInstallationReturnsTheStatusAndInstallsNothing) {
  TestSupportServiceReset();
  fake::FakeFirmware fw;
  EFI_HANDLE Image = fw.AddImage(TestSupportDriverEntry, nullptr, u"\\EFI\\Drivers\\TestSupport.efi");
  fw.FailCall(fake::Service::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(fw.Start(Image), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw.HandlesWith(gTestSupportProtocolGuid).empty());
  EXPECT_TRUE(fw.DanglingInterfaces().empty());
  EXPECT_EQ(TsServiceSystemTable(), nullptr);
  TestSupportServiceReset();
}

}  // namespace
