// The launcher's settings file, \EFI\diags\launcher.cfg on its own disk: ASCII
// lines of key=value, '#' comment lines and blank lines, LF or CR LF; a UTF-8
// byte-order mark before the first line (as some editors save it) is passed over.
// Keys, each at most once: bios-version (0 to 127 printable characters, blanks kept),
// runtime-files (1 to 127 of letters, digits, '_', '-', '.', '/', naming no '.', '..' or
// empty directory, and no device name of FAT such as CON or LPT1.TXT),
// preload-service (yes or no), cycles (1 to 1000), wait-for-flash (yes or no: wait
// for the runner to lay a ROM image into the flash first), when-done (wait-key: wait for
// a key and return to the firmware, the default; power-off), machine-lines (serial: on a
// serial port only, the default; serial-or-console: on the console output when the firmware offers
// no serial port, for a runner that reads the firmware's copy of the console; never on a disk made
// for people, whose screen the lines would fill), save-flash (yes or no: also save the flash window
// the tests read beside the report pair, for a failure to be looked at or replayed elsewhere),
// report-url (http://HOST[:PORT]/PATH/: also send the saved report pair there by HTTP PUT; absent,
// the launcher uses no network at all). Parsing is pure; romcheck reads its presets file
// with the same parser.
#pragma once

#include "efi.h"

constexpr UINTN SETTINGS_FILE_MAX = 4096;      // largest settings file accepted, in bytes
// "bios-version" characters, NUL not counted: the module reads the variable into 128 bytes, so
// with its NUL a value holds at most 127; a longer one would read as no version at all.
constexpr UINTN BIOS_VERSION_MAX = 127;
constexpr UINTN RUNTIME_FILES_MAX = 127;       // "runtime-files" characters, NUL not counted
// Load/unload cycles in one boot: a cycle takes some 15 ms in the emulator, so the longest run
// stays well inside the runner's time limit.
constexpr UINT32 CYCLES_MAX = 1000;
// "report-url" characters, NUL not counted.
constexpr UINTN REPORT_URL_MAX = 200;

// What one settings file asks for; a text that is absent is not preset.
struct LAUNCHER_SETTINGS {
  BOOLEAN HasBiosVersion;
  CHAR8 BiosVersion[BIOS_VERSION_MAX + 1];
  UINTN BiosVersionLength;
  BOOLEAN HasRuntimeFiles;
  CHAR8 RuntimeFiles[RUNTIME_FILES_MAX + 1];
  UINTN RuntimeFilesLength;
  BOOLEAN PreloadService;
  UINT32 Cycles;
  BOOLEAN WaitForFlash;
  BOOLEAN PowerOffWhenDone;
  BOOLEAN MachineLinesOnConsole;  // write the machine lines to the console output without a serial port
  BOOLEAN SaveFlash;              // save the 2 MiB flash window as \results\flash-NNNN.rom
  BOOLEAN HasReportUrl;           // send the saved report pair to ReportUrl
  CHAR8 ReportUrl[REPORT_URL_MAX + 1];
};

// Sets every field to its default: nothing preset, no preload, one cycle, no wait for the flash,
// wait for a key when done, machine lines on a serial port only, the flash not saved, no report URL.
VOID SettingsDefaults(LAUNCHER_SETTINGS *Settings);

// Parses Size bytes of Text into Settings, which starts from the defaults. Blank lines and lines
// beginning with '#' are skipped; a line may end in CR LF. Returns EFI_SUCCESS, or
// EFI_INVALID_PARAMETER with the 1-based number of the refused line in *BadLine (0 for the file as
// a whole), a short reason in *Reason and Settings left at the defaults.
EFI_STATUS SettingsParse(const CHAR8 *Text, UINTN Size, LAUNCHER_SETTINGS *Settings, UINTN *BadLine,
                         const CHAR8 **Reason);
