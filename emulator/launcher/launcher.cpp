// The launcher: a small EFI application that stands in for the diagnostics
// front end in a real firmware. It reads its settings from its own disk,
// presets the diagnostics variables, optionally starts the test-support
// service, then loads, exercises and unloads BootRom.efi for a number of
// cycles. A person reads the progress and the results on the screen and finds
// a report pair on the disk; a runner reads one '|'-separated line per finding
// on the serial port. When it is done it waits for a key and returns to the
// firmware, or powers the machine off, as the settings say. This file is the
// run's plan; the cycle and its observers are in cycle.cpp, the files on the
// launcher's disk in own_disk.cpp.
#include "efi.h"
#include "emulator/launcher/cycle.h"
#include "emulator/launcher/flash_wait.h"
#include "emulator/launcher/flash_window.h"
#include "emulator/launcher/machine_line.h"
#include "emulator/launcher/memory.h"
#include "emulator/launcher/own_disk.h"
#include "emulator/launcher/power_off.h"
#include "emulator/launcher/report.h"
#include "emulator/launcher/run_record.h"
#include "emulator/launcher/screen.h"
#include "emulator/launcher/secure_boot.h"
#include "emulator/launcher/smbios.h"
#include "emulator/launcher/upload.h"
#include "emulator/launcher/volume.h"
#include "identity/identity.h"
#include "settings/settings.h"
#include "test_support.h"

namespace {

EFI_SYSTEM_TABLE *gLauncherSystemTable = nullptr;
EFI_BOOT_SERVICES *gLauncherBoot = nullptr;
EFI_RUNTIME_SERVICES *gLauncherRuntime = nullptr;

CHAR8 gSettingsText[SETTINGS_FILE_MAX + 1];
LAUNCHER_SETTINGS gSettings;
CHAR16 gServicePath[SERVICE_PATH_CHARS];
RUN_RECORD gRecord;
BOOLEAN gReportSaved = FALSE;
UINT32 gReportNumber = 0;

CHAR16 gBiosVersionName[] = u"bios-version";
CHAR16 gRuntimeFilesName[] = u"runtime-files";

// The settings file as read and parsed: where the read failed, or why the text was refused.
struct SETTINGS_READ {
  UINTN Size;           // bytes read; 0 for a disk without the file
  EFI_STATUS ReadStatus;
  const CHAR8 *Call;    // the failing file operation, when ReadStatus is an error
  EFI_STATUS ParseStatus;
  UINTN BadLine;        // the refused line, when ParseStatus is an error
  const CHAR8 *Reason;
};

// Waits for a key stroke on the console input and reads it; writes WAIT before and KEY after.
VOID WaitForKey() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = gLauncherSystemTable->ConIn;
  if (Input == nullptr) {
    MachineLine<TAG_FAILED>("no console input to wait on", FieldStatus(EFI_NOT_READY));
    return;
  }
  // A key pressed while the tests ran is not taken for the answer.
  Input->Reset(Input, FALSE);
  MachineLine<TAG_WAIT>("key");
  UINTN Index = 0;
  EFI_STATUS Status = gLauncherBoot->WaitForEvent(1, &Input->WaitForKey, &Index);
  if (Status != EFI_SUCCESS) {
    MachineLine<TAG_FAILED>("WaitForEvent(WaitForKey)", FieldStatus(Status));
    return;
  }
  EFI_INPUT_KEY Key = {0, 0};
  MachineLine<TAG_KEY>(FieldStatus(Input->ReadKeyStroke(Input, &Key)));
}

// Ends the run as the settings say: asks the firmware to power the machine off, or waits for a key,
// writes DONE and returns Status to the firmware. A firmware that returns from the power-off keeps
// the machine on, and the run ends the wait-key way: never by a reset, which would boot this disk
// again.
EFI_STATUS Finish(EFI_STATUS Status) {
  if (gSettings.PowerOffWhenDone) {
    PowerOff(gLauncherRuntime, Status, gReportSaved);
  }
  ScreenNext(TRUE);
  WaitForKey();
  MachineLine<TAG_DONE>("return");
  return Status;
}

