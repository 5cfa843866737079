// A fake firmware behind the library globals.
#include "tests/support/firmware_test.h"

#include "lib/globals.h"

FirmwareTest::FirmwareTest() { InitFirmwareGlobals(nullptr, fw.SystemTable()); }

FirmwareTest::~FirmwareTest() {
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
}
