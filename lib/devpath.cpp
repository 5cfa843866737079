// Device paths: measuring, copying, joining, multi-instance handling and the
// file-path node. A node whose Length is below the 4-byte header cannot be
// stepped over; every walk takes it as the end of the path, so each walk ends.
#include "lib/devpath.h"

#include "lib/globals.h"
#include "lib/pool.h"

constexpr UINTN FILE_NAME_MAX_CHARS = 32764;  // longest name whose node, 4 + 2 * (n + 1) bytes, fits 16 bits

// Writes the end-of-path node 7F FF 04 00 at Where.
VOID DevPathWriteEndNode(VOID *Where) {
  UINT8 *Bytes = static_cast<UINT8 *>(Where);
  Bytes[0] = END_DEVICE_PATH_TYPE;
  Bytes[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Bytes[2] = END_DEVICE_PATH_LENGTH;
  Bytes[3] = 0;
}

namespace {

// Returns the node that ends the walk: the first end-of-path node (or, with AnyEnd, the first end node
// of any subtype), or a node too short to step over.
const EFI_DEVICE_PATH_PROTOCOL *WalkToEnd(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN AnyEnd) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!(AnyEnd ? DevPathIsEndNode(Node) : DevPathIsEndOfPath(Node)) &&
         DevPathNodeLength(Node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    Node = DevPathNextNode(Node);
  }
  return Node;
}

// Returns the byte offset of Node from Path.
UINTN OffsetOf(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(Path));
}

}  // namespace

// Returns the size of the path through its end node (counted as 4 bytes); 0 for NULL.
UINTN DevPathByteSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) {
    return 0;
  }
  return OffsetOf(DevicePath, WalkToEnd(DevicePath, FALSE)) + END_DEVICE_PATH_LENGTH;
}

// Returns a new copy of the path, or NULL for NULL or an exhausted pool.
EFI_DEVICE_PATH_PROTOCOL *DevPathClone(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolDuplicate(DevPathByteSize(DevicePath), DevicePath));
}

// Returns a new path of First without its end node followed by all of Second, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathJoin(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) {
    return DevPathClone(Second);
  }
  if (Second == nullptr) {
    return DevPathClone(First);
  }
  UINTN FirstSize = DevPathByteSize(First) - END_DEVICE_PATH_LENGTH;
  UINTN SecondSize = DevPathByteSize(Second);
  UINT8 *Joined = static_cast<UINT8 *>(PoolAlloc(FirstSize + SecondSize));
  if (Joined == nullptr) {
    return nullptr;
  }
  gBootServices->CopyMem(Joined, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(First), FirstSize);
  gBootServices->CopyMem(Joined + FirstSize, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Second), SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Joined);
}

// Returns a new path of DevicePath without its end node, then Node, then an end node, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathJoinNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                          const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN NodeLength = DevPathNodeLength(Node);
  UINT8 *NodePath = static_cast<UINT8 *>(PoolAlloc(NodeLength + END_DEVICE_PATH_LENGTH));
  if (NodePath == nullptr) {
    return nullptr;
  }
  gBootServices->CopyMem(NodePath, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node), NodeLength);
  DevPathWriteEndNode(NodePath + NodeLength);
  EFI_DEVICE_PATH_PROTOCOL *Joined = DevPathJoin(DevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(NodePath));
  gBootServices->FreePool(NodePath);
  return Joined;
}

