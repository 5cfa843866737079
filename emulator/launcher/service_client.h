// The launcher's side of the test-support service's front end: running the
// module's tests and writing what the service reports.
#pragma once

#include "efi.h"
#include "emulator/launcher/run_record.h"
#include "test_support.h"

// Asks the service to run Module's tests one at a time, showing each on the screen's progress row
// (behind "Cycle CycleNumber of Cycles"), and writes RESULT and ATTR lines for Module; the results
// and the firmware version also go into Cycle.
VOID ServiceReport(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module, UINT32 CycleNumber, UINT32 Cycles,
                   RECORD_CYCLE *Cycle);
// Writes what the service still holds for Module after it was unloaded.
VOID ServiceReportAfterUnload(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module);
