// The module's driver-binding and component-name routines. The binding accepts
// every controller and does nothing with it; the name comes from the table.
#include "module/bootrom.h"

// Accepts any controller; returns EFI_SUCCESS.
EFI_STATUS EFIAPI BootRomSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return EFI_SUCCESS;
}

// Starts nothing on the controller; returns EFI_SUCCESS.
EFI_STATUS EFIAPI BootRomStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return EFI_SUCCESS;
}

// Stops nothing on the controller; returns EFI_SUCCESS.
EFI_STATUS EFIAPI BootRomStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                              EFI_HANDLE *ChildHandleBuffer) {
  return EFI_SUCCESS;
}

// Looks the driver's name up for Language; returns the lookup's status unchanged.
EFI_STATUS EFIAPI BootRomGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **DriverName) {
  return LookupLanguageString(Language, gBootRomComponentName.SupportedLanguages, gBootRomNameTable,
                              const_cast<const CHAR16 **>(DriverName));
}

// The module names no controllers; returns EFI_UNSUPPORTED and writes nothing.
EFI_STATUS EFIAPI BootRomGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}
