// ASCII text variables under the diagnostics vendor GUID.
#include "provisioning/string_vars.h"

#include "lib/globals.h"
#include "test_support.h"
#include "testsupport/test_support_client.h"
#include "text/strings.h"

namespace {

constexpr UINTN VARIABLE_NAME_CHARS = 256;   // a name of 255 characters and its NUL
constexpr UINTN VARIABLE_VALUE_BYTES = 256;  // the largest value read for a name=value line
constexpr UINT32 DIAGS_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 WRITE_TAG_VARIABLE = 0x7463705F;
constexpr UINT32 WRITE_TAG_TEXT = 0x54585432;

// Widens Name into the name buffer; returns FALSE when it does not fit, so that no
// other variable than the one named is ever touched.
BOOLEAN WidenVariableName(const CHAR8 *Name, CHAR16 *Buffer) {
  if (AsciiLength(Name) >= VARIABLE_NAME_CHARS) {
    return FALSE;
  }
  AsciiToUcs2(Name, Buffer, VARIABLE_NAME_CHARS);
  return TRUE;
}

}  // namespace

// Stores Value with its NUL as the variable Name (deletes it for NULL); returns SetVariable's status,
// or EFI_INVALID_PARAMETER for a name of more than 255 characters.
EFI_STATUS SetAsciiVariable(const CHAR8 *Name, const CHAR8 *Value) {
  CHAR16 VariableName[VARIABLE_NAME_CHARS];
  if (!WidenVariableName(Name, VariableName)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN DataSize = (Value == nullptr) ? 0 : AsciiLength(Value) + 1;
  return gRuntimeServices->SetVariable(VariableName, &gDiagsVariableGuid, DIAGS_VARIABLE_ATTRIBUTES, DataSize,
                                       const_cast<CHAR8 *>(Value));
}

// Reads the variable into Buffer, or with a NULL Buffer writes name=value through the service;
// returns GetVariable's status, or EFI_INVALID_PARAMETER for a name of more than 255 characters.
EFI_STATUS GetAsciiVariable(const CHAR8 *Name, VOID *Buffer, UINTN Size) {
  CHAR16 VariableName[VARIABLE_NAME_CHARS];
  if (!WidenVariableName(Name, VariableName)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Buffer != nullptr) {
    UINTN DataSize = Size;
    return gRuntimeServices->GetVariable(VariableName, &gDiagsVariableGuid, nullptr, &DataSize, Buffer);
  }

  // One byte more than is read, so that a value without a NUL still ends inside the buffer.
  CHAR8 Value[VARIABLE_VALUE_BYTES + 1];
  CHAR16 WideValue[VARIABLE_VALUE_BYTES];
  UINTN DataSize = VARIABLE_VALUE_BYTES;
  EFI_STATUS Status = gRuntimeServices->GetVariable(VariableName, &gDiagsVariableGuid, nullptr, &DataSize, Value);
  if (Status == EFI_SUCCESS) {
    Value[DataSize < VARIABLE_VALUE_BYTES ? DataSize : VARIABLE_VALUE_BYTES] = 0;
    AsciiToUcs2(Value, WideValue, VARIABLE_VALUE_BYTES);
    TestSupportWriteTagged(WRITE_TAG_VARIABLE, WRITE_TAG_TEXT, u"%s=%s", VariableName, WideValue);
  }
  return Status;
}
