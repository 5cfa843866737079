/*
 * Checks that InstallDriverModelProtocols sets the global table pointers, fills in the handles of
 * the binding and installs the binding and the optional protocols one after another. The fixture
 * clears the globals and owns both the fake firmware and the protocol structures, whose addresses
 * serve as the expected interfaces. The tests go from a given handle through a created handle and
 * absent optional protocols to a failure at each of the four installations.
 */
#include "lib/driver_model.h"

#include "lib/globals.h"
#include "tests/support/fixtures.h"

namespace {

// Clears the globals before and after each test, so a pointer found in them was set by the call
// under test, and none is left pointing into a firmware object that has been destroyed.
class DriverModelTest : public ::testing::Test {
 protected:
  DriverModelTest() {
    gSystemTable = nullptr;
    gBootServices = nullptr;
    gRuntimeServices = nullptr;
    ImageHandle = fw.AddImage(nullptr, nullptr, u"\\driver.efi");
  }
  ~DriverModelTest() override {
    gSystemTable = nullptr;
    gBootServices = nullptr;
    gRuntimeServices = nullptr;
  }

  // Installs the four driver-model protocols on Handle.
  EFI_STATUS InstallAll(EFI_HANDLE Handle) {
    return InstallDriverModelProtocols(ImageHandle, fw.SystemTable(), &Binding, Handle, &Name, &Configuration,
                                       &Diagnostics);
  }

  fake::FakeFirmware fw;
  EFI_HANDLE ImageHandle = nullptr;
  // Both handle fields start as null, so finding them set shows that the call wrote them.
  EFI_DRIVER_BINDING_PROTOCOL Binding = {nullptr, nullptr, nullptr, 0x10, nullptr, nullptr};
  EFI_COMPONENT_NAME_PROTOCOL Name = {nullptr, nullptr, nullptr};
  EFI_DRIVER_CONFIGURATION_PROTOCOL Configuration = {};
  EFI_DRIVER_DIAGNOSTICS_PROTOCOL Diagnostics = {};
};

TEST_F(DriverModelTest, InstallsEveryProtocolOnTheGivenHandle) {
  EXPECT_EQ(InstallAll(ImageHandle), EFI_SUCCESS);
  // All three globals were null until the call. The boot and runtime services must be those of the
  // system table passed in.
  EXPECT_EQ(gSystemTable, fw.SystemTable());
  EXPECT_EQ(gBootServices, fw.BootServices());
  EXPECT_EQ(gRuntimeServices, fw.RuntimeServices());
  EXPECT_EQ(Binding.ImageHandle, ImageHandle);
  EXPECT_EQ(Binding.DriverBindingHandle, ImageHandle);
  EXPECT_EQ(fw.Interface(ImageHandle, gEfiDriverBindingProtocolGuid), &Binding);
  EXPECT_EQ(fw.Interface(ImageHandle, gEfiComponentNameProtocolGuid), &Name);
  EXPECT_EQ(fw.Interface(ImageHandle, gEfiDriverConfigurationProtocolGuid), &Configuration);
  EXPECT_EQ(fw.Interface(ImageHandle, gEfiDriverDiagnosticsProtocolGuid), &Diagnostics);
}

TEST_F(DriverModelTest, NullHandleMakesTheFirmwareCreateOneForAll) {
  EXPECT_EQ(InstallAll(nullptr), EFI_SUCCESS);
  // The binding records the handle that was created. The remaining protocols must land on that
  // same handle; passing null again for each would scatter them over several handles.
  EFI_HANDLE Created = Binding.DriverBindingHandle;
  ASSERT_NE(Created, nullptr);
  EXPECT_NE(Created, ImageHandle);
  EXPECT_EQ(Binding.ImageHandle, ImageHandle);
  EXPECT_EQ(fw.Interface(Created, gEfiDriverBindingProtocolGuid), &Binding);
  EXPECT_EQ(fw.Interface(Created, gEfiComponentNameProtocolGuid), &Name);
  EXPECT_EQ(fw.Interface(Created, gEfiDriverConfigurationProtocolGuid), &Configuration);
  EXPECT_EQ(fw.Interface(Created, gEfiDriverDiagnosticsProtocolGuid), &Diagnostics);
  EXPECT_FALSE(fw.HasProtocol(ImageHandle, gEfiDriverBindingProtocolGuid));
}

TEST_F(DriverModelTest, NullOptionalProtocolsInstallTheBindingAlone) {
  // A null pointer means that the protocol is left out, not that it is installed with a null
  // interface, and the call still succeeds.
  EXPECT_EQ(InstallDriverModelProtocols(ImageHandle, fw.SystemTable(), &Binding, ImageHandle, nullptr, nullptr,
                                        nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(fw.HasProtocol(ImageHandle, gEfiDriverBindingProtocolGuid));
  EXPECT_FALSE(fw.HasProtocol(ImageHandle, gEfiComponentNameProtocolGuid));
  EXPECT_FALSE(fw.HasProtocol(ImageHandle, gEfiDriverConfigurationProtocolGuid));
  EXPECT_FALSE(fw.HasProtocol(ImageHandle, gEfiDriverDiagnosticsProtocolGuid));
}

// Each installation given each status it can return: an error stops there, keeping what came before, and is
// the result; a warning counts as success, and every protocol is installed.
TEST_F(DriverModelTest, AFailedInstallationStopsThereAndKeepsWhatCameBefore) {
  // This has to match the order in which the routine installs, because the final check derives
  // from the position what must be present.
  const EFI_GUID *Order[] = {&gEfiDriverBindingProtocolGuid, &gEfiComponentNameProtocolGuid,
                             &gEfiDriverConfigurationProtocolGuid, &gEfiDriverDiagnosticsProtocolGuid};
  for (UINTN Failing = 1; Failing <= 4; Failing++) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::InstallProtocolInterface)) {
      SCOPED_TRACE(testing::Message() << "installation " << Failing << " gives 0x" << std::hex << Injected);
      fake::FakeFirmware::RunAs Scope(fw, ImageHandle);
      // Removes what the previous round left on the handle, so that the protocols found later come
      // from this round. The call goes through fw because the global is still null in the first
      // round.
      for (const EFI_GUID *G : Order) {
        void *Interface = fw.Interface(ImageHandle, *G);
        if (Interface != nullptr) {
          fw.BootServices()->UninstallProtocolInterface(ImageHandle, const_cast<EFI_GUID *>(G), Interface);
        }
      }
      // Cleared again so that the check after the call proves this round set it, even when the
      // very first installation fails.
      gBootServices = nullptr;
      fw.FailCall(fake::Service::InstallProtocolInterface, Failing, Injected);
      EXPECT_EQ(InstallAll(ImageHandle), EFI_ERROR(Injected) ? Injected : EFI_SUCCESS);
      fw.ClearFailures();
      EXPECT_EQ(gBootServices, fw.BootServices());
      EXPECT_EQ(Binding.DriverBindingHandle, ImageHandle);
      for (UINTN P = 0; P < 4; P++) {
        // With an error at installation 3, positions 0 and 1 are present and 2 and 3 are absent.
        // Nothing is rolled back, so a caller that gets an error still has the earlier protocols
        // on the handle.
        EXPECT_EQ(fw.HasProtocol(ImageHandle, *Order[P]), !EFI_ERROR(Injected) || P + 1 < Failing) << P;
      }
    }
  }
}

}  // namespace
