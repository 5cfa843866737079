// The fake firmware's internal state, shared by the source files of the fake
// (one per concern). Nothing outside fake/ includes this header.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake/fake_firmware.h"

namespace fake {

// The service tables, by the names the service list gives them.
using BootTable = EFI_BOOT_SERVICES;
using RuntimeTable = EFI_RUNTIME_SERVICES;

// The function type of a table member without its calling convention: the type of the member of
// FakeFirmware::State that serves it.
template <typename Slot>
struct ServeTypeOf;
template <typename R, typename... A>
struct ServeTypeOf<R(EFIAPI *)(A...)> {
  using Type = R(A...);
};
template <typename Slot>
using ServeType = typename ServeTypeOf<Slot>::Type;

// Compares two GUIDs field by field.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
// Returns the standard CRC-32 (IEEE 802.3) of Size bytes.
UINT32 Crc32(const void *Data, size_t Size);

// One open of a protocol interface (OpenProtocol, HandleProtocol).
struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 Count;
};

// One protocol interface on a handle.
struct ProtocolRecord {
  EFI_GUID Guid;
  void *Interface;
  EFI_HANDLE InstalledBy;  // the running image at installation
  UINT64 Sequence;         // global install order
  std::vector<OpenRecord> Opens;
};

// A handle; its address is the EFI_HANDLE. Kept until the fake dies so that
// no handle value is ever reused.
struct HandleObject {
  UINT64 Sequence;
  bool Live = true;
  std::vector<std::unique_ptr<ProtocolRecord>> Protocols;
};

// A pool block as the fake keeps it.
struct PoolRecord {
  UINTN Size;
  EFI_MEMORY_TYPE Type;
  EFI_HANDLE Owner;
  bool FreeFailed;
};

// An image created by AddImage or LoadImage.
struct ImageRecord {
  EFI_HANDLE Handle;
  std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL> Loaded;
  EFI_IMAGE_ENTRY_POINT Entry;
  std::vector<UINT8> Base;  // what ImageBase points at
  bool Started = false;
  bool Released = false;
  bool BootSelection = false;  // LoadImage was called with BootPolicy TRUE
};

struct BootDevice;

// An open file or directory on a boot device; the protocol is its first member.
struct OpenFile {
  EFI_FILE_PROTOCOL Protocol;
  BootDevice *Device;
  bool IsDirectory;
  std::u16string Path;      // absolute, backslash-separated, no trailing backslash ("" for the root)
  std::vector<UINT8> Data;  // a file's bytes, as they were when it was opened
  UINT64 Position;
  bool Open;
};
static_assert(offsetof(OpenFile, Protocol) == 0, "This of a file protocol call is its OpenFile");

// The file system protocol of a boot device; the protocol is its first member.
struct FileSystemObject {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  BootDevice *Device;
};
static_assert(offsetof(FileSystemObject, Protocol) == 0, "This of OpenVolume is its FileSystemObject");

// A fake boot device: its device path, its file system and its files.
struct BootDevice {
  EFI_HANDLE Handle;
  std::vector<UINT8> Path;  // the device path protocol interface (end node included)
  FileSystemObject FileSystem;
  std::map<std::u16string, FileSpec> Files;  // key: folded absolute path
  FilePathForm LoadedForm = FilePathForm::AsAsked;
};

// An event made by CreateEvent; its address is the EFI_EVENT. Kept until the fake dies, so that no
// event value is ever reused.
struct EventRecord {
  UINT32 Type;
  EFI_EVENT_NOTIFY Notify;
  VOID *Context;
  bool Signaled = false;
  bool Live = true;
};

struct FakeFirmware::State {
  FakeFirmware *Owner = nullptr;
  EFI_SYSTEM_TABLE System{};
  EFI_BOOT_SERVICES Boot{};
  EFI_RUNTIME_SERVICES Runtime{};
  FakeConsole ConOut;
  FakeConsole StdErr;
  std::vector<EFI_CONFIGURATION_TABLE> Config;
  EFI_TPL Tpl = 4;
  UINT64 Stalled = 0;  // microseconds that Stall calls asked for

