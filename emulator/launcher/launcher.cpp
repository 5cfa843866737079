// The launcher: a small EFI application that stands in for the diagnostics
// front end in a real firmware. It reads its settings from its own disk,
// presets the diagnostics variables, optionally starts the test-support
// service, then loads, exercises and unloads BootRom.efi for a number of
// cycles. A person reads the progress and the results on the screen and finds
// a report pair on the disk; a runner reads one '|'-separated line per finding
// on the serial port. When it is done it waits for a key and returns to the
// firmware, or powers the machine off, as the settings say.
#include "efi.h"
#include "emulator/launcher/flash_wait.h"
#include "emulator/launcher/flash_window.h"
#include "emulator/launcher/machine_line.h"
#include "emulator/launcher/memory.h"
#include "emulator/launcher/power_off.h"
#include "emulator/launcher/secure_boot.h"
#include "emulator/launcher/report.h"
#include "emulator/launcher/run_record.h"
#include "emulator/launcher/screen.h"
#include "emulator/launcher/service_client.h"
#include "emulator/launcher/smbios.h"
#include "emulator/launcher/volume.h"
#include "settings/settings.h"
#include "test_support.h"

namespace {

EFI_SYSTEM_TABLE *gLauncherSystemTable = nullptr;
EFI_BOOT_SERVICES *gLauncherBoot = nullptr;
EFI_RUNTIME_SERVICES *gLauncherRuntime = nullptr;

CHAR8 gSettingsText[SETTINGS_FILE_MAX + 1];
LAUNCHER_SETTINGS gSettings;
CHAR16 gServicePath[RUNTIME_FILES_MAX + 64];
RUN_RECORD gRecord;
RECORD_CYCLE gCycle;
BOOLEAN gReportSaved = FALSE;

CHAR16 gSettingsFile[] = u"\\EFI\\diags\\launcher.cfg";
CHAR16 gModuleFile[] = u"\\EFI\\diags\\BootRom.efi";
CHAR16 gProbeFile[] = u"\\EFI\\diags\\DoNothing.efi";
const CHAR8 gServiceRelative[] = "EFI/Drivers/TestSupport.efi";
const CHAR8 gBootDirectory[] = "/EFI/diags/";
const CHAR8 gDefaultRuntimeFiles[] = "Runtime_Files/";

CHAR16 gBiosVersionName[] = u"bios-version";
CHAR16 gRuntimeFilesName[] = u"runtime-files";
CHAR16 gBootDeviceName[] = u"boot-device";
CHAR16 gBootPathName[] = u"boot-path";
CHAR16 gReferenceName[] = u"TestSupport";
CHAR8 gEnglish[] = "eng";

constexpr UINTN DEVICE_PATH_MAX = 1024;  // longest device path the launcher copies or prints
constexpr UINTN VARIABLE_MAX = 512;      // largest variable value the launcher reads back
UINT8 gVariableData[VARIABLE_MAX];
static_assert(2 * DEVICE_PATH_MAX + 32 < LINE_CHARS, "a device path in hex fits on one line");
static_assert(2 * VARIABLE_MAX + 32 < LINE_CHARS, "a variable in hex fits on one line");
static_assert(11 + RUNTIME_FILES_MAX + 1 + 27 < sizeof(gServicePath) / sizeof(gServicePath[0]),
              "the service's path fits its buffer");

// A protocol whose leftovers are looked for after an unload.
struct WATCHED_PROTOCOL {
  EFI_GUID *Guid;
  const CHAR8 *Name;
};
const WATCHED_PROTOCOL gWatched[] = {
    {&gEfiDriverBindingProtocolGuid, "driver-binding"},
    {&gEfiComponentNameProtocolGuid, "component-name"},
    {&gTestModuleProtocolGuid, "test-module"},
};
constexpr UINTN WATCHED_COUNT = sizeof(gWatched) / sizeof(gWatched[0]);
static_assert(WATCHED_COUNT <= MACHINE_LINES[TAG_INSTALLED].MostFields, "an INSTALLED line has room for each");

// Writes "<Tag>|<Detail>|<Status>" as one line.
VOID StatusLine(MACHINE_TAG Tag, const CHAR8 *Detail, EFI_STATUS Status) {
  LineTag(Tag);
  if (Detail != nullptr) {
    LineAscii("|");
    LineAscii(Detail);
  }
  LineAscii("|");
  LineHex32(Status);
  LineEnd();
}

// Waits for a key stroke on the console input and reads it; writes WAIT before and KEY after.
VOID WaitForKey() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = gLauncherSystemTable->ConIn;
  if (Input == nullptr) {
    StatusLine(TAG_FAILED, "no console input to wait on", EFI_NOT_READY);
    return;
  }
  // A key pressed while the tests ran is not taken for the answer.
  Input->Reset(Input, FALSE);
  LineTag(TAG_WAIT);
  LineAscii("|key");
  LineEnd();
  UINTN Index = 0;
  EFI_STATUS Status = gLauncherBoot->WaitForEvent(1, &Input->WaitForKey, &Index);
  if (Status != EFI_SUCCESS) {
    StatusLine(TAG_FAILED, "WaitForEvent(WaitForKey)", Status);
    return;
  }
  EFI_INPUT_KEY Key = {0, 0};
  StatusLine(TAG_KEY, nullptr, Input->ReadKeyStroke(Input, &Key));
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
  LineTag(TAG_DONE);
  LineAscii("|return");
  LineEnd();
  return Status;
}

