// The fake firmware's images: the loaded-image protocol, LoadImage from a
// boot device by device path, StartImage, UnloadImage and the release of an
// image, and which image is running.
#include <cstring>

#include "fake/fake_state.h"

namespace fake {

namespace {

// The data type that goes with an image's code type.
EFI_MEMORY_TYPE DataTypeFor(EFI_MEMORY_TYPE CodeType) {
  // EfiBootServicesCode falls to the default, as does any other type that AddImage is given.
  switch (CodeType) {
    case EfiLoaderCode:
      return EfiLoaderData;
    case EfiRuntimeServicesCode:
      return EfiRuntimeServicesData;
    default:
      return EfiBootServicesData;
  }
}

// Appends the name held by a file-path node, up to its NUL or the node's end.
void AppendNodeName(const UINT8 *Node, size_t Length, std::u16string *Name) {
  std::u16string Piece;
  // Starts after the 4-byte node header. The + 1 keeps both bytes of a character inside the node,
  // so an odd last byte is ignored.
  for (size_t Offset = 4; Offset + 1 < Length; Offset += 2) {
    CHAR16 C = static_cast<CHAR16>(Node[Offset] | (Node[Offset + 1] << 8));
    if (C == 0) break;
    Piece.push_back(C);
  }
  if (Piece.empty()) return;
  bool EndsWithSlash = !Name->empty() && Name->back() == u'\\';
  bool StartsWithSlash = Piece.front() == u'\\';
  if (EndsWithSlash && StartsWithSlash) {
    Piece.erase(0, 1);
  } else if (!Name->empty() && !EndsWithSlash && !StartsWithSlash) {
    Name->push_back(u'\\');
  }
  *Name += Piece;
}

const UINT8 END_NODE[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};

// The file a boot selection of a removable device loads when its path names no file.
const char16_t DEFAULT_BOOT_FILE[] = u"\\EFI\\BOOT\\BOOTIA32.EFI";

// Appends one file-path node holding Name and its NUL.
void AppendFilePathNode(const std::u16string &Name, std::vector<UINT8> *Path) {
  // Four header bytes, then two per character and two for the NUL: \EFI has 4 characters, so 4 + 5
  // * 2 = 14. The length is stored low byte first.
  size_t Length = 4 + (Name.size() + 1) * 2;
  Path->insert(Path->end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<UINT8>(Length & 0xFF),
                             static_cast<UINT8>(Length >> 8)});
  for (CHAR16 C : Name) {
    Path->push_back(static_cast<UINT8>(C & 0xFF));
    Path->push_back(static_cast<UINT8>(C >> 8));
  }
  Path->insert(Path->end(), {0, 0});
}

// One file-path node per component of Name, the first with the leading backslash ("\\EFI", "BOOT", ...).
std::vector<UINT8> NodePerComponent(const std::u16string &Name) {
  std::vector<UINT8> Path;
  std::u16string Component;
  // Runs one step past the end so that the last component is written too. Index 0 is exempt from
  // splitting, which keeps the leading backslash in the first node.
  for (size_t I = 0; I <= Name.size(); ++I) {
    if (I < Name.size() && (Name[I] != u'\\' || I == 0)) {
      Component.push_back(Name[I]);
    } else if (!Component.empty()) {
      AppendFilePathNode(Component, &Path);
      Component.clear();
    }
  }
  return Path;
}

// Tells whether an image file of this code type is one the firmware can load.
bool LoadableCodeType(EFI_MEMORY_TYPE CodeType) {
  return CodeType == EfiLoaderCode || CodeType == EfiBootServicesCode || CodeType == EfiRuntimeServicesCode;
}

}  // namespace

// Also finds released images, since their records stay in Images; callers that need a loaded one
// must test Released.
ImageRecord *FakeFirmware::State::FindImage(EFI_HANDLE Handle) const {
  if (Handle == nullptr) return nullptr;
  for (const auto &Image : Images) {
    if (Image->Handle == Handle) return Image.get();
  }
  return nullptr;
}

