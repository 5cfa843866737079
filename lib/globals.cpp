// The library globals and the routine that sets them at the first entry.
#include "lib/globals.h"

EFI_SYSTEM_TABLE *gSystemTable = nullptr;
EFI_BOOT_SERVICES *gBootServices = nullptr;
EFI_RUNTIME_SERVICES *gRuntimeServices = nullptr;

// Stores the system table and its service tables in the globals; returns EFI_SUCCESS.
EFI_STATUS InitFirmwareGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gSystemTable = SystemTable;
  gBootServices = SystemTable->BootServices;
  gRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
