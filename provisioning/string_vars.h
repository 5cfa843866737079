// ASCII text variables under the diagnostics vendor GUID.
#pragma once

#include "efi.h"

// Stores Value with its NUL as the variable Name (deletes it for NULL); returns SetVariable's status.
EFI_STATUS SetAsciiVariable(const CHAR8 *Name, const CHAR8 *Value);
// Reads the variable into Buffer, or with a NULL Buffer writes name=value through the service. For
// the other drivers of the diagnostics environment that link this library: the module only stores.
EFI_STATUS GetAsciiVariable(const CHAR8 *Name, VOID *Buffer, UINTN Size);
