// The benchmark environment: messages, the valid flash image and the module bed.
#include "tools/bench/bench_env.h"

#include <array>

#include "host/flash_image.h"
#include "lib/flash.h"
#include "module/bootrom.h"
#include "service/test_support_service.h"

namespace bench {

const Message gMessages[MESSAGE_COUNT] = {
    {"PrefixRuntimeFilePath", u"PrefixRuntimeFilePath: Buffer Too Small needed: %d, have: %d\n",
     L"PrefixRuntimeFilePath: Buffer Too Small needed: %u, have: %u\r\n", 1037, 512},
    {"ERROR Status", u"ERROR Status: 0x%x\n", L"ERROR Status: 0x%X\r\n", 0x8000000E, 0},
    {"_UpdateDriverRef GetVariable",
     u"_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: 0x%x\n",
     L"_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: 0x%X\r\n", 0x80000005, 0},
    {"HandleProtocol Error", u"HandleProtocol Error: 0x%x\n", L"HandleProtocol Error: 0x%X\r\n", 0x80000003, 0},
    {"Bad ImageCodeType", u"Bad ImageCodeType: 0x%x\n", L"Bad ImageCodeType: 0x%X\r\n", 0x1, 0},
    {"LoadDriver Image Start Failed", u"LoadDriver Image Start Failed: 0x%x\n",
     L"LoadDriver Image Start Failed: 0x%X\r\n", 0x80000001, 0},
    {"Error from _UpdateDriverRef", u"Error from _UpdateDriverRef: 0x%x\n",
     L"Error from _UpdateDriverRef: 0x%X\r\n", 0x80000009, 0},
    {"UnloadImage Error", u"UnloadImage Error: 0x%x\n", L"UnloadImage Error: 0x%X\r\n", 0x80000002, 0},
};

namespace {

constexpr UINT32 VOLUME_LENGTHS[4] = {0x100000, 0x40000, 0xA0000, 0x20000};
constexpr std::array<UINT8, 8> MAC_RECORD = {0xEA, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x2D};  // sum 0x12C folds to 0x2D

}  // namespace

std::vector<UINT8> ValidFlashImage() {
  FlashImage Flash;
  for (UINTN V = 0; V < 4; V++) {
    Flash.PutVolume(VOLUME_STARTS[V], VOLUME_LENGTHS[V]);
  }
  Flash.PutMacRecord(MAC_RECORD);
  return Flash.Bytes();
}

std::vector<fake::FakeFirmware::FlashRead> ExpectedChecksumReads() {
  std::vector<fake::FakeFirmware::FlashRead> Reads;
  for (UINT32 Start : VOLUME_STARTS) {
    Reads.push_back({Start + 32, 4});
    Reads.push_back({Start + 40, 4});
    for (UINT32 Offset = 0; Offset < 64; Offset += 2) {
      Reads.push_back({Start + Offset, 2});
    }
  }
  return Reads;
}

std::vector<fake::FakeFirmware::FlashRead> ExpectedMacReads() {
  std::vector<fake::FakeFirmware::FlashRead> Reads;
  for (UINT32 Offset = 0; Offset < 8; Offset++) {
    Reads.push_back({MAC_RECORD_ADDRESS + Offset, 1});
  }
  return Reads;
}

bool SameReads(const std::vector<fake::FakeFirmware::FlashRead> &Recorded,
               const std::vector<fake::FakeFirmware::FlashRead> &Expected) {
  if (Recorded.size() != Expected.size()) {
    return false;
  }
  for (size_t I = 0; I < Recorded.size(); I++) {
    if (Recorded[I].Address != Expected[I].Address || Recorded[I].Width != Expected[I].Width) {
      return false;
    }
  }
  return true;
}

ModuleBed::ModuleBed() {
  Firmware.MapFlash(ValidFlashImage());
  Firmware.SetAsciiVariable(u"bios-version", gDiagsVariableGuid, "  1.04.2 (bench)");
  ServiceImage = Bed.StartService(nullptr);
  ModuleImage = Bed.LoadModule(nullptr, u"\\EFI\\diags\\BootRom.efi");
  ForgetHistory();
}

EFI_STATUS ModuleBed::Load() {
  fake::FakeFirmware::RunAs As(Firmware, ModuleImage);
  return BootRomEntryPoint(ModuleImage, Firmware.SystemTable());
}

EFI_STATUS ModuleBed::Unload() {
  fake::FakeFirmware::RunAs As(Firmware, ModuleImage);
  return BootRomUnload(ModuleImage);
}

TEST_REGISTRATION *ModuleBed::Record() const {
  TS_REGISTRATION_INFO Info;
  return TsRegistrationOf(ModuleImage, &Info) ? Info.Record : nullptr;
}

void ModuleBed::ForgetHistory() {
  Firmware.ResetCallCounts();
  Firmware.ClearFlashReads();
  Firmware.ConOut().Clear();
  Firmware.StdErr().Clear();
}

}  // namespace bench
