// The fake firmware's small services that belong to no other concern: the
// task priority level, memory copy and fill, CRC-32, Stall, the configuration
// table, ConnectController, the DXE dispatcher and ResetSystem; and the
// helpers every concern uses.
#include <cstring>

#include "fake/fake_state.h"

namespace fake {

namespace {

constexpr UINT32 EFI_1_10_REVISION = (1u << 16) | 10u;
constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"

// Dispatch of the DXE services table (not a counted service): returns the status chosen by the test.
EFI_STATUS EFIAPI DxeDispatch() {
  FakeFirmware::State &St = Live();
  ++St.DispatchCalls;
  return St.DispatchStatus;
}

}  // namespace

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

UINT32 Crc32(const void *Data, size_t Size) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  UINT32 Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= Bytes[I];
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  size_t Offset = 0;
  while (Offset + 4 <= MAX_DEVICE_PATH_BYTES) {
    const UINT8 *Node = Bytes + Offset;
    if ((Node[0] & 0x7F) == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Offset + 4;
    size_t Length = static_cast<size_t>(Node[2]) | (static_cast<size_t>(Node[3]) << 8);
    if (Length < 4) return 0;
    Offset += Length;
  }
  return 0;
}

// RaiseTPL: sets the level and returns the old one.
EFI_STATUS FakeFirmware::State::ServeRaiseTPL(EFI_TPL NewTpl) {
  EFI_TPL Old = Tpl;
  Tpl = NewTpl;
  return Old;
}

// RestoreTPL: puts the level back.
VOID FakeFirmware::State::ServeRestoreTPL(EFI_TPL OldTpl) { Tpl = OldTpl; }

// CopyMem: copies with memmove semantics.
VOID FakeFirmware::State::ServeCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  if (Length == 0 || Destination == nullptr || Source == nullptr) return;
  std::memmove(Destination, Source, Length);
}

// SetMem: fills a buffer.
VOID FakeFirmware::State::ServeSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size == 0 || Buffer == nullptr) return;
  std::memset(Buffer, Value, Size);
}

// CalculateCrc32: the CRC-32 of the data.
EFI_STATUS FakeFirmware::State::ServeCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

// Stall: returns at once with EFI_SUCCESS, adding the time asked for to the time stalled.
EFI_STATUS FakeFirmware::State::ServeStall(UINTN Microseconds) {
  Stalled += Microseconds;
  return EFI_SUCCESS;
}

UINT64 FakeFirmware::StalledMicroseconds() const { return State_->Stalled; }

// InstallConfigurationTable: adds, replaces or (NULL Table) removes a row.
EFI_STATUS FakeFirmware::State::ServeInstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < Config.size(); ++I) {
    if (!SameGuid(Config[I].VendorGuid, *Guid)) continue;
    if (Table == nullptr) {
      Config.erase(Config.begin() + static_cast<long>(I));
    } else {
      Config[I].VendorTable = Table;
    }
    RefreshTables();
    return EFI_SUCCESS;
  }
  if (Table == nullptr) return EFI_NOT_FOUND;
  Config.push_back({*Guid, Table});
  RefreshTables();
  return EFI_SUCCESS;
}

// ConnectController: recorded; EFI_SUCCESS when some driver binding is installed, as real firmware
// reports EFI_NOT_FOUND when no driver connects. The drivers are not called.
EFI_STATUS FakeFirmware::State::ServeConnectController(EFI_HANDLE Controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                                       BOOLEAN Recursive) {
  Connects.push_back({Controller, Recursive != FALSE});
  if (FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  for (EFI_HANDLE Handle : LiveHandleList()) {
    if (FindProtocol(Handle, gEfiDriverBindingProtocolGuid) != nullptr) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// ResetSystem: recorded; the fake's ResetSystem returns to its caller.
VOID FakeFirmware::State::ServeResetSystem(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) { Resets.push_back(Type); }

const std::vector<ConnectCall> &FakeFirmware::ConnectCalls() const { return State_->Connects; }

void FakeFirmware::InstallDxeServices(EFI_STATUS DispatchStatus) {
  State &St = *State_;
  St.DispatchStatus = DispatchStatus;
  if (St.DxeInstalled) return;
  St.DxeInstalled = true;
  St.Dxe.Hdr = {DXE_SERVICES_SIGNATURE, EFI_1_10_REVISION, sizeof(DXE_SERVICES), 0, 0};
  St.Dxe.Dispatch = DxeDispatch;
  St.Dxe.Hdr.CRC32 = Crc32(&St.Dxe, sizeof(St.Dxe));
  St.Config.push_back({gEfiDxeServicesTableGuid, &St.Dxe});
  St.RefreshTables();
}

void FakeFirmware::PublishConfigurationTable(const EFI_GUID &Guid, VOID *Table) {
  EFI_GUID Copy = Guid;
  State_->ServeInstallConfigurationTable(&Copy, Table);
}

UINTN FakeFirmware::DispatchCalls() const { return State_->DispatchCalls; }

const std::vector<EFI_RESET_TYPE> &FakeFirmware::Resets() const { return State_->Resets; }

}  // namespace fake
