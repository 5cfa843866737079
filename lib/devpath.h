// Device paths: measuring, copying, joining and building file-path nodes. Every
// returned path except DevPathOfHandle's is a new pool block owned by the caller.
#pragma once

#include "efi.h"

// Returns the size of the path through its end node (4 bytes), 0 for NULL.
UINTN DevPathByteSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Returns a copy of the path, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathClone(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Returns First without its end node followed by Second, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathJoin(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);
// Returns DevicePath without its end node, then Node, then an end node, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathJoinNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                          const EFI_DEVICE_PATH_PROTOCOL *Node);
// Returns the device's path (if any) followed by one file-path node for FileName, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathForFile(EFI_HANDLE Device, const CHAR16 *FileName);
// Returns the device path interface on Handle (not a copy), or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathOfHandle(EFI_HANDLE Handle);
// Returns TRUE when the path holds an end-of-instance node before its end.
BOOLEAN DevPathIsMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Returns a copy of the first instance and advances *DevicePath past it (NULL after the last).
EFI_DEVICE_PATH_PROTOCOL *DevPathTakeInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePath, UINTN *Size);
// Returns DevicePath with Instance added as a further instance, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathAddInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                             const EFI_DEVICE_PATH_PROTOCOL *Instance);
// Returns TRUE when Size bytes at Data hold nodes of length 4 or more ending with an end-of-path node.
BOOLEAN DevPathIsWellFormed(const VOID *Data, UINTN Size);