  // Calls and injected failures.
  struct PendingFailure {
    bool AnyService;
    Service Target;
    UINTN Remaining;
    EFI_STATUS Status;
  };
  std::array<UINTN, static_cast<size_t>(Service::Count)> Counts{};
  std::vector<Service> Log;
  std::vector<PendingFailure> Pending;
  std::map<int, EFI_STATUS> Always;
  bool Hit = false;
  // One frame per service call in progress that can end in success with a warning: the first
  // Enter after the frame opens belongs to it and leaves an injected warning there.
  struct WarningFrame {
    bool Entered;
    EFI_STATUS Warning;
  };
  std::vector<WarningFrame> WarningFrames;

  // Handle database.
  std::vector<std::unique_ptr<HandleObject>> AllHandles;  // creation order, dead ones included
  std::set<const void *> LiveHandles;
  std::vector<std::unique_ptr<ProtocolRecord>> RemovedProtocols;  // kept so stale GUID pointers stay readable
  UINT64 NextSequence = 1;

  // Pool.
  std::map<const void *, PoolRecord> Pool;
  UINTN BadFrees = 0;

  // Variables, in creation order.
  std::vector<Variable> Variables;
  std::vector<VariableWrite> Writes;
  // When set, GetVariable fills the caller's buffer behind the value, up to the size given, with this byte.
  int ReadTailFill = -1;

  // Images.
  std::vector<std::unique_ptr<ImageRecord>> Images;
  // Images LoadImage takes from a buffer, by the buffer's bytes.
  std::vector<std::pair<std::vector<UINT8>, FileSpec>> ImageBuffers;
  std::vector<EFI_HANDLE> Running;

  // Boot devices and open files.
  std::vector<std::unique_ptr<BootDevice>> Devices;
  std::vector<std::unique_ptr<OpenFile>> Files;  // every file object made, closed ones included
  std::set<const void *> OpenFiles;

  // Events, in creation order, closed ones included.
  std::vector<std::unique_ptr<EventRecord>> Events;

  // Controllers, DXE services, resets.
  std::vector<ConnectCall> Connects;
  DXE_SERVICES Dxe{};
  bool DxeInstalled = false;
  EFI_STATUS DispatchStatus = EFI_SUCCESS;
  UINTN DispatchCalls = 0;
  std::vector<EFI_RESET_TYPE> Resets;

  // Boot flash: FlashBytes bytes ending at 4 GiB, each read through FlashSource (over the copy in
  // Flash when the bytes were given whole).
  std::vector<UINT8> Flash;
  UINT64 FlashBytes = 0;
  FakeFirmware::FlashSource FlashSource = nullptr;
  const VOID *FlashContext = nullptr;
  std::vector<FakeFirmware::FlashRead> FlashReads;
  UINTN FlashOutsideWindow = 0;
  UINTN FlashOutsideImage = 0;

  // Physical memory the firmware's tables lie in: regions by their first address.
  std::map<UINT32, std::vector<UINT8>> Memory;
  std::vector<UINT32> MemoryReads;

  // Counts a call of S and tells whether an injected error replaces it (then *Status holds it). An
  // injected warning lets the call go ahead and is kept in the call's warning frame.
  bool Enter(Service S, EFI_STATUS *Status);
  // Counts a call of a service that returns no status; a failure aimed at it is used up.
  void EnterVoid(Service S);
  // Rewrites the configuration-table fields and the table checksums.
  void RefreshTables();

