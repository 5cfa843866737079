// Loading, starting, counting and unloading driver images of the diagnostics environment.
#include "provisioning/loader.h"

#include "lib/devpath.h"
#include "lib/globals.h"
#include "lib/pool.h"
#include "provisioning/acquire.h"
#include "provisioning/console_texts.h"
#include "provisioning/driver_ref.h"
#include "provisioning/runtime_path.h"
#include "test_support.h"
#include "text/format.h"
#include "text/strings.h"

DXE_SERVICES *gDxeServices = nullptr;

namespace {

constexpr UINTN LOAD_DRIVER_PATH_BYTES = 512;  // a resolved path of 255 characters and its NUL
constexpr UINTN LOAD_DRIVER_PATH_CHARS = LOAD_DRIVER_PATH_BYTES / sizeof(CHAR16);
constexpr UINTN BOOT_DEVICE_BYTES = 512;       // the most of "boot-device" that is read

// Returns how many characters the first node of FilePath can hold at its offset 4: 0 for an absent,
// too short or empty path, whose end node's Length says nothing about the bytes behind it.
UINTN IdentityCapacity(const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  if (FilePath == nullptr || DevPathIsEndNode(FilePath)) {
    return 0;
  }
  return DevPathNodeNameChars(FilePath);
}

// Returns TRUE when the string at offset 4 of FilePath equals Name, reading no byte beyond the
// first node.
BOOLEAN ImageIdentityIs(const EFI_DEVICE_PATH_PROTOCOL *FilePath, const CHAR16 *Name) {
  UINTN Chars = IdentityCapacity(FilePath);
  for (UINTN Index = 0; Index < Chars; Index++) {
    if (DevPathNodeNameChar(FilePath, Index) != Name[Index]) {
      return FALSE;
    }
    if (Name[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Copies the string at offset 4 of FilePath into Name (Capacity characters); returns FALSE when
// the first node holds no terminated string that fits.
BOOLEAN ReadImageIdentity(const EFI_DEVICE_PATH_PROTOCOL *FilePath, CHAR16 *Name, UINTN Capacity) {
  UINTN Chars = IdentityCapacity(FilePath);
  for (UINTN Index = 0; Index < Chars && Index < Capacity; Index++) {
    Name[Index] = DevPathNodeNameChar(FilePath, Index);
    if (Name[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Returns the DXE services table from the system table's configuration table, or NULL.
DXE_SERVICES *FindDxeServices() {
  EFI_CONFIGURATION_TABLE *Table = gSystemTable->ConfigurationTable;
  if (Table == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < gSystemTable->NumberOfTableEntries; Index++) {
    if (IsSameGuid(&Table[Index].VendorGuid, &gEfiDxeServicesTableGuid)) {
      return static_cast<DXE_SERVICES *>(Table[Index].VendorTable);
    }
  }
  return nullptr;
}

// Looks for a loaded image whose identity is Path and counts one more holder of it; returns
// EFI_ALREADY_STARTED when one was found and counted, EFI_NOT_FOUND otherwise.
EFI_STATUS AcquireLoadedCopy(const CHAR16 *Path, EFI_HANDLE *DriverImageHandle) {
  UINTN HandleCount = 0;
  // A warning still hands over a buffer, and the buffer is ours to free.
  PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBootServices->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr,
                                                        &HandleCount, Handles.Out());
  if (Status != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    Status = gBootServices->HandleProtocol(Handles.Get()[Index], &gEfiLoadedImageProtocolGuid,
                                           reinterpret_cast<VOID **>(&Image));
    if (EFI_ERROR(Status)) {
      ConOutPrint(TEXT_HANDLE_PROTOCOL_ERROR, Status);
      continue;
    }
    if (Image == nullptr || !ImageIdentityIs(Image->FilePath, Path)) {
      continue;
    }
    if (DriverImageHandle != nullptr) {
      *DriverImageHandle = Handles.Get()[Index];
    }
    UINT8 Count = 0;
    if (EFI_ERROR(_UpdateDriverRef(Path, DriverRefAcquire, &Count))) {
      continue;
    }
    return EFI_ALREADY_STARTED;
  }
  return EFI_NOT_FOUND;
}

// Loads FilePath from the stored boot device, not yet started; returns ReadBootDevicePath's failure,
// EFI_OUT_OF_RESOURCES, or LoadImage's status.
EFI_STATUS LoadFromBootDevice(EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                              EFI_HANDLE *NewImage) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> BootDevice;
  EFI_STATUS Status = ReadBootDevicePath(BootDevice.Out());
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> FullPath(DevPathJoin(BootDevice.Get(), FilePath));
  BootDevice.Reset();
  if (FullPath.Get() == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return gBootServices->LoadImage(FALSE, ParentImageHandle, FullPath.Get(), nullptr, 0, NewImage);
}

// Loads the driver at the resolved Path, not yet started, and gives it Path as its identity when its
// file path does not carry it; returns EFI_SUCCESS, or the failing step's status.
EFI_STATUS LoadResolvedDriver(EFI_HANDLE ParentImageHandle, const CHAR16 *Path, EFI_HANDLE *NewImage) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> FilePath(DevPathForFile(nullptr, Path));
  if (FilePath.Get() == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = LoadFromBootDevice(ParentImageHandle, FilePath.Get(), NewImage);
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  // An image whose code type cannot be read is not started, as one of a refused type.
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  Status = gBootServices->HandleProtocol(*NewImage, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image));
  if (Status != EFI_SUCCESS || Image == nullptr) {
    if (Status == EFI_SUCCESS) {
      Status = EFI_NOT_FOUND;
    }
    ConOutPrint(TEXT_HANDLE_PROTOCOL_ERROR, Status);
    return Status;
  }

  if (Image->ImageCodeType != EfiBootServicesCode && Image->ImageCodeType != EfiRuntimeServicesCode) {
    ConOutPrint(TEXT_BAD_IMAGE_CODE_TYPE, static_cast<UINTN>(Image->ImageCodeType));
    return EFI_INVALID_PARAMETER;
  }

  if (!ImageIdentityIs(Image->FilePath, Path)) {
    if (Image->FilePath != nullptr) {
      gBootServices->FreePool(Image->FilePath);
    }
    Image->FilePath = FilePath.Release();
  }
  return EFI_SUCCESS;
}

}  // namespace

// Loads FileName from the boot location and starts it, or counts a copy already loaded; returns
// EFI_SUCCESS (or a variable-store warning) after a fresh start, EFI_ALREADY_STARTED for a copy found.
EFI_STATUS LoadDriver(EFI_HANDLE ParentImageHandle, const CHAR16 *FileName, EFI_HANDLE *DriverImageHandle,
                      BOOLEAN ConnectControllers) {
  if (DriverImageHandle != nullptr) {
    *DriverImageHandle = nullptr;
  }

  CHAR16 Path[LOAD_DRIVER_PATH_CHARS];
  EFI_STATUS Status = PrefixRuntimeFilePath(FileName, Path, LOAD_DRIVER_PATH_BYTES);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  if (AcquireLoadedCopy(Path, DriverImageHandle) == EFI_ALREADY_STARTED) {
    return EFI_ALREADY_STARTED;
  }

  EFI_HANDLE NewImage = nullptr;
  Status = LoadResolvedDriver(ParentImageHandle, Path, &NewImage);
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  Status = gBootServices->StartImage(NewImage, nullptr, nullptr);
  if (Status != EFI_SUCCESS) {
    ConOutPrint(TEXT_START_FAILED, Status);
    return Status;
  }
  if (DriverImageHandle != nullptr) {
    *DriverImageHandle = NewImage;
  }

  UINT8 Count = 0;
  Status = _UpdateDriverRef(Path, DriverRefCreate, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (ConnectControllers) {
    ConnectAllControllers();
  }
  return Status;
}

// Stores a new runtime-pool copy of the stored "boot-device" path (NULL without pool) through DevicePath;
// returns the status of GetVariable, EFI_VOLUME_CORRUPTED for a value that is no device path, or
// EFI_OUT_OF_RESOURCES.
EFI_STATUS ReadBootDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  UINT8 Data[BOOT_DEVICE_BYTES];
  UINTN DataSize = sizeof(Data);
  EFI_STATUS Status = gRuntimeServices->GetVariable(const_cast<CHAR16 *>(u"boot-device"), &gDiagsVariableGuid,
                                                    nullptr, &DataSize, Data);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (DataSize > sizeof(Data)) {
    DataSize = sizeof(Data);
  }
  if (!DevPathIsWellFormed(Data, DataSize)) {
    return EFI_VOLUME_CORRUPTED;
  }
  *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(RuntimePoolDuplicate(DataSize, Data));
  return (*DevicePath == nullptr) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Connects every handle recursively, then runs the DXE dispatcher when the firmware has one;
// returns the error of listing the handles, the dispatcher's status, or EFI_SUCCESS.
EFI_STATUS ConnectAllControllers() {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    gBootServices->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  gBootServices->FreePool(Handles);

  if (gDxeServices == nullptr) {
    gDxeServices = FindDxeServices();
  }
  if (gDxeServices != nullptr && gDxeServices->Dispatch != nullptr) {
    return gDxeServices->Dispatch();
  }
  return EFI_SUCCESS;
}

// Releases one holder of a driver image and unloads it when none is left; returns EFI_SUCCESS for a
// handle that is no loaded image, EFI_NOT_READY while holders remain, else the failing call's status.
EFI_STATUS UnloadDriver(EFI_HANDLE DriverImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBootServices->OpenProtocol(DriverImageHandle, &gEfiLoadedImageProtocolGuid,
                                                  reinterpret_cast<VOID **>(&Image), gSupportAgentHandle, nullptr,
                                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (Status != EFI_SUCCESS || Image == nullptr) {
    return EFI_SUCCESS;
  }

  // Images that LoadDriver started carry their resolved path, which always fits this buffer.
  CHAR16 Identity[LOAD_DRIVER_PATH_CHARS];
  if (!ReadImageIdentity(Image->FilePath, Identity, LOAD_DRIVER_PATH_CHARS)) {
    return EFI_NOT_FOUND;
  }
  UINT8 Count = 0;
  Status = _UpdateDriverRef(Identity, DriverRefRelease, &Count);
  if (EFI_ERROR(Status)) {
    ConOutPrint(TEXT_REF_RELEASE_FAILED, Status);
    return Status;
  }
  if (Count != 0) {
    return EFI_NOT_READY;
  }
  Status = gBootServices->UnloadImage(DriverImageHandle);
  if (EFI_ERROR(Status)) {
    ConOutPrint(TEXT_UNLOAD_FAILED, Status);
  }
  return Status;
}

// Opens the root of the file system that ImageHandle was loaded from; returns the failing call's status.
EFI_STATUS OpenImageVolume(EFI_HANDLE ImageHandle, EFI_FILE_HANDLE *Root) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                    reinterpret_cast<VOID **>(&Image));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  Status = gBootServices->HandleProtocol(Image->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                                         reinterpret_cast<VOID **>(&FileSystem));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return FileSystem->OpenVolume(FileSystem, Root);
}
