// Device paths: reading nodes, measuring, copying, joining and building file-path
// nodes. Every returned path except DevPathOfHandle's is a new pool block owned by
// the caller.
#pragma once

#include "efi.h"

// Node helpers. Nodes may be unaligned: every field is read byte by byte. A walk that steps with
// DevPathNextNode stops at a node whose Length is below the 4-byte header.

// Returns the node's Length field.
inline UINTN DevPathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Length[0] + 256u * Node->Length[1];
}
// Returns the node that follows Node, Length bytes on.
inline const EFI_DEVICE_PATH_PROTOCOL *DevPathNextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) +
                                                            DevPathNodeLength(Node));
}
inline EFI_DEVICE_PATH_PROTOCOL *DevPathNextNode(EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Node) + DevPathNodeLength(Node));
}
// Returns TRUE when Node has Type (bit 7 ignored) and SubType.
inline BOOLEAN DevPathNodeIs(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return (Node->Type & 0x7F) == Type && Node->SubType == SubType;
}
// Returns TRUE for an end node of any subtype (bit 7 of the type ignored).
inline BOOLEAN DevPathIsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (Node->Type & 0x7F) == END_DEVICE_PATH_TYPE;
}
// Returns TRUE for the end node that ends the whole path.
inline BOOLEAN DevPathIsEndOfPath(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevPathNodeIs(Node, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE);
}
// Returns how many characters the node holds behind its header (a file-path node's name), 0 for a
// Length below 4.
inline UINTN DevPathNodeNameChars(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN Length = DevPathNodeLength(Node);
  return Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) ? 0 : (Length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
}
// Returns character Index of the name behind the node's header; Index must be below DevPathNodeNameChars.
inline CHAR16 DevPathNodeNameChar(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Index) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(CHAR16) * Index;
  return static_cast<CHAR16>(Bytes[0] | (Bytes[1] << 8));
}
// Writes the end-of-path node 7F FF 04 00 at Where.
VOID DevPathWriteEndNode(VOID *Where);

// Paths.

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
