// Installation of the EFI 1.10 driver-model protocols on a driver's handle.
#pragma once

#include "efi.h"

// Sets the globals, fills the binding's two handle fields and installs it; returns the install status.
EFI_STATUS InstallBindingProtocol(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                  EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, EFI_HANDLE DriverBindingHandle);
// Installs the binding and each non-NULL optional protocol on one handle; returns EFI_SUCCESS or the first error.
EFI_STATUS InstallDriverModelProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                       EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, EFI_HANDLE DriverBindingHandle,
                                       EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                       EFI_DRIVER_CONFIGURATION_PROTOCOL *Configuration,
                                       EFI_DRIVER_DIAGNOSTICS_PROTOCOL *Diagnostics);
