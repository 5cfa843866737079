// The fake firmware's tables and trampolines, call accounting, failure
// injection, and the small services that belong to no other concern
// (TPL, CRC, configuration table, ConnectController, DXE dispatch, reset).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake/fake_state.h"

namespace fake {

FakeFirmware::State *gLiveState = nullptr;

namespace {

constexpr UINT32 EFI_1_10_REVISION = (1u << 16) | 10u;
constexpr UINT64 SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;    // "IBI SYST"
constexpr UINT64 BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ull;   // "BOOTSERV"
constexpr UINT64 RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ull;  // "RUNTSERV"
constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;     // "DXE_SERV"

CHAR16 gFirmwareVendor[] = u"Fake Firmware";

const char *const kServiceNames[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage",
    "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
    "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem"};
static_assert(sizeof(kServiceNames) / sizeof(kServiceNames[0]) == static_cast<size_t>(Service::Count),
              "one name per service");

// Returns the live state; a trampoline can only be reached through a live fake's tables.
FakeFirmware::State &Live() {
  if (gLiveState == nullptr) {
    std::fprintf(stderr, "fake firmware: service called with no FakeFirmware alive\n");
    std::abort();
  }
  return *gLiveState;
}

// A service that nothing needs: counted, failable, otherwise EFI_UNSUPPORTED.
template <Service S, typename... A>
struct Unsupported {
  // Counts the call, returns an injected failure or EFI_UNSUPPORTED.
  static EFI_STATUS EFIAPI Call(A...) {
    EFI_STATUS Status;
    if (Live().Enter(S, &Status)) return Status;
    return EFI_UNSUPPORTED;
  }
};

// Points a table slot at the EFI_UNSUPPORTED trampoline of its service.
template <Service S, typename... A>
void SetUnsupported(EFI_STATUS(EFIAPI *&Slot)(A...)) {
  Slot = &Unsupported<S, A...>::Call;
}

// Opens a warning frame for one service call; Finish turns the call's success into the warning
// injected into it, if any.
class WarningScope {
 public:
  WarningScope() : Index_(Live().WarningFrames.size()) { Live().WarningFrames.push_back({false, EFI_SUCCESS}); }
  ~WarningScope() { Live().WarningFrames.resize(Index_); }
  WarningScope(const WarningScope &) = delete;
  WarningScope &operator=(const WarningScope &) = delete;

  // Returns Status, or the injected warning when Status is EFI_SUCCESS.
  EFI_STATUS Finish(EFI_STATUS Status) const {
    EFI_STATUS Warning = Live().WarningFrames[Index_].Warning;
    return Status == EFI_SUCCESS && Warning != EFI_SUCCESS ? Warning : Status;
  }

 private:
  size_t Index_;
};

// The table entry of a service that returns a status: runs the service inside a warning frame.
template <auto Fn>
struct WithWarnings;
template <typename... A, EFI_STATUS(EFIAPI *Fn)(A...)>
struct WithWarnings<Fn> {
  // Calls the service and applies a warning injected into it.
  static EFI_STATUS EFIAPI Call(A... Args) {
    WarningScope Scope;
    return Scope.Finish(Fn(Args...));
  }
};

// Counts the call and returns an injected failure; otherwise binds St to the live state.
#define ENTER(S)                                            \
  EFI_STATUS Injected;                                      \
  if (Live().Enter(Service::S, &Injected)) return Injected; \
  FakeFirmware::State &St = Live()

// --- Boot services ---------------------------------------------------------------

// RaiseTPL: sets the level and returns the old one; counted, never failed (it returns no status).
EFI_STATUS EFIAPI BsRaiseTPL(EFI_TPL NewTpl) {
  Live().EnterVoid(Service::RaiseTPL);
  EFI_TPL Old = Live().Tpl;
  Live().Tpl = NewTpl;
  return Old;
}

// RestoreTPL: puts the level back; counted, never failed.
VOID EFIAPI BsRestoreTPL(EFI_TPL OldTpl) {
  Live().EnterVoid(Service::RestoreTPL);
  Live().Tpl = OldTpl;
}

// AllocatePool: a block owned by the running image, or the firmware's error.
EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  ENTER(AllocatePool);
  return St.Allocate(Type, Size, Buffer, St.CurrentImage());
}

// FreePool: frees a live block; a failed call leaves the block allocated and marked.
EFI_STATUS EFIAPI BsFreePool(VOID *Buffer) {
  EFI_STATUS Injected;
  FakeFirmware::State &St = Live();
  if (St.Enter(Service::FreePool, &Injected)) {
    auto It = St.Pool.find(Buffer);
    if (It != St.Pool.end()) It->second.FreeFailed = true;
    return Injected;
  }
  return St.Free(Buffer);
}

// InstallProtocolInterface: adds a native interface, making a handle when *Handle is NULL.
EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                             VOID *Interface) {
  ENTER(InstallProtocolInterface);
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return St.InstallInterface(Handle, *Protocol, Interface);
}