// Returns a new path of Device's path (if any), one file-path node for FileName and an end node;
// NULL for an exhausted pool or a name longer than the node's 16-bit Length can hold.
EFI_DEVICE_PATH_PROTOCOL *DevPathForFile(EFI_HANDLE Device, const CHAR16 *FileName) {
  UINTN Characters = 0;
  while (FileName[Characters] != 0) {
    if (Characters == FILE_NAME_MAX_CHARS) {
      return nullptr;
    }
    Characters++;
  }
  UINTN NameBytes = sizeof(CHAR16) * Characters;
  UINTN NodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameBytes + sizeof(CHAR16);
  UINT8 *FilePath = static_cast<UINT8 *>(PoolAllocZeroed(NodeLength + END_DEVICE_PATH_LENGTH));
  if (FilePath == nullptr) {
    return nullptr;
  }
  FilePath[0] = MEDIA_DEVICE_PATH;
  FilePath[1] = MEDIA_FILEPATH_DP;
  FilePath[2] = static_cast<UINT8>(NodeLength & 0xFF);
  FilePath[3] = static_cast<UINT8>(NodeLength >> 8);
  gBootServices->CopyMem(FilePath + sizeof(EFI_DEVICE_PATH_PROTOCOL), const_cast<CHAR16 *>(FileName),
                         NameBytes + sizeof(CHAR16));
  DevPathWriteEndNode(FilePath + NodeLength);
  if (Device == nullptr) {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  gBootServices->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  EFI_DEVICE_PATH_PROTOCOL *Joined = DevPathJoin(DevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath));
  gBootServices->FreePool(FilePath);
  return Joined;
}

// Returns the firmware's device path interface on Handle, or NULL when it has none.
EFI_DEVICE_PATH_PROTOCOL *DevPathOfHandle(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_STATUS Status =
      gBootServices->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return DevicePath;
}

// Returns TRUE when an end-of-instance node comes before the end of the path; FALSE for NULL.
BOOLEAN DevPathIsMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) {
    return FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!DevPathIsEndOfPath(Node) && DevPathNodeLength(Node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    if (DevPathNodeIs(Node, END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      return TRUE;
    }
    Node = DevPathNextNode(Node);
  }
  return FALSE;
}

// Returns a new copy of the first instance of *DevicePath ended by an end-of-path node (or NULL), stores
// its size with that end node, and moves *DevicePath to the next instance, or to NULL after the last.
EFI_DEVICE_PATH_PROTOCOL *DevPathTakeInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePath, UINTN *Size) {
  EFI_DEVICE_PATH_PROTOCOL *Path = *DevicePath;
  if (Path == nullptr) {
    if (Size != nullptr) {
      *Size = 0;
    }
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *End = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(WalkToEnd(Path, TRUE));
  UINTN InstanceSize = OffsetOf(Path, End) + END_DEVICE_PATH_LENGTH;
  if (Size != nullptr) {
    *Size = InstanceSize;
  }
  BOOLEAN LastInstance = !DevPathIsEndNode(End) || End->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
  UINT8 SubType = End->SubType;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  EFI_DEVICE_PATH_PROTOCOL *Instance = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolDuplicate(InstanceSize, Path));
  End->SubType = SubType;
  *DevicePath = LastInstance ? nullptr
                             : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(End) +
                                                                            END_DEVICE_PATH_LENGTH);
  return Instance;
}

// Returns a new path of DevicePath, its end turned into an end-of-instance node, followed by Instance;
// a copy of Instance for a NULL DevicePath and a copy of DevicePath for a NULL Instance; NULL when out of pool.
EFI_DEVICE_PATH_PROTOCOL *DevPathAddInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                             const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (DevicePath == nullptr) {
    return DevPathClone(Instance);
  }
  if (Instance == nullptr) {
    return DevPathClone(DevicePath);
  }
  UINTN FirstSize = DevPathByteSize(DevicePath);
  UINTN SecondSize = DevPathByteSize(Instance);
  UINT8 *Combined = static_cast<UINT8 *>(PoolAlloc(FirstSize + SecondSize));
  if (Combined == nullptr) {
    return nullptr;
  }
  gBootServices->CopyMem(Combined, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath), FirstSize);
  Combined[FirstSize - END_DEVICE_PATH_LENGTH + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  gBootServices->CopyMem(Combined + FirstSize, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Instance), SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Combined);
}

// Returns TRUE when the Size bytes at Data hold nodes of length 4 or more, each inside Size, up to an
// end-of-path node whose 4 bytes lie inside Size; nothing outside Size is read.
BOOLEAN DevPathIsWellFormed(const VOID *Data, UINTN Size) {
  if (Data == nullptr) {
    return FALSE;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  UINTN Offset = 0;
  while (Size - Offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    if (DevPathIsEndOfPath(Node)) {
      return TRUE;
    }
    UINTN Length = DevPathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - Offset) {
      return FALSE;
    }
    Offset += Length;
  }
  return FALSE;
}
