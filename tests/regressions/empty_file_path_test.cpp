// A loaded image whose file path is empty, its end node's Length other than 4,
// is no copy of the support driver, whatever bytes lie behind that end node.
// The loader once read those bytes as the image's name: here they spell the
// driver's path, so the image was taken for a loaded copy of it.
#include <gtest/gtest.h>

#include "service/test_support_service.h"
#include "tests/support/fixtures.h"

namespace {

const std::u16string DRIVER_PATH = u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi";

class EmptyFilePath : public ModuleLoad {};

TEST_F(EmptyFilePath, IsNotTakenForALoadedDriver) {
  fw.AddFile(BootDevice, DRIVER_PATH, TestSupportDriverFile());
  fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  const size_t Length = 4 + 2 * (DRIVER_PATH.size() + 1);
  Bytes Impostor = {0x7F, 0xFF, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)};
  for (char16_t C : DRIVER_PATH) {
    Impostor.push_back(static_cast<UINT8>(C));
    Impostor.push_back(static_cast<UINT8>(C >> 8));
  }
  Impostor.insert(Impostor.end(), {0x00, 0x00});
  fw.AddImageWithPath(nullptr, BootDevice, Impostor);

  EXPECT_EQ(Start(), EFI_SUCCESS);
  TS_REGISTRATION_INFO Info;
  EXPECT_TRUE(TsRegistrationOf(Image, &Info));
  auto Count = fw.GetVariable(u"TestSupport", gDiagsVariableGuid);
  ASSERT_TRUE(Count.has_value());
  EXPECT_EQ(Count->Data, std::vector<UINT8>{1});
}

}  // namespace