// Reports why the run cannot go on, on the screen and as a line, and ends it; returns Status when
// the machine stays up.
EFI_STATUS Abort(const CHAR8 *Reason, EFI_STATUS Status) {
  LineTag(TAG_ABORT);
  LineAscii("|");
  LineAscii(Reason);
  LineAscii("|");
  LineHex32(Status);
  LineEnd();
  ScreenWarning("The run stopped: ", Reason);
  return Finish(Status);
}

// Keeps the first reason a cycle gave no results: Text, then the status.
VOID NoteProblem(const CHAR8 *Text, EFI_STATUS Status) {
  if (gRecord.Problem[0] != '\0') {
    return;
  }
  TEXT_BUFFER Problem;
  TextStart(&Problem, gRecord.Problem, sizeof(gRecord.Problem));
  TextAscii(&Problem, Text);
  TextHex32(&Problem, Status);
}

// Notes a file that Secure Boot refused: the machine line and its sentences, and in the record the
// file and the problem, which the result screen and the reports show.
VOID NoteRefusal(const CHAR8 *Role, const CHAR8 *What, const CHAR16 *Path, EFI_STATUS Status) {
  SecureBootRefusalLines(Role, What, Path, Status);
  if (gRecord.RefusedFile[0] != '\0') {
    return;
  }
  RecordText(gRecord.RefusedFile, sizeof(gRecord.RefusedFile), Path);
  gRecord.RefusedStatus = Status;
  // The file's own name keeps the problem within one screen line; the screen names the whole path.
  const CHAR8 *Name = gRecord.RefusedFile;
  for (const CHAR8 *Char = Name; *Char != '\0'; ++Char) {
    if (*Char == '\\') {
      Name = Char + 1;
    }
  }
  CHAR8 Problem[RECORD_PROBLEM_CHARS];
  TEXT_BUFFER Text;
  TextStart(&Text, Problem, sizeof(Problem));
  TextAscii(&Text, "Secure Boot refused ");
  TextAscii(&Text, Name);
  TextAscii(&Text, ": ");
  NoteProblem(Problem, Status);
}

// Returns the size of a device path through its end node, or 0 when it is malformed or too long.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  while (Offset + 4 <= DEVICE_PATH_MAX) {
    const UINT8 *Node = Start + Offset;
    UINTN Length = static_cast<UINTN>(Node[2]) | (static_cast<UINTN>(Node[3]) << 8);
    if (Length < 4) {
      return 0;
    }
    if ((Node[0] & 0x7F) == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Offset + 4;
    }
    Offset += Length;
  }
  return 0;
}

