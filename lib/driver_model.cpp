// Installation of the driver binding and the optional driver-model protocols,
// all on the one handle that the binding instance names.
#include "lib/driver_model.h"

#include "lib/globals.h"

// Sets the globals, fills the instance's two handle fields and installs it; returns the install status.
EFI_STATUS InstallBindingProtocol(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                  EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, EFI_HANDLE DriverBindingHandle) {
  InitFirmwareGlobals(ImageHandle, SystemTable);
  DriverBinding->ImageHandle = ImageHandle;
  DriverBinding->DriverBindingHandle = DriverBindingHandle;
  return gBootServices->InstallProtocolInterface(&DriverBinding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                                 EFI_NATIVE_INTERFACE, DriverBinding);
}

namespace {

// Installs Interface under Protocol on the binding's handle when Interface is given; returns the status.
EFI_STATUS InstallOptional(EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, EFI_GUID *Protocol, VOID *Interface) {
  if (Interface == nullptr) {
    return EFI_SUCCESS;
  }
  return gBootServices->InstallProtocolInterface(&DriverBinding->DriverBindingHandle, Protocol, EFI_NATIVE_INTERFACE,
                                                 Interface);
}

}  // namespace

// Installs the binding, then each non-NULL protocol; returns EFI_SUCCESS or the first error, rolling nothing back.
EFI_STATUS InstallDriverModelProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                       EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, EFI_HANDLE DriverBindingHandle,
                                       EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                       EFI_DRIVER_CONFIGURATION_PROTOCOL *Configuration,
                                       EFI_DRIVER_DIAGNOSTICS_PROTOCOL *Diagnostics) {
  EFI_STATUS Status = InstallBindingProtocol(ImageHandle, SystemTable, DriverBinding, DriverBindingHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = InstallOptional(DriverBinding, &gEfiComponentNameProtocolGuid, ComponentName);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = InstallOptional(DriverBinding, &gEfiDriverConfigurationProtocolGuid, Configuration);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = InstallOptional(DriverBinding, &gEfiDriverDiagnosticsProtocolGuid, Diagnostics);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return EFI_SUCCESS;
}
