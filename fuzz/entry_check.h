// The module's entry point on the fake firmware with arbitrary values in the
// variables it reads: "bios-version", "runtime-files", "boot-path",
// "boot-device" and the support driver's reference count "TestSupport". After
// the run: the status agrees with the service's registration, no pool block of
// the module is left, nothing of the module stays installed after an error,
// the attributes are those the variables give, and an unload takes everything
// back.
//
// Input: a control byte (bit 0: the service runs already; bits 1-2: the
// module's file path; bit 3: a copy of the support driver is loaded; bit 4:
// the support driver file is on the boot device; bit 5: TEST_MODULE_PROTOCOL
// is on the module's handle already), then five fields in the order above,
// each a presence byte (bit 0), a 16-bit length and that many bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "efi.h"
#include "fake/fake_firmware.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/module_harness.h"

namespace fuzzcheck {

// The variables of an entry input, in field order.
inline const char16_t *const ENTRY_VARIABLES[5] = {u"bios-version", u"runtime-files", u"boot-path", u"boot-device",
                                                    u"TestSupport"};

// The module's file path for a variant, and the directory that provisioning derives from it.
struct ModuleFilePath {
  Bytes Path;
  std::string BootPath;
  bool Network;
};

// Returns file path variant Kind: a disk file, a network boot, no file-path node, a name without markers.
inline ModuleFilePath ModuleFilePathOf(unsigned Kind) {
  switch (Kind % 4) {
    case 0:
      return {PathOf({FilePathNode(u"\\EFI\\diags\\Test.efi")}), "/EFI/diags/", false};
    case 1:
      return {PathOf({Ipv4Node(), FilePathNode(u"\\EFI\\diags\\Test.efi")}), "/EFI/diags/", true};
    case 2:
      return {EndNode(), "", false};
    default:
      return {PathOf({FilePathNode(u"\\EFI\\BOOT\\BOOTIA32.EFI")}), "/EFI/BOOT/BOOTIA32.EFI/", false};
  }
}

// Returns the "firmware-version" text that a "bios-version" value gives ("?" when it cannot be read in
// 128 bytes): leading blanks skipped, bytes widened with their sign up to a NUL, the value's end or 127.
inline std::u16string ReferenceFirmwareVersion(const std::optional<std::vector<UINT8>> &Value) {
  if (!Value || Value->size() > 128) {
    return u"?";
  }
  size_t Index = 0;
  while (Index < Value->size() && (*Value)[Index] == ' ') {
    Index++;
  }
  std::u16string Text;
  while (Index < Value->size() && (*Value)[Index] != 0 && Text.size() < 127) {
    Text.push_back(static_cast<CHAR16>(static_cast<INT16>(static_cast<INT8>((*Value)[Index++]))));
  }
  return Text;
}

// Returns the runtime-files prefix that a "runtime-files" value gives, ending with '/' unless empty.
inline std::string ReferencePrefix(const std::optional<std::vector<UINT8>> &Value) {
  if (!Value || Value->size() > 128) {
    return "Runtime_Files/";
  }
  std::string Text;
  for (UINT8 Byte : *Value) {
    if (Byte == 0) {
      break;
    }
    Text.push_back(static_cast<char>(Byte));
  }
  if (!Text.empty() && Text.back() != '/') {
    Text.push_back('/');
  }
  return Text;
}

// Runs the entry point, and the unload after a success, on one input; returns what broke, if anything.
inline Finding CheckEntryInput(const uint8_t *Data, size_t Size) {
  ByteReader Input(Data, Size);
  uint8_t Control = Input.U8();
  std::optional<std::vector<UINT8>> Values[5];
  for (auto &Value : Values) {
    uint8_t Present = Input.U8();
    std::vector<UINT8> Bytes = Input.Bytes(Input.U16());
    if (Present & 1) {
      Value = Bytes;
    }
  }

  TestBed Bed;
  fake::FakeFirmware &Firmware = Bed.Firmware;
  ModuleFilePath File = ModuleFilePathOf(Control >> 1);
  EFI_HANDLE Device = Firmware.AddBootDevice(File.Network ? NetworkDevicePath() : DiskDevicePath());
  for (size_t Field = 0; Field < 5; Field++) {
    if (Values[Field]) {
      Firmware.SetVariable(ENTRY_VARIABLES[Field], gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                           *Values[Field]);
    }
  }
  std::optional<std::vector<UINT8>> BiosVersion;
  if (auto Stored = Firmware.GetVariable(u"bios-version", gDiagsVariableGuid)) {
    BiosVersion = Stored->Data;
  }
  std::optional<std::vector<UINT8>> RuntimeFiles;
  if (auto Stored = Firmware.GetVariable(u"runtime-files", gDiagsVariableGuid)) {
    RuntimeFiles = Stored->Data;
  }
  std::u16string DriverPath = ReferenceDriverPath(File.BootPath, ReferencePrefix(RuntimeFiles));
  bool DriverPathUsable = !DriverPath.empty() && DriverPath[0] == u'\\';
  if (Control & 1) {
    EFI_STATUS Started = EFI_SUCCESS;
    Bed.StartService(Device, &Started);
    if (Started != EFI_SUCCESS) {
      return "the stand-in service did not start";
    }
  }
  if ((Control & 8) && DriverPathUsable) {
    Firmware.AddImage(TestSupportDriverEntry, Device, DriverPath);
  }
  if ((Control & 16) && DriverPathUsable) {
    Firmware.AddFile(Device, DriverPath, TestSupportDriverFile());
  }
  EFI_HANDLE Image = Bed.LoadModuleWithPath(Device, File.Path);
  static TEST_MODULE_PROTOCOL Occupant = {nullptr};
  bool Occupied = (Control & 32) != 0;
  if (Occupied) {
    Firmware.Install(&Image, gTestModuleProtocolGuid, &Occupant);
  }

  EFI_STATUS Status = Firmware.Start(Image);
  TS_REGISTRATION_INFO Info;
  bool Registered = TsRegistrationOf(Image, &Info) != FALSE;

  Finding Problem;
  if (Registered && Status != EFI_SUCCESS) {
    Problem = "the entry point returned an error with its tests registered";
  } else if (!Registered && Status == EFI_SUCCESS && !Occupied) {
    Problem = "the entry point returned EFI_SUCCESS without registering its tests";
  } else if (Registered && Occupied) {
    Problem = "the entry point registered although its protocol could not be installed";
  } else if (!Firmware.LeakedBlocks(Image).empty()) {
    Problem = "the entry point left pool blocks behind:\n" + Firmware.LeakReport();
  } else if (Firmware.BadFrees() != 0) {
    Problem = "the entry point freed an address that is not a live block";
  } else if (Status != EFI_SUCCESS && (!Firmware.DanglingInterfaces().empty() || Bed.ModuleInterfaceInstalled())) {
    Problem = "a failed entry point left its interfaces installed";
  } else if (Status != EFI_SUCCESS && TsContextAttributeCount(Image) != 0) {
    Problem = "a failed entry point left its context open";
  } else if (Registered) {
    const CHAR16 *Class = TsContextAttributeValue(Image, u"class");
    const CHAR16 *Version = TsContextAttributeValue(Image, u"firmware-version");
    if (Class == nullptr || std::u16string(Class) != u"BootROM") {
      Problem = "the context's \"class\" is not BootROM";
    } else if (Version == nullptr || std::u16string(Version) != ReferenceFirmwareVersion(BiosVersion)) {
      Problem = "the context's \"firmware-version\" differs from \"bios-version\"";
    }
  }

  if (Problem.empty() && Status == EFI_SUCCESS) {
    Firmware.Unload(Image);
    if (TsRegistrationOf(Image, &Info) != FALSE || TsContextAttributeCount(Image) != 0) {
      Problem = "the unload left the registration or the context behind";
    } else if (!Firmware.DanglingInterfaces().empty() || Bed.ModuleInterfaceInstalled()) {
      Problem = "the unload left interfaces of the module installed";
    } else if (!Firmware.LeakedBlocks(Image).empty()) {
      Problem = "the unload left pool blocks behind:\n" + Firmware.LeakReport();
    }
  }
  return Problem;
}

}  // namespace fuzzcheck