// Builds in *Path a new pool path: the device's path followed by one file-path node for FileName.
// Returns EFI_SUCCESS, the failing firmware call's status (*Call names it), or EFI_INVALID_PARAMETER
// for a device path that is malformed or too long or a file name too long for one node.
EFI_STATUS FileOnDevice(EFI_HANDLE Device, const CHAR16 *FileName, EFI_DEVICE_PATH_PROTOCOL **Path,
                        const CHAR8 **Call) {
  *Path = nullptr;
  *Call = "HandleProtocol(DevicePath)";
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_STATUS Status =
      gLauncherBoot->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  UINTN DeviceSize = DevicePathSize(DevicePath);
  UINTN NameChars = 0;
  while (NameChars < 0x8000 && FileName[NameChars] != u'\0') {
    ++NameChars;
  }
  UINTN NodeSize = 4 + 2 * (NameChars + 1);
  *Call = "building the file's device path";
  if (DeviceSize == 0 || NodeSize > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Total = DeviceSize - 4 + NodeSize + 4;
  UINT8 *Bytes = nullptr;
  *Call = "AllocatePool";
  Status = gLauncherBoot->AllocatePool(EfiBootServicesData, Total, reinterpret_cast<VOID **>(&Bytes));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  gLauncherBoot->CopyMem(Bytes, DevicePath, DeviceSize - 4);
  UINT8 *Node = Bytes + DeviceSize - 4;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = static_cast<UINT8>(NodeSize & 0xFF);
  Node[3] = static_cast<UINT8>(NodeSize >> 8);
  gLauncherBoot->CopyMem(Node + 4, const_cast<CHAR16 *>(FileName), 2 * (NameChars + 1));
  UINT8 *End = Node + NodeSize;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = END_DEVICE_PATH_LENGTH;
  End[3] = 0;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes);
  return EFI_SUCCESS;
}

// Reads the settings file from the launcher's own volume into gSettingsText; a missing file
// leaves Size 0. Returns the status of the first failing file operation, which *Call names.
EFI_STATUS ReadSettingsFile(EFI_HANDLE Device, UINTN *Size, const CHAR8 **Call) {
  *Size = 0;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenDeviceVolume(gLauncherBoot, Device, &Root, Call);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  *Call = "Open";
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, gSettingsFile, EFI_FILE_MODE_READ, 0);
  if (Status == EFI_NOT_FOUND) {
    Root->Close(Root);
    return EFI_SUCCESS;
  }
  if (Status != EFI_SUCCESS) {
    Root->Close(Root);
    return Status;
  }
  // One byte more than the limit is asked for, so that an oversized file shows as such.
  *Call = "Read";
  UINTN ReadSize = SETTINGS_FILE_MAX + 1;
  Status = File->Read(File, &ReadSize, gSettingsText);
  // Closing a file opened for reading only has nothing to write back; EFI 1.10's Close always succeeds.
  File->Close(File);
  Root->Close(Root);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // A Read that claims more than it was given room for is not believed.
  if (ReadSize > SETTINGS_FILE_MAX + 1) {
    return EFI_BAD_BUFFER_SIZE;
  }
  *Size = ReadSize;
  return EFI_SUCCESS;
}

// Stores Length bytes of Value and the NUL behind them under the diagnostics GUID; returns
// SetVariable's status.
EFI_STATUS PresetVariable(CHAR16 *Name, CHAR8 *Value, UINTN Length) {
  return gLauncherRuntime->SetVariable(Name, &gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Length + 1,
                                       Value);
}

// Appends an ASCII text to a UCS-2 buffer of Capacity characters, turning '/' into '\'.
VOID AppendPath(CHAR16 *Buffer, UINTN Capacity, const CHAR8 *Text, UINTN *Length) {
  for (; *Text != '\0' && *Length + 1 < Capacity; ++Text) {
    Buffer[(*Length)++] = *Text == '/' ? u'\\' : static_cast<CHAR16>(*Text);
  }
  Buffer[*Length] = u'\0';
}

