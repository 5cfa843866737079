// The boot-location derivation from an arbitrary loaded-image file path: the
// service is not installed, so AcquireTestSupport records "boot-device" and
// "boot-path" from the module's own loaded image and then loads the support
// driver. The file path is the input's bytes made acceptable (every node of 4
// bytes or more inside the bytes, ended by an end node); the variables are
// compared with the derivation of this file.
//
// Input: a control byte (bits 0-1: the boot device; bit 2: the support driver
// file is on the device; bits 4-7: which AllocatePool call fails, 0 for none),
// then the file path bytes.
#pragma once

#include <string>
#include <vector>

#include "efi.h"
#include "fake/fake_firmware.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/module_harness.h"
#include "lib/globals.h"
#include "testsupport/test_support_client.h"

namespace fuzzcheck {

constexpr size_t BOOT_PATH_EXACT_CHARS = 254;  // longest name whose boot path always fits its 256 bytes

// Runs one acquisition on the input's file path; returns what broke, if anything.
inline Finding CheckBootPathInput(const uint8_t *Data, size_t Size) {
  ByteReader Input(Data, Size);
  uint8_t Control = Input.U8();
  Bytes FilePath = RepairPath(Input.Rest());
  Bytes DevicePath = BootDevicePath(Control & 3);

  TestBed Bed;
  fake::FakeFirmware &Firmware = Bed.Firmware;
  EFI_HANDLE Device = Firmware.AddBootDevice(DevicePath);
  EFI_HANDLE Image = Bed.LoadModuleWithPath(Device, FilePath);
  InitFirmwareGlobals(Image, Firmware.SystemTable());

  long FileNode = FirstFilePathNode(FilePath);
  std::u16string Name = FileNode >= 0 ? FilePathNodeName(FilePath, FileNode) : std::u16string();
  bool Exact = Name.size() <= BOOT_PATH_EXACT_CHARS;
  std::string BootPath = FileNode >= 0 ? ReferenceBootPath(Name) : std::string();
  bool Network = ((Control & 3) == 1 || (Control & 3) == 2) && NodeIsAt(FilePath.data(), MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
  std::u16string DriverPath = ReferenceDriverPath(BootPath, "Runtime_Files/");
  if ((Control & 4) && !DriverPath.empty() && DriverPath[0] == u'\\') {
    Firmware.AddFile(Device, DriverPath, TestSupportDriverFile());
  }
  if (Control >> 4) {
    Firmware.FailCall(fake::Service::AllocatePool, Control >> 4, EFI_OUT_OF_RESOURCES);
  }

  EFI_STATUS Status;
  {
    fake::FakeFirmware::RunAs As(Firmware, Image);
    Status = AcquireTestSupport(Image);
  }

  Finding Problem;
  if ((Status == EFI_SUCCESS) != (gTestSupport != nullptr)) {
    Problem = "AcquireTestSupport: status and binding disagree";
  } else if ((gTestSupport != nullptr) != (gSupportAgentHandle == Image)) {
    Problem = "AcquireTestSupport: agent handle not set exactly when bound";
  } else if (!Firmware.LeakedBlocks(Image).empty()) {
    Problem = "AcquireTestSupport left pool blocks behind:\n" + Firmware.LeakReport();
  } else if (Firmware.BadFrees() != 0) {
    Problem = "AcquireTestSupport freed an address that is not a live block";
  }

  auto BootDevice = Firmware.GetVariable(u"boot-device", gDiagsVariableGuid);
  auto Stored = Firmware.GetVariable(u"boot-path", gDiagsVariableGuid);
  if (Problem.empty() && !Firmware.InjectedFailureHit()) {
    Bytes WantDevice = DevicePath;
    if (Network) {
      size_t NodeLength = FilePath[2] + 256u * FilePath[3];
      WantDevice.resize(WantDevice.size() - 4);
      WantDevice.insert(WantDevice.end(), FilePath.begin(), FilePath.begin() + NodeLength);
      WantDevice.insert(WantDevice.end(), {0x7F, 0xFF, 0x04, 0x00});
    }
    if (!BootDevice || BootDevice->Data != WantDevice) {
      Problem = "\"boot-device\" is not the device's path" + std::string(Network ? " with the IPv4 node" : "");
    } else if (Exact) {
      std::vector<UINT8> Want(BootPath.begin(), BootPath.end());
      Want.push_back(0);
      if (!Stored || Stored->Data != Want) {
        Problem = "\"boot-path\" differs from the directory of \"" + std::string(Name.begin(), Name.end()) + "\"";
      }
    }
  }
  if (Problem.empty() && Stored) {
    const std::vector<UINT8> &Text = Stored->Data;
    if (Text.empty() || Text.size() > 256 || Text.back() != 0 ||
        (Text.size() > 1 && Text[Text.size() - 2] != '/')) {
      Problem = "\"boot-path\" is not a text of at most 255 characters ending with '/'";
    }
  }
  if (Problem.empty() && Stored && FileNode >= 0) {
    const auto *Loaded = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(
        Firmware.Interface(Image, gEfiLoadedImageProtocolGuid));
    const UINT8 *Path = reinterpret_cast<const UINT8 *>(Loaded->FilePath);
    if (!NodeIsAt(Path + FileNode, 0x7F, 0xFF)) {
      Problem = "the module's file path does not end where its file-path node stood";
    }
  }
  return Problem;
}

}  // namespace fuzzcheck
