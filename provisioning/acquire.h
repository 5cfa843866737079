// Binding the test-support service, provisioning its driver when it is not running.
#pragma once

#include "efi.h"

extern EFI_HANDLE gSupportAgentHandle;
extern EFI_HANDLE gSupportDriverHandle;

// Binds gTestSupport, loading the support driver from the boot location when needed.
EFI_STATUS AcquireTestSupport(EFI_HANDLE ImageHandle);
// Copies the first file-path node's name to Name (if not NULL) and ends the path there; EFI_NOT_FOUND if none.
EFI_STATUS SplitAtFilePathNode(EFI_DEVICE_PATH_PROTOCOL *DevicePath, CHAR16 *Name);
// Returns TRUE when the stored "boot-device" path holds a MAC-address node.
BOOLEAN BootDeviceIsNetwork();