// ReinstallProtocolInterface: swaps an interface that could be uninstalled.
EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                               VOID *NewInterface) {
  ENTER(ReinstallProtocolInterface);
  if (Protocol == nullptr || St.FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = St.CheckRemovable(Handle, *Protocol, OldInterface);
  if (Status != EFI_SUCCESS) return Status;
  ProtocolRecord *Record = St.FindProtocol(Handle, *Protocol);
  Record->Interface = NewInterface;
  Record->InstalledBy = St.CurrentImage();
  return EFI_SUCCESS;
}

// UninstallProtocolInterface: removes a matching interface that no driver holds open.
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  ENTER(UninstallProtocolInterface);
  if (Protocol == nullptr || St.FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = St.CheckRemovable(Handle, *Protocol, Interface);
  if (Status != EFI_SUCCESS) return Status;
  St.RemoveInterface(Handle, *Protocol);
  return EFI_SUCCESS;
}

// HandleProtocol: OpenProtocol BY_HANDLE_PROTOCOL with no agent.
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  ENTER(HandleProtocol);
  return St.OpenProtocol(Handle, Protocol, Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// LocateHandle: fills the caller's buffer, or EFI_BUFFER_TOO_SMALL with the size needed.
EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                 UINTN *BufferSize, EFI_HANDLE *Buffer) {
  ENTER(LocateHandle);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = St.LocateHandle(SearchType, Protocol, SearchKey, &Found);
  if (Status != EFI_SUCCESS) return Status;
  UINTN Needed = static_cast<UINTN>(Found.size() * sizeof(EFI_HANDLE));
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// InstallConfigurationTable: adds, replaces or (NULL Table) removes a row.
EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  ENTER(InstallConfigurationTable);
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < St.Config.size(); ++I) {
    if (!SameGuid(St.Config[I].VendorGuid, *Guid)) continue;
    if (Table == nullptr) {
      St.Config.erase(St.Config.begin() + static_cast<long>(I));
    } else {
      St.Config[I].VendorTable = Table;
    }
    St.RefreshTables();
    return EFI_SUCCESS;
  }
  if (Table == nullptr) return EFI_NOT_FOUND;
  St.Config.push_back({*Guid, Table});
  St.RefreshTables();
  return EFI_SUCCESS;
}

// LoadImage: loads an image file from a boot device by device path.
EFI_STATUS EFIAPI BsLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                              VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  ENTER(LoadImage);
  return St.LoadImage(BootPolicy, Parent, DevicePath, SourceBuffer, SourceSize, ImageHandle);
}

// StartImage: runs a loaded image's entry point; no exit data is returned.
EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData) {
  ENTER(StartImage);
  if (ExitDataSize != nullptr) *ExitDataSize = 0;
  if (ExitData != nullptr) *ExitData = nullptr;
  return St.StartImage(Image);
}

// UnloadImage: calls the image's Unload, or releases an image never started.
EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE Image) {
  ENTER(UnloadImage);
  return St.UnloadImage(Image);
}

// Stall: returns at once with EFI_SUCCESS.
EFI_STATUS EFIAPI BsStall(UINTN) {
  EFI_STATUS Injected;
  if (Live().Enter(Service::Stall, &Injected)) return Injected;
  return EFI_SUCCESS;
}

