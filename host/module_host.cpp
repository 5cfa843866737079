// The host test bed: the load-time state of the module and the images it is run with.
#include "host/module_host.h"

#include "lib/globals.h"
#include "module/bootrom.h"
#include "provisioning/acquire.h"
#include "provisioning/loader.h"
#include "service/test_support_service.h"
#include "testsupport/test_support_client.h"

void ResetModuleGlobals() {
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
  gTestSupport = nullptr;
  gSupportAgentHandle = nullptr;
  gSupportDriverHandle = nullptr;
  gDxeServices = nullptr;
  gBootRomDriverBinding.ImageHandle = nullptr;
  gBootRomDriverBinding.DriverBindingHandle = nullptr;
}

void ResetLoadState() {
  ResetModuleGlobals();
  TestSupportServiceReset();
}

fake::FileSpec TestSupportDriverFile() {
  fake::FileSpec File;
  File.Type = fake::FileSpec::Kind::Image;
  File.Entry = TestSupportDriverEntry;
  File.CodeType = EfiBootServicesCode;
  // These bytes are only filler: the driver itself is given by the function pointer in Entry.
  File.Bytes.assign(4096, 0);
  return File;
}

EFI_HANDLE TestBed::StartService(EFI_HANDLE Device, EFI_STATUS *Status) {
  EFI_HANDLE Image = Firmware.AddImage(TestSupportDriverEntry, Device, SERVICE_FILE_PATH);
  // The image handle is returned even when the start fails, so only Status tells a caller about
  // the failure.
  EFI_STATUS Started = Firmware.Start(Image);
  if (Status != nullptr) {
    *Status = Started;
  }
  return Image;
}

TEST_SUPPORT_PROTOCOL *TestBed::ServiceProtocol(EFI_HANDLE Image) {
  return static_cast<TEST_SUPPORT_PROTOCOL *>(Firmware.Interface(Image, gTestSupportProtocolGuid));
}

EFI_HANDLE TestBed::LoadModule(EFI_HANDLE Device, const std::u16string &Path) {
  return Firmware.AddImage(BootRomEntryPoint, Device, Path);
}

EFI_HANDLE TestBed::LoadModuleWithPath(EFI_HANDLE Device, const std::vector<UINT8> &FilePath) {
  return Firmware.AddImageWithPath(BootRomEntryPoint, Device, FilePath);
}

bool TestBed::ModuleInterfaceInstalled() const {
  // Interfaces are matched by address, not by GUID, so another driver's instance of the same
  // protocol does not count.
  const void *Ours[] = {&gBootRomDriverBinding, &gBootRomComponentName, &gBootRomDescriptor.Protocol};
  for (EFI_HANDLE Handle : Firmware.Handles()) {
    for (const EFI_GUID &Protocol : Firmware.ProtocolsOn(Handle)) {
      const void *Interface = Firmware.Interface(Handle, Protocol);
      for (const void *Mine : Ours) {
        if (Interface == Mine) {
          return true;
        }
      }
    }
  }
  return false;
}
