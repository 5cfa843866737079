// The benchmark environment: messages, the valid flash image and the module bed.
#include "tools/bench/bench_env.h"

#include <cstring>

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

constexpr UINT32 FLASH_BYTES = 0x200000;  // 2 MiB, from BOOT_ROM_BASE to 4 GiB
constexpr UINT32 VOLUME_LENGTHS[4] = {0x100000, 0x40000, 0xA0000, 0x20000};
constexpr UINT32 BLOCK_SIZE = 0x1000;
constexpr UINT8 MAC_RECORD[8] = {0xEA, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x2D};  // sum 0x12C folds to 0x2D

// Stores a little-endian value of Width bytes at Offset.
void Put(std::vector<UINT8> &Bytes, UINT32 Offset, UINT32 Value, UINT32 Width) {
  for (UINT32 I = 0; I < Width; I++) {
    Bytes[Offset + I] = static_cast<UINT8>(Value >> (8 * I));
  }
}

// Writes a 72-byte volume header at Offset: one block-map entry, its terminator, and a checksum
// that makes the header's 16-bit words sum to 0.
void PutVolumeHeader(std::vector<UINT8> &Bytes, UINT32 Offset, UINT32 Length) {
  std::memset(&Bytes[Offset], 0, 72);
  static const UINT8 FileSystemGuid[16] = {0xD9, 0x54, 0x93, 0x7A, 0x68, 0x04, 0x4A, 0x44,
                                           0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF};
  std::memcpy(&Bytes[Offset + 16], FileSystemGuid, 16);
  Put(Bytes, Offset + 32, Length, 4);             // FvLength, low half
  Put(Bytes, Offset + 40, 0x4856465F, 4);         // "_FVH"
  Put(Bytes, Offset + 44, 0x0004FEFF, 4);         // Attributes
  Put(Bytes, Offset + 48, 72, 2);                 // HeaderLength
  Bytes[Offset + 55] = 2;                         // Revision
  Put(Bytes, Offset + 56, Length / BLOCK_SIZE, 4);  // block map: NumBlocks, BlockLength
  Put(Bytes, Offset + 60, BLOCK_SIZE, 4);
  UINT16 Sum = 0;
  for (UINT32 I = 0; I < 72; I += 2) {
    Sum = static_cast<UINT16>(Sum + (Bytes[Offset + I] | (Bytes[Offset + I + 1] << 8)));
  }
  Put(Bytes, Offset + 50, static_cast<UINT16>(0x10000 - Sum), 2);  // Checksum
}

}  // namespace

std::vector<UINT8> ValidFlashImage() {
  std::vector<UINT8> Bytes(FLASH_BYTES, 0xFF);
  for (UINTN V = 0; V < 4; V++) {
    PutVolumeHeader(Bytes, VOLUME_STARTS[V] - BOOT_ROM_BASE, VOLUME_LENGTHS[V]);
  }
  std::memcpy(&Bytes[MAC_RECORD_ADDRESS - BOOT_ROM_BASE], MAC_RECORD, sizeof(MAC_RECORD));
  return Bytes;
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
  TestSupportServiceReset();
  Firmware.MapFlash(ValidFlashImage());
  Firmware.SetAsciiVariable(u"bios-version", gDiagsVariableGuid, "  1.04.2 (bench)");
  ServiceImage = Firmware.AddImage(TestSupportDriverEntry, nullptr, u"\\EFI\\Drivers\\TestSupport.efi");
  Firmware.Start(ServiceImage);
  ModuleImage = Firmware.AddImage(BootRomEntryPoint, nullptr, u"\\EFI\\diags\\BootRom.efi");
  ForgetHistory();
}

ModuleBed::~ModuleBed() { TestSupportServiceReset(); }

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