// Counts the call; EFI_SUCCESS when some driver binding is installed, as real firmware
// reports EFI_NOT_FOUND when no driver connects. The drivers are not called.
EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE Controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                      BOOLEAN Recursive) {
  ENTER(ConnectController);
  St.Connects.push_back({Controller, Recursive != FALSE});
  if (St.FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  for (EFI_HANDLE Handle : St.LiveHandleList()) {
    if (St.FindProtocol(Handle, gEfiDriverBindingProtocolGuid) != nullptr) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// OpenProtocol: returns an interface and records the open.
EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                 EFI_HANDLE Controller, UINT32 Attributes) {
  ENTER(OpenProtocol);
  return St.OpenProtocol(Handle, Protocol, Interface, Agent, Controller, Attributes);
}

// CloseProtocol: drops the opens of one agent and controller; EFI_NOT_FOUND if there are none.
EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  ENTER(CloseProtocol);
  if (Protocol == nullptr || St.FindHandle(Handle) == nullptr || St.FindHandle(Agent) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Controller != nullptr && St.FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolRecord *Record = St.FindProtocol(Handle, *Protocol);
  if (Record == nullptr) return EFI_NOT_FOUND;
  bool Removed = false;
  for (size_t I = Record->Opens.size(); I-- > 0;) {
    if (Record->Opens[I].Agent == Agent && Record->Opens[I].Controller == Controller) {
      Record->Opens.erase(Record->Opens.begin() + static_cast<long>(I));
      Removed = true;
    }
  }
  return Removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// OpenProtocolInformation: a pool array of the interface's opens, owned by the caller.
EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  ENTER(OpenProtocolInformation);
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolRecord *Record = St.FindProtocol(Handle, *Protocol);
  if (Record == nullptr) return EFI_NOT_FOUND;
  size_t Count = Record->Opens.size();
  void *Buffer = nullptr;
  UINTN Size = static_cast<UINTN>((Count == 0 ? 1 : Count) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY));
  if (St.Allocate(EfiBootServicesData, Size, &Buffer, St.CurrentImage()) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Buffer);
  for (size_t I = 0; I < Count; ++I) {
    const OpenRecord &Open = Record->Opens[I];
    Entries[I] = {Open.Agent, Open.Controller, Open.Attributes, Open.Count};
  }
  *EntryBuffer = Entries;
  *EntryCount = static_cast<UINTN>(Count);
  return EFI_SUCCESS;
}

// ProtocolsPerHandle: a pool array of GUID pointers, owned by the caller.
EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  ENTER(ProtocolsPerHandle);
  HandleObject *Object = St.FindHandle(Handle);
  if (Object == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Count = Object->Protocols.size();
  void *Buffer = nullptr;
  if (St.Allocate(EfiBootServicesData, static_cast<UINTN>(Count * sizeof(EFI_GUID *)), &Buffer,
                  St.CurrentImage()) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Guids = static_cast<EFI_GUID **>(Buffer);
  for (size_t I = 0; I < Count; ++I) Guids[I] = &Object->Protocols[I]->Guid;
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = static_cast<UINTN>(Count);
  return EFI_SUCCESS;
}

// LocateHandleBuffer: a pool array of matching handles, owned by the caller.
EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                       UINTN *NoHandles, EFI_HANDLE **Buffer) {
  ENTER(LocateHandleBuffer);
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = St.LocateHandle(SearchType, Protocol, SearchKey, &Found);
  if (Status != EFI_SUCCESS) return Status;
  void *Block = nullptr;
  UINTN Size = static_cast<UINTN>(Found.size() * sizeof(EFI_HANDLE));
  if (St.Allocate(EfiBootServicesData, Size, &Block, St.CurrentImage()) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(Block, Found.data(), Size);
  *Buffer = static_cast<EFI_HANDLE *>(Block);
  *NoHandles = static_cast<UINTN>(Found.size());
  return EFI_SUCCESS;
}

// LocateProtocol: the interface installed first among all handles.
EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  ENTER(LocateProtocol);
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Registration != nullptr) return EFI_NOT_FOUND;  // no notify registrations exist
  const ProtocolRecord *First = nullptr;
  for (EFI_HANDLE Handle : St.LiveHandleList()) {
    const ProtocolRecord *Record = St.FindProtocol(Handle, *Protocol);
    if (Record != nullptr && (First == nullptr || Record->Sequence < First->Sequence)) First = Record;
  }
  if (First == nullptr) return EFI_NOT_FOUND;
  *Interface = First->Interface;
  return EFI_SUCCESS;
}

// InstallMultipleProtocolInterfaces: installs every pair or none.
EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  WarningScope Scope;
  ENTER(InstallMultipleProtocolInterfaces);
  va_list Args;
  va_start(Args, Handle);
  EFI_STATUS Status = St.InstallMultiple(Handle, Args);
  va_end(Args);
  return Scope.Finish(Status);
}

