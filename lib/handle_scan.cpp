// Classification of the whole handle database relative to one driver handle
// and one controller handle, from the protocols on each handle and their open
// information.
#include "lib/handle_scan.h"

#include "lib/globals.h"
#include "lib/pool.h"
#include "text/strings.h"

constexpr UINTN HANDLE_INDEX_NONE = 0xFFFFFFFF;

// One protocol that marks the handles carrying it.
struct HANDLE_PROTOCOL_FLAG {
  const EFI_GUID *Protocol;
  UINT32 Flag;
};

static const HANDLE_PROTOCOL_FLAG gHandleProtocolFlags[] = {
    {&gEfiLoadedImageProtocolGuid, HANDLE_IS_IMAGE},
    {&gEfiDriverBindingProtocolGuid, HANDLE_IS_DRIVER_BINDING},
    {&gEfiDriverConfigurationProtocolGuid, HANDLE_IS_DRIVER_CONFIGURATION},
    {&gEfiDriverDiagnosticsProtocolGuid, HANDLE_IS_DRIVER_DIAGNOSTICS},
    {&gEfiComponentNameProtocolGuid, HANDLE_IS_COMPONENT_NAME},
    {&gEfiDevicePathProtocolGuid, HANDLE_IS_DEVICE},
};

namespace {

// Returns the position of Handle in the list, or HANDLE_INDEX_NONE.
UINTN HandleIndex(EFI_HANDLE *Handles, UINTN Count, EFI_HANDLE Handle) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Handles[Index] == Handle) {
      return Index;
    }
  }
  return HANDLE_INDEX_NONE;
}

// ORs Flag into the word of every listed handle equal to Handle.
VOID MarkHandle(EFI_HANDLE *Handles, UINT32 *Flags, UINTN Count, EFI_HANDLE Handle, UINT32 Flag) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Handles[Index] == Handle) {
      Flags[Index] |= Flag;
    }
  }
}

// Returns the protocol bits that Protocol gives its handle.
UINT32 ProtocolFlag(EFI_GUID *Protocol) {
  UINT32 Flag = 0;
  for (const HANDLE_PROTOCOL_FLAG &Row : gHandleProtocolFlags) {
    if (IsSameGuid(Protocol, Row.Protocol)) {
      Flag |= Row.Flag;
    }
  }
  return Flag;
}

}  // namespace

// The handles and positions one scan works on.
struct HANDLE_SCAN {
  EFI_HANDLE Driver;
  UINTN DriverIndex;
  EFI_HANDLE Controller;
  UINTN Count;
  EFI_HANDLE *Handles;
  UINT32 *Flags;
};

