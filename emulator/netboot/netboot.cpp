// The network boot program: the disk image read by TFTP through the PXE base code of
// the card the firmware booted it from, registered as a RAM disk, and the launcher
// started from that disk's removable-media boot file.
#include "emulator/netboot/netboot.h"

#include "efi_pxe.h"
#include "text_buffer/text_buffer.h"

namespace {

// The firmware, as the entry point was given it: every call of the program goes through these.
EFI_SYSTEM_TABLE *gNetbootSystemTable = nullptr;
EFI_BOOT_SERVICES *gNetbootBoot = nullptr;

// The block size asked of the TFTP server: the largest that fits an Ethernet frame's UDP payload
// with room for the server's headers; a server that offers less is followed.
constexpr UINTN TFTP_BLOCK_BYTES = 1428;
// The boot file on the RAM disk: the launcher, as the firmware itself would boot it from a stick.
constexpr CHAR8 BOOT_FILE[] = "\\EFI\\BOOT\\BOOT" EFI_ARCH_NAME ".EFI";

// Writes a terminated ASCII line to the screen, CR LF added, in pieces of up to 64 characters.
VOID Say(const CHAR8 *Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gNetbootSystemTable->ConOut;
  if (Out == nullptr) {
    return;
  }
  CHAR16 Chunk[64 + 3];
  UINTN Used = 0;
  for (const CHAR8 *Next = Text; *Next != '\0'; ++Next) {
    Chunk[Used++] = static_cast<CHAR16>(static_cast<UINT8>(*Next));
    if (Used == 64) {
      Chunk[Used] = 0;
      Out->OutputString(Out, Chunk);
      Used = 0;
    }
  }
  Chunk[Used++] = u'\r';
  Chunk[Used++] = u'\n';
  Chunk[Used] = 0;
  Out->OutputString(Out, Chunk);
}

// Appends an IPv4 address in dotted decimal.
VOID TextIpv4(TEXT_BUFFER *Text, const UINT8 *Address) {
  for (UINTN Index = 0; Index < 4; ++Index) {
    if (Index > 0) {
      TextAscii(Text, ".");
    }
    TextDecimal(Text, Address[Index], 1);
  }
}

// Tells why the boot stopped ("Network boot stopped: " Reason, the status whole, and Detail when
// not NULL); returns Status.
EFI_STATUS Stop(const CHAR8 *Reason, const CHAR8 *Detail, EFI_STATUS Status) {
  CHAR8 Data[320];
  TEXT_BUFFER Text;
  TextStart(&Text, Data, sizeof(Data));
  TextAscii(&Text, "Network boot stopped: ");
  TextAscii(&Text, Reason);
  if (Detail != nullptr) {
    TextAscii(&Text, Detail);
  }
  TextAscii(&Text, " (");
  TextStatus(&Text, Status);
  TextAscii(&Text, ")");
  Say(Data);
  return Status;
}

// Returns the bytes of a device path, its end node included.
UINTN PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Size = 0;
  for (;;) {
    UINTN Length = Bytes[Size + 2] | (static_cast<UINTN>(Bytes[Size + 3]) << 8);
    if (Bytes[Size] == END_DEVICE_PATH_TYPE && Bytes[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Size + END_DEVICE_PATH_LENGTH;
    }
    if (Length < END_DEVICE_PATH_LENGTH) {
      return Size + END_DEVICE_PATH_LENGTH;
    }
    Size += Length;
  }
}

// Returns whether Path begins with every node of Prefix (its end node left out).
BOOLEAN PathBeginsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Prefix) {
  UINTN PrefixBytes = PathBytes(Prefix) - END_DEVICE_PATH_LENGTH;
  if (PathBytes(Path) < PrefixBytes) {
    return FALSE;
  }
  const UINT8 *A = reinterpret_cast<const UINT8 *>(Path);
  const UINT8 *B = reinterpret_cast<const UINT8 *>(Prefix);
  for (UINTN Index = 0; Index < PrefixBytes; ++Index) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Puts the image's TFTP name in Name: the boot file's name with its last part replaced by
// NETBOOT_IMAGE_NAME (a boot file in a folder has the image looked for in the same folder).
// Returns FALSE when the name does not fit.
BOOLEAN ImageName(const EFI_PXE_BASE_CODE_DHCPV4_PACKET *Ack, CHAR8 *Name) {
  UINTN Folder = 0;
  for (UINTN Index = 0; Index < sizeof(Ack->BootpBootFile) && Ack->BootpBootFile[Index] != 0; ++Index) {
    if (Ack->BootpBootFile[Index] == '/') {
      Folder = Index + 1;
    }
  }
  if (Folder + sizeof(NETBOOT_IMAGE_NAME) > NETBOOT_NAME_CHARS) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Folder; ++Index) {
    Name[Index] = static_cast<CHAR8>(Ack->BootpBootFile[Index]);
  }
  for (UINTN Index = 0; Index < sizeof(NETBOOT_IMAGE_NAME); ++Index) {
    Name[Folder + Index] = NETBOOT_IMAGE_NAME[Index];
  }
  return TRUE;
}

