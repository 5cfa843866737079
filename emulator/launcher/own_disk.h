// The files on the launcher's own disk: its settings file, where the module will
// look for the service, and the device path of a file on that disk, by which the
// launcher loads the module, the service and the image that does nothing.
#pragma once

#include "efi.h"
#include "settings/settings.h"

constexpr UINTN DEVICE_PATH_MAX = 1024;                   // longest device path the launcher copies or prints
constexpr UINTN SERVICE_PATH_CHARS = RUNTIME_FILES_MAX + 64;  // the service's path and its terminator

// This architecture's own folder on the launcher's disk, with '/' between its names: it holds the
// module, the service's runtime-files folder and the image that does nothing. IA32's is \EFI\diags\,
// where a stick has always held them; x86-64's is \EFI\diags\X64\, so that one disk carries both
// sets. The settings file and \results are the two architectures' own in common.
constexpr const CHAR8 *ARCH_DIRECTORY = sizeof(VOID *) == 4 ? "/EFI/diags/" : "/EFI/diags/" EFI_ARCH_NAME "/";
// The module and the image that does nothing in that folder.
constexpr const CHAR16 *MODULE_FILE =
    sizeof(VOID *) == 4 ? u"\\EFI\\diags\\BootRom.efi" : u"\\EFI\\diags\\" EFI_ARCH_NAME "\\BootRom.efi";
constexpr const CHAR16 *PROBE_FILE =
    sizeof(VOID *) == 4 ? u"\\EFI\\diags\\DoNothing.efi" : u"\\EFI\\diags\\" EFI_ARCH_NAME "\\DoNothing.efi";

// Returns the size of a device path through its end node, or 0 when it is malformed or longer than
// DEVICE_PATH_MAX.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Builds in *Path a new pool path: the device's path followed by one file-path node for FileName.
// Returns EFI_SUCCESS, the failing firmware call's status (*Call names it), or EFI_INVALID_PARAMETER
// for a device path that is malformed or too long or a file name too long for one node.
EFI_STATUS FileOnDevice(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device, const CHAR16 *FileName,
                        EFI_DEVICE_PATH_PROTOCOL **Path, const CHAR8 **Call);

// Builds in *Path a new pool path: Prefix's nodes, NodeBytes bytes of further nodes at Node, and one
// file-path node for FileName. Returns EFI_SUCCESS, AllocatePool's status (*Call names it), or
// EFI_INVALID_PARAMETER for a prefix that is malformed or too long or a name too long for one node.
EFI_STATUS PathWithFile(EFI_BOOT_SERVICES *Boot, const EFI_DEVICE_PATH_PROTOCOL *Prefix, const UINT8 *Node,
                        UINTN NodeBytes, const CHAR16 *FileName, EFI_DEVICE_PATH_PROTOCOL **Path, const CHAR8 **Call);

// Loads the image at Path (from Size bytes at Buffer, or from its file when Buffer is NULL) as a child of
// Launcher and starts it. Returns the status of the first failing step, which *Call names; the entry
// point's status goes to *EntryStatus. An image that LoadImage created although it failed (a refused
// signature) is unloaded again.
EFI_STATUS LoadPathAndStart(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Launcher, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Buffer,
                            UINTN Size, EFI_HANDLE *Image, EFI_STATUS *EntryStatus, const CHAR8 **Call);

// Loads FileName from Device as a child of Launcher and starts it. Returns the status of the first
// failing step, which *Call names; the entry point's status goes to *EntryStatus. An image that
// LoadImage created although it failed (a refused signature) is unloaded again.
EFI_STATUS LoadAndStart(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Launcher, EFI_HANDLE Device, const CHAR16 *FileName,
                        EFI_HANDLE *Image, EFI_STATUS *EntryStatus, const CHAR8 **Call);

// Reads \EFI\diags\launcher.cfg from Device into Text, which holds SETTINGS_FILE_MAX + 1 bytes (one
// more than the limit, so that an oversized file shows as such); a missing file leaves *Size 0, and a
// folder of that name is not read but sets *Folder. Returns the status of the first failing file
// operation, which *Call names.
EFI_STATUS ReadSettingsFile(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device, CHAR8 *Text, UINTN *Size, BOOLEAN *Folder,
                            const CHAR8 **Call);

// Builds in Path (SERVICE_PATH_CHARS characters) where the module will look for the service: the
// settings' runtime-files directory, or Runtime_Files/, below the architecture's own folder
// (ARCH_DIRECTORY, the module's) unless it begins with '/', and EFI\Drivers\TestSupport.efi.
VOID ServicePath(const LAUNCHER_SETTINGS *Settings, CHAR16 *Path);

// Writes the launcher's own disk path, the reference the module's "boot-device" is checked against
// (DISK|<path in hex>), or why it cannot.
VOID ReportDisk(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device);
