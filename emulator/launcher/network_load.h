// Loading the module as a network boot would: from memory, under an EFI 1.10-style path that names
// the network card's handle path, an IPv4 node and a file-path node, so that the module meets the
// case of its own provisioning that only a network boot shows (its device's path holds a MAC-address
// node, its file path begins with an IPv4 node). The launcher's setting load-module-as=network-boot
// asks for it; the module itself is the same file.
#pragma once

#include "efi.h"

constexpr UINTN MODULE_BYTES_MAX = 65536;  // largest module file read into memory
// The IPv4 node of EFI 1.10: local and remote address, local and remote port, protocol, static flag.
constexpr UINTN IPV4_NODE_BYTES = 19;

// Returns the first handle whose device path ends in a MAC-address node (a network card), or NULL;
// its path's size (through its end node) goes to *PathSize.
EFI_HANDLE NetworkCard(EFI_BOOT_SERVICES *Boot, UINTN *PathSize);

// Reads FileName from Device into memory, loads it as a child of Launcher from that memory under the
// path of the first network card, an IPv4 node and a file-path node for FileName, and starts it.
// Returns the status of the first failing step, which *Call names; the entry point's status goes to
// *EntryStatus. The memory and the path are freed again; an image that LoadImage created although it
// failed is unloaded.
EFI_STATUS LoadAsNetworkBoot(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Launcher, EFI_HANDLE Device, const CHAR16 *FileName,
                             EFI_HANDLE *Image, EFI_STATUS *EntryStatus, const CHAR8 **Call);