// Reports why the run cannot go on, on the screen and as a line, and ends it; returns Status when
// the machine stays up.
EFI_STATUS Abort(const CHAR8 *Reason, EFI_STATUS Status) {
  MachineLine<TAG_ABORT>(Reason, FieldStatus(Status));
  ScreenWarning("The run stopped: ", Reason);
  return Finish(Status);
}

// Reads and parses the settings file of Device into gSettings, which stays at the defaults when the
// file cannot be read or is refused; returns what happened, for the lines written later.
SETTINGS_READ ReadSettings(EFI_HANDLE Device) {
  SETTINGS_READ Read = {0, EFI_SUCCESS, nullptr, EFI_SUCCESS, 0, nullptr};
  BOOLEAN Folder = FALSE;
  Read.ReadStatus = ReadSettingsFile(gLauncherBoot, Device, gSettingsText, &Read.Size, &Folder, &Read.Call);
  if (Read.ReadStatus == EFI_SUCCESS && Folder) {
    Read.ParseStatus = EFI_INVALID_PARAMETER;
    Read.Reason = "it is a folder, not a file";
  } else if (Read.ReadStatus == EFI_SUCCESS) {
    Read.ParseStatus = SettingsParse(gSettingsText, Read.Size, &gSettings, &Read.BadLine, &Read.Reason);
  }
  return Read;
}

// Stops the firmware's watchdog, which would reset the machine in the middle of a long run; a run
// that cannot stop it goes on, and the line says why it may end early.
VOID StopWatchdog() {
  EFI_STATUS Status = gLauncherBoot->SetWatchdogTimer(0, 0, 0, nullptr);
  if (Status != EFI_SUCCESS) {
    MachineLine<TAG_FAILED>("SetWatchdogTimer", FieldStatus(Status));
  }
}

// Reads and writes the Secure Boot state, which decides whether unsigned files can load at all.
VOID ReportSecureBoot() {
  gRecord.SecureBoot = SecureBootRead(gLauncherRuntime);
  gRecord.SecureBootKnown = TRUE;
  SecureBootLine(gRecord.SecureBoot);
  LineAscii(SecureBootModeText(SecureBootModeOf(gRecord.SecureBoot)));
  LineEnd();
}

// Says on the lines and the screen why the settings file cannot be used and ends the run; returns
// the run's status.
EFI_STATUS RefuseSettings(const SETTINGS_READ &Read) {
  if (Read.ReadStatus != EFI_SUCCESS) {
    MachineLine<TAG_FAILED>(FieldJoined(Read.Call, " of \\EFI\\diags\\launcher.cfg"), FieldStatus(Read.ReadStatus));
    return Abort("cannot read \\EFI\\diags\\launcher.cfg", Read.ReadStatus);
  }
  MachineLine<TAG_SETTINGS>("refused", FieldJoined("line ", FieldDecimal(Read.BadLine)), Read.Reason);
  CHAR8 Refusal[SCREEN_COLUMNS + 1];
  TEXT_BUFFER Text;
  TextStart(&Text, Refusal, sizeof(Refusal));
  TextAscii(&Text, "  ");
  // Line 0 is the file as a whole (its size, or a folder in its place).
  if (Read.BadLine != 0) {
    TextAscii(&Text, "line ");
    TextDecimal(&Text, static_cast<UINT32>(Read.BadLine), 1);
    TextAscii(&Text, ": ");
  }
  TextAscii(&Text, Read.Reason);
  ScreenWarning("The settings file \\EFI\\diags\\launcher.cfg was refused:", nullptr);
  ScreenWarning(Refusal, nullptr);
  return Abort("bad settings file", Read.ParseStatus);
}

// Writes the settings the run goes by, and whether they were read or are the defaults.
VOID ReportSettings(const SETTINGS_READ &Read) {
  MachineLine<TAG_SETTINGS>(Read.Size == 0 ? "defaults" : "read",
                            FieldJoined("preload-service=", gSettings.PreloadService ? "yes" : "no"),
                            FieldJoined("cycles=", FieldDecimal(gSettings.Cycles)),
                            gSettings.PowerOffWhenDone ? "when-done=power-off" : "when-done=wait-key");
}

// Stores Length bytes of Value and the NUL behind them under the diagnostics GUID; returns
// SetVariable's status.
EFI_STATUS PresetVariable(CHAR16 *Name, CHAR8 *Value, UINTN Length) {
  return gLauncherRuntime->SetVariable(Name, &gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Length + 1,
                                       Value);
}

