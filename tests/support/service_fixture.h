// The stand-in test-support service started on a fresh fake firmware, and a
// few images to play the modules that call it.
#pragma once

#include <gtest/gtest.h>

#include "fake/fake_firmware.h"
#include "service/test_support_service.h"

// Starts the service's driver image; every test begins and ends with the service reset.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    TestSupportServiceReset();
    ServiceImage = fw.AddImage(TestSupportDriverEntry, nullptr, u"\\EFI\\Drivers\\TestSupport.efi");
    StartStatus = fw.Start(ServiceImage);
    Table = static_cast<TEST_SUPPORT_PROTOCOL *>(fw.Interface(ServiceImage, gTestSupportProtocolGuid));
  }
  ~ServiceTest() override { TestSupportServiceReset(); }

  void SetUp() override {
    ASSERT_EQ(StartStatus, EFI_SUCCESS);
    ASSERT_NE(Table, nullptr);
  }

  // Slot N of the installed table as a routine of type F.
  template <typename F>
  F Slot(UINTN N) const {
    return reinterpret_cast<F>(Table->Slot[N]);
  }

  // A loaded image, not started, to act as a module.
  EFI_HANDLE AddModule() { return fw.AddImage(NoEntry, nullptr, u"\\EFI\\diags\\Module.efi"); }

  fake::FakeFirmware fw;
  EFI_HANDLE ServiceImage = nullptr;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  TEST_SUPPORT_PROTOCOL *Table = nullptr;

 private:
  static EFI_STATUS EFIAPI NoEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
};
