#include "module/bootrom.h"
extern "C" EFI_STATUS EFIAPI BootRomEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) { return EFI_UNSUPPORTED; }
