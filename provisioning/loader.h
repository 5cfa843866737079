// Loading, starting, counting and unloading driver images of the diagnostics environment.
#pragma once

#include "efi.h"

extern DXE_SERVICES *gDxeServices;

// Loads FileName from the boot location and starts it, or counts a copy already loaded.
EFI_STATUS LoadDriver(EFI_HANDLE ParentImageHandle, const CHAR16 *FileName, EFI_HANDLE *DriverImageHandle,
                      BOOLEAN ConnectControllers);
// Returns a new runtime-pool copy of the stored "boot-device" path through DevicePath.
EFI_STATUS ReadBootDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
// Connects every handle recursively, then runs the DXE dispatcher when there is one.
EFI_STATUS ConnectAllControllers();

// The loader's counterparts for the other drivers of the diagnostics environment that link this
// library: the module itself calls neither (its unload leaves the service loaded), so its image
// leaves them out.
// Releases one holder of a driver image and unloads it when none is left.
EFI_STATUS UnloadDriver(EFI_HANDLE DriverImageHandle);
// Opens the root of the file system that ImageHandle was loaded from.
EFI_STATUS OpenImageVolume(EFI_HANDLE ImageHandle, EFI_FILE_HANDLE *Root);
