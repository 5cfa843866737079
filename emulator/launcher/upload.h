// Sending the report pair to a web server: after the pair is saved on the
// launcher's own disk, each file is PUT under report-url by the firmware's HTTP
// protocol, under a name that tells machines and runs apart. The local pair is
// only read, never changed, whatever the server does.
#pragma once

#include "efi.h"
#include "emulator/launcher/run_record.h"

constexpr UINTN UPLOAD_NAME_CHARS = 128;    // a file's name on the server, NUL included
constexpr UINTN UPLOAD_REASON_CHARS = 96;   // why a file did not arrive, NUL included
constexpr UINT32 UPLOAD_ATTEMPTS = 3;       // tries per file
// The longest the upload waits: for an address, for each answer, and between tries (in microseconds).
constexpr UINT32 UPLOAD_ADDRESS_WAIT = 10000000;
constexpr UINT32 UPLOAD_ANSWER_WAIT = 10000000;
constexpr UINT32 UPLOAD_RETRY_WAIT = 1000000;
// The whole upload ends within this, however often it waits (in microseconds).
constexpr UINT32 UPLOAD_TIME_MAX = 30000000;

// What became of one file.
struct UPLOAD_FILE {
  CHAR8 Name[UPLOAD_NAME_CHARS];  // its name on the server
  UINT32 HttpStatus;              // the server's last answer (201 when it arrived), 0 when none came
  EFI_STATUS Status;              // the failing call's status when no answer came, else EFI_SUCCESS
  UINT32 Attempts;
  BOOLEAN Earlier;                // a try whose answer was lost delivered it: the server answered 409
  CHAR8 Reason[UPLOAD_REASON_CHARS];  // why it did not arrive, or empty
};

// What became of the pair.
struct UPLOAD_OUTCOME {
  UPLOAD_FILE Files[2];  // the text report, then the JSON report
};

// Returns whether a file's upload arrived: the server answered 200, 201 or 204, or 409 to a try after
// one whose request went out and whose answer was lost.
BOOLEAN UploadArrived(const UPLOAD_FILE *File);

// Writes into Name (UPLOAD_NAME_CHARS) the server's name of report Number with Extension ("txt",
// "json"): serial-<SMBIOS serial> or mac-<12 hex digits> (or machine-unknown), the machine's clock
// as YYYYMMDD-HHMMSS (or no-time), and run-NNNN; characters of the serial outside letters, digits,
// '.', '_' and '-' become '_'.
VOID UploadName(const RUN_RECORD *Record, const UINT8 *Mac, UINT32 Number, const CHAR8 *Extension, CHAR8 *Name);

// Sends the text and JSON reports of run Number (built from Record, as they were saved) to Url
// (report-url, ending in '/') through the firmware's HTTP service on the first network card that
// offers one, asking for an address by DHCP when the card has none; each file is tried up to
// UPLOAD_ATTEMPTS times, again only after no answer or a server error (5xx) (a 409 to a try after
// one whose answer was lost counts as arrived: the earlier try delivered it), and the whole upload
// ends within UPLOAD_TIME_MAX. Fills *Outcome; returns nothing. Every child, event and pool block it
// made is gone when it returns.
VOID UploadReports(EFI_BOOT_SERVICES *Boot, const CHAR8 *Url, const RUN_RECORD *Record, UINT32 Number,
                   UPLOAD_OUTCOME *Outcome);

// Sends the report pair of run Number as UploadReports does and tells what became of each file: on the
// screen, and as a machine line UPLOAD|arrived|<name>|<code>, UPLOAD|refused|<name>|<code>|<why> or
// UPLOAD|failed|<name>|<status>|<why>. A pair that is not saved (Saved FALSE) is not sent:
// UPLOAD|skipped|<why>. Returns nothing.
VOID UploadAndTell(EFI_BOOT_SERVICES *Boot, const CHAR8 *Url, const RUN_RECORD *Record, UINT32 Number, BOOLEAN Saved);
