// A fresh load of the module on the fake firmware.
#include "tests/support/module_load.h"

#include "module/bootrom.h"
#include "service/test_support_service.h"
#include "tests/support/devpath_bytes.h"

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