EFI_HANDLE FakeFirmware::State::CreateImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Parent, EFI_HANDLE Device,
                                            const UINT8 *FilePath, size_t FilePathSize, EFI_MEMORY_TYPE CodeType,
                                            const std::vector<UINT8> &Bytes) {
  auto Image = std::make_unique<ImageRecord>();
  Image->Entry = Entry;
  // An image without bytes gets 4096 zero bytes, so ImageBase and ImageSize still describe real
  // memory.
  Image->Base = Bytes.empty() ? std::vector<UINT8>(0x1000, 0) : Bytes;
  Image->Loaded = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  EFI_LOADED_IMAGE_PROTOCOL &Loaded = *Image->Loaded;
  std::memset(&Loaded, 0, sizeof(Loaded));
  Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded.ParentHandle = Parent;
  Loaded.SystemTable = &System;
  Loaded.DeviceHandle = Device;
  if (FilePathSize != 0) {
    void *Copy = nullptr;
    // The path is copied into the pool because ReleaseImage frees it from there. If the allocation
    // fails, FilePath stays null and the image is created all the same.
    if (Allocate(EfiBootServicesData, static_cast<UINTN>(FilePathSize), &Copy, FIRMWARE_OWNER) == EFI_SUCCESS) {
      std::memcpy(Copy, FilePath, FilePathSize);
      Loaded.FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
    }
  }
  Loaded.ImageBase = Image->Base.data();
  Loaded.ImageSize = Image->Base.size();
  Loaded.ImageCodeType = CodeType;
  Loaded.ImageDataType = DataTypeFor(CodeType);
  Loaded.Unload = nullptr;

  EFI_HANDLE Handle = nullptr;
  InstallInterface(&Handle, gEfiLoadedImageProtocolGuid, &Loaded);
  // InstallInterface credited the running image, often the one that called LoadImage. Without this
  // line DanglingInterfaces would report the new image's protocol once its loader was released.
  FindProtocol(Handle, gEfiLoadedImageProtocolGuid)->InstalledBy = FIRMWARE_OWNER;
  Image->Handle = Handle;
  // Moves only the owning pointer, so the protocol address just installed stays valid.
  Images.push_back(std::move(Image));
  return Handle;
}

// Does nothing the second time. The record is kept and only marked, so that DanglingInterfaces can
// still recognise the image as an owner.
void FakeFirmware::State::ReleaseImage(ImageRecord &Image) {
  if (Image.Released) return;
  RemoveInterface(Image.Handle, gEfiLoadedImageProtocolGuid);
  Image.Released = true;
  // The firmware frees the FilePath that the loaded image holds at release, whoever allocated it.
  void *FilePath = Image.Loaded->FilePath;
  // A path that did not come from the pool, or was already freed, is left alone.
  if (FilePath != nullptr && Pool.count(FilePath) != 0) Free(FilePath);
  Image.Loaded->FilePath = nullptr;
}

// StartImage: runs a loaded image's entry point; no exit data is returned.
EFI_STATUS FakeFirmware::State::ServeStartImage(EFI_HANDLE Handle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  if (ExitDataSize != nullptr) *ExitDataSize = 0;
  if (ExitData != nullptr) *ExitData = nullptr;
  ImageRecord *Image = FindImage(Handle);
  if (Image == nullptr || Image->Released || Image->Started) return EFI_INVALID_PARAMETER;
  // Set before the entry point runs, so an image cannot be started again, not even by itself from
  // within its own entry.
  Image->Started = true;
  // Running is a stack: an entry point may start another image, and the pop brings back the one
  // that called. Image stays valid meanwhile, as each record is allocated on its own.
  Running.push_back(Handle);
  EFI_STATUS Status = Image->Entry == nullptr ? EFI_SUCCESS : Image->Entry(Handle, &System);
  Running.pop_back();
  bool Application = Image->Loaded->ImageCodeType == EfiLoaderCode;
  // An application is released whatever it returns. A driver stays loaded unless it returns an
  // error; a warning does not count as one.
  if (Application || EFI_ERROR(Status)) ReleaseImage(*Image);
  return Status;
}

// UnloadImage: calls the image's Unload, or releases an image never started.
EFI_STATUS FakeFirmware::State::ServeUnloadImage(EFI_HANDLE Handle) {
  ImageRecord *Image = FindImage(Handle);
  if (Image == nullptr || Image->Released) return EFI_INVALID_PARAMETER;
  if (!Image->Started) {
    ReleaseImage(*Image);
    return EFI_SUCCESS;
  }
  // CreateImage leaves Unload null, so a started image can be unloaded only if a handler has been
  // set in its loaded-image protocol.
  EFI_IMAGE_UNLOAD Unload = Image->Loaded->Unload;
  if (Unload == nullptr) return EFI_UNSUPPORTED;
  Running.push_back(Handle);
  EFI_STATUS Status = Unload(Handle);
  Running.pop_back();
  // Anything but EFI_SUCCESS, a warning included, keeps the image loaded.
  if (Status == EFI_SUCCESS) ReleaseImage(*Image);
  return Status;
}

