// Resolution of driver file names against the boot directory and the runtime-files directory.
#pragma once

#include "efi.h"

// Writes the full backslash path of FileName into Buffer (BufferSize bytes).
EFI_STATUS PrefixRuntimeFilePath(const CHAR16 *FileName, CHAR16 *Buffer, UINTN BufferSize);
