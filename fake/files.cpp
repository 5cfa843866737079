// The fake firmware's boot devices: a device path, a read-only simple file
// system and its files, and the file protocol (Open, Read, Close, positions).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake/fake_state.h"

namespace fake {

namespace {

constexpr UINT64 FILE_PROTOCOL_REVISION = 0x00010000;
constexpr UINT64 FILE_SYSTEM_REVISION = 0x00010000;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x2;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
constexpr UINT64 END_OF_FILE_POSITION = 0xFFFFFFFFFFFFFFFFull;
// Longest file name Open reads from a caller, in characters.
constexpr size_t MAX_FILE_NAME_CHARS = 4096;

// Folds ASCII letters to upper case, as FAT compares names.
std::u16string Fold(const std::u16string &Path) {
  std::u16string Out = Path;
  for (CHAR16 &C : Out) {
    if (C >= u'a' && C <= u'z') C = static_cast<CHAR16>(C - u'a' + u'A');
  }
  return Out;
}

// Gives a path a leading backslash and no trailing one.
std::u16string Normalize(const std::u16string &Path) {
  std::u16string Out = Path;
  if (Out.empty() || Out.front() != u'\\') Out.insert(Out.begin(), u'\\');
  while (Out.size() > 1 && Out.back() == u'\\') Out.pop_back();
  return Out == u"\\" ? std::u16string() : Out;
}

// Tells whether a directory (absolute, "" for the root) holds any file.
bool DirectoryExists(const BootDevice &Device, const std::u16string &Path) {
  if (Path.empty()) return true;
  std::u16string Prefix = Fold(Path) + u'\\';
  for (const auto &Entry : Device.Files) {
    if (Entry.first.compare(0, Prefix.size(), Prefix) == 0) return true;
  }
  return false;
}

// Resolves Name against the directory Base; false when it climbs above the root.
bool Resolve(const std::u16string &Base, const std::u16string &Name, std::u16string *Out) {
  std::vector<std::u16string> Parts;
  std::u16string Start = !Name.empty() && Name.front() == u'\\' ? std::u16string() : Base;
  std::u16string All = Start + u'\\' + Name;
  size_t Begin = 0;
  while (Begin <= All.size()) {
    size_t End = All.find(u'\\', Begin);
    if (End == std::u16string::npos) End = All.size();
    std::u16string Part = All.substr(Begin, End - Begin);
    if (Part == u"..") {
      if (Parts.empty()) return false;
      Parts.pop_back();
    } else if (!Part.empty() && Part != u".") {
      Parts.push_back(Part);
    }
    Begin = End + 1;
  }
  Out->clear();
  for (const std::u16string &Part : Parts) *Out += u'\\' + Part;
  return true;
}

// The open file or directory that This names, or nullptr when it is not one.
OpenFile *LiveFile(EFI_FILE_PROTOCOL *This) {
  if (gLiveState == nullptr || This == nullptr || gLiveState->OpenFiles.count(This) == 0) return nullptr;
  return reinterpret_cast<OpenFile *>(This);
}

// Open: a file or directory by a path relative to This (or absolute), read mode only.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                           UINT64 OpenMode, UINT64) {
  OpenFile *Dir = LiveFile(This);
  if (Dir == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  if ((OpenMode & (EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) != 0) return EFI_WRITE_PROTECTED;
  if (OpenMode != EFI_FILE_MODE_READ) return EFI_INVALID_PARAMETER;
  std::u16string Name;
  size_t Length = 0;
  while (Length <= MAX_FILE_NAME_CHARS && FileName[Length] != 0) ++Length;
  if (Length > MAX_FILE_NAME_CHARS) return EFI_INVALID_PARAMETER;
  Name.assign(FileName, Length);
  bool Absolute = !Name.empty() && Name.front() == u'\\';
  if (!Dir->IsDirectory && !Absolute) return EFI_NOT_FOUND;
  std::u16string Path;
  if (!Resolve(Dir->Path, Name, &Path)) return EFI_NOT_FOUND;
  BootDevice &Device = *Dir->Device;
  FakeFirmware::State &St = *gLiveState;
  const FileSpec *File = Path.empty() ? nullptr : St.FindFile(Device, Path);
  OpenFile *Opened = nullptr;
  if (File != nullptr) {
    Opened = St.NewOpenFile(&Device, false, Path);
    Opened->Data = File->Bytes;
  } else if (DirectoryExists(Device, Path)) {
    Opened = St.NewOpenFile(&Device, true, Path);
  } else {
    return EFI_NOT_FOUND;
  }
  *NewHandle = &Opened->Protocol;
  return EFI_SUCCESS;
}

// Close: ends the handle; later calls on it get EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  OpenFile *File = LiveFile(This);
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  File->Open = false;
  gLiveState->OpenFiles.erase(This);
  return EFI_SUCCESS;
}

// Read: copies bytes from the position and sets BufferSize to the count (0 at the end).
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  OpenFile *File = LiveFile(This);
  if (File == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (File->IsDirectory) return EFI_UNSUPPORTED;
  UINT64 Size = File->Data.size();
  if (File->Position > Size) return EFI_DEVICE_ERROR;
  UINT64 Left = Size - File->Position;
  UINTN Count = Left < *BufferSize ? static_cast<UINTN>(Left) : *BufferSize;
  if (Count != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Count != 0) std::memcpy(Buffer, File->Data.data() + File->Position, Count);
  File->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

// GetPosition: a file's byte position.
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  OpenFile *File = LiveFile(This);
  if (File == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (File->IsDirectory) return EFI_UNSUPPORTED;
  *Position = File->Position;
  return EFI_SUCCESS;
}

// SetPosition: moves within a file (all ones: its end); a directory only rewinds.
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  OpenFile *File = LiveFile(This);
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  if (File->IsDirectory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    File->Position = 0;
    return EFI_SUCCESS;
  }
  File->Position = Position == END_OF_FILE_POSITION ? File->Data.size() : Position;
  return EFI_SUCCESS;
}

// Members the read-only volume does not offer: EFI_UNSUPPORTED.
// Delete: the volumes are read-only, so the handle is closed and the file stays (EFI_WARN_DELETE_FAILURE).
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  EFI_STATUS Status = FileClose(This);
  return Status == EFI_SUCCESS ? EFI_WARN_DELETE_FAILURE : Status;
}
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *) { return EFI_UNSUPPORTED; }