// LoadImage from a buffer: the image registered for exactly these bytes, under DevicePath.
EFI_STATUS FakeFirmware::State::LoadFromBuffer(EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  const auto *Source = static_cast<const UINT8 *>(SourceBuffer);
  const FileSpec *File = nullptr;
  for (const auto &Known : ImageBuffers) {
    if (Known.first.size() == SourceSize && std::memcmp(Known.first.data(), Source, SourceSize) == 0) {
      File = &Known.second;
    }
  }
  if (File == nullptr) return EFI_LOAD_ERROR;
  if (!LoadableCodeType(File->CodeType)) return EFI_UNSUPPORTED;
  size_t PathSize = DevicePath != nullptr ? DevicePathSize(DevicePath) : 0;
  if (DevicePath != nullptr && PathSize == 0) return EFI_INVALID_PARAMETER;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(DevicePath);
  EFI_HANDLE Device = nullptr;
  size_t PrefixSize = 0;
  for (EFI_HANDLE Handle : LiveHandleList()) {
    const ProtocolRecord *Record = FindProtocol(Handle, gEfiDevicePathProtocolGuid);
    if (Record == nullptr || PathSize == 0) continue;
    size_t Size = DevicePathSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Record->Interface));
    if (Size < 4 || Size - 4 > PathSize - 4 || std::memcmp(Record->Interface, Bytes, Size - 4) != 0) continue;
    if (Device == nullptr || Size - 4 > PrefixSize) {
      Device = Handle;
      PrefixSize = Size - 4;
    }
  }
  std::vector<UINT8> FilePath;
  if (Device != nullptr) FilePath.assign(Bytes + PrefixSize, Bytes + PathSize - 4);
  FilePath.insert(FilePath.end(), END_NODE, END_NODE + 4);
  *ImageHandle = CreateImage(File->Entry, Parent, Device, FilePath.data(), FilePath.size(), File->CodeType,
                             std::vector<UINT8>(Source, Source + SourceSize));
  return EFI_SUCCESS;
}

void FakeFirmware::AddImageBuffer(const std::vector<UINT8> &Bytes, const FileSpec &File) {
  State_->ImageBuffers.emplace_back(Bytes, File);
}

// LoadImage: loads an image file from a boot device by device path.
EFI_STATUS FakeFirmware::State::ServeLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent,
                                               EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                               UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  if (ImageHandle == nullptr || FindProtocol(Parent, gEfiLoadedImageProtocolGuid) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SourceBuffer != nullptr) return LoadFromBuffer(Parent, DevicePath, SourceBuffer, SourceSize, ImageHandle);
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  size_t PathSize = DevicePathSize(DevicePath);
  if (PathSize == 0) return EFI_INVALID_PARAMETER;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(DevicePath);

  BootDevice *Device = nullptr;
  size_t PrefixSize = 0;
  for (const auto &Candidate : Devices) {
    if (FindHandle(Candidate->Handle) == nullptr) continue;
    size_t Size = DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Candidate->Path.data()));
    if (Size < 4) continue;
    Size -= 4;
    if (Size > PathSize - 4 || std::memcmp(Candidate->Path.data(), Bytes, Size) != 0) continue;
    if (Device == nullptr || Size > PrefixSize) {
      Device = Candidate.get();
      PrefixSize = Size;
    }
  }
  if (Device == nullptr) return EFI_NOT_FOUND;

  std::u16string Name;
  for (size_t Offset = PrefixSize; Offset < PathSize - 4;) {
    const UINT8 *Node = Bytes + Offset;
    size_t Length = static_cast<size_t>(Node[2]) | (static_cast<size_t>(Node[3]) << 8);
    if ((Node[0] & 0x7F) != MEDIA_DEVICE_PATH || Node[1] != MEDIA_FILEPATH_DP) return EFI_NOT_FOUND;
    AppendNodeName(Node, Length, &Name);
    Offset += Length;
  }
  // Only a boot selection may name the device alone: the firmware then looks for its default file.
  bool DefaultFile = Name.empty() && BootPolicy != FALSE;
  if (DefaultFile) Name = DEFAULT_BOOT_FILE;
  if (Name.empty()) return EFI_NOT_FOUND;
  if (Name.front() != u'\\') Name.insert(Name.begin(), u'\\');
  const FileSpec *File = FindFile(*Device, Name);
  if (File == nullptr) return EFI_NOT_FOUND;
  if (File->Type != FileSpec::Kind::Image) return EFI_LOAD_ERROR;
  if (!LoadableCodeType(File->CodeType)) return EFI_UNSUPPORTED;

  std::vector<UINT8> FilePath;
  if (Device->LoadedForm == FilePathForm::NodePerComponent) {
    FilePath = NodePerComponent(Name);
  } else if (DefaultFile) {
    AppendFilePathNode(Name, &FilePath);
  } else {
    FilePath.assign(Bytes + PrefixSize, Bytes + PathSize - 4);
  }
  FilePath.insert(FilePath.end(), END_NODE, END_NODE + 4);
  *ImageHandle = CreateImage(File->Entry, Parent, Device->Handle, FilePath.data(), FilePath.size(), File->CodeType,
                             File->Bytes);
  FindImage(*ImageHandle)->BootSelection = BootPolicy != FALSE;
  return EFI_SUCCESS;
}