// Presets the variables the settings give, each with a PRESET line of its status.
VOID PresetVariables() {
  if (gSettings.HasBiosVersion) {
    MachineLine<TAG_PRESET>(
        "bios-version", FieldStatus(PresetVariable(gBiosVersionName, gSettings.BiosVersion, gSettings.BiosVersionLength)));
  }
  if (gSettings.HasRuntimeFiles) {
    MachineLine<TAG_PRESET>("runtime-files", FieldStatus(PresetVariable(gRuntimeFilesName, gSettings.RuntimeFiles,
                                                                         gSettings.RuntimeFilesLength)));
  }
}

// Loads and starts the service from gServicePath before the module, as the settings may ask, so that
// the module finds it running; writes PRELOAD lines and notes a refused signature.
VOID PreloadService(EFI_HANDLE Launcher, EFI_HANDLE Device) {
  EFI_HANDLE ServiceImage = nullptr;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;
  const CHAR8 *Call = nullptr;
  EFI_STATUS Status = LoadAndStart(gLauncherBoot, Launcher, Device, gServicePath, &ServiceImage, &EntryStatus, &Call);
  MachineLine<TAG_PRELOAD>("load", FieldStatus(Status));
  if (Status == EFI_SUCCESS) {
    MachineLine<TAG_PRELOAD>("entry", FieldStatus(EntryStatus));
  } else {
    MachineLine<TAG_FAILED>(Call, FieldStatus(Status));
    if (SecureBootRefused(Status)) {
      NoteRefusal(&gRecord, "service", "the test-support service", gServicePath, Status);
    }
  }
}

// Runs the settings' cycles between two measures of free memory, where a leak of the module shows as
// pages lost over a long run, then the firmware loader's own cost.
VOID RunCycles(EFI_HANDLE Launcher, EFI_HANDLE Device) {
  const CYCLE_RUN Run = {gLauncherBoot, gLauncherRuntime, Launcher, Device, gSettings.Cycles, gServicePath, &gRecord,
                         gSettings.ModuleAsNetworkBoot};
  ReportFreeMemory(gLauncherBoot, "before");
  for (UINT32 Cycle = 1; Cycle <= gSettings.Cycles; ++Cycle) {
    RunCycle(&Run, Cycle);
  }
  ReportFreeMemory(gLauncherBoot, "after");
  ProbeFirmwareLoader(&Run);
}

// Notes this build of the diagnostics, the machine, its firmware and the time for the report.
VOID RecordMachine() {
  gRecord.Build = &gBuildIdentity;
  SmbiosRead(gLauncherSystemTable, &gRecord.Machine);
  RecordText(gRecord.FirmwareVendor, sizeof(gRecord.FirmwareVendor), gLauncherSystemTable->FirmwareVendor);
  gRecord.FirmwareRevision = gLauncherSystemTable->FirmwareRevision;
  gRecord.TimeStatus = gLauncherRuntime->GetTime(&gRecord.Time, nullptr);
}

// Saves the report pair on the launcher's own volume, says on the screen where it went or why it
// could not, and writes REPORT|written|<text>|<json> or REPORT|failed|<step>|<status>|<why, as the
// screen says it>.
VOID SaveReport(EFI_HANDLE Device) {
  REPORT_OUTCOME Outcome;
  Outcome.Number = 0;
  Outcome.TextPath[0] = '\0';
  Outcome.JsonPath[0] = '\0';
  Outcome.Reason = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  Outcome.Step = "opening the launcher's volume";
  Outcome.Status = OpenDeviceVolume(gLauncherBoot, Device, &Root, nullptr);
  if (Outcome.Status == EFI_SUCCESS) {
    ReportSave(Root, &gRecord, &Outcome);
    Root->Close(Root);
  }
  if (Outcome.Status == EFI_SUCCESS) {
    gReportSaved = TRUE;
    gReportNumber = Outcome.Number;
    MachineLine<TAG_REPORT>("written", Outcome.TextPath, Outcome.JsonPath);
  } else {
    MachineLine<TAG_REPORT>("failed", Outcome.Step, FieldStatus(Outcome.Status), ReportFailureText(&Outcome));
  }
  ScreenReport(&Outcome);
  if (Outcome.Status == EFI_SUCCESS && gRecord.SaveFlash) {
    BOOLEAN Saved = gRecord.FlashFile[0] != '\0';
    MachineLine<TAG_FLASHFILE>(Saved ? "saved" : "failed", Saved ? gRecord.FlashFile : gRecord.FlashProblem);
    ScreenFlashFile(&gRecord);
  }
}

