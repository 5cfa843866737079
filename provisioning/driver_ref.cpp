// The reference count of a loaded driver, kept in a one-byte volatile firmware variable.
#include "provisioning/driver_ref.h"

#include "lib/globals.h"
#include "provisioning/console_texts.h"
#include "test_support.h"
#include "text/format.h"
#include "text/strings.h"

namespace {

constexpr UINTN DRIVER_REF_NAME_CHARS = 64;  // a base name of 63 characters and its NUL
constexpr UINT32 DRIVER_REF_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT8 DRIVER_REF_SATURATED = 0xFF;

// Copies the base name of Path (last component up to its first dot) into Name;
// returns FALSE when it has more than 63 characters.
BOOLEAN DriverRefName(const CHAR16 *Path, CHAR16 *Name) {
  UINTN Start = Ucs2Length(Path);
  while (Start > 0 && Path[Start - 1] != u'\\') {
    Start--;
  }
  UINTN Length = 0;
  for (const CHAR16 *Char = Path + Start; *Char != 0 && *Char != u'.'; Char++) {
    if (Length == DRIVER_REF_NAME_CHARS - 1) {
      return FALSE;
    }
    Name[Length++] = *Char;
  }
  Name[Length] = 0;
  return TRUE;
}

}  // namespace

// Applies Op to the count named after Path's base name and stores the new count through Count;
// returns the variable store's status as described for each operation.
EFI_STATUS _UpdateDriverRef(const CHAR16 *Path, DRIVER_REF_OP Op, UINT8 *Count) {
  CHAR16 Name[DRIVER_REF_NAME_CHARS];
  if (!DriverRefName(Path, Name)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 Value = 1;
  if (Op == DriverRefCreate) {
    EFI_STATUS Status = gRuntimeServices->SetVariable(Name, &gDiagsVariableGuid, DRIVER_REF_ATTRIBUTES,
                                                      sizeof(Value), &Value);
    if (EFI_ERROR(Status)) {
      ConOutPrint(TEXT_REF_CREATE_FAILED, Status);
      return Status;
    }
    *Count = 1;
    return EFI_SUCCESS;
  }

  Value = 0;
  UINTN DataSize = sizeof(Value);
  EFI_STATUS Status = gRuntimeServices->GetVariable(Name, &gDiagsVariableGuid, nullptr, &DataSize, &Value);
  if (EFI_ERROR(Status)) {
    ConOutPrint(TEXT_REF_READ_FAILED, Status);
    return Status;
  }
  // The count is one byte and saturates: once it has reached 255 the holders can no longer be told
  // apart, so it stays 255 whatever is acquired or released, and the driver is never unloaded through it.
  if (Value != DRIVER_REF_SATURATED) {
    if (Op == DriverRefAcquire) {
      Value++;
    } else if (Op == DriverRefRelease) {
      Value--;
    }
  }
  DataSize = (Value != 0) ? sizeof(Value) : 0;
  *Count = Value;
  return gRuntimeServices->SetVariable(Name, &gDiagsVariableGuid, DRIVER_REF_ATTRIBUTES, DataSize, &Value);
}