// OpenVolume: a new handle on the device's root directory.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (gLiveState == nullptr || This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  BootDevice *Found = nullptr;
  for (const auto &Device : gLiveState->Devices) {
    if (&Device->FileSystem.Protocol == This) Found = Device.get();
  }
  if (Found == nullptr) return EFI_INVALID_PARAMETER;
  *Root = &gLiveState->NewOpenFile(Found, true, std::u16string())->Protocol;
  return EFI_SUCCESS;
}

}  // namespace

BootDevice *FakeFirmware::State::FindDevice(EFI_HANDLE Handle) const {
  for (const auto &Device : Devices) {
    if (Device->Handle == Handle) return Device.get();
  }
  return nullptr;
}

const FileSpec *FakeFirmware::State::FindFile(BootDevice &Device, const std::u16string &Path) const {
  auto It = Device.Files.find(Fold(Normalize(Path)));
  return It == Device.Files.end() ? nullptr : &It->second;
}

OpenFile *FakeFirmware::State::NewOpenFile(BootDevice *Device, bool IsDirectory, const std::u16string &Path) {
  Files.push_back(std::make_unique<OpenFile>());
  OpenFile *File = Files.back().get();
  File->Protocol = {FILE_PROTOCOL_REVISION, FileOpen,        FileClose,       FileDelete,  FileRead,   FileWrite,
                    FileGetPosition,        FileSetPosition, FileGetInfo,     FileSetInfo, FileFlush};
  File->Device = Device;
  File->IsDirectory = IsDirectory;
  File->Path = Path;
  File->Position = 0;
  File->Open = true;
  OpenFiles.insert(&File->Protocol);
  return File;
}

EFI_HANDLE FakeFirmware::AddBootDevice(const std::vector<UINT8> &DevicePath) {
  size_t Size = 0;
  if (DevicePath.size() >= 4) {
    std::vector<UINT8> Padded = DevicePath;
    Padded.resize(DevicePath.size() + MAX_DEVICE_PATH_BYTES, 0);
    Size = DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Padded.data()));
  }
  if (Size == 0 || Size > DevicePath.size()) {
    std::fprintf(stderr, "fake firmware: AddBootDevice given bytes that are no device path\n");
    std::abort();
  }
  State &St = *State_;
  St.Devices.push_back(std::make_unique<BootDevice>());
  BootDevice &Device = *St.Devices.back();
  Device.Path = DevicePath;
  Device.FileSystem.Protocol.Revision = FILE_SYSTEM_REVISION;
  Device.FileSystem.Protocol.OpenVolume = OpenVolume;
  Device.FileSystem.Device = &Device;
  EFI_HANDLE Handle = nullptr;
  St.InstallInterface(&Handle, gEfiDevicePathProtocolGuid, Device.Path.data());
  St.InstallInterface(&Handle, gEfiSimpleFileSystemProtocolGuid, &Device.FileSystem.Protocol);
  St.FindProtocol(Handle, gEfiDevicePathProtocolGuid)->InstalledBy = FIRMWARE_OWNER;
  St.FindProtocol(Handle, gEfiSimpleFileSystemProtocolGuid)->InstalledBy = FIRMWARE_OWNER;
  Device.Handle = Handle;
  return Handle;
}

void FakeFirmware::AddFile(EFI_HANDLE Device, const std::u16string &Path, const FileSpec &File) {
  BootDevice *Found = State_->FindDevice(Device);
  if (Found == nullptr) {
    std::fprintf(stderr, "fake firmware: AddFile on a handle that is no boot device\n");
    std::abort();
  }
  Found->Files[Fold(Normalize(Path))] = File;
}

void FakeFirmware::SetLoadedFilePathForm(EFI_HANDLE Device, FilePathForm Form) {
  BootDevice *Found = State_->FindDevice(Device);
  if (Found == nullptr) {
    std::fprintf(stderr, "fake firmware: SetLoadedFilePathForm on a handle that is no boot device\n");
    std::abort();
  }
  Found->LoadedForm = Form;
}

void FakeFirmware::RemoveFile(EFI_HANDLE Device, const std::u16string &Path) {
  BootDevice *Found = State_->FindDevice(Device);
  if (Found != nullptr) Found->Files.erase(Fold(Normalize(Path)));
}

}  // namespace fake