// UninstallMultipleProtocolInterfaces: removes every pair or none (EFI_INVALID_PARAMETER).
EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  WarningScope Scope;
  ENTER(UninstallMultipleProtocolInterfaces);
  va_list Args;
  va_start(Args, Handle);
  EFI_STATUS Status = St.UninstallMultiple(Handle, Args);
  va_end(Args);
  return Scope.Finish(Status);
}

// CalculateCrc32: the CRC-32 of the data.
EFI_STATUS EFIAPI BsCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  EFI_STATUS Injected;
  if (Live().Enter(Service::CalculateCrc32, &Injected)) return Injected;
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

// CopyMem: copies with memmove semantics; counted, never failed.
VOID EFIAPI BsCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Live().EnterVoid(Service::CopyMem);
  if (Length == 0 || Destination == nullptr || Source == nullptr) return;
  std::memmove(Destination, Source, Length);
}

// SetMem: fills a buffer; counted, never failed.
VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Live().EnterVoid(Service::SetMem);
  if (Size == 0 || Buffer == nullptr) return;
  std::memset(Buffer, Value, Size);
}

// --- Runtime services --------------------------------------------------------------

// GetVariable: reads a variable from the store.
EFI_STATUS EFIAPI RtGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  ENTER(GetVariable);
  return St.GetVariable(Name, Guid, Attributes, DataSize, Data);
}

// GetNextVariableName: steps through the store in creation order.
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  ENTER(GetNextVariableName);
  return St.GetNextVariableName(NameSize, Name, Guid);
}

// SetVariable: writes or deletes a variable.
EFI_STATUS EFIAPI RtSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  ENTER(SetVariable);
  return St.SetVariable(Name, Guid, Attributes, DataSize, Data);
}

// Records the reset; the fake's ResetSystem returns to its caller.
VOID EFIAPI RtResetSystem(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) {
  Live().EnterVoid(Service::ResetSystem);
  Live().Resets.push_back(Type);
}

// --- DXE services --------------------------------------------------------------------

// Dispatch of the DXE services table: counted; returns the status chosen by the test.
EFI_STATUS EFIAPI DxeDispatch() {
  FakeFirmware::State &St = Live();
  ++St.DispatchCalls;
  return St.DispatchStatus;
}

#undef ENTER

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

const char *ServiceName(Service S) {
  size_t Index = static_cast<size_t>(S);
  return Index < static_cast<size_t>(Service::Count) ? kServiceNames[Index] : "?";
}

