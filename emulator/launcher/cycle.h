// One cycle of the launcher's run and what it observes: the module loaded and
// started, its tests run through the service, the variables it wrote, its unload
// and what it left behind, each written as machine lines and kept in the run's
// record; and the firmware loader's own cost, measured with the image that does
// nothing.
#pragma once

#include "efi.h"
#include "emulator/launcher/run_record.h"

// What every cycle of one run shares.
struct CYCLE_RUN {
  EFI_BOOT_SERVICES *Boot;
  EFI_RUNTIME_SERVICES *Runtime;
  EFI_HANDLE Launcher;        // the launcher's image, the parent of the images it loads
  EFI_HANDLE Device;          // the launcher's own disk, which holds the module
  UINT32 Cycles;              // how many cycles the run has
  const CHAR16 *ServicePath;  // where the module looks for the service, for a refusal's note
  RUN_RECORD *Record;         // what the run found so far
  BOOLEAN AsNetworkBoot;      // load the module from memory under a network boot's path (network_load.h)
};

// Notes a file that Secure Boot refused: the machine line and its sentences, and in the record the
// first such file and the problem, which the result screen and the reports show. Role and What name
// the file for the line and for a person.
VOID NoteRefusal(RUN_RECORD *Record, const CHAR8 *Role, const CHAR8 *What, const CHAR16 *Path, EFI_STATUS Status);

// Runs cycle number Cycle: loads and starts the module, exercises it through the service, unloads it
// and looks for what it left behind; adds the cycle to the record.
VOID RunCycle(const CYCLE_RUN *Run, UINT32 Cycle);

// Measures the firmware loader's own cost with the image that does nothing, loaded as often as the
// module was (a disk without it writes PROBE|absent).
VOID ProbeFirmwareLoader(const CYCLE_RUN *Run);
