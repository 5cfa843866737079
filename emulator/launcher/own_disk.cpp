// The files on the launcher's own disk. The firmware's device paths are read
// warily: the walk is bounded and a malformed path is refused, not followed.
#include "emulator/launcher/own_disk.h"

#include "emulator/launcher/machine_line.h"
#include "emulator/launcher/volume.h"

namespace {

CHAR16 gSettingsFile[] = u"\\EFI\\diags\\launcher.cfg";
const CHAR8 gServiceRelative[] = "EFI/Drivers/TestSupport.efi";
const CHAR8 gDefaultRuntimeFiles[] = "Runtime_Files/";

constexpr UINT64 END_OF_FILE_POSITION = 0xFFFFFFFFFFFFFFFFull;  // SetPosition's end of a file

static_assert(2 * DEVICE_PATH_MAX + 32 < LINE_CHARS, "a device path in hex fits on one line");
// Returns the length of an ASCII text; for the layout checks at compile time.
constexpr UINTN TextLength(const CHAR8 *Text) { return *Text == '\0' ? 0 : 1 + TextLength(Text + 1); }

static_assert(TextLength(ARCH_DIRECTORY) + RUNTIME_FILES_MAX + 1 + sizeof(gServiceRelative) - 1 < SERVICE_PATH_CHARS,
              "the service's path fits its buffer");

// Appends an ASCII text to a UCS-2 buffer of Capacity characters, turning '/' into '\'.
VOID AppendPath(CHAR16 *Buffer, UINTN Capacity, const CHAR8 *Text, UINTN *Length) {
  for (; *Text != '\0' && *Length + 1 < Capacity; ++Text) {
    Buffer[(*Length)++] = *Text == '/' ? u'\\' : static_cast<CHAR16>(*Text);
  }
  Buffer[*Length] = u'\0';
}

}  // namespace

// Walks the nodes up to DEVICE_PATH_MAX bytes; returns the size through the end node, or 0.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  while (Offset + 4 <= DEVICE_PATH_MAX) {
    const UINT8 *Node = Start + Offset;
    UINTN Length = static_cast<UINTN>(Node[2]) | (static_cast<UINTN>(Node[3]) << 8);
    if (Length < 4) {
      return 0;
    }
    if ((Node[0] & 0x7F) == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Offset + 4;
    }
    Offset += Length;
  }
  return 0;
}

// Builds the device's path with a file-path node for FileName in pool; returns EFI_SUCCESS or why not.
EFI_STATUS FileOnDevice(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device, const CHAR16 *FileName,
                        EFI_DEVICE_PATH_PROTOCOL **Path, const CHAR8 **Call) {
  *Path = nullptr;
  *Call = "HandleProtocol(DevicePath)";
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_STATUS Status =
      Boot->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return PathWithFile(Boot, DevicePath, nullptr, 0, FileName, Path, Call);
}

EFI_STATUS PathWithFile(EFI_BOOT_SERVICES *Boot, const EFI_DEVICE_PATH_PROTOCOL *Prefix, const UINT8 *Node,
                        UINTN NodeBytes, const CHAR16 *FileName, EFI_DEVICE_PATH_PROTOCOL **Path, const CHAR8 **Call) {
  UINTN PrefixSize = DevicePathSize(Prefix);
  UINTN NameChars = 0;
  while (NameChars < 0x8000 && FileName[NameChars] != u'\0') {
    ++NameChars;
  }
  UINTN NodeSize = 4 + 2 * (NameChars + 1);
  *Call = "building the file's device path";
  if (PrefixSize == 0 || NodeSize > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Total = PrefixSize - 4 + NodeBytes + NodeSize + 4;
  UINT8 *Bytes = nullptr;
  *Call = "AllocatePool";
  EFI_STATUS Status = Boot->AllocatePool(EfiBootServicesData, Total, reinterpret_cast<VOID **>(&Bytes));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  Boot->CopyMem(Bytes, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Prefix), PrefixSize - 4);
  if (NodeBytes != 0) {
    Boot->CopyMem(Bytes + PrefixSize - 4, const_cast<UINT8 *>(Node), NodeBytes);
  }
  UINT8 *File = Bytes + PrefixSize - 4 + NodeBytes;
  File[0] = MEDIA_DEVICE_PATH;
  File[1] = MEDIA_FILEPATH_DP;
  File[2] = static_cast<UINT8>(NodeSize & 0xFF);
  File[3] = static_cast<UINT8>(NodeSize >> 8);
  Boot->CopyMem(File + 4, const_cast<CHAR16 *>(FileName), 2 * (NameChars + 1));
  UINT8 *End = File + NodeSize;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = END_DEVICE_PATH_LENGTH;
  End[3] = 0;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes);
  return EFI_SUCCESS;
}