namespace {

// Applies the relation bits of one open entry of a protocol on the handle at Index.
VOID ClassifyOpenEntry(HANDLE_SCAN *Scan, UINTN Index, const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entry) {
  BOOLEAN ByDriver = (Entry->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  BOOLEAN ByChild = (Entry->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
  if (Scan->Driver != nullptr) {
    if (Entry->AgentHandle != Scan->Driver) {
      return;
    }
    if (ByDriver) {
      Scan->Flags[Index] |= HANDLE_IS_DEVICE | HANDLE_IS_CONTROLLER;
      if (Scan->DriverIndex != HANDLE_INDEX_NONE) {
        Scan->Flags[Scan->DriverIndex] |= HANDLE_IS_DRIVER;
      }
    }
    if (ByChild) {
      if (Scan->DriverIndex != HANDLE_INDEX_NONE) {
        Scan->Flags[Scan->DriverIndex] |= HANDLE_IS_BUS_DRIVER;
      }
      if (Scan->Controller != nullptr && Scan->Handles[Index] == Scan->Controller) {
        MarkHandle(Scan->Handles, Scan->Flags, Scan->Count, Entry->ControllerHandle,
                   HANDLE_IS_DEVICE | HANDLE_IS_CHILD);
      }
    }
    return;
  }
  if (Entry->ControllerHandle != Scan->Controller) {
    return;
  }
  if (ByDriver) {
    MarkHandle(Scan->Handles, Scan->Flags, Scan->Count, Entry->AgentHandle, HANDLE_IS_DRIVER);
  }
  if (ByChild) {
    Scan->Flags[Index] |= HANDLE_IS_PARENT;
    MarkHandle(Scan->Handles, Scan->Flags, Scan->Count, Entry->AgentHandle, HANDLE_IS_BUS_DRIVER);
  }
}

// Classifies the handle at Index from its protocols; a failed query skips the handle or protocol.
VOID ClassifyHandle(HANDLE_SCAN *Scan, UINTN Index) {
  EFI_GUID **Protocols = nullptr;
  UINTN ProtocolCount = 0;
  EFI_STATUS Status = gBootServices->ProtocolsPerHandle(Scan->Handles[Index], &Protocols, &ProtocolCount);
  if (EFI_ERROR(Status)) {
    return;
  }
  for (UINTN P = 0; P < ProtocolCount; P++) {
    Scan->Flags[Index] |= ProtocolFlag(Protocols[P]);
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN EntryCount = 0;
    Status = gBootServices->OpenProtocolInformation(Scan->Handles[Index], Protocols[P], &Entries, &EntryCount);
    if (EFI_ERROR(Status)) {
      continue;
    }
    for (UINTN E = 0; E < EntryCount; E++) {
      ClassifyOpenEntry(Scan, Index, &Entries[E]);
    }
    if (Entries != nullptr) {
      gBootServices->FreePool(Entries);
    }
  }
  if (Protocols != nullptr) {
    gBootServices->FreePool(Protocols);
  }
}

}  // namespace

// Lists every handle and its flag word; returns EFI_SUCCESS (the caller frees both arrays),
// EFI_INVALID_PARAMETER for a missing output, or the failing status with the outputs zeroed.
EFI_STATUS ScanHandleRelations(EFI_HANDLE Driver, UINTN *DriverIndex, EFI_HANDLE Controller, UINTN *ControllerIndex,
                               UINTN *Count, EFI_HANDLE **Handles, UINT32 **Flags) {
  if (DriverIndex != nullptr) {
    *DriverIndex = HANDLE_INDEX_NONE;
  }
  if (ControllerIndex != nullptr) {
    *ControllerIndex = HANDLE_INDEX_NONE;
  }
  if (Count == nullptr || Handles == nullptr || Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = 0;
  *Handles = nullptr;
  *Flags = nullptr;

  HANDLE_SCAN Scan = {Driver, HANDLE_INDEX_NONE, Controller, 0, nullptr, nullptr};
  PoolPtr<EFI_HANDLE> HandleBlock;
  EFI_STATUS Status = gBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Scan.Count, HandleBlock.Out());
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *FlagBlock = nullptr;
  Status = gBootServices->AllocatePool(EfiBootServicesData, Scan.Count * sizeof(UINT32), &FlagBlock);
  if (EFI_ERROR(Status) || FlagBlock == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;
  }
  Scan.Handles = HandleBlock.Get();
  Scan.Flags = static_cast<UINT32 *>(FlagBlock);
  for (UINTN Index = 0; Index < Scan.Count; Index++) {
    Scan.Flags[Index] = 0;
  }
  if (Driver != nullptr) {
    Scan.DriverIndex = HandleIndex(Scan.Handles, Scan.Count, Driver);
    if (DriverIndex != nullptr) {
      *DriverIndex = Scan.DriverIndex;
    }
  }
  if (Controller != nullptr && ControllerIndex != nullptr) {
    *ControllerIndex = HandleIndex(Scan.Handles, Scan.Count, Controller);
  }
  for (UINTN Index = 0; Index < Scan.Count; Index++) {
    ClassifyHandle(&Scan, Index);
  }
  *Count = Scan.Count;
  *Handles = HandleBlock.Release();
  *Flags = Scan.Flags;
  return EFI_SUCCESS;
}
