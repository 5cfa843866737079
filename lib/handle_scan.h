// Classification of every handle in the system relative to a driver and a controller.
// A routine of the driver library for the drivers of the diagnostics environment that link it and
// need to know which driver manages which controller; the module itself does not call it, so its
// image leaves it out.
#pragma once

#include "efi.h"

constexpr UINT32 HANDLE_IS_IMAGE = 0x001;
constexpr UINT32 HANDLE_IS_DRIVER_BINDING = 0x002;
constexpr UINT32 HANDLE_IS_DRIVER = 0x004;
constexpr UINT32 HANDLE_IS_BUS_DRIVER = 0x008;
constexpr UINT32 HANDLE_IS_DRIVER_CONFIGURATION = 0x010;
constexpr UINT32 HANDLE_IS_DRIVER_DIAGNOSTICS = 0x020;
constexpr UINT32 HANDLE_IS_COMPONENT_NAME = 0x040;
constexpr UINT32 HANDLE_IS_DEVICE = 0x080;
constexpr UINT32 HANDLE_IS_PARENT = 0x100;
constexpr UINT32 HANDLE_IS_CONTROLLER = 0x200;
constexpr UINT32 HANDLE_IS_CHILD = 0x400;

// Fills Count, Handles (all handles) and Flags (one word each); the caller frees both arrays.
EFI_STATUS ScanHandleRelations(EFI_HANDLE Driver, UINTN *DriverIndex, EFI_HANDLE Controller, UINTN *ControllerIndex,
                               UINTN *Count, EFI_HANDLE **Handles, UINT32 **Flags);