// Loads and starts FileName from Device; returns EFI_SUCCESS or the failing step's status.
EFI_STATUS LoadAndStart(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Launcher, EFI_HANDLE Device, const CHAR16 *FileName,
                        EFI_HANDLE *Image, EFI_STATUS *EntryStatus, const CHAR8 **Call) {
  *Image = nullptr;
  *EntryStatus = EFI_NOT_STARTED;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = FileOnDevice(Boot, Device, FileName, &Path, Call);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  Status = LoadPathAndStart(Boot, Launcher, Path, nullptr, 0, Image, EntryStatus, Call);
  Boot->FreePool(Path);
  return Status;
}

EFI_STATUS LoadPathAndStart(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Launcher, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Buffer,
                            UINTN Size, EFI_HANDLE *Image, EFI_STATUS *EntryStatus, const CHAR8 **Call) {
  *Call = "LoadImage";
  EFI_STATUS Status = Boot->LoadImage(FALSE, Launcher, Path, Buffer, Size, Image);
  if (Status != EFI_SUCCESS) {
    if (*Image != nullptr) {
      Boot->UnloadImage(*Image);
      *Image = nullptr;
    }
    return Status;
  }
  *Call = "StartImage";
  *EntryStatus = Boot->StartImage(*Image, nullptr, nullptr);
  return EFI_SUCCESS;
}

// Reads the settings file into Text; returns EFI_SUCCESS (a missing file too) or the failing status.
EFI_STATUS ReadSettingsFile(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device, CHAR8 *Text, UINTN *Size, BOOLEAN *Folder,
                            const CHAR8 **Call) {
  *Size = 0;
  *Folder = FALSE;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenDeviceVolume(Boot, Device, &Root, Call);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  *Call = "Open";
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, gSettingsFile, EFI_FILE_MODE_READ, 0);
  if (Status == EFI_NOT_FOUND) {
    Root->Close(Root);
    return EFI_SUCCESS;
  }
  if (Status != EFI_SUCCESS) {
    Root->Close(Root);
    return Status;
  }
  // A directory takes no position but 0, where a file takes any: a folder of the file's name would
  // read as its directory entries, not as text.
  if (File->SetPosition(File, END_OF_FILE_POSITION) == EFI_UNSUPPORTED) {
    *Folder = TRUE;
    File->Close(File);
    Root->Close(Root);
    return EFI_SUCCESS;
  }
  *Call = "SetPosition";
  Status = File->SetPosition(File, 0);
  if (Status != EFI_SUCCESS) {
    File->Close(File);
    Root->Close(Root);
    return Status;
  }
  *Call = "Read";
  UINTN ReadSize = SETTINGS_FILE_MAX + 1;
  Status = File->Read(File, &ReadSize, Text);
  // Closing a file opened for reading only has nothing to write back; EFI 1.10's Close always succeeds.
  File->Close(File);
  Root->Close(Root);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // A Read that claims more than it was given room for is not believed.
  if (ReadSize > SETTINGS_FILE_MAX + 1) {
    return EFI_BAD_BUFFER_SIZE;
  }
  *Size = ReadSize;
  return EFI_SUCCESS;
}

// Builds the service's path in Path; returns nothing.
VOID ServicePath(const LAUNCHER_SETTINGS *Settings, CHAR16 *Path) {
  UINTN Length = 0;
  const CHAR8 *RuntimeFiles = Settings->HasRuntimeFiles ? Settings->RuntimeFiles : gDefaultRuntimeFiles;
  if (RuntimeFiles[0] != '/') {
    AppendPath(Path, SERVICE_PATH_CHARS, ARCH_DIRECTORY, &Length);
  }
  AppendPath(Path, SERVICE_PATH_CHARS, RuntimeFiles, &Length);
  if (Length != 0 && Path[Length - 1] != u'\\') {
    AppendPath(Path, SERVICE_PATH_CHARS, "/", &Length);
  }
  AppendPath(Path, SERVICE_PATH_CHARS, gServiceRelative, &Length);
}

// Writes the DISK line, or a FAILED line for a disk path that cannot be read; returns nothing.
VOID ReportDisk(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Device) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_STATUS Status = Boot->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (Status != EFI_SUCCESS) {
    MachineLine<TAG_FAILED>("HandleProtocol(DevicePath) of the launcher's disk", FieldStatus(Status));
    return;
  }
  UINTN Size = DevicePathSize(DevicePath);
  if (Size == 0) {
    MachineLine<TAG_FAILED>("the launcher's disk path is malformed or too long", FieldStatus(EFI_INVALID_PARAMETER));
    return;
  }
  MachineLine<TAG_DISK>(FieldHexBytes(reinterpret_cast<const UINT8 *>(DevicePath), Size));
}
