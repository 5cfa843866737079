// The fake PXE card and RAM disk protocol: the base code's size query and read
// against the files of a fake TFTP server, and RAM disks registered as handles
// with a partition whose file system the test fills.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake/fake_pxe.h"
#include "fake/fake_state.h"

namespace fake {

namespace {

// A failure planted in a member: the Nth call from now (0: every call) returns Status.
struct Planted {
  UINTN Nth = 0;
  bool Always = false;
  EFI_STATUS Status = EFI_SUCCESS;
};

// Counts a call; returns the planted status that replaces it, or EFI_SUCCESS.
EFI_STATUS Take(Planted &P, UINTN &Calls) {
  ++Calls;
  if (P.Always) return P.Status;
  if (P.Nth != 0 && --P.Nth == 0) return P.Status;
  return EFI_SUCCESS;
}

constexpr UINTN TFTP_BLOCK_MIN = 512;

}  // namespace

struct FakePxeCard::State {
  EFI_PXE_BASE_CODE_PROTOCOL Protocol;  // first: the member's This leads back to the state
  EFI_PXE_BASE_CODE_MODE Mode;
  std::vector<UINT8> Path;
  EFI_HANDLE Handle = nullptr;
  std::array<UINT8, 4> Server;
  std::map<std::string, std::vector<UINT8>> Files;
  bool Down = false;
  bool StopsAfter = false;
  UINT64 StopAfter = 0;
  std::vector<std::string> Asked;
  Planted Fail;
  UINTN Calls = 0;
};

namespace {

// The base code's MTFTP: the size query and the read of one file from the card's server.
EFI_STATUS EFIAPI Mtftp(EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_PXE_BASE_CODE_TFTP_OPCODE Operation, VOID *BufferPtr,
                        BOOLEAN, UINT64 *BufferSize, UINTN *BlockSize, EFI_IP_ADDRESS *ServerIp, UINT8 *Filename,
                        EFI_PXE_BASE_CODE_MTFTP_INFO *, BOOLEAN DontUseBuffer) {
  FakePxeCard::State &St = *reinterpret_cast<FakePxeCard::State *>(This);
  EFI_STATUS Planted = Take(St.Fail, St.Calls);
  if (Planted != EFI_SUCCESS) return Planted;
  if (!St.Mode.Started) return EFI_NOT_STARTED;
  if (BufferSize == nullptr || ServerIp == nullptr || Filename == nullptr ||
      (BlockSize != nullptr && *BlockSize < TFTP_BLOCK_MIN)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Operation != EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE && Operation != EFI_PXE_BASE_CODE_TFTP_READ_FILE) {
    return EFI_UNSUPPORTED;
  }
  if (Operation == EFI_PXE_BASE_CODE_TFTP_READ_FILE && BufferPtr == nullptr && !DontUseBuffer) {
    return EFI_INVALID_PARAMETER;
  }
  St.Mode.TftpErrorReceived = FALSE;
  std::string Name(reinterpret_cast<const char *>(Filename));
  St.Asked.push_back(Name);
  if (St.Down || std::memcmp(ServerIp->v4.Addr, St.Server.data(), 4) != 0) return EFI_TIMEOUT;
  auto Found = St.Files.find(Name);
  if (Found == St.Files.end()) {
    St.Mode.TftpErrorReceived = TRUE;
    St.Mode.TftpError.ErrorCode = 1;
    std::snprintf(St.Mode.TftpError.ErrorString, sizeof(St.Mode.TftpError.ErrorString), "File not found");
    return EFI_TFTP_ERROR;
  }
  const std::vector<UINT8> &File = Found->second;
  if (Operation == EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE) {
    *BufferSize = File.size();
    return EFI_SUCCESS;
  }
  if (*BufferSize < File.size()) {
    *BufferSize = File.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT64 Arrives = St.StopsAfter && St.StopAfter < File.size() ? St.StopAfter : File.size();
  if (!DontUseBuffer) std::memcpy(BufferPtr, File.data(), Arrives);
  if (Arrives < File.size()) return EFI_TIMEOUT;
  *BufferSize = File.size();
  return EFI_SUCCESS;
}

// The members the program does not use.
VOID EFIAPI Unmodelled() {}

}  // namespace

FakePxeCard::FakePxeCard(FakeFirmware &Firmware, const std::vector<UINT8> &DevicePath,
                         const std::array<UINT8, 4> &Server, const std::string &BootFile)
    : State_(std::make_unique<State>()) {
  State &St = *State_;
  std::memset(&St.Protocol, 0, sizeof(St.Protocol));
  std::memset(&St.Mode, 0, sizeof(St.Mode));
  St.Protocol.Revision = 0x00010000;
  St.Protocol.Mtftp = Mtftp;
  St.Protocol.Discover = St.Protocol.UdpWrite = St.Protocol.UdpRead = St.Protocol.SetIpFilter = St.Protocol.Arp =
      St.Protocol.SetParameters = St.Protocol.SetStationIp = St.Protocol.SetPackets = Unmodelled;
  St.Protocol.Mode = &St.Mode;
  St.Mode.Started = TRUE;
  St.Mode.DhcpAckReceived = TRUE;
  St.Mode.DhcpAck.Dhcpv4.BootpOpcode = 2;
  std::memcpy(St.Mode.DhcpAck.Dhcpv4.BootpSiAddr, Server.data(), 4);
  std::snprintf(reinterpret_cast<char *>(St.Mode.DhcpAck.Dhcpv4.BootpBootFile),
                sizeof(St.Mode.DhcpAck.Dhcpv4.BootpBootFile), "%s", BootFile.c_str());
  St.Server = Server;
  St.Path = DevicePath;
  Firmware.Install(&St.Handle, gEfiDevicePathProtocolGuid, St.Path.data());
  Firmware.Install(&St.Handle, gEfiPxeBaseCodeProtocolGuid, &St.Protocol);
}

FakePxeCard::~FakePxeCard() {
  if (gLiveState != nullptr) {
    gLiveState->RemoveInterface(State_->Handle, gEfiPxeBaseCodeProtocolGuid);
    gLiveState->RemoveInterface(State_->Handle, gEfiDevicePathProtocolGuid);
  }
}

EFI_HANDLE FakePxeCard::Handle() const { return State_->Handle; }
EFI_PXE_BASE_CODE_MODE &FakePxeCard::Mode() { return State_->Mode; }
void FakePxeCard::AddFile(const std::string &Name, const std::vector<UINT8> &Bytes) { State_->Files[Name] = Bytes; }
void FakePxeCard::NoServer() { State_->Down = true; }
void FakePxeCard::TimeoutAfter(UINT64 Bytes) {
  State_->StopsAfter = true;
  State_->StopAfter = Bytes;
}
const std::vector<std::string> &FakePxeCard::Asked() const { return State_->Asked; }
void FakePxeCard::FailMtftp(UINTN Nth, EFI_STATUS Status) { State_->Fail = {Nth, false, Status}; }
void FakePxeCard::FailMtftpAlways(EFI_STATUS Status) { State_->Fail = {0, true, Status}; }
UINTN FakePxeCard::MtftpCalls() const { return State_->Calls; }

struct FakeRamDiskProtocol::State {
  EFI_RAM_DISK_PROTOCOL Protocol;
  FakeFirmware *Firmware = nullptr;
  EFI_HANDLE Handle = nullptr;
  std::vector<std::pair<std::u16string, FileSpec>> Files;
  std::vector<RamDisk> Disks;
  // Every path Register returned: firmware memory that stays readable once its disk is gone.
  std::vector<std::unique_ptr<std::vector<UINT8>>> Paths;
  Planted Fail[2];
  UINTN Calls[2] = {0, 0};
};

namespace {

// The live RAM disk protocol: its members have no This.
FakeRamDiskProtocol::State *gRamDisk = nullptr;

constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;
constexpr UINTN HARD_DRIVE_NODE_BYTES = 42;

// The bytes of a device path with its end node, read from Path.
std::vector<UINT8> PathCopy(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  size_t Size = 0;
  for (;;) {
    size_t Length = Bytes[Size + 2] | (Bytes[Size + 3] << 8);
    if (Bytes[Size] == END_DEVICE_PATH_TYPE || Length < 4) return std::vector<UINT8>(Bytes, Bytes + Size + 4);
    Size += Length;
  }
}

// Appends a node of Type, SubType and Data to Path (which has no end node).
void AppendNode(std::vector<UINT8> &Path, UINT8 Type, UINT8 SubType, const std::vector<UINT8> &Data) {
  size_t Length = 4 + Data.size();
  Path.insert(Path.end(), {Type, SubType, static_cast<UINT8>(Length & 0xFF), static_cast<UINT8>(Length >> 8)});
  Path.insert(Path.end(), Data.begin(), Data.end());
}

// Appends a little-endian 64-bit value.
void AppendU64(std::vector<UINT8> &Data, UINT64 Value) {
  for (int Byte = 0; Byte < 8; ++Byte) Data.push_back(static_cast<UINT8>(Value >> (8 * Byte)));
}

// Register: a disk of the memory at RamDiskBase, with its handle and a partition holding the test's files.
EFI_STATUS EFIAPI RamDiskRegister(UINT64 RamDiskBase, UINT64 RamDiskSize, EFI_GUID *RamDiskType,
                                  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  FakeRamDiskProtocol::State &St = *gRamDisk;
  EFI_STATUS Planted = Take(St.Fail[0], St.Calls[0]);
  if (Planted != EFI_SUCCESS) return Planted;
  if (RamDiskSize == 0 || RamDiskType == nullptr || DevicePath == nullptr || RamDiskBase + RamDiskSize < RamDiskBase) {
    return EFI_INVALID_PARAMETER;
  }
  if (std::memcmp(RamDiskType, &gEfiVirtualDiskGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  for (const RamDisk &Disk : St.Disks) {
    if (Disk.Base == RamDiskBase) return EFI_ALREADY_STARTED;
  }
  std::vector<UINT8> Path;
  if (ParentDevicePath != nullptr) {
    Path = PathCopy(ParentDevicePath);
    Path.resize(Path.size() - 4);
  }
  std::vector<UINT8> Node;
  AppendU64(Node, RamDiskBase);
  AppendU64(Node, RamDiskBase + RamDiskSize - 1);
  const UINT8 *Type = reinterpret_cast<const UINT8 *>(RamDiskType);
  Node.insert(Node.end(), Type, Type + sizeof(EFI_GUID));
  Node.insert(Node.end(), {0, 0});
  AppendNode(Path, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, Node);
  std::vector<UINT8> Partition = Path;
  AppendNode(Partition, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<UINT8>(HARD_DRIVE_NODE_BYTES - 4, 1));
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  Partition.insert(Partition.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});

  RamDisk Disk;
  Disk.Base = RamDiskBase;
  Disk.Size = RamDiskSize;
  std::memcpy(&Disk.Type, RamDiskType, sizeof(EFI_GUID));
  const UINT8 *Memory = reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(RamDiskBase));
  Disk.Bytes.assign(Memory, Memory + RamDiskSize);
  St.Paths.push_back(std::make_unique<std::vector<UINT8>>(Path));
  Disk.Path = Path;
  Disk.Disk = nullptr;
  gLiveState->InstallInterface(&Disk.Disk, gEfiDevicePathProtocolGuid, St.Paths.back()->data());
  Disk.Partition = St.Firmware->AddBootDevice(Partition);
  for (const auto &File : St.Files) St.Firmware->AddFile(Disk.Partition, File.first, File.second);
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(St.Paths.back()->data());
  St.Disks.push_back(Disk);
  return EFI_SUCCESS;
}

// Unregister: the disk of that path and its partition are gone.
EFI_STATUS EFIAPI RamDiskUnregister(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  FakeRamDiskProtocol::State &St = *gRamDisk;
  EFI_STATUS Planted = Take(St.Fail[1], St.Calls[1]);
  if (Planted != EFI_SUCCESS) return Planted;
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<UINT8> Path = PathCopy(DevicePath);
  for (auto Disk = St.Disks.begin(); Disk != St.Disks.end(); ++Disk) {
    if (Disk->Path == Path) {
      gLiveState->RemoveInterface(Disk->Disk, gEfiDevicePathProtocolGuid);
      gLiveState->RemoveInterface(Disk->Partition, gEfiSimpleFileSystemProtocolGuid);
      gLiveState->RemoveInterface(Disk->Partition, gEfiDevicePathProtocolGuid);
      St.Disks.erase(Disk);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

FakeRamDiskProtocol::FakeRamDiskProtocol(FakeFirmware &Firmware) : State_(std::make_unique<State>()) {
  if (gRamDisk != nullptr) {
    std::fprintf(stderr, "fake firmware: a second RAM disk protocol\n");
    std::abort();
  }
  gRamDisk = State_.get();
  State_->Firmware = &Firmware;
  State_->Protocol.Register = RamDiskRegister;
  State_->Protocol.Unregister = RamDiskUnregister;
  Firmware.Install(&State_->Handle, gEfiRamDiskProtocolGuid, &State_->Protocol);
}

FakeRamDiskProtocol::~FakeRamDiskProtocol() {
  if (gLiveState != nullptr) gLiveState->RemoveInterface(State_->Handle, gEfiRamDiskProtocolGuid);
  gRamDisk = nullptr;
}

void FakeRamDiskProtocol::Holds(const std::u16string &Path, const FileSpec &File) {
  State_->Files.emplace_back(Path, File);
}
const std::vector<RamDisk> &FakeRamDiskProtocol::Disks() const { return State_->Disks; }
void FakeRamDiskProtocol::FailMember(Member M, UINTN Nth, EFI_STATUS Status) {
  State_->Fail[static_cast<int>(M)] = {Nth, false, Status};
}
void FakeRamDiskProtocol::FailMemberAlways(Member M, EFI_STATUS Status) {
  State_->Fail[static_cast<int>(M)] = {0, true, Status};
}
UINTN FakeRamDiskProtocol::Calls(Member M) const { return State_->Calls[static_cast<int>(M)]; }

}  // namespace fake
