// A fake firmware behind the library globals.
#include "tests/support/firmware_test.h"

#include <set>

#include "lib/globals.h"

// Lets library code run against the fixture's own fake system table, and adds a check of recorded
// connect calls and a formatter for statuses.
FirmwareTest::FirmwareTest() { InitFirmwareGlobals(nullptr, fw.SystemTable()); }

FirmwareTest::~FirmwareTest() {
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
}

void ExpectEveryHandleConnectedRecursively(const fake::FakeFirmware &fw) {
  std::set<EFI_HANDLE> Connected;
  for (const fake::ConnectCall &Call : fw.ConnectCalls()) {
    EXPECT_TRUE(Call.Recursive);
    Connected.insert(Call.Controller);
  }
  auto All = fw.Handles();
  // Sets ignore order and repeats: a handle connected twice passes, a missed one fails.
  EXPECT_EQ(Connected, std::set<EFI_HANDLE>(All.begin(), All.end()));
}