// Builds in gServicePath where the module will look for the service: the runtime-files directory
// (below the module's directory unless it begins with '/') and EFI\Drivers\TestSupport.efi.
VOID ServicePath() {
  UINTN Length = 0;
  UINTN Capacity = sizeof(gServicePath) / sizeof(gServicePath[0]);
  const CHAR8 *RuntimeFiles = gSettings.HasRuntimeFiles ? gSettings.RuntimeFiles : gDefaultRuntimeFiles;
  if (RuntimeFiles[0] != '/') {
    AppendPath(gServicePath, Capacity, gBootDirectory, &Length);
  }
  AppendPath(gServicePath, Capacity, RuntimeFiles, &Length);
  if (Length != 0 && gServicePath[Length - 1] != u'\\') {
    AppendPath(gServicePath, Capacity, "/", &Length);
  }
  AppendPath(gServicePath, Capacity, gServiceRelative, &Length);
}

// Loads FileName from Device as a child of the launcher and starts it. Returns the status of the
// first failing step, which *Call names; the entry point's status goes to *EntryStatus. An image
// that LoadImage created although it failed (a refused signature) is unloaded again.
EFI_STATUS LoadAndStart(EFI_HANDLE Launcher, EFI_HANDLE Device, const CHAR16 *FileName, EFI_HANDLE *Image,
                        EFI_STATUS *EntryStatus, const CHAR8 **Call) {
  *Image = nullptr;
  *EntryStatus = EFI_NOT_STARTED;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = FileOnDevice(Device, FileName, &Path, Call);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  *Call = "LoadImage";
  Status = gLauncherBoot->LoadImage(FALSE, Launcher, Path, nullptr, 0, Image);
  gLauncherBoot->FreePool(Path);
  if (Status != EFI_SUCCESS) {
    if (*Image != nullptr) {
      gLauncherBoot->UnloadImage(*Image);
      *Image = nullptr;
    }
    return Status;
  }
  *Call = "StartImage";
  *EntryStatus = gLauncherBoot->StartImage(*Image, nullptr, nullptr);
  return EFI_SUCCESS;
}

// Writes the launcher's own disk path, the reference the module's "boot-device" is checked against,
// or why it cannot.
VOID ReportDisk(EFI_HANDLE Device) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_STATUS Status =
      gLauncherBoot->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (Status != EFI_SUCCESS) {
    StatusLine(TAG_FAILED, "HandleProtocol(DevicePath) of the launcher's disk", Status);
    return;
  }
  UINTN Size = DevicePathSize(DevicePath);
  if (Size == 0) {
    StatusLine(TAG_FAILED, "the launcher's disk path is malformed or too long", EFI_INVALID_PARAMETER);
    return;
  }
  LineTag(TAG_DISK);
  LineAscii("|");
  LineHexBytes(reinterpret_cast<const UINT8 *>(DevicePath), Size);
  LineEnd();
}

// Writes which of the watched protocols the module's handle carries.
VOID ReportInstalled(EFI_HANDLE Module) {
  LineTag(TAG_INSTALLED);
  for (UINTN Index = 0; Index < WATCHED_COUNT; ++Index) {
    VOID *Interface = nullptr;
    if (gLauncherBoot->HandleProtocol(Module, gWatched[Index].Guid, &Interface) == EFI_SUCCESS) {
      LineAscii("|");
      LineAscii(gWatched[Index].Name);
    }
  }
  LineEnd();
}

// Looks for the component name "BootROM" on every handle that has the protocol; writes one DRIVER
// line per hit, saying whether it sits on the module's own handle, or "DRIVER|none".
VOID ReportDriverName(EFI_HANDLE Module) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  BOOLEAN Found = FALSE;
  EFI_STATUS Status =
      gLauncherBoot->LocateHandleBuffer(ByProtocol, &gEfiComponentNameProtocolGuid, nullptr, &Count, &Handles);
  if (Status != EFI_SUCCESS && Status != EFI_NOT_FOUND) {
    StatusLine(TAG_FAILED, "LocateHandleBuffer(ComponentName)", Status);
  }
  if (Status == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; ++Index) {
      EFI_COMPONENT_NAME_PROTOCOL *Name = nullptr;
      if (gLauncherBoot->HandleProtocol(Handles[Index], &gEfiComponentNameProtocolGuid,
                                        reinterpret_cast<VOID **>(&Name)) != EFI_SUCCESS) {
        continue;
      }
      CHAR16 *DriverName = nullptr;
      if (Name->GetDriverName(Name, gEnglish, &DriverName) != EFI_SUCCESS || DriverName == nullptr) {
        continue;
      }
      const CHAR16 Wanted[] = u"BootROM";
      UINTN Char = 0;
      while (Wanted[Char] != u'\0' && DriverName[Char] == Wanted[Char]) {
        ++Char;
      }
      if (Wanted[Char] == u'\0' && DriverName[Char] == u'\0') {
        Found = TRUE;
        LineTag(TAG_DRIVER);
        LineAscii("|BootROM|");
        LineAscii(Handles[Index] == Module ? "module-handle" : "other-handle");
        LineEnd();
      }
    }
    gLauncherBoot->FreePool(Handles);
  }
  if (!Found) {
    LineTag(TAG_DRIVER);
    LineAscii("|none");
    LineEnd();
  }
}

