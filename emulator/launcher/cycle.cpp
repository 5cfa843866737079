// One cycle of the launcher's run and what it observes, in machine lines and in
// the run's record.
#include "emulator/launcher/network_load.h"
#include "emulator/launcher/cycle.h"

#include "emulator/launcher/machine_line.h"
#include "emulator/launcher/memory.h"
#include "emulator/launcher/own_disk.h"
#include "emulator/launcher/screen.h"
#include "emulator/launcher/secure_boot.h"
#include "emulator/launcher/service_client.h"
#include "test_support.h"

namespace {

CHAR16 gBootDeviceName[] = u"boot-device";
CHAR16 gBootPathName[] = u"boot-path";
CHAR16 gReferenceName[] = u"TestSupport";
CHAR8 gEnglish[] = "eng";

constexpr UINTN VARIABLE_MAX = 512;  // largest variable value the launcher reads back
UINT8 gVariableData[VARIABLE_MAX];
static_assert(2 * VARIABLE_MAX + 32 < LINE_CHARS, "a variable in hex fits on one line");
RECORD_CYCLE gCycle;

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

// Keeps the first reason a cycle gave no results: Text, then the status.
VOID NoteProblem(RUN_RECORD *Record, const CHAR8 *Text, EFI_STATUS Status) {
  if (Record->Problem[0] != '\0') {
    return;
  }
  TEXT_BUFFER Problem;
  TextStart(&Problem, Record->Problem, sizeof(Record->Problem));
  TextAscii(&Problem, Text);
  TextStatus(&Problem, Status);
}

// Writes which of the watched protocols the module's handle carries.
VOID ReportInstalled(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Module) {
  BOOLEAN On[WATCHED_COUNT];
  for (UINTN Index = 0; Index < WATCHED_COUNT; ++Index) {
    VOID *Interface = nullptr;
    On[Index] = Boot->HandleProtocol(Module, gWatched[Index].Guid, &Interface) == EFI_SUCCESS;
  }
  static_assert(WATCHED_COUNT == 3, "one optional field of the INSTALLED line per watched protocol");
  MachineLine<TAG_INSTALLED>(FieldIf(On[0], gWatched[0].Name), FieldIf(On[1], gWatched[1].Name),
                             FieldIf(On[2], gWatched[2].Name));
}

// Looks for the component name "BootROM" on every handle that has the protocol; writes one DRIVER
// line per hit, saying whether it sits on the module's own handle, or "DRIVER|none".
VOID ReportDriverName(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Module) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  BOOLEAN Found = FALSE;
  EFI_STATUS Status =
      Boot->LocateHandleBuffer(ByProtocol, &gEfiComponentNameProtocolGuid, nullptr, &Count, &Handles);
  if (Status != EFI_SUCCESS && Status != EFI_NOT_FOUND) {
    MachineLine<TAG_FAILED>("LocateHandleBuffer(ComponentName)", FieldStatus(Status));
  }
  if (Status == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; ++Index) {
      EFI_COMPONENT_NAME_PROTOCOL *Name = nullptr;
      if (Boot->HandleProtocol(Handles[Index], &gEfiComponentNameProtocolGuid,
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
        MachineLine<TAG_DRIVER>("BootROM", Handles[Index] == Module ? "module-handle" : "other-handle");
      }
    }
    Boot->FreePool(Handles);
  }
  if (!Found) {
    MachineLine<TAG_DRIVER>("none");
  }
}

// Reads one diagnostics variable into gVariableData; returns GetVariable's status and the size.
EFI_STATUS ReadVariable(EFI_RUNTIME_SERVICES *Runtime, CHAR16 *Name, UINTN *Size) {
  *Size = VARIABLE_MAX;
  return Runtime->GetVariable(Name, &gDiagsVariableGuid, nullptr, Size, gVariableData);
}

// Writes "VAR|<name>|absent" or "VAR|<name>|error|<status>" for a variable that cannot be read;
// returns TRUE when it could be read.
BOOLEAN VariableReadable(const CHAR8 *Name, EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) {
    return TRUE;
  }
  if (Status == EFI_NOT_FOUND) {
    MachineLine<TAG_VAR>(Name, "absent");
  } else {
    MachineLine<TAG_VAR>(Name, "error", FieldStatus(Status));
  }
  return FALSE;
}

