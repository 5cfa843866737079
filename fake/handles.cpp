// The fake firmware's handle and protocol database: install and uninstall
// rules, open records, the multiple-interface services and handle searches.
#include <cstring>

#include "fake/fake_state.h"

namespace fake {

namespace {

// Most GUID/interface pairs one multiple-interface call may name.
constexpr size_t MAX_INTERFACE_PAIRS = 64;

struct InterfacePair {
  EFI_GUID *Guid;
  void *Interface;
};

// Reads the GUID/interface pairs up to the NULL GUID; false when the list is too long.
bool ReadPairs(va_list Args, std::vector<InterfacePair> *Pairs) {
  for (;;) {
    EFI_GUID *Guid = va_arg(Args, EFI_GUID *);
    if (Guid == nullptr) return true;
    void *Interface = va_arg(Args, void *);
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

HandleObject *FakeFirmware::State::FindHandle(EFI_HANDLE Handle) const {
  if (Handle == nullptr || LiveHandles.count(Handle) == 0) return nullptr;
  return static_cast<HandleObject *>(Handle);
}

ProtocolRecord *FakeFirmware::State::FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  HandleObject *Object = FindHandle(Handle);
  if (Object == nullptr) return nullptr;
  for (auto &Record : Object->Protocols) {
    if (SameGuid(Record->Guid, Guid)) return Record.get();
  }
  return nullptr;
}

EFI_HANDLE FakeFirmware::State::NewHandle() {
  AllHandles.push_back(std::make_unique<HandleObject>());
  HandleObject *Object = AllHandles.back().get();
  Object->Sequence = NextSequence++;
  LiveHandles.insert(Object);
  return Object;
}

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
  Record->InstalledBy = CurrentImage();
  Record->Sequence = NextSequence++;
  FindHandle(*Handle)->Protocols.push_back(std::move(Record));
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::State::CheckRemovable(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) const {
  if (FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  const ProtocolRecord *Record = FindProtocol(Handle, Guid);
  if (Record == nullptr || Record->Interface != Interface) return EFI_NOT_FOUND;
  for (const OpenRecord &Open : Record->Opens) {
    if ((Open.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
      return EFI_ACCESS_DENIED;
    }
  }
  return EFI_SUCCESS;
}

void FakeFirmware::State::RemoveInterface(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  HandleObject *Object = FindHandle(Handle);
  if (Object == nullptr) return;
  for (size_t I = 0; I < Object->Protocols.size(); ++I) {
    if (!SameGuid(Object->Protocols[I]->Guid, Guid)) continue;
    RemovedProtocols.push_back(std::move(Object->Protocols[I]));
    Object->Protocols.erase(Object->Protocols.begin() + static_cast<long>(I));
    break;
  }
  if (Object->Protocols.empty()) {
    Object->Live = false;
    LiveHandles.erase(Object);
  }
}

std::vector<EFI_HANDLE> FakeFirmware::State::LiveHandleList() const {
  std::vector<EFI_HANDLE> List;
  for (const auto &Object : AllHandles) {
    if (Object->Live) List.push_back(Object.get());
  }
  return List;
}

EFI_STATUS FakeFirmware::State::OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, void **Interface,
                                             EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Interface == nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_INVALID_PARAMETER;
  if (FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr || Handle == Controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolRecord *Record = FindProtocol(Handle, *Protocol);
  if (Record == nullptr) {
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  bool WantsDriver = (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  bool WantsExclusive = (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  if (WantsDriver || WantsExclusive) {
    for (const OpenRecord &Open : Record->Opens) {
      bool HeldExclusive = (Open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
      bool HeldByDriver = (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      if (HeldExclusive) {
        if (Open.Agent == Agent && Open.Attributes == Attributes) {
          *Interface = Record->Interface;
          return EFI_ALREADY_STARTED;
        }
        return EFI_ACCESS_DENIED;
      }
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
  for (OpenRecord &Open : Record->Opens) {
    if (Open.Agent == Agent && Open.Controller == Controller && Open.Attributes == Attributes) {
      ++Open.Count;
      return EFI_SUCCESS;
    }
  }
  Record->Opens.push_back({Agent, Controller, Attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::State::InstallMultiple(EFI_HANDLE *Handle, va_list Args) {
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

EFI_STATUS FakeFirmware::State::UninstallMultiple(EFI_HANDLE Handle, va_list Args) {
  std::vector<InterfacePair> Pairs;
  if (!ReadPairs(Args, &Pairs) || FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < Pairs.size(); ++I) {
    if (NamedBefore(Pairs, I, *Pairs[I].Guid)) return EFI_INVALID_PARAMETER;
    if (CheckRemovable(Handle, *Pairs[I].Guid, Pairs[I].Interface) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  }
  for (const InterfacePair &Pair : Pairs) RemoveInterface(Handle, *Pair.Guid);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::State::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, void *,
                                             std::vector<EFI_HANDLE> *Found) {
  switch (SearchType) {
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
  return Found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::Install(EFI_HANDLE *Handle, const EFI_GUID &Protocol, void *Interface) {
  return State_->InstallInterface(Handle, Protocol, Interface);
}

void *FakeFirmware::Interface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  const ProtocolRecord *Record = State_->FindProtocol(Handle, Protocol);
  return Record == nullptr ? nullptr : Record->Interface;
}

bool FakeFirmware::HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  return State_->FindProtocol(Handle, Protocol) != nullptr;
}

bool FakeFirmware::HandleExists(EFI_HANDLE Handle) const { return State_->FindHandle(Handle) != nullptr; }

std::vector<EFI_HANDLE> FakeFirmware::Handles() const { return State_->LiveHandleList(); }

std::vector<EFI_HANDLE> FakeFirmware::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> List;
  for (EFI_HANDLE Handle : State_->LiveHandleList()) {
    if (State_->FindProtocol(Handle, Protocol) != nullptr) List.push_back(Handle);
  }
  return List;
}

std::vector<EFI_GUID> FakeFirmware::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> List;
  HandleObject *Object = State_->FindHandle(Handle);
  if (Object == nullptr) return List;
  for (const auto &Record : Object->Protocols) List.push_back(Record->Guid);
  return List;
}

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