// Tells why a TFTP exchange for Name failed, in the server's words when it sent an error; returns Status.
EFI_STATUS StopTftp(const CHAR8 *Doing, const CHAR8 *Name, const EFI_PXE_BASE_CODE_MODE *Mode, EFI_STATUS Status) {
  CHAR8 Data[256];
  TEXT_BUFFER Text;
  TextStart(&Text, Data, sizeof(Data));
  TextAscii(&Text, Doing);
  TextAscii(&Text, Name);
  if (Status == EFI_TIMEOUT) {
    TextAscii(&Text, ": no answer from the TFTP server");
  } else if (Status == EFI_TFTP_ERROR && Mode->TftpErrorReceived &&
             Mode->TftpError.ErrorCode == TFTP_ERROR_FILE_NOT_FOUND) {
    TextAscii(&Text, ": the server has no such file");
  } else if (Status == EFI_TFTP_ERROR && Mode->TftpErrorReceived) {
    CHAR8 Said[sizeof(Mode->TftpError.ErrorString)];
    UINTN Length = 0;
    for (; Length + 1 < sizeof(Said) && Mode->TftpError.ErrorString[Length] != 0; ++Length) {
      CHAR8 Byte = Mode->TftpError.ErrorString[Length];
      Said[Length] = Byte >= 0x20 && Byte < 0x7F ? Byte : '?';
    }
    Said[Length] = 0;
    TextAscii(&Text, ": the server answered error ");
    TextDecimal(&Text, Mode->TftpError.ErrorCode, 1);
    TextAscii(&Text, " \"");
    TextAscii(&Text, Said);
    TextAscii(&Text, "\"");
  } else if (Status == EFI_ICMP_ERROR) {
    TextAscii(&Text, ": no TFTP server at that address (ICMP error)");
  }
  return Stop(Data, nullptr, Status);
}

// Finds the file system the firmware found on the RAM disk at Disk (registering a RAM disk connects
// its drivers); returns its handle, or NULL.
EFI_HANDLE RamDiskFileSystem(EFI_DEVICE_PATH_PROTOCOL *Disk) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(
          gNetbootBoot->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; ++Index) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (!EFI_ERROR(gNetbootBoot->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid,
                                                reinterpret_cast<VOID **>(&Path))) &&
        Path != nullptr && PathBeginsWith(Path, Disk)) {
      Found = Handles[Index];
    }
  }
  gNetbootBoot->FreePool(Handles);
  return Found;
}