std::vector<EFI_STATUS> ErrorStatusesOf(Service S) {
  switch (S) {
    case Service::RaiseTPL:
    case Service::RestoreTPL:
    case Service::CopyMem:
    case Service::SetMem:
    case Service::ResetSystem:
    case Service::SignalEvent:
    case Service::CloseEvent:
    case Service::Stall:
    case Service::Count:
      return {};
    case Service::AllocatePages:
      return {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
    case Service::FreePages:
      return {EFI_NOT_FOUND, EFI_INVALID_PARAMETER};
    case Service::GetMemoryMap:
      return {EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER};
    case Service::AllocatePool:
      return {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
    case Service::FreePool:
      return {EFI_INVALID_PARAMETER};
    case Service::CreateEvent:
      return {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
    case Service::SetTimer:
      return {EFI_INVALID_PARAMETER};
    case Service::WaitForEvent:
      return {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
    case Service::CheckEvent:
      return {EFI_NOT_READY, EFI_INVALID_PARAMETER};
    case Service::InstallProtocolInterface:
    case Service::InstallMultipleProtocolInterfaces:
      return {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
    case Service::ReinstallProtocolInterface:
    case Service::UninstallProtocolInterface:
    case Service::UninstallMultipleProtocolInterfaces:
      return {EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER};
    case Service::HandleProtocol:
      return {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
    case Service::RegisterProtocolNotify:
      return {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
    case Service::LocateHandle:
      return {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER};
    case Service::LocateDevicePath:
      return {EFI_NOT_FOUND, EFI_INVALID_PARAMETER};
    case Service::InstallConfigurationTable:
      return {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
    case Service::LoadImage:
      return {EFI_NOT_FOUND,          EFI_LOAD_ERROR,         EFI_UNSUPPORTED,
              EFI_OUT_OF_RESOURCES,   EFI_SECURITY_VIOLATION, EFI_INVALID_PARAMETER};
    case Service::StartImage:
      return {EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION, EFI_LOAD_ERROR};
    case Service::Exit:
    case Service::ExitBootServices:
      return {EFI_INVALID_PARAMETER};
    case Service::UnloadImage:
      return {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
    case Service::GetNextMonotonicCount:
    case Service::GetNextHighMonotonicCount:
      return {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER};
    case Service::SetWatchdogTimer:
      return {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_DEVICE_ERROR};
    case Service::ConnectController:
      return {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION};
    case Service::DisconnectController:
      return {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR};
    case Service::OpenProtocol:
      return {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_ACCESS_DENIED, EFI_ALREADY_STARTED};
    case Service::CloseProtocol:
      return {EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
    case Service::OpenProtocolInformation:
      return {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES};
    case Service::ProtocolsPerHandle:
      return {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
    case Service::LocateHandleBuffer:
      return {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
    case Service::LocateProtocol:
      return {EFI_NOT_FOUND, EFI_INVALID_PARAMETER};
    case Service::CalculateCrc32:
      return {EFI_INVALID_PARAMETER};
    case Service::GetTime:
    case Service::SetTime:
      return {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR};
    case Service::GetWakeupTime:
    case Service::SetWakeupTime:
      return {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED};
    case Service::SetVirtualAddressMap:
      return {EFI_UNSUPPORTED, EFI_NO_MAPPING, EFI_NOT_FOUND, EFI_INVALID_PARAMETER};
    case Service::ConvertPointer:
      return {EFI_NOT_FOUND, EFI_INVALID_PARAMETER};
    case Service::GetVariable:
    case Service::GetNextVariableName:
      return {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER};
    case Service::SetVariable:
      return {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED, EFI_INVALID_PARAMETER,
              EFI_SECURITY_VIOLATION};
  }
  return {};
}

std::vector<EFI_STATUS> WarningStatusesOf(Service S) {
  switch (S) {
    case Service::StartImage:
      return AllWarnings();
    case Service::SetVariable:
      return {EFI_WARN_WRITE_FAILURE};
    default:
      return {};
  }
}

std::vector<EFI_STATUS> AllWarnings() {
  return {EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_DELETE_FAILURE, EFI_WARN_WRITE_FAILURE, EFI_WARN_BUFFER_TOO_SMALL};
}

std::vector<EFI_STATUS> SweepStatusesOf(Service S) {
  std::vector<EFI_STATUS> Statuses = ErrorStatusesOf(S);
  if (Statuses.empty()) return Statuses;  // a service with no status to return
  std::vector<EFI_STATUS> Warnings = WarningStatusesOf(S);
  if (Warnings.empty()) Warnings.push_back(EFI_WARN_UNKNOWN_GLYPH);
  Statuses.insert(Statuses.end(), Warnings.begin(), Warnings.end());
  return Statuses;
}

bool FakeFirmware::State::Enter(Service S, EFI_STATUS *Status) {
  ++Counts[static_cast<size_t>(S)];
  Log.push_back(S);
  WarningFrame *Frame = nullptr;
  if (!WarningFrames.empty() && !WarningFrames.back().Entered) {
    Frame = &WarningFrames.back();
    Frame->Entered = true;
  }
  bool Fired = false;
  EFI_STATUS Chosen = EFI_SUCCESS;
  for (size_t I = 0; I < Pending.size();) {
    PendingFailure &P = Pending[I];
    if (P.AnyService || P.Target == S) {
      if (--P.Remaining == 0) {
        if (!Fired) Chosen = P.Status;
        Fired = true;
        Pending.erase(Pending.begin() + static_cast<long>(I));
        continue;
      }
    }
    ++I;
  }
  if (!Fired) {
    auto It = Always.find(static_cast<int>(S));
    if (It != Always.end()) {
      Chosen = It->second;
      Fired = true;
    }
  }
  if (!Fired) return false;
  Hit = true;
  if (!EFI_ERROR(Chosen) && Frame != nullptr) {
    Frame->Warning = Chosen;  // the call goes ahead; its success becomes this warning
    return false;
  }
  *Status = Chosen;
  return true;
}

void FakeFirmware::State::EnterVoid(Service S) {
  EFI_STATUS Ignored;
  bool WasHit = Hit;
  Enter(S, &Ignored);
  Hit = WasHit;
}

void FakeFirmware::State::RefreshTables() {
  System.NumberOfTableEntries = static_cast<UINTN>(Config.size());
  System.ConfigurationTable = Config.empty() ? nullptr : Config.data();
  System.Hdr.CRC32 = 0;
  System.Hdr.CRC32 = Crc32(&System, sizeof(System));
}

// Fills the tables with trampolines into this instance and makes it the live one.
FakeFirmware::FakeFirmware() {
  if (gLiveState != nullptr) {
    std::fprintf(stderr, "fake firmware: a second FakeFirmware was created while one is alive\n");
    std::abort();
  }
  State_ = std::make_unique<State>();
  State &St = *State_;
  St.Owner = this;
  gLiveState = &St;

  EFI_BOOT_SERVICES &Bs = St.Boot;
  Bs.Hdr = {BOOT_SERVICES_SIGNATURE, EFI_1_10_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  Bs.RaiseTPL = BsRaiseTPL;
  Bs.RestoreTPL = BsRestoreTPL;
  SetUnsupported<Service::AllocatePages>(Bs.AllocatePages);
  SetUnsupported<Service::FreePages>(Bs.FreePages);
  SetUnsupported<Service::GetMemoryMap>(Bs.GetMemoryMap);
  Bs.AllocatePool = WithWarnings<BsAllocatePool>::Call;
  Bs.FreePool = WithWarnings<BsFreePool>::Call;
  SetUnsupported<Service::CreateEvent>(Bs.CreateEvent);
  SetUnsupported<Service::SetTimer>(Bs.SetTimer);
  SetUnsupported<Service::WaitForEvent>(Bs.WaitForEvent);
  SetUnsupported<Service::SignalEvent>(Bs.SignalEvent);
  SetUnsupported<Service::CloseEvent>(Bs.CloseEvent);
  SetUnsupported<Service::CheckEvent>(Bs.CheckEvent);
  Bs.InstallProtocolInterface = WithWarnings<BsInstallProtocolInterface>::Call;
  Bs.ReinstallProtocolInterface = WithWarnings<BsReinstallProtocolInterface>::Call;
  Bs.UninstallProtocolInterface = WithWarnings<BsUninstallProtocolInterface>::Call;
  Bs.HandleProtocol = WithWarnings<BsHandleProtocol>::Call;
  Bs.Reserved = nullptr;
  SetUnsupported<Service::RegisterProtocolNotify>(Bs.RegisterProtocolNotify);
  Bs.LocateHandle = WithWarnings<BsLocateHandle>::Call;
  SetUnsupported<Service::LocateDevicePath>(Bs.LocateDevicePath);
  Bs.InstallConfigurationTable = WithWarnings<BsInstallConfigurationTable>::Call;
  Bs.LoadImage = WithWarnings<BsLoadImage>::Call;
  Bs.StartImage = WithWarnings<BsStartImage>::Call;
  SetUnsupported<Service::Exit>(Bs.Exit);
  Bs.UnloadImage = WithWarnings<BsUnloadImage>::Call;
  SetUnsupported<Service::ExitBootServices>(Bs.ExitBootServices);
  SetUnsupported<Service::GetNextMonotonicCount>(Bs.GetNextMonotonicCount);
  Bs.Stall = WithWarnings<BsStall>::Call;
  SetUnsupported<Service::SetWatchdogTimer>(Bs.SetWatchdogTimer);
  Bs.ConnectController = WithWarnings<BsConnectController>::Call;
  SetUnsupported<Service::DisconnectController>(Bs.DisconnectController);
  Bs.OpenProtocol = WithWarnings<BsOpenProtocol>::Call;
  Bs.CloseProtocol = WithWarnings<BsCloseProtocol>::Call;
  Bs.OpenProtocolInformation = WithWarnings<BsOpenProtocolInformation>::Call;
  Bs.ProtocolsPerHandle = WithWarnings<BsProtocolsPerHandle>::Call;
  Bs.LocateHandleBuffer = WithWarnings<BsLocateHandleBuffer>::Call;
  Bs.LocateProtocol = WithWarnings<BsLocateProtocol>::Call;
  Bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  Bs.CalculateCrc32 = WithWarnings<BsCalculateCrc32>::Call;
  Bs.CopyMem = BsCopyMem;
  Bs.SetMem = BsSetMem;
  Bs.Hdr.CRC32 = Crc32(&Bs, sizeof(Bs));

  EFI_RUNTIME_SERVICES &Rt = St.Runtime;
  Rt.Hdr = {RUNTIME_SERVICES_SIGNATURE, EFI_1_10_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  SetUnsupported<Service::GetTime>(Rt.GetTime);
  SetUnsupported<Service::SetTime>(Rt.SetTime);
  SetUnsupported<Service::GetWakeupTime>(Rt.GetWakeupTime);
  SetUnsupported<Service::SetWakeupTime>(Rt.SetWakeupTime);
  SetUnsupported<Service::SetVirtualAddressMap>(Rt.SetVirtualAddressMap);
  SetUnsupported<Service::ConvertPointer>(Rt.ConvertPointer);
  Rt.GetVariable = WithWarnings<RtGetVariable>::Call;
  Rt.GetNextVariableName = WithWarnings<RtGetNextVariableName>::Call;
  Rt.SetVariable = WithWarnings<RtSetVariable>::Call;
  SetUnsupported<Service::GetNextHighMonotonicCount>(Rt.GetNextHighMonotonicCount);
  Rt.ResetSystem = RtResetSystem;
  Rt.Hdr.CRC32 = Crc32(&Rt, sizeof(Rt));

  EFI_SYSTEM_TABLE &Sys = St.System;
  Sys.Hdr = {SYSTEM_TABLE_SIGNATURE, EFI_1_10_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  Sys.FirmwareVendor = gFirmwareVendor;
  Sys.FirmwareRevision = 0x00010000;
  Sys.ConIn = nullptr;
  Sys.ConOut = St.ConOut.Protocol();
  Sys.StdErr = St.StdErr.Protocol();
  Sys.RuntimeServices = &Rt;
  Sys.BootServices = &Bs;
  St.RefreshTables();
}

// Frees every pool block still allocated.
FakeFirmware::~FakeFirmware() {
  for (auto &Entry : State_->Pool) std::free(const_cast<void *>(Entry.first));
  State_->Pool.clear();
  gLiveState = nullptr;
}

FakeFirmware *FakeFirmware::Current() { return gLiveState == nullptr ? nullptr : gLiveState->Owner; }

EFI_SYSTEM_TABLE *FakeFirmware::SystemTable() { return &State_->System; }
EFI_BOOT_SERVICES *FakeFirmware::BootServices() { return &State_->Boot; }
EFI_RUNTIME_SERVICES *FakeFirmware::RuntimeServices() { return &State_->Runtime; }
FakeConsole &FakeFirmware::ConOut() { return State_->ConOut; }
FakeConsole &FakeFirmware::StdErr() { return State_->StdErr; }

void FakeFirmware::FailCall(Service S, UINTN Nth, EFI_STATUS Status) {
  if (Nth == 0) return;
  State_->Pending.push_back({false, S, Nth, Status});
}

void FakeFirmware::FailNthCall(UINTN Nth, EFI_STATUS Status) {
  if (Nth == 0) return;
  State_->Pending.push_back({true, Service::Count, Nth, Status});
}

void FakeFirmware::FailAlways(Service S, EFI_STATUS Status) { State_->Always[static_cast<int>(S)] = Status; }

void FakeFirmware::ClearFailures() {
  State_->Pending.clear();
  State_->Always.clear();
}

UINTN FakeFirmware::CallCount(Service S) const {
  size_t Index = static_cast<size_t>(S);
  return Index < State_->Counts.size() ? State_->Counts[Index] : 0;
}

UINTN FakeFirmware::TotalCalls() const { return static_cast<UINTN>(State_->Log.size()); }
const std::vector<Service> &FakeFirmware::CallLog() const { return State_->Log; }

void FakeFirmware::ResetCallCounts() {
  State_->Counts.fill(0);
  State_->Log.clear();
  State_->Hit = false;
}

bool FakeFirmware::InjectedFailureHit() const { return State_->Hit; }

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

UINTN FakeFirmware::DispatchCalls() const { return State_->DispatchCalls; }

const std::vector<EFI_RESET_TYPE> &FakeFirmware::Resets() const { return State_->Resets; }

}  // namespace fake
