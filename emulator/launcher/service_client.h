// The launcher's side of the test-support service's front end: running the
// registered tests and writing what the service reports.
#pragma once

#include "efi.h"
#include "test_support.h"

// Asks the service to run every registered test and writes RESULT and ATTR lines for Module.
VOID ServiceReport(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module);
// Writes what the service still holds for Module after it was unloaded.
VOID ServiceReportAfterUnload(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module);