// Reads one diagnostics variable into gVariableData; returns GetVariable's status and the size.
EFI_STATUS ReadVariable(CHAR16 *Name, UINTN *Size) {
  *Size = VARIABLE_MAX;
  return gLauncherRuntime->GetVariable(Name, &gDiagsVariableGuid, nullptr, Size, gVariableData);
}

// Writes "VAR|<name>|absent" or "VAR|<name>|error|<status>" for a variable that cannot be read;
// returns TRUE when it could be read.
BOOLEAN VariableReadable(const CHAR8 *Name, EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) {
    return TRUE;
  }
  LineTag(TAG_VAR);
  LineAscii("|");
  LineAscii(Name);
  if (Status == EFI_NOT_FOUND) {
    LineAscii("|absent");
  } else {
    LineAscii("|error|");
    LineHex32(Status);
  }
  LineEnd();
  return FALSE;
}

// Writes the variables the module writes: the boot device in hex, the boot path, the reference count.
VOID ReportVariables() {
  UINTN Size = 0;
  if (VariableReadable("boot-device", ReadVariable(gBootDeviceName, &Size))) {
    LineTag(TAG_VAR);
    LineAscii("|boot-device|");
    LineHexBytes(gVariableData, Size);
    LineEnd();
  }
  if (VariableReadable("boot-path", ReadVariable(gBootPathName, &Size))) {
    LineTag(TAG_VAR);
    LineAscii("|boot-path|");
    UINTN Length = Size;
    if (Length != 0 && gVariableData[Length - 1] == 0) {
      --Length;
    }
    LineAsciiData(reinterpret_cast<const CHAR8 *>(gVariableData), Length);
    LineEnd();
  }
  if (VariableReadable("TestSupport", ReadVariable(gReferenceName, &Size))) {
    LineTag(TAG_VAR);
    LineAscii("|TestSupport|");
    if (Size == 1) {
      LineDecimal(gVariableData[0]);
    } else {
      LineAscii("size ");
      LineDecimal(Size);
    }
    LineEnd();
  }
}

// Looks on every handle for a watched protocol that is still on the module's handle or whose
// interface lies inside the module's image; writes LEFTOVER lines, or CLEAN when there is none
// and every search succeeded.
VOID ReportLeftovers(EFI_HANDLE Module, UINTN ImageBase, UINTN ImageSize) {
  BOOLEAN Clean = TRUE;
  for (UINTN Watched = 0; Watched < WATCHED_COUNT; ++Watched) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    EFI_STATUS Status = gLauncherBoot->LocateHandleBuffer(ByProtocol, gWatched[Watched].Guid, nullptr, &Count,
                                                          &Handles);
    if (Status == EFI_NOT_FOUND) {
      continue;
    }
    // A search that failed proves nothing: the run must not be called clean on its account.
    if (Status != EFI_SUCCESS) {
      Clean = FALSE;
      LineTag(TAG_FAILED);
      LineAscii("|LocateHandleBuffer(");
      LineAscii(gWatched[Watched].Name);
      LineAscii(")|");
      LineHex32(Status);
      LineEnd();
      continue;
    }
    for (UINTN Index = 0; Index < Count; ++Index) {
      VOID *Interface = nullptr;
      if (gLauncherBoot->HandleProtocol(Handles[Index], gWatched[Watched].Guid, &Interface) != EFI_SUCCESS) {
        continue;
      }
      UINTN Address = reinterpret_cast<UINTN>(Interface);
      BOOLEAN OnModule = Handles[Index] == Module;
      BOOLEAN InImage = ImageSize != 0 && Address - ImageBase < ImageSize;
      if (OnModule || InImage) {
        Clean = FALSE;
        LineTag(TAG_LEFTOVER);
        LineAscii("|");
        LineAscii(gWatched[Watched].Name);
        LineAscii(OnModule ? "|module-handle" : "|other-handle");
        LineEnd();
      }
    }
    gLauncherBoot->FreePool(Handles);
  }
  if (Clean) {
    LineTag(TAG_CLEAN);
    LineEnd();
  }
}

