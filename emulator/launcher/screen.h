// What a person at the machine reads: a title, progress while the module
// runs, then the results in the firmware's text colours, where the report
// went and what happens next. Written to the console's text output (ConOut);
// the machine lines go elsewhere (console.h).
#pragma once

#include "efi.h"
#include "emulator/launcher/report.h"
#include "emulator/launcher/run_record.h"

constexpr UINTN SCREEN_COLUMNS = 79;  // one less than the narrowest text mode, so no line wraps

// Binds the screen to a text output; NULL silences it.
VOID ScreenBind(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut);
// Clears the screen and writes the title.
VOID ScreenStart();
// Writes one progress line in place of the previous one.
VOID ScreenProgress(const CHAR8 *Text, UINT32 Cycle, UINT32 Cycles);
// Writes "Running test Number of Count: <Name>" as the progress line.
VOID ScreenTestProgress(UINTN Number, UINTN Count, const CHAR16 *Name, UINT32 Cycle, UINT32 Cycles);
// Writes a line in the warning colour (a refused settings file, a failed step).
VOID ScreenWarning(const CHAR8 *Text, const CHAR8 *Detail);
// Writes one line in the normal colour.
VOID ScreenNote(const CHAR8 *Text);
// Clears the screen and writes the run's results.
VOID ScreenResults(const RUN_RECORD *Record);
// Writes where the report went, or why it could not be saved.
VOID ScreenReport(const REPORT_OUTCOME *Outcome);
// Writes where the flash window was saved, or why it was not, when the record asks for it saved.
VOID ScreenFlashFile(const RUN_RECORD *Record);
// Writes what happens next: waiting for a key (WaitForKey) or powering off.
VOID ScreenNext(BOOLEAN WaitForKey);
// Writes what to do should the machine stay on after the power-off: switch it off; ReportSaved says
// whether the report is on the disk or the screen is the run's only record.
VOID ScreenPowerOffAdvice(BOOLEAN ReportSaved);
// Writes, as a warning, that the firmware did not power the machine off.
VOID ScreenPowerOffFailed();
