// What one run of the launcher found, kept for the screen and the report
// files: the machine's firmware, the time, each test's result and how the
// cycles went. Texts are kept as printable ASCII, other characters as '?'.
#pragma once

#include "efi.h"
#include "emulator/launcher/secure_boot.h"
#include "explain/explain.h"
#include "identity/identity.h"
#include "emulator/launcher/smbios.h"

constexpr UINTN RECORD_ROWS_MAX = 8;         // results kept per cycle
constexpr UINTN RECORD_TEXT_CHARS = 96;      // a test name or message, NUL included
constexpr UINTN RECORD_VERSION_CHARS = 128;  // the module's firmware-version, NUL included
constexpr UINTN RECORD_VENDOR_CHARS = 64;    // the firmware vendor, NUL included
constexpr UINTN RECORD_PROBLEM_CHARS = 96;   // why the module gave no results, NUL included
constexpr UINTN RECORD_FLASH_NAME_CHARS = 16;  // flash-NNNN.rom, NUL included

// One test's result as the service reported it.
struct RECORD_ROW {
  UINT32 Number;
  UINT32 Code;
  BOOLEAN Pass;
  CHAR8 Name[RECORD_TEXT_CHARS];
  CHAR8 Message[RECORD_TEXT_CHARS];
};

// One cycle's results, filled by the service client.
struct RECORD_CYCLE {
  UINTN RowCount;
  RECORD_ROW Rows[RECORD_ROWS_MAX];
  CHAR8 FirmwareVersion[RECORD_VERSION_CHARS];
};

// The whole run.
struct RUN_RECORD {
  const BUILD_IDENTITY *Build;  // which build of the diagnostics ran, or NULL when that was not noted
  CHAR8 FirmwareVendor[RECORD_VENDOR_CHARS];
  UINT32 FirmwareRevision;
  EFI_STATUS TimeStatus;  // GetTime's status; Time holds the time only when it succeeded
  EFI_TIME Time;
  UINT32 CyclesRun;
  UINT32 CyclesWithResults;
  UINT32 CyclesDiffering;  // cycles whose results differ from the first cycle with results
  RECORD_CYCLE First;      // the first cycle that gave results
  CHAR8 Problem[RECORD_PROBLEM_CHARS];  // the first cycle's failure to give results, or empty
  BOOLEAN SecureBootKnown;              // SecureBoot holds what the firmware's variables said
  SECURE_BOOT_STATE SecureBoot;
  CHAR8 RefusedFile[RECORD_PROBLEM_CHARS];  // the first file Secure Boot refused, or empty
  EFI_STATUS RefusedStatus;                 // and how the firmware refused it
  BOOLEAN Explained;                        // Explanation holds how the flash window came to its verdicts
  FLASH_EXPLANATION Explanation;
  BOOLEAN SaveFlash;                        // the settings ask for the flash window to be saved
  const UINT8 *FlashCopy;                   // the window's 2 MiB to save, or NULL when none could be made
  CHAR8 FlashFile[RECORD_FLASH_NAME_CHARS];  // the saved window's name in \results, or empty
  CHAR8 FlashProblem[RECORD_PROBLEM_CHARS];  // why the window was wanted and not saved, or empty
  SMBIOS_MACHINE Machine;                   // which machine, as its SMBIOS table says
};

// Copies a UCS-2 text (NULL gives "") into Destination of Capacity bytes as printable ASCII, every
// other character as '?', cut to fit; the result is always terminated.
VOID RecordText(CHAR8 *Destination, UINTN Capacity, const CHAR16 *Source);
// Adds one finished cycle to the record: the first with results is kept, later ones are compared
// with it.
VOID RecordCycle(RUN_RECORD *Record, const RECORD_CYCLE *Cycle);
// Counts the rows that did not pass.
UINTN RecordFailures(const RECORD_CYCLE *Cycle);