// An empty name gives a path of just the end node, whereas an empty vector passed to
// AddImageWithPath leaves FilePath null.
EFI_HANDLE FakeFirmware::AddImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Device, const std::u16string &FilePathName,
                                  EFI_MEMORY_TYPE CodeType) {
  std::vector<UINT8> Path;
  if (!FilePathName.empty()) AppendFilePathNode(FilePathName, &Path);
  Path.insert(Path.end(), END_NODE, END_NODE + 4);
  return AddImageWithPath(Entry, Device, Path, CodeType);
}

EFI_HANDLE FakeFirmware::AddImageWithPath(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Device,
                                          const std::vector<UINT8> &FilePath, EFI_MEMORY_TYPE CodeType) {
  return State_->CreateImage(Entry, FIRMWARE_OWNER, Device, FilePath.data(), FilePath.size(), CodeType, {});
}

EFI_STATUS FakeFirmware::Start(EFI_HANDLE Image) {
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  // Calls through the boot-services table, as an image would, instead of calling ServeStartImage
  // directly.
  return State_->Boot.StartImage(Image, &ExitDataSize, &ExitData);
}

EFI_STATUS FakeFirmware::Unload(EFI_HANDLE Image) { return State_->Boot.UnloadImage(Image); }

bool FakeFirmware::ImageLoaded(EFI_HANDLE Image) const {
  const ImageRecord *Record = State_->FindImage(Image);
  return Record != nullptr && !Record->Released;
}

bool FakeFirmware::ImageStarted(EFI_HANDLE Image) const {
  const ImageRecord *Record = State_->FindImage(Image);
  return Record != nullptr && !Record->Released && Record->Started;
}

// Still answers after the image was released, unlike ImageLoaded and ImageStarted.
bool FakeFirmware::LoadedAsBootSelection(EFI_HANDLE Image) const {
  const ImageRecord *Record = State_->FindImage(Image);
  return Record != nullptr && Record->BootSelection;
}

// Null once the image is released, because the protocol has left its handle.
EFI_LOADED_IMAGE_PROTOCOL *FakeFirmware::LoadedImage(EFI_HANDLE Image) const {
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface(Image, gEfiLoadedImageProtocolGuid));
}

EFI_HANDLE FakeFirmware::RunningImage() const { return State_->CurrentImage(); }

// Makes Image the running one without starting it, so installs and allocations in this scope are
// credited to it.
FakeFirmware::RunAs::RunAs(FakeFirmware &Firmware, EFI_HANDLE Image) : Firmware_(Firmware) {
  Firmware_.State_->Running.push_back(Image);
}

// Pops whatever is on top, so nested scopes must end in reverse order and the firmware must
// outlive them.
FakeFirmware::RunAs::~RunAs() { Firmware_.State_->Running.pop_back(); }

}  // namespace fake
