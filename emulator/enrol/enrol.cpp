// The enrolment application of the Secure Boot run. Booted once in firmware
// that is in setup mode, it stores the authenticated payloads found on its own
// disk as db, KEK and PK, the platform key last since setting it ends setup
// mode. It writes one line per variable and the Secure Boot state before and
// after, then resets the machine, as a user would after enrolling keys.
#include "efi.h"
#include "emulator/launcher/console.h"
#include "emulator/launcher/secure_boot.h"
#include "emulator/launcher/volume.h"

namespace {

// The largest payload read; one signature list with one certificate and its signature is a few KiB.
constexpr UINTN PAYLOAD_MAX = 16384;
UINT8 gPayload[PAYLOAD_MAX + 1];

// Written with an authentication header, non-volatile, seen before and after ExitBootServices.
constexpr UINT32 ENROL_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
static_assert(ENROL_ATTRIBUTES == 0x27, "the attributes of an authenticated key variable");

// One variable to enrol and the file its payload comes from.
struct ENROL_VARIABLE {
  CHAR16 *Name;
  EFI_GUID *Guid;
  CHAR16 *File;
  const CHAR8 *Tag;
};

CHAR16 gDbName[] = u"db";
CHAR16 gKekName[] = u"KEK";
CHAR16 gPkName[] = u"PK";
CHAR16 gDbFile[] = u"\\EFI\\enrol\\db.auth";
CHAR16 gKekFile[] = u"\\EFI\\enrol\\KEK.auth";
CHAR16 gPkFile[] = u"\\EFI\\enrol\\PK.auth";

const ENROL_VARIABLE gEnrolled[] = {
    {gDbName, &gEfiImageSecurityDatabaseGuid, gDbFile, "db"},
    {gKekName, &gEfiGlobalVariableGuid, gKekFile, "KEK"},
    {gPkName, &gEfiGlobalVariableGuid, gPkFile, "PK"},
};

// Writes "ENROL|<Tag>|<Step>|<Status>" as one line.
VOID EnrolLine(const CHAR8 *Tag, const CHAR8 *Step, EFI_STATUS Status) {
  LineAscii("ENROL|");
  LineAscii(Tag);
  LineAscii("|");
  LineAscii(Step);
  LineAscii("|");
  LineStatus(Status);
  LineEnd();
}

// Reads File from Root into gPayload; returns the status of the first failing step, which *Step
// names, or EFI_BAD_BUFFER_SIZE for a file larger than PAYLOAD_MAX. *Size holds the bytes read.
EFI_STATUS ReadPayload(EFI_FILE_PROTOCOL *Root, CHAR16 *File, UINTN *Size, const CHAR8 **Step) {
  *Size = 0;
  *Step = "open";
  EFI_FILE_PROTOCOL *Handle = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Handle, File, EFI_FILE_MODE_READ, 0);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // One byte more than the limit is asked for, so that an oversized file shows as such.
  *Step = "read";
  UINTN ReadSize = sizeof(gPayload);
  Status = Handle->Read(Handle, &ReadSize, gPayload);
  Handle->Close(Handle);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (ReadSize > PAYLOAD_MAX) {
    return EFI_BAD_BUFFER_SIZE;
  }
  *Size = ReadSize;
  return EFI_SUCCESS;
}

// Enrols every variable in order and stops at the first that fails; returns its status.
EFI_STATUS EnrolAll(EFI_FILE_PROTOCOL *Root, EFI_RUNTIME_SERVICES *Runtime) {
  for (const ENROL_VARIABLE &Variable : gEnrolled) {
    UINTN Size = 0;
    const CHAR8 *Step = nullptr;
    EFI_STATUS Status = ReadPayload(Root, Variable.File, &Size, &Step);
    if (Status != EFI_SUCCESS) {
      EnrolLine(Variable.Tag, Step, Status);
      return Status;
    }
    Status = Runtime->SetVariable(Variable.Name, Variable.Guid, ENROL_ATTRIBUTES, Size, gPayload);
    EnrolLine(Variable.Tag, "set", Status);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// Entry point of the enrolment application. Returns only if the firmware refuses to reset.
extern "C" EFI_STATUS EFIAPI EnrolEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr || SystemTable->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  EFI_RUNTIME_SERVICES *Runtime = SystemTable->RuntimeServices;
  LineBind(SystemTable->ConOut);
  LineAscii("ENROL|start");
  LineEnd();
  Boot->SetWatchdogTimer(0, 0, 0, nullptr);
  SecureBootLine(SecureBootRead(Runtime));

  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenOwnVolume(Boot, ImageHandle, &Root);
  if (Status != EFI_SUCCESS) {
    EnrolLine("volume", "open", Status);
  } else {
    Status = EnrolAll(Root, Runtime);
    Root->Close(Root);
  }
  SecureBootLine(SecureBootRead(Runtime));
  LineAscii("ENROL|done|");
  LineStatus(Status);
  LineEnd();
  Runtime->ResetSystem(EfiResetCold, Status, 0, nullptr);
  return Status;
}
