// The module loaded from memory under a network boot's path (see network_load.h).
#include "emulator/launcher/network_load.h"

#include "emulator/launcher/own_disk.h"
#include "emulator/launcher/volume.h"

namespace {

// Returns the type and subtype of the last node of a device path of Size bytes (end node included)
// as (type << 8) | subtype, or 0 for a path with no node before its end.
UINT32 LastNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINT32 Last = 0;
  for (UINTN Offset = 0; Offset + 4 < Size;) {
    const UINT8 *Node = Bytes + Offset;
    Last = (static_cast<UINT32>(Node[0] & 0x7F) << 8) | Node[1];
    Offset += static_cast<UINTN>(Node[2]) | (static_cast<UINTN>(Node[3]) << 8);
  }
  return Last;
}

// Reads FileName from Device into a new pool block *Buffer of *Size bytes; returns the failing
// step's status, which *Call names.
EFI_STATUS ReadWhole(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device, const CHAR16 *FileName, UINT8 **Buffer, UINTN *Size,
                     const CHAR8 **Call) {
  *Buffer = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenDeviceVolume(Boot, Device, &Root, Call);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  *Call = "opening the module's file";
  Status = Root->Open(Root, &File, const_cast<CHAR16 *>(FileName), EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  *Call = "AllocatePool";
  Status = Boot->AllocatePool(EfiBootServicesData, MODULE_BYTES_MAX + 1, reinterpret_cast<VOID **>(Buffer));
  if (Status == EFI_SUCCESS) {
    // One byte more than the most taken shows a file that is too large.
    *Size = MODULE_BYTES_MAX + 1;
    *Call = "reading the module's file";
    Status = File->Read(File, Size, *Buffer);
    if (Status == EFI_SUCCESS && *Size > MODULE_BYTES_MAX) {
      *Call = "reading the module's file: larger than 64 KiB";
      Status = EFI_BAD_BUFFER_SIZE;
    }
    if (Status != EFI_SUCCESS) {
      Boot->FreePool(*Buffer);
      *Buffer = nullptr;
    }
  }
  File->Close(File);
  return Status;
}

}  // namespace

EFI_HANDLE NetworkCard(EFI_BOOT_SERVICES *Boot, UINTN *PathSize) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Boot->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
    return nullptr;
  }
  EFI_HANDLE Card = nullptr;
  for (UINTN Index = 0; Index < Count && Card == nullptr; ++Index) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (Boot->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)) !=
        EFI_SUCCESS) {
      continue;
    }
    UINTN Size = DevicePathSize(Path);
    if (Size != 0 && LastNode(Path, Size) == ((static_cast<UINT32>(MESSAGING_DEVICE_PATH) << 8) | MSG_MAC_ADDR_DP)) {
      Card = Handles[Index];
      *PathSize = Size;
    }
  }
  Boot->FreePool(Handles);
  return Card;
}

EFI_STATUS LoadAsNetworkBoot(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Launcher, EFI_HANDLE Device, const CHAR16 *FileName,
                             EFI_HANDLE *Image, EFI_STATUS *EntryStatus, const CHAR8 **Call) {
  *Image = nullptr;
  *EntryStatus = EFI_NOT_STARTED;
  UINTN CardSize = 0;
  *Call = "finding a network card (a device path that ends in a MAC-address node)";
  EFI_HANDLE Card = NetworkCard(Boot, &CardSize);
  if (Card == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH_PROTOCOL *CardPath = nullptr;
  *Call = "HandleProtocol(DevicePath) of the network card";
  EFI_STATUS Status = Boot->HandleProtocol(Card, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&CardPath));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  UINT8 *Buffer = nullptr;
  UINTN Size = 0;
  Status = ReadWhole(Boot, Device, FileName, &Buffer, &Size, Call);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // The IPv4 node of EFI 1.10, all zeros: no address, no port, a static address.
  UINT8 Ipv4[IPV4_NODE_BYTES] = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, static_cast<UINT8>(IPV4_NODE_BYTES)};
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  Status = PathWithFile(Boot, CardPath, Ipv4, sizeof(Ipv4), FileName, &Path, Call);
  if (Status == EFI_SUCCESS) {
    Status = LoadPathAndStart(Boot, Launcher, Path, Buffer, Size, Image, EntryStatus, Call);
    Boot->FreePool(Path);
  }
  Boot->FreePool(Buffer);
  return Status;
}