  // The members that serve the calls, one per SERVED or NO_STATUS row of the service list, each
  // defined in the file of its concern with the parameters of its table member.
#define FAKE_DECLARE_SERVED(Name, In) ServeType<decltype(In##Table::Name)> Serve##Name;
#define FAKE_DECLARE_NO_STATUS(Name, Table) FAKE_DECLARE_SERVED(Name, Table)
#define FAKE_DECLARE_VARARGS(Name, Table)
#define FAKE_DECLARE_UNSUPPORTED(Name, Table)
#define FAKE_DECLARE(Name, Table, Kind, Errors, Warnings) FAKE_DECLARE_##Kind(Name, Table)
  FAKE_SERVICES(FAKE_DECLARE)
#undef FAKE_DECLARE
#undef FAKE_DECLARE_UNSUPPORTED
#undef FAKE_DECLARE_VARARGS
#undef FAKE_DECLARE_NO_STATUS
#undef FAKE_DECLARE_SERVED
  // Serves every UNSUPPORTED row.
  template <typename... A>
  EFI_STATUS ServeUnsupported(A...) {
    return EFI_UNSUPPORTED;
  }

  // --- handles.cpp
  HandleObject *FindHandle(EFI_HANDLE Handle) const;
  ProtocolRecord *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  EFI_HANDLE NewHandle();
  // Adds an interface to a handle (new when *Handle is NULL) after the checks of InstallProtocolInterface.
  EFI_STATUS InstallInterface(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface);
  // Tells why Interface of Guid cannot be removed from Handle, or EFI_SUCCESS.
  EFI_STATUS CheckRemovable(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) const;
  // Removes an interface (no checks); the handle dies with its last interface.
  void RemoveInterface(EFI_HANDLE Handle, const EFI_GUID &Guid);
  std::vector<EFI_HANDLE> LiveHandleList() const;
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, VA_LIST Args);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, VA_LIST Args);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, void *SearchKey,
                          std::vector<EFI_HANDLE> *Found);

  // --- pool.cpp
  // Allocates a pool block after the checks of AllocatePool; Owner is the running image.
  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer, EFI_HANDLE Owner);
  EFI_STATUS Free(void *Buffer);
  // Marks the live block at Buffer as kept by a FreePool that an injected failure replaced.
  void KeepFailedFree(void *Buffer);
  bool IsImageFilePath(const void *Address) const;

  // --- images.cpp
  ImageRecord *FindImage(EFI_HANDLE Handle) const;
  EFI_STATUS LoadFromBuffer(EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                            UINTN SourceSize, EFI_HANDLE *ImageHandle);
  EFI_HANDLE CreateImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Parent, EFI_HANDLE Device, const UINT8 *FilePath,
                         size_t FilePathSize, EFI_MEMORY_TYPE CodeType, const std::vector<UINT8> &Bytes);
  void ReleaseImage(ImageRecord &Image);
  EFI_HANDLE CurrentImage() const { return Running.empty() ? FIRMWARE_OWNER : Running.back(); }

  // --- variables.cpp
  Variable *FindVariable(const std::u16string &Name, const EFI_GUID &Guid);

  // --- events.cpp
  // The live event at Event, or nullptr.
  EventRecord *FindEvent(EFI_EVENT Event) const;
  // Signals an event: a wait event is marked, a notify-signal event's function is called.
  void Signal(EventRecord &Record);

  // --- files.cpp
  BootDevice *FindDevice(EFI_HANDLE Handle) const;
  // The file at the absolute backslash path on Device, or nullptr (case-insensitive).
  const FileSpec *FindFile(BootDevice &Device, const std::u16string &Path) const;
  OpenFile *NewOpenFile(BootDevice *Device, bool IsDirectory, const std::u16string &Path);
};

// The state of the live fake, or nullptr.
extern FakeFirmware::State *gLiveState;

// Returns the live state; a service entry can only be reached through a live fake's tables.
FakeFirmware::State &Live();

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

// The entries of the two variadic services (handles.cpp), which a template cannot forward.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE *Handle, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesEntry(EFI_HANDLE Handle, ...);

// Upper bound of one device path the fake walks, in bytes.
constexpr size_t MAX_DEVICE_PATH_BYTES = 0x10000;

// Measures a device path through its end-of-path node, at most MAX_DEVICE_PATH_BYTES; 0 when malformed.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace fake
