// Opening the volume an application was booted from, for the launcher and the enrolment
// application alike: its root directory on the device that the application's loaded image names.
#pragma once

#include "efi.h"

// Opens the root directory of the file system on Device through Boot into *Root. Returns the status
// of the first failing call, which *Call names when Call is not NULL.
EFI_STATUS OpenDeviceVolume(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device, EFI_FILE_PROTOCOL **Root, const CHAR8 **Call);
// Opens the root directory of the volume that ImageHandle was loaded from; returns the status of the
// first failing call.
EFI_STATUS OpenOwnVolume(EFI_BOOT_SERVICES *Boot, EFI_HANDLE ImageHandle, EFI_FILE_PROTOCOL **Root);
