// The module's entry point and unload routine: driver-model installation, the
// binding to the test-support service, the module's own protocol, its context
// and its registration, and their withdrawal.
#include "lib/driver_model.h"
#include "lib/globals.h"
#include "module/bootrom.h"
#include "provisioning/acquire.h"
#include "testsupport/test_support_client.h"

constexpr UINTN BIOS_VERSION_BYTES = 128;
constexpr UINTN VERSION_TEXT_CHARS = 128;

namespace {

// Widens the "bios-version" value into Text: leading blanks skipped, each byte sign-extended, ending at
// the first NUL or at the Size bytes returned, whichever comes first, and after 127 characters at most.
VOID VersionText(const CHAR8 *Value, UINTN Size, CHAR16 *Text) {
  UINTN Index = 0;
  while (Index < Size && Value[Index] == ' ') {
    Index++;
  }
  UINTN Count = 0;
  while (Index < Size && Value[Index] != '\0' && Count < VERSION_TEXT_CHARS - 1) {
    Text[Count++] = static_cast<CHAR16>(static_cast<INT16>(static_cast<INT8>(Value[Index++])));
  }
  Text[Count] = 0;
}

// Sets the context's "class" and "firmware-version" attributes; their results are not looked at.
VOID DescribeModule(TEST_CONTEXT *Context) {
  Context->SetContextAttribute(Context, u"class", u"BootROM", 0);
  CHAR8 Value[BIOS_VERSION_BYTES];
  CHAR16 Text[VERSION_TEXT_CHARS];
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = gRuntimeServices->GetVariable(const_cast<CHAR16 *>(u"bios-version"), &gDiagsVariableGuid,
                                                    nullptr, &Size, Value);
  if (EFI_ERROR(Status)) {
    Text[0] = u'?';
    Text[1] = 0;
  } else {
    VersionText(Value, Size < sizeof(Value) ? Size : sizeof(Value), Text);
  }
  Context->SetContextAttribute(Context, u"firmware-version", Text, 0);
}

// Takes back what a failing entry point put on its handle and closes the context it opened, so that nothing
// is left pointing into the image the firmware is about to release; returns Status.
EFI_STATUS AbandonEntry(EFI_HANDLE ImageHandle, BOOLEAN ContextOpen, EFI_STATUS Status) {
  if (ContextOpen) {
    TestSupportCloseContext(ImageHandle);
  }
  gBootServices->UninstallProtocolInterface(ImageHandle, &gTestModuleProtocolGuid, &gBootRomDescriptor.Protocol);
  gBootServices->UninstallProtocolInterface(gBootRomDriverBinding.DriverBindingHandle, &gEfiComponentNameProtocolGuid,
                                            &gBootRomComponentName);
  gBootServices->UninstallProtocolInterface(gBootRomDriverBinding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                            &gBootRomDriverBinding);
  return Status;
}

}  // namespace

// The image's entry point: installs the driver model, binds the service, installs the module's protocol and
// registers the tests; returns EFI_SUCCESS, or the failing step's status after undoing what it installed.
extern "C" EFI_STATUS EFIAPI BootRomEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = InstallDriverModelProtocols(ImageHandle, SystemTable, &gBootRomDriverBinding, ImageHandle,
                                                  &gBootRomComponentName, nullptr, nullptr);
  if (Status != EFI_SUCCESS) {
    return AbandonEntry(ImageHandle, FALSE, Status);
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  Status = gBootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                         reinterpret_cast<VOID **>(&LoadedImage));
  if (Status != EFI_SUCCESS) {
    return AbandonEntry(ImageHandle, FALSE, Status);
  }
  LoadedImage->Unload = gBootRomDescriptor.Protocol.Unload;

  Status = AcquireTestSupport(ImageHandle);
  if (Status != EFI_SUCCESS) {
    return AbandonEntry(ImageHandle, FALSE, Status);
  }
  Status = gBootServices->InstallProtocolInterface(&ImageHandle, &gTestModuleProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &gBootRomDescriptor.Protocol);
  if (EFI_ERROR(Status)) {
    // Deliberate: the image stays loaded with its driver-model protocols, registering nothing.
    return EFI_SUCCESS;
  }

  TEST_CONTEXT *Context = nullptr;
  Status = TestSupportOpenContext(&ImageHandle, &Context);
  if (EFI_ERROR(Status)) {
    return AbandonEntry(ImageHandle, FALSE, Status);
  }
  DescribeModule(Context);

  TEST_REGISTRATION *Registration = nullptr;
  Status = TestSupportRegisterTests(&ImageHandle, gBootRomTests, ARRAY_SIZE(gBootRomTests), gBootRomErrors,
                                    ARRAY_SIZE(gBootRomErrors), &Registration);
  if (EFI_ERROR(Status)) {
    return AbandonEntry(ImageHandle, TRUE, Status);
  }
  Registration->ModuleHandle = reinterpret_cast<UINTN>(ImageHandle);
  return EFI_SUCCESS;
}

// Closes the context, withdraws the registration and removes the module's three protocols, ignoring
// every result; returns EFI_SUCCESS. A module that never bound the service (its entry point ended with a
// warning, which leaves the image loaded) has no context or registration, and the service is not called.
EFI_STATUS EFIAPI BootRomUnload(EFI_HANDLE ImageHandle) {
  if (gTestSupport != nullptr) {
    TestSupportCloseContext(ImageHandle);
    TestSupportUnregisterTests(ImageHandle);
  }
  gBootServices->UninstallProtocolInterface(ImageHandle, &gTestModuleProtocolGuid, &gBootRomDescriptor.Protocol);
  gBootServices->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDriverBindingProtocolGuid,
                                                     &gBootRomDriverBinding, &gEfiComponentNameProtocolGuid,
                                                     &gBootRomComponentName, nullptr);
  return EFI_SUCCESS;
}