// Writes the variables the module writes: the boot device in hex, the boot path, the reference count.
VOID ReportVariables(EFI_RUNTIME_SERVICES *Runtime) {
  UINTN Size = 0;
  if (VariableReadable("boot-device", ReadVariable(Runtime, gBootDeviceName, &Size))) {
    MachineLine<TAG_VAR>("boot-device", FieldHexBytes(gVariableData, Size));
  }
  if (VariableReadable("boot-path", ReadVariable(Runtime, gBootPathName, &Size))) {
    UINTN Length = Size;
    if (Length != 0 && gVariableData[Length - 1] == 0) {
      --Length;
    }
    MachineLine<TAG_VAR>("boot-path", FieldData(reinterpret_cast<const CHAR8 *>(gVariableData), Length));
  }
  if (VariableReadable("TestSupport", ReadVariable(Runtime, gReferenceName, &Size))) {
    if (Size == 1) {
      MachineLine<TAG_VAR>("TestSupport", FieldDecimal(gVariableData[0]));
    } else {
      MachineLine<TAG_VAR>("TestSupport", FieldJoined("size ", FieldDecimal(Size)));
    }
  }
}

// Looks on every handle for a watched protocol that is still on the module's handle or whose
// interface lies inside the module's image; writes LEFTOVER lines, or CLEAN when there is none
// and every search succeeded.
VOID ReportLeftovers(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Module, UINTN ImageBase, UINTN ImageSize) {
  BOOLEAN Clean = TRUE;
  for (UINTN Watched = 0; Watched < WATCHED_COUNT; ++Watched) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    EFI_STATUS Status = Boot->LocateHandleBuffer(ByProtocol, gWatched[Watched].Guid, nullptr, &Count,
                                                          &Handles);
    if (Status == EFI_NOT_FOUND) {
      continue;
    }
    // A search that failed proves nothing: the run must not be called clean on its account.
    if (Status != EFI_SUCCESS) {
      Clean = FALSE;
      MachineLine<TAG_FAILED>(FieldJoined("LocateHandleBuffer(", gWatched[Watched].Name, ")"), FieldStatus(Status));
      continue;
    }
    for (UINTN Index = 0; Index < Count; ++Index) {
      VOID *Interface = nullptr;
      if (Boot->HandleProtocol(Handles[Index], gWatched[Watched].Guid, &Interface) != EFI_SUCCESS) {
        continue;
      }
      UINTN Address = reinterpret_cast<UINTN>(Interface);
      BOOLEAN OnModule = Handles[Index] == Module;
      BOOLEAN InImage = ImageSize != 0 && Address - ImageBase < ImageSize;
      if (OnModule || InImage) {
        Clean = FALSE;
        MachineLine<TAG_LEFTOVER>(gWatched[Watched].Name, OnModule ? "module-handle" : "other-handle");
      }
    }
    Boot->FreePool(Handles);
  }
  if (Clean) {
    MachineLine<TAG_CLEAN>();
  }
}

}  // namespace

// Writes the refusal's lines and notes the first refused file in the record; returns nothing.
VOID NoteRefusal(RUN_RECORD *Record, const CHAR8 *Role, const CHAR8 *What, const CHAR16 *Path, EFI_STATUS Status) {
  SecureBootRefusalLines(Role, What, Path, Status);
  if (Record->RefusedFile[0] != '\0') {
    return;
  }
  RecordText(Record->RefusedFile, sizeof(Record->RefusedFile), Path);
  Record->RefusedStatus = Status;
  // The file's own name keeps the problem within one screen line; the screen names the whole path.
  const CHAR8 *Name = Record->RefusedFile;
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
  NoteProblem(Record, Problem, Status);
}

