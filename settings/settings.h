// The launcher's settings file, \EFI\diags\launcher.cfg on its own disk: ASCII
// lines of key=value, '#' comment lines and blank lines, LF or CR LF; a UTF-8
// byte-order mark before the first line (as some editors save it) is passed over.
// Each key may be given once; SETTING_KEYS holds one row per key: its name, the
// values it accepts, its default and who uses it. Every list of keys (romcheck's,
// the runner's, the stick's settings file, the documentation's table) is built
// from that table or held to it by a test. Parsing is pure; romcheck reads its
// presets file with the same parser.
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
constexpr UINTN REPORT_URL_MAX = 127;          // "report-url" characters, NUL not counted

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
  UINTN ReportUrlLength;
  BOOLEAN ModuleAsNetworkBoot;    // load the module from memory under a network boot's path
};

// What a key's value may be.
enum SETTING_KIND : UINT8 {
  SettingText,    // 0 to Most printable characters, blanks kept
  SettingFolder,  // 1 to Most letters, digits and _ - . /, naming no '.', '..', empty or device directory
  SettingWords,   // Off or On, which clears or sets a flag
  SettingNumber,  // a number from 1 to Most, without a leading zero
  SettingUrl,     // http://HOST[:PORT]/PATH/ of at most Most characters: a folder of a web server
};

// Who reads a key's value.
enum SETTING_USER : UINT8 {
  SettingForModule,    // preset as the module's variable of the key's name (romcheck --vars uses these too)
  SettingForLauncher,  // the launcher's own run
};

// One key of the settings file. The value goes to the member that its kind names: Flag for words,
// Number for a number, Text, Length and Given for a text or a folder.
struct SETTING_KEY {
  const CHAR8 *Name;
  SETTING_KIND Kind;
  UINT32 Most;           // the most characters of a text or folder, the largest number
  const CHAR8 *Off;      // words: the value that clears the flag
  const CHAR8 *On;       // words: the value that sets it
  const CHAR8 *Default;  // the value a file without the key gets; NULL: nothing is preset
  SETTING_USER User;
  BOOLEAN ForPeople;     // offered in the stick's settings file; FALSE: for the runner's own disks
  const CHAR8 *Refusal;  // why a value that the kind does not accept is refused
  BOOLEAN LAUNCHER_SETTINGS::*Flag;
  UINT32 LAUNCHER_SETTINGS::*Number;
  CHAR8 (LAUNCHER_SETTINGS::*Text)[BIOS_VERSION_MAX + 1];
  UINTN LAUNCHER_SETTINGS::*Length;
  BOOLEAN LAUNCHER_SETTINGS::*Given;
};

inline constexpr SETTING_KEY SETTING_KEYS[] = {
    {"bios-version", SettingText, BIOS_VERSION_MAX, nullptr, nullptr, nullptr, SettingForModule, TRUE,
     "bios-version longer than 127 characters (the module reads at most 127)", nullptr, nullptr,
     &LAUNCHER_SETTINGS::BiosVersion, &LAUNCHER_SETTINGS::BiosVersionLength, &LAUNCHER_SETTINGS::HasBiosVersion},
    {"runtime-files", SettingFolder, RUNTIME_FILES_MAX, nullptr, nullptr, nullptr, SettingForModule, TRUE,
     "runtime-files must have 1 to 127 characters", nullptr, nullptr, &LAUNCHER_SETTINGS::RuntimeFiles,
     &LAUNCHER_SETTINGS::RuntimeFilesLength, &LAUNCHER_SETTINGS::HasRuntimeFiles},
    {"preload-service", SettingWords, 0, "no", "yes", "no", SettingForLauncher, TRUE,
     "preload-service must be yes or no", &LAUNCHER_SETTINGS::PreloadService, nullptr, nullptr, nullptr, nullptr},
    {"cycles", SettingNumber, CYCLES_MAX, nullptr, nullptr, "1", SettingForLauncher, TRUE,
     "cycles must be a number from 1 to 1000", nullptr, &LAUNCHER_SETTINGS::Cycles, nullptr, nullptr, nullptr},
    {"wait-for-flash", SettingWords, 0, "no", "yes", "no", SettingForLauncher, FALSE,
     "wait-for-flash must be yes or no", &LAUNCHER_SETTINGS::WaitForFlash, nullptr, nullptr, nullptr, nullptr},
    {"when-done", SettingWords, 0, "wait-key", "power-off", "wait-key", SettingForLauncher, TRUE,
     "when-done must be wait-key or power-off", &LAUNCHER_SETTINGS::PowerOffWhenDone, nullptr, nullptr, nullptr,
     nullptr},
    {"machine-lines", SettingWords, 0, "serial", "serial-or-console", "serial", SettingForLauncher, FALSE,
     "machine-lines must be serial or serial-or-console", &LAUNCHER_SETTINGS::MachineLinesOnConsole, nullptr,
     nullptr, nullptr, nullptr},
    {"save-flash", SettingWords, 0, "no", "yes", "no", SettingForLauncher, TRUE, "save-flash must be yes or no",
     &LAUNCHER_SETTINGS::SaveFlash, nullptr, nullptr, nullptr, nullptr},
    {"report-url", SettingUrl, REPORT_URL_MAX, nullptr, nullptr, nullptr, SettingForLauncher, TRUE,
     "report-url must have 1 to 127 characters", nullptr, nullptr, &LAUNCHER_SETTINGS::ReportUrl,
     &LAUNCHER_SETTINGS::ReportUrlLength, &LAUNCHER_SETTINGS::HasReportUrl},
    {"load-module-as", SettingWords, 0, "file", "network-boot", "file", SettingForLauncher, FALSE,
     "load-module-as must be file or network-boot", &LAUNCHER_SETTINGS::ModuleAsNetworkBoot, nullptr, nullptr,
     nullptr, nullptr},
};
constexpr UINTN SETTING_KEY_COUNT = ARRAY_SIZE(SETTING_KEYS);
static_assert(SETTING_KEY_COUNT <= 32, "one bit of a UINT32 per key, to find a key given twice");
static_assert(BIOS_VERSION_MAX == RUNTIME_FILES_MAX && REPORT_URL_MAX == RUNTIME_FILES_MAX,
              "the texts share one buffer size");
static_assert(CYCLES_MAX < 10000, "a number has at most four digits");

// Sets every field to its key's default (SETTING_KEYS): nothing preset, no preload, one cycle, no wait
// for the flash, wait for a key when done, machine lines on a serial port only, the flash not saved,
// no report URL, the module loaded from its file.
VOID SettingsDefaults(LAUNCHER_SETTINGS *Settings);

// Parses Size bytes of Text into Settings, which starts from the defaults. Blank lines and lines
// beginning with '#' are skipped; a line may end in CR LF. Returns EFI_SUCCESS, or
// EFI_INVALID_PARAMETER with the 1-based number of the refused line in *BadLine (0 for the file as
// a whole), a short reason in *Reason and Settings left at the defaults.
EFI_STATUS SettingsParse(const CHAR8 *Text, UINTN Size, LAUNCHER_SETTINGS *Settings, UINTN *BadLine,
                         const CHAR8 **Reason);
