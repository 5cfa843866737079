// Binding the test-support service, provisioning its driver when it is not running.
#include "provisioning/acquire.h"

#include "lib/devpath.h"
#include "lib/globals.h"
#include "provisioning/loader.h"
#include "provisioning/string_vars.h"
#include "test_support.h"
#include "testsupport/test_support_client.h"
#include "text/strings.h"

EFI_HANDLE gSupportAgentHandle = nullptr;
EFI_HANDLE gSupportDriverHandle = nullptr;

namespace {

constexpr UINTN FILE_NAME_CHARS = 256;  // the name out of the module's file-path node, with its NUL
constexpr UINTN BOOT_PATH_BYTES = 256;  // "boot-path" with its NUL
constexpr UINT32 BOOT_DEVICE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;

}  // namespace

// Copies the first file-path node's name to Name (if not NULL; 256 characters) and ends the path
// there; returns EFI_NOT_FOUND if there is none before the end (or a node shorter than its header),
// EFI_BUFFER_TOO_SMALL, with the path unchanged, for a name that does not fit Name.
EFI_STATUS SplitAtFilePathNode(EFI_DEVICE_PATH_PROTOCOL *DevicePath, CHAR16 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!DevPathIsEndOfPath(Node)) {
    if (DevPathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return EFI_NOT_FOUND;
    }
    if (DevPathNodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
      if (Name != nullptr) {
        UINTN Chars = DevPathNodeNameChars(Node);
        UINTN End = 0;
        while (End < Chars && DevPathNodeNameChar(Node, End) != 0) {
          End++;
        }
        if (End >= FILE_NAME_CHARS) {
          return EFI_BUFFER_TOO_SMALL;
        }
        for (UINTN Index = 0; Index < End; Index++) {
          Name[Index] = DevPathNodeNameChar(Node, Index);
        }
        Name[End] = 0;
      }
      DevPathWriteEndNode(Node);
      return EFI_SUCCESS;
    }
    Node = DevPathNextNode(Node);
  }
  return EFI_NOT_FOUND;
}

// Returns TRUE when the stored "boot-device" path holds a MAC-address node.
BOOLEAN BootDeviceIsNetwork() {
  EFI_DEVICE_PATH_PROTOCOL *Copy = nullptr;
  if (ReadBootDevicePath(&Copy) != EFI_SUCCESS) {
    return FALSE;
  }
  BOOLEAN Network = FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Copy;
  while (!DevPathIsEndOfPath(Node)) {
    if (DevPathNodeIs(Node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) {
      Network = TRUE;
      break;
    }
    if (DevPathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    Node = DevPathNextNode(Node);
  }
  gBootServices->FreePool(Copy);
  return Network;
}

namespace {

// Turns the module's file name into the "boot-path" text (the directory, '/'-separated, ending
// with '/') in Text (256 bytes); returns EFI_BUFFER_TOO_SMALL when the text with its '/' does not fit.
EFI_STATUS BootPathFromName(const CHAR16 *Name, CHAR8 *Text) {
  Ucs2ToAscii(Name, Text, BOOT_PATH_BYTES);
  for (CHAR8 *Char = Text; *Char != 0; Char++) {
    if (*Char == '\\') {
      *Char = '/';
    }
  }
  BOOLEAN IsRoot = Text[0] == '/' && Text[1] == 0;
  if (!IsRoot && AsciiFindString(Text, "/diags") == nullptr && AsciiFindString(Text, "/boot.") == nullptr) {
    UINTN Length = AsciiLength(Text);
    if (Length == 0 || Text[Length - 1] != '/') {
      if (Length + 2 > BOOT_PATH_BYTES) {
        return EFI_BUFFER_TOO_SMALL;
      }
      Text[Length] = '/';
      Text[Length + 1] = 0;
    }
  }
  CHAR8 *LastSlash = AsciiFindLast(Text, '/');
  if (LastSlash != nullptr) {
    LastSlash[1] = 0;
  }
  return EFI_SUCCESS;
}

// Stores DevicePath as "boot-device"; returns SetVariable's status.
EFI_STATUS StoreBootDevice(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return gRuntimeServices->SetVariable(const_cast<CHAR16 *>(u"boot-device"), &gDiagsVariableGuid,
                                       BOOT_DEVICE_ATTRIBUTES, DevPathByteSize(DevicePath), DevicePath);
}

// Records the boot location in "boot-device" and "boot-path" from the module's loaded image;
// returns the first failing status, EFI_SUCCESS when both are stored.
EFI_STATUS RecordBootLocation(EFI_LOADED_IMAGE_PROTOCOL *Image, EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  EFI_STATUS Status = StoreBootDevice(DevicePath);

  EFI_DEVICE_PATH_PROTOCOL *First = Image->FilePath;
  if (Status == EFI_SUCCESS && BootDeviceIsNetwork() && First != nullptr &&
      DevPathNodeIs(First, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) && DevPathNodeLength(First) >= sizeof(*First)) {
    EFI_DEVICE_PATH_PROTOCOL *NetworkPath = DevPathJoinNode(DevicePath, First);
    if (NetworkPath == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    SplitAtFilePathNode(NetworkPath, nullptr);
    Status = StoreBootDevice(NetworkPath);
    gBootServices->FreePool(NetworkPath);
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  // Without a file-path node the boot path is empty.
  CHAR16 Name[FILE_NAME_CHARS];
  CHAR8 Text[BOOT_PATH_BYTES];
  Text[0] = 0;
  Status = (First != nullptr) ? SplitAtFilePathNode(First, Name) : EFI_NOT_FOUND;
  if (Status == EFI_SUCCESS) {
    Status = BootPathFromName(Name, Text);
  } else if (Status == EFI_NOT_FOUND) {
    Status = EFI_SUCCESS;
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return SetAsciiVariable("boot-path", Text);
}

}  // namespace

// Binds gTestSupport, loading the support driver from the boot location when the service is not
// installed; returns EFI_SUCCESS once bound, else the status of the step that failed.
EFI_STATUS AcquireTestSupport(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = gBootServices->LocateProtocol(&gTestSupportProtocolGuid, nullptr,
                                                    reinterpret_cast<VOID **>(&gTestSupport));
  if (Status != EFI_SUCCESS) {
    gTestSupport = nullptr;

    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    Status = gBootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                           reinterpret_cast<VOID **>(&Image));
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
    Status = gBootServices->HandleProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                           reinterpret_cast<VOID **>(&DevicePath));
    if (Status != EFI_SUCCESS) {
      return Status;
    }

    Status = RecordBootLocation(Image, DevicePath);
    if (Status == EFI_SUCCESS) {
      Status = LoadDriver(ImageHandle, u"EFI/Drivers/TestSupport.efi", &gSupportDriverHandle, TRUE);
    }
    if (Status == EFI_SUCCESS) {
      Status = gBootServices->LocateProtocol(&gTestSupportProtocolGuid, nullptr,
                                             reinterpret_cast<VOID **>(&gTestSupport));
    }
    if (Status != EFI_SUCCESS) {
      gTestSupport = nullptr;
    }
  }

  if (gTestSupport != nullptr) {
    gSupportAgentHandle = ImageHandle;
  }
  return Status;
}
