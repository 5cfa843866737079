// The report files: each run writes one text report and one JSON report
// into the results folder of the launcher's own volume, numbered after the
// highest number there, and never replaces a file.
#pragma once

#include "efi.h"
#include "emulator/launcher/run_record.h"
#include "text_buffer/text_buffer.h"

constexpr UINTN REPORT_BYTES_MAX = 16384;  // largest report file, terminator included
constexpr UINT32 REPORT_NUMBER_MAX = 9999;
constexpr UINTN REPORT_NAME_CHARS = 32;   // a report's path, NUL included

// Where one run's reports went, or how saving them failed.
struct REPORT_OUTCOME {
  EFI_STATUS Status;      // EFI_SUCCESS when both files were written
  const CHAR8 *Step;      // the step that failed, when one did
  UINT32 Number;          // the run's number, when one was found
  CHAR8 TextPath[REPORT_NAME_CHARS];  // \results\run-NNNN.txt
  CHAR8 JsonPath[REPORT_NAME_CHARS];  // \results\run-NNNN.json
  const CHAR8 *Reason;    // why the step failed, when the status alone does not say it (else NULL)
};

// Writes the text report of run Number into Text.
VOID ReportBuildText(const RUN_RECORD *Record, UINT32 Number, TEXT_BUFFER *Text);
// Writes the JSON report of run Number into Text.
VOID ReportBuildJson(const RUN_RECORD *Record, UINT32 Number, TEXT_BUFFER *Text);
// Saves both reports below Root, and the record's copy of the flash window beside them when it asks
// for that (noting in the record the file's name, or why it was not saved: the pair is saved
// either way). On any failure of the pair no file, nor a results folder made for them, is left
// behind; Outcome says which step failed with which status. Returns Outcome->Status.
EFI_STATUS ReportSave(EFI_FILE_PROTOCOL *Root, RUN_RECORD *Record, REPORT_OUTCOME *Outcome);
// Returns a short description of a status that saving a file can give, or NULL for another one.
const CHAR8 *ReportStatusText(EFI_STATUS Status);
// Returns why saving failed, as the screen and the machine line say it: the outcome's reason, the
// description of its status, or "error".
const CHAR8 *ReportFailureText(const REPORT_OUTCOME *Outcome);
// Returns NNNN of a name "run-NNNN.txt", "run-NNNN.json" or "flash-NNNN.rom" (four digits, letters in
// any case), or 0.
UINT32 ReportNumberOf(const CHAR16 *Name);
