// What the harnesses that load the module share beside the host test bed: the
// device paths of the boot devices, a file path made acceptable from arbitrary
// bytes, and the directory and driver path that provisioning is meant to derive
// from a file name.
#pragma once

#include <string>
#include <vector>

#include "efi.h"
#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"
#include "host/module_host.h"
#include "module/bootrom.h"
#include "provisioning/acquire.h"
#include "service/test_support_service.h"

namespace fuzzcheck {

// The device path of boot device Kind: a disk, a network card, a network card behind a bridge, or a
// lone end node.
inline Bytes BootDevicePath(unsigned Kind) {
  switch (Kind % 4) {
    case 0:
      return DiskDevicePath();
    case 1:
      return NetworkDevicePath();
    case 2:
      return PathOf({AcpiRootNode(), PciNode(1, 0), PciNode(0, 0), MacNode({2, 0, 0, 0, 0, 1}, 6)});
    default:
      return EndNode();
  }
}

// Returns whether the node at Bytes has Type (bit 7 ignored) and SubType.
inline bool NodeIsAt(const UINT8 *Bytes, UINT8 Type, UINT8 SubType) {
  return (Bytes[0] & 0x7F) == Type && Bytes[1] == SubType;
}

// Makes Raw a path that a firmware could hand over: nodes are kept while each is 4 bytes or longer and
// lies inside the bytes; the first that does not is replaced by an end node. Bytes behind the end stay.
inline Bytes RepairPath(const Bytes &Raw) {
  Bytes Path = Raw;
  size_t Offset = 0;
  for (;;) {
    if (Path.size() - Offset < 4) {
      Path.resize(Offset);
      Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
      return Path;
    }
    if (NodeIsAt(&Path[Offset], 0x7F, 0xFF)) {
      return Path;
    }
    size_t Length = Path[Offset + 2] + 256u * Path[Offset + 3];
    if (Length < 4 || Length > Path.size() - Offset) {
      Path[Offset] = 0x7F;
      Path[Offset + 1] = 0xFF;
      Path[Offset + 2] = 0x04;
      Path[Offset + 3] = 0x00;
      return Path;
    }
    Offset += Length;
  }
}

// Returns the offset of the first file-path node of a repaired path, or -1 when it has none.
inline long FirstFilePathNode(const Bytes &Path) {
  size_t Offset = 0;
  while (!NodeIsAt(&Path[Offset], 0x7F, 0xFF)) {
    if (NodeIsAt(&Path[Offset], MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
      return static_cast<long>(Offset);
    }
    Offset += Path[Offset + 2] + 256u * Path[Offset + 3];
  }
  return -1;
}

// Returns the name a file-path node holds: its characters up to the first 0 character or its end.
inline std::u16string FilePathNodeName(const Bytes &Path, size_t Offset) {
  size_t Chars = (Path[Offset + 2] + 256u * Path[Offset + 3] - 4) / 2;
  std::u16string Name;
  for (size_t Index = 0; Index < Chars; Index++) {
    CHAR16 Character = static_cast<CHAR16>(Path[Offset + 4 + 2 * Index] | (Path[Offset + 5 + 2 * Index] << 8));
    if (Character == 0) {
      break;
    }
    Name.push_back(Character);
  }
  return Name;
}

// Returns the "boot-path" text that a module file name gives: its low bytes up to the first 0, backslashes
// as '/', a '/' added unless the text is "/", holds "/diags" or "/boot." or ends with '/', then cut after
// its last '/'.
inline std::string ReferenceBootPath(const std::u16string &Name) {
  std::string Text;
  for (CHAR16 Character : Name) {
    if ((Character & 0xFF) == 0) {
      break;
    }
    Text.push_back(static_cast<char>(Character & 0xFF));
  }
  for (char &Character : Text) {
    if (Character == '\\') {
      Character = '/';
    }
  }
  bool Marked = Text == "/" || Text.find("/diags") != std::string::npos || Text.find("/boot.") != std::string::npos;
  if (!Marked && (Text.empty() || Text.back() != '/')) {
    Text.push_back('/');
  }
  return Text.substr(0, Text.rfind('/') + 1);
}

// Returns the driver path that the loader resolves "EFI/Drivers/TestSupport.efi" to for a boot path and a
// runtime-files prefix (already ending with '/'), each byte widened with its sign, '/' turned into '\'.
inline std::u16string ReferenceDriverPath(const std::string &BootPath, const std::string &Prefix) {
  std::string Composed = (Prefix.empty() || Prefix[0] != '/') ? BootPath + Prefix : Prefix;
  Composed += "EFI/Drivers/TestSupport.efi";
  std::u16string Path;
  for (char Character : Composed) {
    CHAR16 Wide = static_cast<CHAR16>(static_cast<INT16>(static_cast<INT8>(Character)));
    Path.push_back(Wide == u'/' ? u'\\' : Wide);
  }
  return Path;
}

}  // namespace fuzzcheck