// Runs one cycle and adds it to the record; returns nothing.
VOID RunCycle(const CYCLE_RUN *Run, UINT32 Cycle) {
  EFI_BOOT_SERVICES *Boot = Run->Boot;
  RUN_RECORD *Record = Run->Record;
  MachineLine<TAG_CYCLE>(FieldDecimal(Cycle));
  gCycle.RowCount = 0;
  gCycle.FirmwareVersion[0] = '\0';
  ScreenProgress("Loading the module...", Cycle, Run->Cycles);

  EFI_HANDLE Module = nullptr;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;
  const CHAR8 *Call = nullptr;
  EFI_STATUS Status =
      Run->AsNetworkBoot ? LoadAsNetworkBoot(Boot, Run->Launcher, Run->Device, MODULE_FILE, &Module, &EntryStatus, &Call)
                         : LoadAndStart(Boot, Run->Launcher, Run->Device, MODULE_FILE, &Module, &EntryStatus, &Call);
  MachineLine<TAG_LOAD>("BootRom.efi", FieldStatus(Status));
  if (Status != EFI_SUCCESS) {
    MachineLine<TAG_FAILED>(Call, FieldStatus(Status));
    if (SecureBootRefused(Status)) {
      NoteRefusal(Record, "module", "the module", MODULE_FILE, Status);
    }
    NoteProblem(Record, "the firmware could not load BootRom.efi, status ", Status);
    RecordCycle(Record, &gCycle);
    return;
  }
  MachineLine<TAG_ENTRY>("BootRom.efi", FieldStatus(EntryStatus));
  // The only image the module's entry point loads is the service it starts from the boot device.
  if (SecureBootRefused(EntryStatus)) {
    NoteRefusal(Record, "service", "the test-support service that the module starts", Run->ServicePath, EntryStatus);
  }
  if (EFI_ERROR(EntryStatus)) {
    NoteProblem(Record, "the module's entry point returned ", EntryStatus);
  }

  // The image's extent is taken now, so that leftovers pointing into it can be recognised later.
  UINTN ImageBase = 0;
  UINTN ImageSize = 0;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  BOOLEAN Present =
      Boot->HandleProtocol(Module, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)) == EFI_SUCCESS;
  if (Present) {
    ImageBase = reinterpret_cast<UINTN>(Loaded->ImageBase);
    ImageSize = static_cast<UINTN>(Loaded->ImageSize);
  }
  MachineLine<TAG_IMAGE>(Present ? "loaded" : "released");

  if (Present) {
    ReportInstalled(Boot, Module);
  }
  TEST_SUPPORT_PROTOCOL *Service = nullptr;
  if (Boot->LocateProtocol(&gTestSupportProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Service)) == EFI_SUCCESS) {
    MachineLine<TAG_SERVICE>("found");
    ServiceReport(Service, Module, Cycle, Run->Cycles, &gCycle);
    if (gCycle.RowCount == 0) {
      NoteProblem(Record, "the test-support service gave no results, status ", EFI_NOT_FOUND);
    }
  } else {
    MachineLine<TAG_SERVICE>("absent");
    NoteProblem(Record, "the test-support service is not running, status ", EFI_NOT_FOUND);
  }
  ReportDriverName(Boot, Module);
  ReportVariables(Run->Runtime);

  if (Present) {
    ScreenProgress("Unloading the module...", Cycle, Run->Cycles);
    MachineLine<TAG_UNLOAD>("BootRom.efi", FieldStatus(Boot->UnloadImage(Module)));
    if (Service != nullptr) {
      ServiceReportAfterUnload(Service, Module);
    }
  }
  ReportLeftovers(Boot, Module, ImageBase, ImageSize);
  RecordCycle(Record, &gCycle);
}

// Loads and unloads the image that does nothing as often as the run has cycles; returns nothing.
VOID ProbeFirmwareLoader(const CYCLE_RUN *Run) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  const CHAR8 *Call = nullptr;
  EFI_STATUS Status = FileOnDevice(Run->Boot, Run->Device, PROBE_FILE, &Path, &Call);
  if (Status != EFI_SUCCESS) {
    MachineLine<TAG_FAILED>(Call, FieldStatus(Status));
    return;
  }
  ProbeLoader(Run->Boot, Run->Launcher, Path, Run->Cycles);
  Run->Boot->FreePool(Path);
}

