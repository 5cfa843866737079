// A fresh load of the module on the host test bed.
#include "tests/support/module_load.h"

#include "service/test_support_service.h"

EFI_HANDLE ModuleLoad::StartService() {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE Service = Bed.StartService(BootDevice, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  return Service;
}

std::optional<std::u16string> ModuleLoad::ContextAttribute(const std::u16string &Name) const {
  const CHAR16 *Value = TsContextAttributeValue(Image, Name.c_str());
  if (Value == nullptr) {
    return std::nullopt;
  }
  return std::u16string(Value);
}
