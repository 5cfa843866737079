// The network boot program: started by the firmware's PXE boot, it reads the
// diagnostics' disk image by TFTP from the server that handed it out, makes a RAM
// disk of it and starts the launcher from that disk.
#pragma once

#include "efi.h"

// The disk image's name on the server: beside the program, in the folder of the boot file's name.
constexpr CHAR8 NETBOOT_IMAGE_NAME[] = "diags.img";
// The longest TFTP name the program asks for, terminator included (a DHCP boot file's 128 bytes).
constexpr UINTN NETBOOT_NAME_CHARS = 128;

// Fetches the image, registers it as a RAM disk and starts its removable-media boot file, telling
// on ConOut what it fetched or why it stopped. Returns the launcher's status should it return, or the
// status that stopped the boot; either way its memory is freed and no RAM disk is left registered.
EFI_STATUS NetbootRun(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
