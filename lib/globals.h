// The library globals: the module's one seam to the firmware. Every firmware
// call of the module goes through these three pointers.
#pragma once

#include "efi.h"

extern EFI_SYSTEM_TABLE *gSystemTable;
extern EFI_BOOT_SERVICES *gBootServices;
extern EFI_RUNTIME_SERVICES *gRuntimeServices;

// Stores the system table and its two service tables in the globals; always EFI_SUCCESS.
EFI_STATUS InitFirmwareGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
