// The host fake firmware: a stateful model of the EFI boot and runtime services
// that the module and its tools use, with real EFI tables whose entries (made
// from the list in fake/service_list.h) call into one live FakeFirmware.
//
// It models: the handle and protocol database (install, reinstall, uninstall,
// multiple install/uninstall, HandleProtocol, OpenProtocol with its open
// information, LocateHandle/LocateHandleBuffer/LocateProtocol,
// ProtocolsPerHandle); the pool with memory types, owners and a leak report;
// images with their loaded-image protocol, StartImage, UnloadImage and the
// release of a failed driver; ConnectController with a record of calls; a
// variable store with the firmware's size and deletion rules; two consoles; boot
// devices with a file system whose files LoadImage resolves by device path; an
// optional DXE services table and other configuration-table rows; physical memory
// for the tables the firmware publishes; and the boot flash, mapped so that it ends at
// 4 GiB and read through the module's flash accessor.
//
// Any service can be made to fail with a chosen status: every call, the k-th
// call of one service, or the k-th call of any service. An injected error
// replaces the call, which does nothing else; an injected warning lets the call
// do its work and, when that succeeds, returns the warning instead of
// EFI_SUCCESS (success with a warning: a started image stays started, a written
// variable stays written). Services the tests do not need answer EFI_UNSUPPORTED. Only one FakeFirmware lives at a time (a
// second one aborts).
//
// Services that return no status (RaiseTPL, RestoreTPL, CopyMem, SetMem,
// ResetSystem) are counted and logged but never fail: a failure aimed at such a
// call is used up without effect and does not set InjectedFailureHit.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi.h"
#include "fake/fake_console.h"
#include "fake/service_list.h"

namespace fake {

// Every boot and runtime service, in table order (fake/service_list.h), for counting calls and
// injecting failures.
enum class Service : int {
#define FAKE_SERVICE_ENUMERATOR(Name, ...) Name,
  FAKE_SERVICES(FAKE_SERVICE_ENUMERATOR)
#undef FAKE_SERVICE_ENUMERATOR
  Count
};

// The service's name as the boot and runtime service tables spell it.
const char *ServiceName(Service S);
// The errors a service can return in real firmware, for fault sweeps.
std::vector<EFI_STATUS> ErrorStatusesOf(Service S);
// The warnings a service can return in real firmware: StartImage passes on whatever the image's
// entry point returns, and the variable store reports a write it could not complete.
std::vector<EFI_STATUS> WarningStatusesOf(Service S);
// Every warning of the EFI 1.10 status table.
std::vector<EFI_STATUS> AllWarnings();
// What a fault sweep injects into a call of S: its errors and its warnings; a service with no warning
// of its own still ends once in success with a warning (EFI_WARN_UNKNOWN_GLYPH), for the steps that
// take anything but EFI_SUCCESS as a failure.
std::vector<EFI_STATUS> SweepStatusesOf(Service S);

// Owner recorded for pool blocks and interfaces allocated outside any image.
inline EFI_HANDLE const FIRMWARE_OWNER = nullptr;

// A live pool block.
struct PoolBlock {
  const void *Address;
  UINTN Size;
  EFI_MEMORY_TYPE Type;
  EFI_HANDLE Owner;  // the image running when it was allocated, FIRMWARE_OWNER if none
  // An injected failure of FreePool hit this block, so it stays allocated as it would in
  // real firmware. LeakedBlocks leaves such blocks out; LiveBlocks and LeakReport show them.
  bool FreeFailed = false;
};

// A stored firmware variable.
struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

// One SetVariable call that changed the store (a write or a deletion).
struct VariableWrite {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<UINT8> Data;  // empty for a deletion
};

// One ConnectController call.
struct ConnectCall {
  EFI_HANDLE Controller;
  bool Recursive;
};

// An interface left on a handle by an image that the firmware has released.
struct DanglingInterface {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
  const void *Interface;
  EFI_HANDLE Image;
};

// What a file on a fake boot device holds.
struct FileSpec {
  enum class Kind { Image, Data } Type = Kind::Image;
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;             // for an image: run by StartImage
  EFI_MEMORY_TYPE CodeType = EfiBootServicesCode;    // 1 for an application, 3 or 5 for a driver
  std::vector<UINT8> Bytes;                          // for data files (and an image's size)
};

// How LoadImage writes the FilePath of an image it loads from a boot device.
enum class FilePathForm {
  AsAsked,           // the file-path nodes of the device path that LoadImage was given
  NodePerComponent,  // one file-path node per component of the file's path ("\\EFI", "Drivers", ...)
};

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The live instance, or nullptr.
  static FakeFirmware *Current();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();
  FakeConsole &ConOut();
  FakeConsole &StdErr();