// Explains the two verdicts from the flash window and, when the settings ask for the window to be
// saved, copies it into pool memory for the report (or notes why it could not).
VOID ReadFlashWindow() {
  gRecord.Explained = TRUE;
  FlashWindowExplain(&gRecord.Explanation);
  gRecord.SaveFlash = gSettings.SaveFlash;
  if (!gSettings.SaveFlash) {
    return;
  }
  UINT8 *Copy = nullptr;
  EFI_STATUS Status = gLauncherBoot->AllocatePool(EfiBootServicesData, BOOT_ROM_WINDOW_BYTES,
                                                  reinterpret_cast<VOID **>(&Copy));
  if (Status != EFI_SUCCESS) {
    TEXT_BUFFER Text;
    TextStart(&Text, gRecord.FlashProblem, sizeof(gRecord.FlashProblem));
    TextAscii(&Text, "no memory for a copy of the flash window, status ");
    TextStatus(&Text, Status);
    return;
  }
  FlashWindowCopy(Copy);
  gRecord.FlashCopy = Copy;
}

// Lets go of the flash window's copy once the report is saved.
VOID FreeFlashCopy() {
  if (gRecord.FlashCopy != nullptr) {
    gLauncherBoot->FreePool(const_cast<UINT8 *>(gRecord.FlashCopy));
    gRecord.FlashCopy = nullptr;
  }
}

}  // namespace

// Entry point of the launcher application. Returns when the run ends the wait-key way.
extern "C" EFI_STATUS EFIAPI LauncherEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr || SystemTable->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gLauncherSystemTable = SystemTable;
  gLauncherBoot = SystemTable->BootServices;
  gLauncherRuntime = SystemTable->RuntimeServices;
  SettingsDefaults(&gSettings);

  // The settings say where the machine lines go, so they are read before the first line is written;
  // what went wrong is told once the lines have their place.
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS SelfStatus =
      gLauncherBoot->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self));
  EFI_HANDLE Device = SelfStatus == EFI_SUCCESS ? Self->DeviceHandle : nullptr;
  SETTINGS_READ Read = {0, SelfStatus, nullptr, EFI_SUCCESS, 0, nullptr};
  if (SelfStatus == EFI_SUCCESS) {
    Read = ReadSettings(Device);
  }
  LineBindMachine(gLauncherBoot, SystemTable->ConOut, gSettings.MachineLinesOnConsole);
  ScreenBind(SystemTable->ConOut);
  ScreenStart();

  MachineLine<TAG_LAUNCHER>("start");
  RecordMachine();
  StopWatchdog();
  if (SelfStatus != EFI_SUCCESS) {
    return Abort("no loaded image protocol on the launcher", SelfStatus);
  }
  ReportDisk(gLauncherBoot, Device);
  ReportSecureBoot();
  if (Read.ReadStatus != EFI_SUCCESS || Read.ParseStatus != EFI_SUCCESS) {
    return RefuseSettings(Read);
  }
  ReportSettings(Read);
  if (gSettings.WaitForFlash) {
    EFI_STATUS Status = FlashWait(gLauncherBoot);
    if (Status != EFI_SUCCESS) {
      return Abort("no ROM image was laid into the flash", Status);
    }
  }
  PresetVariables();
  ServicePath(&gSettings, gServicePath);
  if (gSettings.PreloadService) {
    PreloadService(ImageHandle, Device);
  }

  RunCycles(ImageHandle, Device);
  ReadFlashWindow();
  ScreenResults(&gRecord);
  SaveReport(Device);
  if (gSettings.HasReportUrl) {
    UploadAndTell(gLauncherBoot, gSettings.ReportUrl, &gRecord, gReportNumber, gReportSaved);
  }
  FreeFlashCopy();
  return Finish(EFI_SUCCESS);
}
