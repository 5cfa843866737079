// A fresh load of the module on the fake firmware.
#include "tests/support/module_load.h"

#include "lib/globals.h"
#include "module/bootrom.h"
#include "provisioning/acquire.h"
#include "provisioning/loader.h"
#include "service/test_support_service.h"
#include "testsupport/test_support_client.h"
#include "tests/support/devpath_bytes.h"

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

fake::FileSpec TestSupportDriverFile() {
  fake::FileSpec File;
  File.Type = fake::FileSpec::Kind::Image;
  File.Entry = TestSupportDriverEntry;
  File.CodeType = EfiBootServicesCode;
  File.Bytes.assign(4096, 0);
  return File;
}

ModuleLoad::ModuleLoad() {
  ResetModuleGlobals();
  TestSupportServiceReset();
  BootDevice = fw.AddBootDevice(DiskDevicePath());
  Image = fw.AddImage(BootRomEntryPoint, BootDevice, MODULE_FILE_PATH);
}

ModuleLoad::~ModuleLoad() {
  ResetModuleGlobals();
  TestSupportServiceReset();
}

EFI_HANDLE ModuleLoad::StartService() {
  EFI_HANDLE Service = fw.AddImage(TestSupportDriverEntry, BootDevice, u"\\EFI\\Drivers\\TestSupport.efi");
  EXPECT_EQ(fw.Start(Service), EFI_SUCCESS);
  return Service;
}

std::optional<std::u16string> ModuleLoad::ContextAttribute(const std::u16string &Name) const {
  const CHAR16 *Value = TsContextAttributeValue(Image, Name.c_str());
  if (Value == nullptr) {
    return std::nullopt;
  }
  return std::u16string(Value);
}
