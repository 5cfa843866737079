/*
 * Points the three firmware globals at one fake system table and its service tables; they are
 * cleared first so no earlier value can pass, and afterwards because fw ends with the test.
 */
#include "lib/globals.h"

#include "tests/support/fixtures.h"

namespace {

TEST(InitFirmwareGlobals, StoresTheSystemTableAndItsServiceTables) {
  fake::FakeFirmware fw;
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
  EXPECT_EQ(InitFirmwareGlobals(nullptr, fw.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gSystemTable, fw.SystemTable());
  EXPECT_EQ(gBootServices, fw.BootServices());
  EXPECT_EQ(gRuntimeServices, fw.RuntimeServices());
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
}

}  // namespace
