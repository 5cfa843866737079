// The EFI system table, boot services, runtime services and the PI DXE
// services table, in their IA32 and x86-64 layouts.
#pragma once

#include "efi_protocols.h"

// Describes, for IA32, the tables through which a module calls the firmware. Each service gets a
// function-pointer type, and the structs place those pointers at the byte offsets the firmware
// uses. Control starts at the system table, which points to the boot services, the runtime
// services, the consoles and an array of GUID-tagged configuration rows. A call loads a pointer
// from a fixed offset and jumps through it, so member order and size are the binary contract, and
// the static asserts stop the build when a checked offset moves.
typedef EFI_STATUS(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
// OldTpl is the level that the matching RaiseTPL call returned, so raise and restore calls nest
// like brackets.
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages counts units of 4 KiB, so 5000 bytes need 2 pages. Memory points to a 64-bit value even
// though IA32 pointers have 32 bits: passing the address of a 4-byte variable would let the
// service write past it. With AllocateMaxAddress or AllocateAddress the value is also read on
// entry.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize is read as the buffer's size and written back as the size used or needed, with
// EFI_BUFFER_TOO_SMALL when the map does not fit. The map is walked in steps of the returned
// DescriptorSize. MapKey identifies this state of the map and is what ExitBootServices expects.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, VOID *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
// The one pointer here that the firmware calls and the module implements. The handler must be
// EFIAPI, and Context is the NotifyContext given to CreateEvent.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime counts units of 100 ns, so 10 ms is 100000. Stall, by contrast, takes microseconds.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// An event that is not signaled yields EFI_NOT_READY, which has the high bit set. EFI_ERROR is
// therefore true for a plain "not yet", and a polling loop has to tell it from real failures.
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                             VOID *OldInterface, VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, VOID *Table);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
// ExitData, when the image returns any, is a pool buffer that the caller releases with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD_SERVICE)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap call. An allocation made in between changes the
// map and makes the key stale, so the call fails and the map has to be fetched again.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16 *WatchdogData);
// DriverImageHandle is a pointer to a list of handles ended by a null handle, unlike the single
// handle that DisconnectController takes.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                              UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                          UINTN *EntryCount);
// The triple pointer returns an array of pointers to GUIDs. The caller frees the array with
// FreePool but not the GUIDs, which it does not own.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
// The service allocates the handle array itself, so the caller frees it with FreePool.
// LocateHandle instead fills a buffer the caller supplies, with its size in bytes rather than in
// handles.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// The variable arguments are pairs of GUID pointer and interface pointer, ended by a null in place
// of a GUID. The compiler cannot check them, and without the terminator the service reads on
// through the stack. Handle is passed by address here because a null handle is replaced by a new
// one; the uninstall call takes the handle by value.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
// Size comes before Value, the reverse of memset. Both are integers, so swapped arguments still
// compile.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);

// The boot services table, EFI 1.10 order.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds slot 17. Without it RegisterProtocolNotify and all later services would sit 4 bytes too
  // low.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD_SERVICE UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
};
// Boot service N lives at 24 + 4 * N.
#define EFI_BOOT_SERVICE_OFFSET_CHECK(Member, Index) \
  static_assert(offsetof(EFI_BOOT_SERVICES, Member) == 24 + ByArch(4, 8) * (Index), "boot services order: " #Member)
EFI_BOOT_SERVICE_OFFSET_CHECK(AllocatePool, 5);
EFI_BOOT_SERVICE_OFFSET_CHECK(InstallProtocolInterface, 13);
EFI_BOOT_SERVICE_OFFSET_CHECK(HandleProtocol, 16);
EFI_BOOT_SERVICE_OFFSET_CHECK(LoadImage, 22);
EFI_BOOT_SERVICE_OFFSET_CHECK(UnloadImage, 25);
EFI_BOOT_SERVICE_OFFSET_CHECK(ConnectController, 30);
EFI_BOOT_SERVICE_OFFSET_CHECK(OpenProtocol, 32);
EFI_BOOT_SERVICE_OFFSET_CHECK(LocateProtocol, 37);
EFI_BOOT_SERVICE_OFFSET_CHECK(SetMem, 42);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) + sizeof(VOID *) == 24 + ByArch(4, 8) * 43, "EFI 1.10 boot services: 43 services");

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion, VOID *VirtualMap);
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize is in and out: the buffer's size on entry, the value's size on return, also when the
// result is EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
// Enumerates by feeding each returned name and GUID back in. The first call passes an empty name,
// and EFI_NOT_FOUND marks the end.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);

// The runtime services table, EFI 1.10 order.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == ByArch(48, 72), "runtime services order");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == ByArch(56, 88), "runtime services order");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == ByArch(64, 104), "runtime services order");

// One row of the system table's configuration table.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == ByArch(20, 24), "configuration table row");

// A forward declaration is enough because the system table holds only a pointer to it, and that
// takes 4 bytes whatever the type contains.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

// The EFI system table.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // The number of rows in ConfigurationTable. A search for a VendorGuid must stop at this count,
  // as no end row is promised.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == ByArch(28, 32), "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == ByArch(36, 48), "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == ByArch(44, 64), "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == ByArch(52, 80), "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == ByArch(56, 88), "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == ByArch(60, 96), "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == ByArch(68, 112), "system table layout");

// In C++ the empty list means no parameters, so a call pushes nothing on the stack.
typedef EFI_STATUS(EFIAPI *DXE_DISPATCH)();

// The PI DXE services table; the module uses only Dispatch.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // The entries typed EFI_VOID_ROUTINE carry no real signature and serve to keep the spacing.
  // Calling one would first need a proper function type in its place.
  EFI_VOID_ROUTINE AddMemorySpace;
  EFI_VOID_ROUTINE AllocateMemorySpace;
  EFI_VOID_ROUTINE FreeMemorySpace;
  EFI_VOID_ROUTINE RemoveMemorySpace;
  EFI_VOID_ROUTINE GetMemorySpaceDescriptor;
  EFI_VOID_ROUTINE SetMemorySpaceAttributes;
  EFI_VOID_ROUTINE GetMemorySpaceMap;
  EFI_VOID_ROUTINE AddIoSpace;
  EFI_VOID_ROUTINE AllocateIoSpace;
  EFI_VOID_ROUTINE FreeIoSpace;
  EFI_VOID_ROUTINE RemoveIoSpace;
  EFI_VOID_ROUTINE GetIoSpaceDescriptor;
  EFI_VOID_ROUTINE GetIoSpaceMap;
  DXE_DISPATCH Dispatch;
  EFI_VOID_ROUTINE Schedule;
  EFI_VOID_ROUTINE Trust;
  EFI_VOID_ROUTINE ProcessFirmwareVolume;
  EFI_VOID_ROUTINE SetMemorySpaceCapabilities;
};
static_assert(offsetof(DXE_SERVICES, Dispatch) == ByArch(76, 128), "DXE services: Dispatch, the 14th service");