// Loads BOOT_FILE from the file system on FileSystem (a child of the boot program); returns the
// load's status and the image in Child.
EFI_STATUS LoadBootFile(EFI_HANDLE ImageHandle, EFI_HANDLE FileSystem, EFI_HANDLE *Child) {
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  EFI_STATUS Status =
      gNetbootBoot->HandleProtocol(FileSystem, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN VolumeBytes = PathBytes(Volume) - END_DEVICE_PATH_LENGTH;
  UINTN NodeBytes = END_DEVICE_PATH_LENGTH + sizeof(BOOT_FILE) * sizeof(CHAR16);
  UINT8 *Path = nullptr;
  Status = gNetbootBoot->AllocatePool(EfiBootServicesData, VolumeBytes + NodeBytes + END_DEVICE_PATH_LENGTH,
                                      reinterpret_cast<VOID **>(&Path));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 *VolumeData = reinterpret_cast<const UINT8 *>(Volume);
  for (UINTN Index = 0; Index < VolumeBytes; ++Index) {
    Path[Index] = VolumeData[Index];
  }
  UINT8 *Node = Path + VolumeBytes;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = static_cast<UINT8>(NodeBytes & 0xFF);
  Node[3] = static_cast<UINT8>(NodeBytes >> 8);
  for (UINTN Index = 0; Index < sizeof(BOOT_FILE); ++Index) {
    Node[END_DEVICE_PATH_LENGTH + 2 * Index] = static_cast<UINT8>(BOOT_FILE[Index]);
    Node[END_DEVICE_PATH_LENGTH + 2 * Index + 1] = 0;
  }
  UINT8 *End = Node + NodeBytes;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = END_DEVICE_PATH_LENGTH;
  End[3] = 0;
  Status = gNetbootBoot->LoadImage(FALSE, ImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), nullptr, 0,
                                   Child);
  gNetbootBoot->FreePool(Path);
  return Status;
}

}  // namespace

