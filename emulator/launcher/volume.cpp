// Opening the volume an application was booted from.
#include "emulator/launcher/volume.h"

// Opens the root directory of Device's file system; returns the first failing call's status (*Call names it).
EFI_STATUS OpenDeviceVolume(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device, EFI_FILE_PROTOCOL **Root, const CHAR8 **Call) {
  if (Call != nullptr) {
    *Call = "HandleProtocol(SimpleFileSystem)";
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status =
      Boot->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (Call != nullptr) {
    *Call = "OpenVolume";
  }
  return FileSystem->OpenVolume(FileSystem, Root);
}

// Opens the root directory of the volume ImageHandle came from; returns the first failing call's status.
EFI_STATUS OpenOwnVolume(EFI_BOOT_SERVICES *Boot, EFI_HANDLE ImageHandle, EFI_FILE_PROTOCOL **Root) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = Boot->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return OpenDeviceVolume(Boot, Self->DeviceHandle, Root, nullptr);
}