// One cycle: load and start the module, exercise it through the service, unload it and look
// for what it left behind.
VOID RunCycle(EFI_HANDLE Launcher, EFI_HANDLE Device, UINT32 Cycle) {
  LineTag(TAG_CYCLE);
  LineAscii("|");
  LineDecimal(Cycle);
  LineEnd();
  gCycle.RowCount = 0;
  gCycle.FirmwareVersion[0] = '\0';
  ScreenProgress("Loading the module...", Cycle, gSettings.Cycles);

  EFI_HANDLE Module = nullptr;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;
  const CHAR8 *Call = nullptr;
  EFI_STATUS Status = LoadAndStart(Launcher, Device, gModuleFile, &Module, &EntryStatus, &Call);
  StatusLine(TAG_LOAD, "BootRom.efi", Status);
  if (Status != EFI_SUCCESS) {
    StatusLine(TAG_FAILED, Call, Status);
    if (SecureBootRefused(Status)) {
      NoteRefusal("module", "the module", gModuleFile, Status);
    }
    NoteProblem("the firmware could not load BootRom.efi, status ", Status);
    RecordCycle(&gRecord, &gCycle);
    return;
  }
  StatusLine(TAG_ENTRY, "BootRom.efi", EntryStatus);
  // The only image the module's entry point loads is the service it starts from the boot device.
  if (SecureBootRefused(EntryStatus)) {
    NoteRefusal("service", "the test-support service that the module starts", gServicePath, EntryStatus);
  }
  if (EFI_ERROR(EntryStatus)) {
    NoteProblem("the module's entry point returned ", EntryStatus);
  }

  // The image's extent is taken now, so that leftovers pointing into it can be recognised later.
  UINTN ImageBase = 0;
  UINTN ImageSize = 0;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  BOOLEAN Present = gLauncherBoot->HandleProtocol(Module, &gEfiLoadedImageProtocolGuid,
                                                  reinterpret_cast<VOID **>(&Loaded)) == EFI_SUCCESS;
  if (Present) {
    ImageBase = reinterpret_cast<UINTN>(Loaded->ImageBase);
    ImageSize = static_cast<UINTN>(Loaded->ImageSize);
  }
  LineTag(TAG_IMAGE);
  LineAscii(Present ? "|loaded" : "|released");
  LineEnd();

  if (Present) {
    ReportInstalled(Module);
  }
  TEST_SUPPORT_PROTOCOL *Service = nullptr;
  if (gLauncherBoot->LocateProtocol(&gTestSupportProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Service)) ==
      EFI_SUCCESS) {
    LineTag(TAG_SERVICE);
    LineAscii("|found");
    LineEnd();
    ServiceReport(Service, Module, Cycle, gSettings.Cycles, &gCycle);
    if (gCycle.RowCount == 0) {
      NoteProblem("the test-support service gave no results, status ", EFI_NOT_FOUND);
    }
  } else {
    LineTag(TAG_SERVICE);
    LineAscii("|absent");
    LineEnd();
    NoteProblem("the test-support service is not running, status ", EFI_NOT_FOUND);
  }
  ReportDriverName(Module);
  ReportVariables();

  if (Present) {
    ScreenProgress("Unloading the module...", Cycle, gSettings.Cycles);
    StatusLine(TAG_UNLOAD, "BootRom.efi", gLauncherBoot->UnloadImage(Module));
    if (Service != nullptr) {
      ServiceReportAfterUnload(Service, Module);
    }
  }
  ReportLeftovers(Module, ImageBase, ImageSize);
  RecordCycle(&gRecord, &gCycle);
}