// Runs the network boot as netboot.h tells; returns the launcher's status or the one that stopped the boot.
EFI_STATUS NetbootRun(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gNetbootSystemTable = SystemTable;
  gNetbootBoot = SystemTable->BootServices;
  Say("Network boot of the diagnostics");

  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      gNetbootBoot->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) {
    return Stop("no loaded image protocol on the program", nullptr, Status);
  }
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
  Status = gNetbootBoot->HandleProtocol(Self->DeviceHandle, &gEfiPxeBaseCodeProtocolGuid,
                                        reinterpret_cast<VOID **>(&Pxe));
  if (EFI_ERROR(Status)) {
    return Stop("the device this program was started from has no PXE base code (not booted by PXE)", nullptr,
                Status);
  }
  EFI_PXE_BASE_CODE_MODE *Mode = Pxe->Mode;
  if (!Mode->Started || !Mode->DhcpAckReceived || Mode->UsingIpv6) {
    return Stop("the PXE base code holds no IPv4 DHCP answer", nullptr, EFI_NOT_READY);
  }
  EFI_IP_ADDRESS Server = {};
  const EFI_PXE_BASE_CODE_DHCPV4_PACKET *Ack = &Mode->DhcpAck.Dhcpv4;
  for (UINTN Index = 0; Index < 4; ++Index) {
    Server.v4.Addr[Index] = Ack->BootpSiAddr[Index];
  }
  if (Mode->ProxyOfferReceived && (Server.Addr[0] == 0)) {
    Ack = &Mode->ProxyOffer.Dhcpv4;
    for (UINTN Index = 0; Index < 4; ++Index) {
      Server.v4.Addr[Index] = Ack->BootpSiAddr[Index];
    }
  }
  if (Server.Addr[0] == 0) {
    return Stop("the DHCP answer names no boot server", nullptr, EFI_NOT_FOUND);
  }
  CHAR8 Name[NETBOOT_NAME_CHARS];
  if (!ImageName(Ack, Name)) {
    return Stop("the boot file's folder name is too long for the image's name", nullptr, EFI_BAD_BUFFER_SIZE);
  }

  CHAR8 Data[256];
  TEXT_BUFFER Text;
  TextStart(&Text, Data, sizeof(Data));
  TextAscii(&Text, "Fetching ");
  TextAscii(&Text, Name);
  TextAscii(&Text, " by TFTP from ");
  TextIpv4(&Text, Server.v4.Addr);
  Say(Data);

  UINT64 Size = 0;
  UINTN Block = TFTP_BLOCK_BYTES;
  Status = Pxe->Mtftp(Pxe, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, FALSE, &Size, &Block, &Server,
                      reinterpret_cast<UINT8 *>(Name), nullptr, FALSE);
  if (EFI_ERROR(Status)) {
    return StopTftp("cannot learn the size of ", Name, Mode, Status);
  }
  if (Size == 0 || Size > static_cast<UINTN>(-1)) {
    return Stop("the server's image is empty or too large for this machine", nullptr, EFI_BAD_BUFFER_SIZE);
  }
  VOID *Memory = nullptr;
  Status = gNetbootBoot->AllocatePool(EfiBootServicesData, static_cast<UINTN>(Size), &Memory);
  if (EFI_ERROR(Status)) {
    return Stop("no memory for the image", nullptr, Status);
  }
  UINT64 Read = Size;
  Block = TFTP_BLOCK_BYTES;
  Status = Pxe->Mtftp(Pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, Memory, FALSE, &Read, &Block, &Server, reinterpret_cast<UINT8 *>(Name), nullptr, FALSE);
  if (!EFI_ERROR(Status) && Read != Size) {
    Status = EFI_BAD_BUFFER_SIZE;
  }
  if (EFI_ERROR(Status)) {
    gNetbootBoot->FreePool(Memory);
    return StopTftp("cannot read ", Name, Mode, Status);
  }
  TextStart(&Text, Data, sizeof(Data));
  TextAscii(&Text, "Fetched ");
  TextAscii(&Text, Name);
  TextAscii(&Text, " (");
  TextDecimal(&Text, static_cast<UINT32>(Size / 1024), 1);
  TextAscii(&Text, " KiB)");
  Say(Data);

  EFI_RAM_DISK_PROTOCOL *RamDisk = nullptr;
  Status = gNetbootBoot->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, reinterpret_cast<VOID **>(&RamDisk));
  if (EFI_ERROR(Status)) {
    gNetbootBoot->FreePool(Memory);
    return Stop("this firmware has no RAM disk protocol", nullptr, Status);
  }
  EFI_DEVICE_PATH_PROTOCOL *Card = nullptr;
  if (EFI_ERROR(gNetbootBoot->HandleProtocol(Self->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                             reinterpret_cast<VOID **>(&Card)))) {
    Card = nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Disk = nullptr;
  Status = RamDisk->Register(reinterpret_cast<UINTN>(Memory), Size, &gEfiVirtualDiskGuid, Card, &Disk);
  if (EFI_ERROR(Status)) {
    gNetbootBoot->FreePool(Memory);
    return Stop("the firmware did not register the image as a RAM disk", nullptr, Status);
  }
  EFI_HANDLE FileSystem = RamDiskFileSystem(Disk);
  EFI_HANDLE Child = nullptr;
  Status = FileSystem == nullptr ? EFI_NOT_FOUND : LoadBootFile(ImageHandle, FileSystem, &Child);
  if (EFI_ERROR(Status)) {
    RamDisk->Unregister(Disk);
    gNetbootBoot->FreePool(Memory);
    return Stop(FileSystem == nullptr ? "the firmware found no file system on the RAM disk"
                                      : "cannot load the RAM disk's boot file ",
                FileSystem == nullptr ? nullptr : BOOT_FILE, Status);
  }
  TextStart(&Text, Data, sizeof(Data));
  TextAscii(&Text, "Starting ");
  TextAscii(&Text, BOOT_FILE);
  TextAscii(&Text, " from the RAM disk");
  Say(Data);
  // The launcher powers the machine off when it is done: a launcher that returns, or one that did not
  // start (then still loaded), ends the boot here, the RAM disk released.
  Status = gNetbootBoot->StartImage(Child, nullptr, nullptr);
  gNetbootBoot->UnloadImage(Child);
  RamDisk->Unregister(Disk);
  gNetbootBoot->FreePool(Memory);
  return Stop("the launcher returned", nullptr, Status);
}

// The image's entry point: runs the network boot; returns NetbootRun's status.
extern "C" EFI_STATUS EFIAPI NetbootEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return NetbootRun(ImageHandle, SystemTable);
}
