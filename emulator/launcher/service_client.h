// The launcher's side of the test-support service's front end: running the
// registered tests and writing what the service reports.
#pragma once

#include "efi.h"
#include "emulator/launcher/run_record.h"
#include "test_support.h"

// Asks the service to run every registered test and writes RESULT and ATTR lines for Module; the
// results and the firmware version also go into Cycle.
VOID ServiceReport(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module, RECORD_CYCLE *Cycle);
// Writes what the service still holds for Module after it was unloaded.
VOID ServiceReportAfterUnload(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module);