// Measures the firmware loader's own cost with the image that does nothing, loaded as often as the
// module was (a disk without it writes PROBE|absent). Returns nothing.
VOID ProbeFirmwareLoader(EFI_HANDLE Launcher, EFI_HANDLE Device) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  const CHAR8 *Call = nullptr;
  EFI_STATUS Status = FileOnDevice(Device, gProbeFile, &Path, &Call);
  if (Status != EFI_SUCCESS) {
    StatusLine(TAG_FAILED, Call, Status);
    return;
  }
  ProbeLoader(gLauncherBoot, Launcher, Path, gSettings.Cycles);
  gLauncherBoot->FreePool(Path);
}

// Notes the machine, its firmware and the time for the report.
VOID RecordMachine() {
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
    LineTag(TAG_REPORT);
    LineAscii("|written|");
    LineAscii(Outcome.TextPath);
    LineAscii("|");
    LineAscii(Outcome.JsonPath);
    LineEnd();
  } else {
    LineTag(TAG_REPORT);
    LineAscii("|failed|");
    LineAscii(Outcome.Step);
    LineAscii("|");
    LineHex32(Outcome.Status);
    LineAscii("|");
    LineAscii(ReportFailureText(&Outcome));
    LineEnd();
  }
  ScreenReport(&Outcome);
  if (Outcome.Status == EFI_SUCCESS && gRecord.SaveFlash) {
    LineTag(TAG_FLASHFILE);
    LineAscii(gRecord.FlashFile[0] != '\0' ? "|saved|" : "|failed|");
    LineAscii(gRecord.FlashFile[0] != '\0' ? gRecord.FlashFile : gRecord.FlashProblem);
    LineEnd();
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
  EFI_STATUS Status = gLauncherBoot->AllocatePool(EfiBootServicesData, FLASH_WINDOW_BYTES,
                                                  reinterpret_cast<VOID **>(&Copy));
  if (Status != EFI_SUCCESS) {
    TEXT_BUFFER Text;
    TextStart(&Text, gRecord.FlashProblem, sizeof(gRecord.FlashProblem));
    TextAscii(&Text, "no memory for a copy of the flash window, status ");
    TextHex32(&Text, Status);
    return;
  }
  FlashWindowCopy(Copy);
  gRecord.FlashCopy = Copy;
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
  UINTN Size = 0;
  const CHAR8 *Call = nullptr;
  EFI_STATUS ReadStatus = SelfStatus == EFI_SUCCESS ? ReadSettingsFile(Device, &Size, &Call) : SelfStatus;
  UINTN BadLine = 0;
  const CHAR8 *Reason = nullptr;
  EFI_STATUS ParseStatus =
      ReadStatus == EFI_SUCCESS ? SettingsParse(gSettingsText, Size, &gSettings, &BadLine, &Reason) : EFI_SUCCESS;
  LineBindMachine(gLauncherBoot, SystemTable->ConOut, gSettings.MachineLinesOnConsole);
  ScreenBind(SystemTable->ConOut);
  ScreenStart();

  LineTag(TAG_LAUNCHER);
  LineAscii("|start");
  LineEnd();
  RecordMachine();

  // The firmware's watchdog would reset the machine in the middle of a long run; a run that
  // cannot stop it goes on, and the line says why it may end early.
  EFI_STATUS Status = gLauncherBoot->SetWatchdogTimer(0, 0, 0, nullptr);
  if (Status != EFI_SUCCESS) {
    StatusLine(TAG_FAILED, "SetWatchdogTimer", Status);
  }

  if (SelfStatus != EFI_SUCCESS) {
    return Abort("no loaded image protocol on the launcher", SelfStatus);
  }
  ReportDisk(Device);
  // Whether the firmware checks signatures decides whether unsigned files can load at all.
  gRecord.SecureBoot = SecureBootRead(gLauncherRuntime);
  gRecord.SecureBootKnown = TRUE;
  SecureBootLine(gRecord.SecureBoot);
  LineAscii(SecureBootModeText(SecureBootModeOf(gRecord.SecureBoot)));
  LineEnd();

  if (ReadStatus != EFI_SUCCESS) {
    LineTag(TAG_FAILED);
    LineAscii("|");
    LineAscii(Call);
    LineAscii(" of \\EFI\\diags\\launcher.cfg|");
    LineHex32(ReadStatus);
    LineEnd();
    return Abort("cannot read \\EFI\\diags\\launcher.cfg", ReadStatus);
  }
  if (ParseStatus != EFI_SUCCESS) {
    LineTag(TAG_SETTINGS);
    LineAscii("|refused|line ");
    LineDecimal(BadLine);
    LineAscii("|");
    LineAscii(Reason);
    LineEnd();
    CHAR8 Refusal[SCREEN_COLUMNS + 1];
    TEXT_BUFFER Text;
    TextStart(&Text, Refusal, sizeof(Refusal));
    TextAscii(&Text, "  line ");
    TextDecimal(&Text, static_cast<UINT32>(BadLine), 1);
    TextAscii(&Text, ": ");
    TextAscii(&Text, Reason);
    ScreenWarning("The settings file \\EFI\\diags\\launcher.cfg was refused:", nullptr);
    ScreenWarning(Refusal, nullptr);
    return Abort("bad settings file", ParseStatus);
  }
  LineTag(TAG_SETTINGS);
  LineAscii("|");
  LineAscii(Size == 0 ? "defaults" : "read");
  LineAscii("|preload-service=");
  LineAscii(gSettings.PreloadService ? "yes" : "no");
  LineAscii("|cycles=");
  LineDecimal(gSettings.Cycles);
  LineAscii(gSettings.PowerOffWhenDone ? "|when-done=power-off" : "|when-done=wait-key");
  LineEnd();

  if (gSettings.WaitForFlash) {
    Status = FlashWait(gLauncherBoot);
    if (Status != EFI_SUCCESS) {
      return Abort("no ROM image was laid into the flash", Status);
    }
  }

  if (gSettings.HasBiosVersion) {
    StatusLine(TAG_PRESET, "bios-version",
               PresetVariable(gBiosVersionName, gSettings.BiosVersion, gSettings.BiosVersionLength));
  }
  if (gSettings.HasRuntimeFiles) {
    StatusLine(TAG_PRESET, "runtime-files",
               PresetVariable(gRuntimeFilesName, gSettings.RuntimeFiles, gSettings.RuntimeFilesLength));
  }

  ServicePath();
  if (gSettings.PreloadService) {
    EFI_HANDLE ServiceImage = nullptr;
    EFI_STATUS EntryStatus = EFI_NOT_STARTED;
    Status = LoadAndStart(ImageHandle, Device, gServicePath, &ServiceImage, &EntryStatus, &Call);
    StatusLine(TAG_PRELOAD, "load", Status);
    if (Status == EFI_SUCCESS) {
      StatusLine(TAG_PRELOAD, "entry", EntryStatus);
    } else {
      StatusLine(TAG_FAILED, Call, Status);
      if (SecureBootRefused(Status)) {
        NoteRefusal("service", "the test-support service", gServicePath, Status);
      }
    }
  }

  // Free memory around the cycles: a leak of the module shows as pages lost over a long run.
  ReportFreeMemory(gLauncherBoot, "before");
  for (UINT32 Cycle = 1; Cycle <= gSettings.Cycles; ++Cycle) {
    RunCycle(ImageHandle, Device, Cycle);
  }
  ReportFreeMemory(gLauncherBoot, "after");
  ProbeFirmwareLoader(ImageHandle, Device);
  ReadFlashWindow();
  ScreenResults(&gRecord);
  SaveReport(Device);
  if (gRecord.FlashCopy != nullptr) {
    gLauncherBoot->FreePool(const_cast<UINT8 *>(gRecord.FlashCopy));
    gRecord.FlashCopy = nullptr;
  }
  return Finish(EFI_SUCCESS);
}
