// The fake firmware's handle and protocol database: install and uninstall
// rules, open records, the multiple-interface services and handle searches.
#include <cstring>

#include "fake/fake_state.h"

namespace fake {

namespace {

// Most GUID/interface pairs one multiple-interface call may name.
constexpr size_t MAX_INTERFACE_PAIRS = 64;

// Holds the caller's GUID pointer, not a copy, so it must stay valid for the length of the call;
// InstallInterface copies the GUID into its record.
struct InterfacePair {
  EFI_GUID *Guid;
  void *Interface;
};

// Reads the GUID/interface pairs up to the NULL GUID; false when the list is too long.
bool ReadPairs(VA_LIST Args, std::vector<InterfacePair> *Pairs) {
  for (;;) {
    EFI_GUID *Guid = VA_ARG(Args, EFI_GUID *);
    if (Guid == nullptr) return true;
    void *Interface = VA_ARG(Args, void *);
    if (Pairs->size() == MAX_INTERFACE_PAIRS) return false;
    Pairs->push_back({Guid, Interface});
  }
}

// Tells whether Guid appears in the first Count pairs.
bool NamedBefore(const std::vector<InterfacePair> &Pairs, size_t Count, const EFI_GUID &Guid) {
  for (size_t I = 0; I < Count; ++I) {
    if (SameGuid(*Pairs[I].Guid, Guid)) return true;
  }
  return false;
}

}  // namespace

// The handle is looked up in the live set before the cast, so a stale or made-up value is only
// compared, never dereferenced.
HandleObject *FakeFirmware::State::FindHandle(EFI_HANDLE Handle) const {
  if (Handle == nullptr || LiveHandles.count(Handle) == 0) return nullptr;
  return static_cast<HandleObject *>(Handle);
}

// Gives nullptr both for a handle that is not live and for a missing protocol; callers that report
// these differently check FindHandle first. The record stays owned by the handle.
ProtocolRecord *FakeFirmware::State::FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  HandleObject *Object = FindHandle(Handle);
  if (Object == nullptr) return nullptr;
  for (auto &Record : Object->Protocols) {
    if (SameGuid(Record->Guid, Guid)) return Record.get();
  }
  return nullptr;
}

// The object is kept in AllHandles even after its last protocol goes, so its address is not given
// to a later handle while a caller may still hold the old one.
EFI_HANDLE FakeFirmware::State::NewHandle() {
  AllHandles.push_back(std::make_unique<HandleObject>());
  HandleObject *Object = AllHandles.back().get();
  // Handles and protocol records draw from one counter, so their numbers are in order of creation
  // across both.
  Object->Sequence = NextSequence++;
  LiveHandles.insert(Object);
  return Object;
}

// Keeps at most one record per GUID on a handle, which FindProtocol and RemoveInterface rely on
// when they stop at the first match. The checks come before NewHandle, so a rejected call leaves
// no empty handle behind.
EFI_STATUS FakeFirmware::State::InstallInterface(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*Handle != nullptr) {
    if (FindHandle(*Handle) == nullptr) return EFI_INVALID_PARAMETER;
    if (FindProtocol(*Handle, Guid) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    *Handle = NewHandle();
  }
  auto Record = std::make_unique<ProtocolRecord>();
  Record->Guid = Guid;
  Record->Interface = Interface;
  // DanglingInterfaces later compares this owner with the released images. CreateImage overwrites
  // it for the loaded-image protocol.
  Record->InstalledBy = CurrentImage();
  Record->Sequence = NextSequence++;
  FindHandle(*Handle)->Protocols.push_back(std::move(Record));
  return EFI_SUCCESS;
}