  // --- Failure injection and call accounting -------------------------------
  // The Nth (from 1) call of S from now on returns Status (an error: instead of doing anything).
  void FailCall(Service S, UINTN Nth, EFI_STATUS Status);
  // The Nth (from 1) call of any service from now on returns Status.
  void FailNthCall(UINTN Nth, EFI_STATUS Status);
  // Every call of S returns Status until ClearFailures.
  void FailAlways(Service S, EFI_STATUS Status);
  void ClearFailures();
  // Calls made since construction or ResetCallCounts; failed calls count too. Protocol
  // member calls (console, file system, DXE Dispatch) are not services and are not counted.
  UINTN CallCount(Service S) const;
  UINTN TotalCalls() const;
  const std::vector<Service> &CallLog() const;
  void ResetCallCounts();
  // Whether a call returned an injected failure since ResetCallCounts.
  bool InjectedFailureHit() const;

  // --- Handle and protocol database -----------------------------------------
  // Installs an interface directly (not counted); *Handle NULL makes a new handle.
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Protocol, void *Interface);
  // The interface of Protocol on Handle, or nullptr.
  void *Interface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  bool HandleExists(EFI_HANDLE Handle) const;
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  // Open-protocol records of Protocol on Handle. HandleProtocol leaves a BY_HANDLE_PROTOCOL
  // record with a NULL agent, as real firmware records it under its own image.
  // Uninstalling is refused (EFI_ACCESS_DENIED) while a BY_DRIVER or EXCLUSIVE record exists.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpenInfo(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Interfaces still installed by images that have been released.
  std::vector<DanglingInterface> DanglingInterfaces() const;

  // --- Pool ------------------------------------------------------------------
  std::vector<PoolBlock> LiveBlocks() const;
  // Live blocks owned by Owner, leaving out those that a loaded image holds as its FilePath
  // and those whose FreePool was failed by an injected failure (PoolBlock::FreeFailed).
  std::vector<PoolBlock> LeakedBlocks(EFI_HANDLE Owner) const;
  // The live block that starts at Address, if any.
  std::optional<PoolBlock> Block(const void *Address) const;
  // A readable list of the live blocks (for failure messages).
  std::string LeakReport() const;
  // FreePool calls on an address that is not a live block.
  UINTN BadFrees() const;

  // --- Variable store --------------------------------------------------------
  // Stores a variable directly (not counted, no store rules, not in VariableWrites); empty Data deletes.
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                   const std::vector<UINT8> &Data);
  // A NUL-terminated ASCII value, as the diagnostics environment stores its settings.
  void SetAsciiVariable(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Value,
                        UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS);
  std::optional<Variable> GetVariable(const std::u16string &Name, const EFI_GUID &Guid) const;
  // From now on a successful GetVariable fills the caller's buffer behind the value, up to the size the
  // caller gave, with Byte (the firmware owns those bytes for the call), so that reading past the value
  // shows; nullopt leaves them untouched again.
  void FillBehindReadValues(std::optional<UINT8> Byte);
  std::vector<Variable> Variables() const;
  // Every change SetVariable made since construction, in order.
  const std::vector<VariableWrite> &VariableWrites() const;

  // --- Images ----------------------------------------------------------------
  // Creates a loaded image as LoadImage would (not counted): FilePath is a pool copy of
  // one file-path node for FilePathName (nothing if empty), DeviceHandle is Device.
  EFI_HANDLE AddImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Device, const std::u16string &FilePathName,
                      EFI_MEMORY_TYPE CodeType = EfiBootServicesCode);
  // Lets LoadImage load an image from a buffer that holds exactly Bytes: the image that File
  // describes (its entry point and code type; File.Bytes are not used). Such a load takes DevicePath as
  // the image's path: its DeviceHandle is the handle whose device path is the longest that begins
  // DevicePath, its FilePath what follows that (both nothing when no handle's path begins it).
  void AddImageBuffer(const std::vector<UINT8> &Bytes, const FileSpec &File);
  // The same with an arbitrary FilePath (raw device-path bytes, copied to pool).
  EFI_HANDLE AddImageWithPath(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Device, const std::vector<UINT8> &FilePath,
                              EFI_MEMORY_TYPE CodeType = EfiBootServicesCode);
  // Runs an image's entry point as StartImage does, counted as a StartImage call. A NULL entry
  // point returns EFI_SUCCESS; an image starts once (again: EFI_INVALID_PARAMETER). A driver
  // whose entry point returns an error, and every application, is then released: its
  // loaded-image protocol is uninstalled and its FilePath block freed.
  EFI_STATUS Start(EFI_HANDLE Image);
  // Unloads an image as UnloadImage does, counted as an UnloadImage call.
  EFI_STATUS Unload(EFI_HANDLE Image);
  bool ImageLoaded(EFI_HANDLE Image) const;
  // The loaded-image protocol installed on Image, or nullptr.
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE Image) const;
  // Whether the image's entry point has run and the image is not released.
  bool ImageStarted(EFI_HANDLE Image) const;
  // Whether LoadImage loaded Image as a boot selection (BootPolicy TRUE).
  bool LoadedAsBootSelection(EFI_HANDLE Image) const;
  // The image whose code is running (innermost StartImage or Unload), or FIRMWARE_OWNER.
  EFI_HANDLE RunningImage() const;
  // Lets a test act as Image, for calls it makes into the module directly.
  class RunAs {
   public:
    RunAs(FakeFirmware &Firmware, EFI_HANDLE Image);
    ~RunAs();
   private:
    FakeFirmware &Firmware_;
  };

  // --- Boot devices and files -------------------------------------------------
  // Makes a device handle with the device path (raw bytes, end node included) and a file system.
  // LoadImage resolves the file-path nodes behind the device's path to one of its files, ignoring
  // case; with BootPolicy TRUE a path that ends at the device loads the default boot file
  // \EFI\BOOT\BOOTIA32.EFI, with FALSE it is EFI_NOT_FOUND. An image file whose code type is
  // none of EfiLoaderCode, EfiBootServicesCode and EfiRuntimeServicesCode is EFI_UNSUPPORTED.
  EFI_HANDLE AddBootDevice(const std::vector<UINT8> &DevicePath);
  // Chooses how LoadImage writes the FilePath of images loaded from Device (AsAsked at first).
  void SetLoadedFilePathForm(EFI_HANDLE Device, FilePathForm Form);
  // Puts a file on a device; Path uses backslashes and starts with one.
  void AddFile(EFI_HANDLE Device, const std::u16string &Path, const FileSpec &File);
  void RemoveFile(EFI_HANDLE Device, const std::u16string &Path);

  // --- Controllers and the DXE dispatcher --------------------------------------
  // Every ConnectController call that was not failed by injection, in order. The service
  // returns EFI_INVALID_PARAMETER for an unknown handle, EFI_SUCCESS when some driver binding
  // is installed anywhere, else EFI_NOT_FOUND (no driver connects); no driver is called.
  const std::vector<ConnectCall> &ConnectCalls() const;
  // Adds a DXE services table to the configuration table; its Dispatch returns Status.
  void InstallDxeServices(EFI_STATUS DispatchStatus = EFI_SUCCESS);
  UINTN DispatchCalls() const;
  // Adds, replaces or (Table NULL) removes the configuration table's row for Guid, as
  // InstallConfigurationTable does (not counted). Table is stored as given: a physical address
  // placed with MapMemory, for tables the launcher reads through its memory accessor.
  void PublishConfigurationTable(const EFI_GUID &Guid, VOID *Table);

  // --- Physical memory ---------------------------------------------------------
  // Places Bytes at the 32-bit physical Address, where PhysicalRead8 finds them; a region that
  // would run past 4 GiB is not placed, and regions must not overlap. Addresses outside every
  // region read as 0xFF.
  void MapMemory(UINT32 Address, const std::vector<UINT8> &Bytes);
  // Every address PhysicalRead8 read since construction, in order.
  const std::vector<UINT32> &MemoryReads() const;

  // --- Boot flash --------------------------------------------------------------
  // Maps Bytes so that they end at 4 GiB (an image of 2 MiB starts at 0xFFE00000). Reads are
  // counted once per access, however many of its bytes fall outside.
  void MapFlash(const std::vector<UINT8> &Bytes);
  // Returns the byte at a 32-bit physical Address of the mapped flash; Context is the one given
  // to MapFlash.
  using FlashSource = UINT8 (*)(const VOID *Context, UINT32 Address);
  // Maps Size bytes so that they end at 4 GiB, without copying them: each byte that a read
  // touches inside them comes from Source at that read, so a caller can read a file only where
  // it is read. Source and Context must outlive the mapping.
  void MapFlash(UINT64 Size, FlashSource Source, const VOID *Context);
  // One flash read through the module's accessor.
  struct FlashRead {
    UINT32 Address;
    UINT8 Width;   // 1, 2 or 4
    UINT32 Value;  // what the read returned, its first byte lowest
  };
  const std::vector<FlashRead> &FlashReads() const;
  void ClearFlashReads();
  // Reads that touched an address outside the boot flash window 0xFFE00000..4 GiB.
  UINTN FlashReadsOutsideWindow() const;
  // Reads that touched an address not backed by the mapped bytes (they read as 0xFF).
  UINTN FlashReadsOutsideImage() const;

  // --- Events ------------------------------------------------------------------
  // CreateEvent makes events of type 0 (checked with CheckEvent) and EVT_NOTIFY_SIGNAL (whose function
  // SignalEvent calls); timers and wait notifications are refused with EFI_UNSUPPORTED. CheckEvent of a
  // signalled event returns EFI_SUCCESS and clears it, of another EFI_NOT_READY; a notify-signal event
  // or a closed or unknown one is EFI_INVALID_PARAMETER, for every event service.
  // Signals Event as SignalEvent does (not counted), for the fakes of protocols that complete tokens;
  // returns whether it was a live event.
  bool SignalEvent(EFI_EVENT Event);
  // Events made and not closed.
  UINTN LiveEvents() const;

  // --- Time ----------------------------------------------------------------------
  // The microseconds that Stall calls asked for since construction (Stall itself returns at once).
  UINT64 StalledMicroseconds() const;

  // --- Reset ---------------------------------------------------------------------
  // ResetSystem calls made, by type.
  const std::vector<EFI_RESET_TYPE> &Resets() const;

  struct State;

 private:
  std::unique_ptr<State> State_;
};

// Flash reads made while no FakeFirmware was alive (each read 0xFF).
UINTN FlashReadsWithoutFirmware();

}  // namespace fake
