// The stand-in test-support service started on a fresh fake firmware, and a
// few images to play the modules that call it.
#pragma once

#include <gtest/gtest.h>

#include "fake/fake_firmware.h"
#include "host/module_host.h"
#include "service/test_support_service.h"

// Starts the service's driver image on the host test bed; every test begins and ends with the load state reset.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    ServiceImage = Bed.StartService(nullptr, &StartStatus);
    Table = Bed.ServiceProtocol(ServiceImage);
  }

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

  TestBed Bed;
  fake::FakeFirmware &fw = Bed.Firmware;
  EFI_HANDLE ServiceImage = nullptr;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  TEST_SUPPORT_PROTOCOL *Table = nullptr;

 private:
  static EFI_STATUS EFIAPI NoEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
};