// Changes nothing, so UninstallMultiple can test a whole list before it removes the first pair.
// The interface pointer must match as well as the GUID.
EFI_STATUS FakeFirmware::State::CheckRemovable(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) const {
  if (FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  const ProtocolRecord *Record = FindProtocol(Handle, Guid);
  if (Record == nullptr || Record->Interface != Interface) return EFI_NOT_FOUND;
  for (const OpenRecord &Open : Record->Opens) {
    // Only these two kinds of open block removal. Opens by HandleProtocol, GET_PROTOCOL,
    // TEST_PROTOCOL or a child controller do not, and they leave the handle together with the
    // record.
    if ((Open.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
      return EFI_ACCESS_DENIED;
    }
  }
  return EFI_SUCCESS;
}

// Does not ask whether the interface is held open: the uninstall services call CheckRemovable
// first, while ReleaseImage removes the protocol regardless.
void FakeFirmware::State::RemoveInterface(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  HandleObject *Object = FindHandle(Handle);
  if (Object == nullptr) return;
  for (size_t I = 0; I < Object->Protocols.size(); ++I) {
    if (!SameGuid(Object->Protocols[I]->Guid, Guid)) continue;
    // The record is parked rather than destroyed, because ServeProtocolsPerHandle hands out
    // pointers to the GUID inside it. The erase then drops the emptied slot.
    RemovedProtocols.push_back(std::move(Object->Protocols[I]));
    Object->Protocols.erase(Object->Protocols.begin() + static_cast<long>(I));
    break;
  }
  // A handle lives only as long as it has a protocol. The flag serves LiveHandleList and the set
  // serves FindHandle, so both must change together.
  if (Object->Protocols.empty()) {
    Object->Live = false;
    LiveHandles.erase(Object);
  }
}

// Lists handles in order of creation. The result is a copy, so a caller may change the database
// while walking it.
std::vector<EFI_HANDLE> FakeFirmware::State::LiveHandleList() const {
  std::vector<EFI_HANDLE> List;
  for (const auto &Object : AllHandles) {
    if (Object->Live) List.push_back(Object.get());
  }
  return List;
}

// OpenProtocol: returns an interface and records the open.
EFI_STATUS FakeFirmware::State::ServeOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                                                  EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // Only TEST_PROTOCOL may leave Interface null, and for that attribute nothing is written through
  // it below.
  if (Interface == nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_INVALID_PARAMETER;
  if (FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  // The whole value is matched, not single bits, so BY_DRIVER with EXCLUSIVE (0x10 | 0x20 = 0x30)
  // is the one combination accepted; 0x21, for example, is invalid.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller's open links two different handles, so the handle being opened cannot
      // be its own child.
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr || Handle == Controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // An exclusive open needs a live agent but no controller, so Controller is not checked here.
      if (FindHandle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Looked up only after the arguments pass, so a bad agent or attribute gives
  // EFI_INVALID_PARAMETER even when the protocol is missing too.
  ProtocolRecord *Record = FindProtocol(Handle, *Protocol);
  if (Record == nullptr) {
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  bool WantsDriver = (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  bool WantsExclusive = (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  // Only driver and exclusive opens compete. The other kinds skip this scan and succeed even while
  // someone holds the interface exclusively.
  if (WantsDriver || WantsExclusive) {
    for (const OpenRecord &Open : Record->Opens) {
      bool HeldExclusive = (Open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
      bool HeldByDriver = (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      if (HeldExclusive) {
        // The same agent repeating the same attributes learns that it already holds the interface.
        // With 0x30 held, a second 0x30 from that agent gives EFI_ALREADY_STARTED, but 0x10 from
        // it gives EFI_ACCESS_DENIED.
        if (Open.Agent == Agent && Open.Attributes == Attributes) {
          *Interface = Record->Interface;
          return EFI_ALREADY_STARTED;
        }
        return EFI_ACCESS_DENIED;
      }
      // Reached only for a plain BY_DRIVER holder, as an exclusive one was settled above. The same
      // agent asking for BY_DRIVER again is already started; another agent, or a request with
      // EXCLUSIVE, is denied.
      if (HeldByDriver) {
        if (WantsDriver && !WantsExclusive && Open.Agent == Agent) {
          *Interface = Record->Interface;
          return EFI_ALREADY_STARTED;
        }
        return EFI_ACCESS_DENIED;
      }
    }
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = Record->Interface;
  // An identical open raises the count instead of adding an entry: three HandleProtocol calls for
  // one interface leave one record with Count 3. A TEST_PROTOCOL open is recorded like the others.
  for (OpenRecord &Open : Record->Opens) {
    if (Open.Agent == Agent && Open.Controller == Controller && Open.Attributes == Attributes) {
      ++Open.Count;
      return EFI_SUCCESS;
    }
  }
  Record->Opens.push_back({Agent, Controller, Attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::State::InstallMultiple(EFI_HANDLE *Handle, VA_LIST Args) {
  std::vector<InterfacePair> Pairs;
  if (Handle == nullptr || !ReadPairs(Args, &Pairs)) return EFI_INVALID_PARAMETER;
  if (*Handle != nullptr && FindHandle(*Handle) == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < Pairs.size(); ++I) {
    if (NamedBefore(Pairs, I, *Pairs[I].Guid)) return EFI_INVALID_PARAMETER;
    if (*Handle != nullptr && FindProtocol(*Handle, *Pairs[I].Guid) != nullptr) return EFI_INVALID_PARAMETER;
  }
  if (Pairs.empty()) return EFI_SUCCESS;
  for (const InterfacePair &Pair : Pairs) InstallInterface(Handle, *Pair.Guid, Pair.Interface);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::State::UninstallMultiple(EFI_HANDLE Handle, VA_LIST Args) {
  std::vector<InterfacePair> Pairs;
  if (!ReadPairs(Args, &Pairs) || FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < Pairs.size(); ++I) {
    if (NamedBefore(Pairs, I, *Pairs[I].Guid)) return EFI_INVALID_PARAMETER;
    if (CheckRemovable(Handle, *Pairs[I].Guid, Pairs[I].Interface) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  }
  for (const InterfacePair &Pair : Pairs) RemoveInterface(Handle, *Pair.Guid);
  return EFI_SUCCESS;
}

// Found must come in empty: the search by protocol appends to it, and the final test takes any
// content as a match. The search key is ignored.
EFI_STATUS FakeFirmware::State::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, void *,
                                             std::vector<EFI_HANDLE> *Found) {
  switch (SearchType) {
    // The leading :: picks the UEFI search type; plain AllHandles would name this class's own list
    // of handle objects.
    case ::AllHandles:
      *Found = LiveHandleList();
      break;
    case ::ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (EFI_HANDLE Handle : LiveHandleList()) {
        if (FindProtocol(Handle, *Protocol) != nullptr) Found->push_back(Handle);
      }
      break;
    default:
      // No notify registration exists, so no search key can be valid.
      return EFI_INVALID_PARAMETER;
  }
  // Success therefore means at least one handle, which spares the callers a zero-size buffer.
  return Found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// InstallProtocolInterface: adds a native interface, making a handle when *Handle is NULL.
EFI_STATUS FakeFirmware::State::ServeInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                              EFI_INTERFACE_TYPE Type, VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return InstallInterface(Handle, *Protocol, Interface);
}

// ReinstallProtocolInterface: swaps an interface that could be uninstalled.
EFI_STATUS FakeFirmware::State::ServeReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                                VOID *OldInterface, VOID *NewInterface) {
  if (Protocol == nullptr || FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  // OldInterface must be the one now installed, and a driver or exclusive open blocks the swap
  // just as it blocks removal.
  EFI_STATUS Status = CheckRemovable(Handle, *Protocol, OldInterface);
  if (Status != EFI_SUCCESS) return Status;
  ProtocolRecord *Record = FindProtocol(Handle, *Protocol);
  // The record is changed in place, so it keeps its sequence number, its remaining opens and its
  // rank in ServeLocateProtocol.
  Record->Interface = NewInterface;
  // The image that supplied the new interface now answers for it, so DanglingInterfaces reports it
  // once that image is released.
  Record->InstalledBy = CurrentImage();
  return EFI_SUCCESS;
}

// UninstallProtocolInterface: removes a matching interface that no driver holds open.
EFI_STATUS FakeFirmware::State::ServeUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                                VOID *Interface) {
  if (Protocol == nullptr || FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckRemovable(Handle, *Protocol, Interface);
  if (Status != EFI_SUCCESS) return Status;
  // Opens that did not block the removal disappear with the record; their holders are not told.
  RemoveInterface(Handle, *Protocol);
  return EFI_SUCCESS;
}

// HandleProtocol: OpenProtocol BY_HANDLE_PROTOCOL with no agent.
EFI_STATUS FakeFirmware::State::ServeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  // Opens recorded this way count in OpenInfo but never stand in the way of an uninstall.
  return ServeOpenProtocol(Handle, Protocol, Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// LocateHandle: fills the caller's buffer, or EFI_BUFFER_TOO_SMALL with the size needed.
EFI_STATUS FakeFirmware::State::ServeLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                  VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = LocateHandle(SearchType, Protocol, SearchKey, &Found);
  if (Status != EFI_SUCCESS) return Status;
  UINTN Needed = static_cast<UINTN>(Found.size() * sizeof(EFI_HANDLE));
  // The size is judged before the buffer pointer, so a caller may ask with size 0 and a null
  // buffer. With three matches and 8-byte handles it gets EFI_BUFFER_TOO_SMALL and 24, then calls
  // again.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// CloseProtocol: drops the opens of one agent and controller; EFI_NOT_FOUND if there are none.
EFI_STATUS FakeFirmware::State::ServeCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                                   EFI_HANDLE Controller) {
  // The agent must be a live handle, while the controller may be null, as for an exclusive open
  // made without one.
  if (Protocol == nullptr || FindHandle(Handle) == nullptr || FindHandle(Agent) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Controller != nullptr && FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolRecord *Record = FindProtocol(Handle, *Protocol);
  if (Record == nullptr) return EFI_NOT_FOUND;
  bool Removed = false;
  // Walks from the end because an erase shifts the later entries down; with two entries it visits
  // 1, then 0. Attributes are not compared and a whole entry goes whatever its Count, so one close
  // can undo several opens.
  for (size_t I = Record->Opens.size(); I-- > 0;) {
    if (Record->Opens[I].Agent == Agent && Record->Opens[I].Controller == Controller) {
      Record->Opens.erase(Record->Opens.begin() + static_cast<long>(I));
      Removed = true;
    }
  }
  return Removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// OpenProtocolInformation: a pool array of the interface's opens, owned by the caller.
EFI_STATUS FakeFirmware::State::ServeOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                             UINTN *EntryCount) {
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolRecord *Record = FindProtocol(Handle, *Protocol);
  if (Record == nullptr) return EFI_NOT_FOUND;
  size_t Count = Record->Opens.size();
  void *Buffer = nullptr;
  // Room for at least one entry is requested, so an interface without opens still yields a buffer
  // to free, with a count of 0.
  UINTN Size = static_cast<UINTN>((Count == 0 ? 1 : Count) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY));
  if (Allocate(EfiBootServicesData, Size, &Buffer, CurrentImage()) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  auto *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Buffer);
  for (size_t I = 0; I < Count; ++I) {
    const OpenRecord &Open = Record->Opens[I];
    // Entries are copies, so later opens and closes do not alter what the caller holds.
    Entries[I] = {Open.Agent, Open.Controller, Open.Attributes, Open.Count};
  }
  *EntryBuffer = Entries;
  *EntryCount = static_cast<UINTN>(Count);
  return EFI_SUCCESS;
}

// ProtocolsPerHandle: a pool array of GUID pointers, owned by the caller.
EFI_STATUS FakeFirmware::State::ServeProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                        UINTN *ProtocolBufferCount) {
  HandleObject *Object = FindHandle(Handle);
  if (Object == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Never zero for a live handle, because RemoveInterface ends a handle together with its last
  // protocol.
  size_t Count = Object->Protocols.size();
  void *Buffer = nullptr;
  if (Allocate(EfiBootServicesData, static_cast<UINTN>(Count * sizeof(EFI_GUID *)), &Buffer, CurrentImage()) !=
      EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Guids = static_cast<EFI_GUID **>(Buffer);
  // These point into the records themselves and are not copies; the caller frees the array but not
  // the GUIDs.
  for (size_t I = 0; I < Count; ++I) Guids[I] = &Object->Protocols[I]->Guid;
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = static_cast<UINTN>(Count);
  return EFI_SUCCESS;
}

// LocateHandleBuffer: a pool array of matching handles, owned by the caller.
EFI_STATUS FakeFirmware::State::ServeLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                        VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  // Both outputs are cleared before the search, so a failed search or allocation leaves a count of
  // 0 and a null buffer.
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = LocateHandle(SearchType, Protocol, SearchKey, &Found);
  if (Status != EFI_SUCCESS) return Status;
  void *Block = nullptr;
  UINTN Size = static_cast<UINTN>(Found.size() * sizeof(EFI_HANDLE));
  if (Allocate(EfiBootServicesData, Size, &Block, CurrentImage()) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Block, Found.data(), Size);
  *Buffer = static_cast<EFI_HANDLE *>(Block);
  *NoHandles = static_cast<UINTN>(Found.size());
  return EFI_SUCCESS;
}

// LocateProtocol: the interface installed first among all handles.
EFI_STATUS FakeFirmware::State::ServeLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Registration != nullptr) return EFI_NOT_FOUND;  // no notify registrations exist
  const ProtocolRecord *First = nullptr;
  for (EFI_HANDLE Handle : LiveHandleList()) {
    const ProtocolRecord *Record = FindProtocol(Handle, *Protocol);
    // The lowest sequence number wins, not the oldest handle: if the second handle got the
    // protocol before the first one did, the second handle's interface is returned.
    if (Record != nullptr && (First == nullptr || Record->Sequence < First->Sequence)) First = Record;
  }
  if (First == nullptr) return EFI_NOT_FOUND;
  *Interface = First->Interface;
  return EFI_SUCCESS;
}

namespace {

// Runs one call of the variadic service S as the generated entries run theirs: counted, replaced by an
// injected error, or served by Serve with the pairs in Args and its success turned into an injected warning.
template <typename H>
EFI_STATUS ServeVariadic(Service S, EFI_STATUS (FakeFirmware::State::*Serve)(H, VA_LIST), H Handle, VA_LIST Args) {
  WarningScope Scope;
  EFI_STATUS Injected;
  if (Live().Enter(S, &Injected)) return Injected;
  return Scope.Finish((Live().*Serve)(Handle, Args));
}

}  // namespace

// InstallMultipleProtocolInterfaces: installs every pair or none.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE *Handle, ...) {
  VA_LIST Args;
  VA_START(Args, Handle);
  EFI_STATUS Status = ServeVariadic(Service::InstallMultipleProtocolInterfaces, &FakeFirmware::State::InstallMultiple,
                                    Handle, Args);
  VA_END(Args);
  return Status;
}

// UninstallMultipleProtocolInterfaces: removes every pair or none (EFI_INVALID_PARAMETER).
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesEntry(EFI_HANDLE Handle, ...) {
  VA_LIST Args;
  VA_START(Args, Handle);
  EFI_STATUS Status = ServeVariadic(Service::UninstallMultipleProtocolInterfaces,
                                    &FakeFirmware::State::UninstallMultiple, Handle, Args);
  VA_END(Args);
  return Status;
}

// Goes straight to the database, without the Enter step of the services, so no injected error
// applies. The interface is still credited to the image running at the time.
EFI_STATUS FakeFirmware::Install(EFI_HANDLE *Handle, const EFI_GUID &Protocol, void *Interface) {
  return State_->InstallInterface(Handle, Protocol, Interface);
}

// A null result may also mean that the protocol was installed with a null interface; HasProtocol
// tells the two apart.
void *FakeFirmware::Interface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  const ProtocolRecord *Record = State_->FindProtocol(Handle, Protocol);
  return Record == nullptr ? nullptr : Record->Interface;
}

bool FakeFirmware::HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  return State_->FindProtocol(Handle, Protocol) != nullptr;
}

bool FakeFirmware::HandleExists(EFI_HANDLE Handle) const { return State_->FindHandle(Handle) != nullptr; }

std::vector<EFI_HANDLE> FakeFirmware::Handles() const { return State_->LiveHandleList(); }

// Gives an empty list when nothing matches, where the LocateHandle service reports EFI_NOT_FOUND.
std::vector<EFI_HANDLE> FakeFirmware::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> List;
  for (EFI_HANDLE Handle : State_->LiveHandleList()) {
    if (State_->FindProtocol(Handle, Protocol) != nullptr) List.push_back(Handle);
  }
  return List;
}

// Returns copies of the GUIDs in install order, and an empty list for a handle that is not live.
std::vector<EFI_GUID> FakeFirmware::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> List;
  HandleObject *Object = State_->FindHandle(Handle);
  if (Object == nullptr) return List;
  for (const auto &Record : Object->Protocols) List.push_back(Record->Guid);
  return List;
}

// Reads the opens without adding one and without allocating from the pool, so looking does not
// disturb what is being checked.
std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> FakeFirmware::OpenInfo(EFI_HANDLE Handle,
                                                                        const EFI_GUID &Protocol) const {
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> List;
  const ProtocolRecord *Record = State_->FindProtocol(Handle, Protocol);
  if (Record == nullptr) return List;
  for (const OpenRecord &Open : Record->Opens) {
    List.push_back({Open.Agent, Open.Controller, Open.Attributes, Open.Count});
  }
  return List;
}

// Finds interfaces that outlived the image that installed them, whose code or data may be gone. An
// owner that matches no image record, such as the firmware, is skipped.
std::vector<DanglingInterface> FakeFirmware::DanglingInterfaces() const {
  std::vector<DanglingInterface> List;
  for (EFI_HANDLE Handle : State_->LiveHandleList()) {
    for (const auto &Record : State_->FindHandle(Handle)->Protocols) {
      const ImageRecord *Image = State_->FindImage(Record->InstalledBy);
      if (Image != nullptr && Image->Released) {
        List.push_back({Handle, Record->Guid, Record->Interface, Record->InstalledBy});
      }
    }
  }
  return List;
}

}  // namespace fake
