// The benchmark environment: messages, the valid flash image and the module bed.
#include "tools/bench/bench_env.h"

#include <array>
#include <cwchar>

#include "host/flash_image.h"
#include "lib/flash.h"
#include "module/bootrom.h"
#include "provisioning/console_texts.h"
#include "service/test_support_service.h"
#include "text/format.h"

namespace bench {

// The module's own texts, beside the glibc formats that print the same.
const Message gMessages[MESSAGE_COUNT] = {
    {"PrefixRuntimeFilePath", TEXT_PATH_BUFFER_TOO_SMALL,
     L"PrefixRuntimeFilePath: Buffer Too Small needed: %u, have: %u\r\n", 2, {1037, 512}},
    {"ERROR Status", TEXT_REF_CREATE_FAILED, L"ERROR Status: 0x%X\r\n", 1, {0x8000000E}},
    {"_UpdateDriverRef GetVariable", TEXT_REF_READ_FAILED,
     L"_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: 0x%X\r\n", 1, {0x80000005}},
    {"HandleProtocol Error", TEXT_HANDLE_PROTOCOL_ERROR, L"HandleProtocol Error: 0x%X\r\n", 1, {0x80000003}},
    {"Bad ImageCodeType", TEXT_BAD_IMAGE_CODE_TYPE, L"Bad ImageCodeType: 0x%X\r\n", 1, {0x1}},
    {"LoadDriver Image Start Failed", TEXT_START_FAILED, L"LoadDriver Image Start Failed: 0x%X\r\n", 1,
     {0x80000001}},
    {"Error from _UpdateDriverRef", TEXT_REF_RELEASE_FAILED, L"Error from _UpdateDriverRef: 0x%X\r\n", 1,
     {0x80000009}},
    {"UnloadImage Error", TEXT_UNLOAD_FAILED, L"UnloadImage Error: 0x%X\r\n", 1, {0x80000002}},
};

const Message gLongMessage = {
    "long message, 12 directives",
    u"Boot flash report: volume %d of %d starts at 0x%08x and spans 0x%x bytes; its signature reads 0x%08x and "
    u"its header words sum to 0x%04x. The next volume starts at 0x%08x. The MAC-address record at 0x%x holds the "
    u"magic byte 0x%02x and the checksum 0x%02x over %d address bytes, and %d checks have run so far.\n",
    L"Boot flash report: volume %u of %u starts at 0x%08X and spans 0x%X bytes; its signature reads 0x%08X and "
    L"its header words sum to 0x%04X. The next volume starts at 0x%08X. The MAC-address record at 0x%X holds the "
    L"magic byte 0x%02X and the checksum 0x%02X over %u address bytes, and %u checks have run so far.\r\n",
    12,
    {2, 4, 0xFFF00000, 0x80000, 0x4856465F, 0, 0xFFF80000, 0xFFFFFF00, 0xEA, 0x2D, 6, 1234}};

UINTN FormatWithModule(const Message &M, CHAR16 *Line, UINTN Chars) {
  const UINT32 *A = M.Args;
  // One- and two-argument messages share the short call; a one-argument message passes a zero that
  // its format never reads. FormatWithGlibc must branch the same way, or the two sides would be
  // timed with different argument lists.
  if (M.ArgCount <= 2) {
    // The engine takes the buffer size in bytes, so 256 characters become 512; swprintf below
    // takes a count of characters.
    return FormatText(Line, Chars * sizeof(CHAR16), M.Format, A[0], A[1]);
  }
  return FormatText(Line, Chars * sizeof(CHAR16), M.Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8],
                    A[9], A[10], A[11]);
}

// Unlike snprintf, swprintf returns a negative value when the text does not fit, not the length it
// needed.
int FormatWithGlibc(const Message &M, wchar_t *Line, UINTN Chars) {
  const UINT32 *A = M.Args;
  if (M.ArgCount <= 2) {
    return swprintf(Line, Chars, M.GlibcFormat, A[0], A[1]);
  }
  return swprintf(Line, Chars, M.GlibcFormat, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10],
                  A[11]);
}

namespace {

// The sum covers the six address bytes only, without the leading 0xEA; folding adds the carry
// back, 0x2C + 0x01 = 0x2D.
constexpr std::array<UINT8, 8> MAC_RECORD = {0xEA, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x2D};  // sum 0x12C folds to 0x2D

}  // namespace

std::vector<UINT8> ValidFlashImage() {
  FlashImage Flash = FourVolumeFlash();
  Flash.PutMacRecord(MAC_RECORD);
  return Flash.Bytes();
}

std::vector<fake::FakeFirmware::FlashRead> ExpectedChecksumReads() {
  std::vector<fake::FakeFirmware::FlashRead> Reads;
  for (UINT32 Start : FV_STARTS) {
    Reads.push_back({Start + 32, 4, 0});  // values are not compared
    Reads.push_back({Start + 40, 4, 0});
    for (UINT32 Offset = 0; Offset < 64; Offset += 2) {
      Reads.push_back({Start + Offset, 2, 0});
    }
  }
  return Reads;
}

std::vector<fake::FakeFirmware::FlashRead> ExpectedMacReads() {
  std::vector<fake::FakeFirmware::FlashRead> Reads;
  for (UINT32 Offset = 0; Offset < 8; Offset++) {
    Reads.push_back({MAC_RECORD_ADDRESS + Offset, 1, 0});
  }
  return Reads;
}

bool SameReads(const std::vector<fake::FakeFirmware::FlashRead> &Recorded,
               const std::vector<fake::FakeFirmware::FlashRead> &Expected) {
  // Equal sizes also keep the index below within Expected.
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

// Only prepares the firmware, the service and the module image; the entry point has not run yet,
// so callers call Load before they ask for Record.
ModuleBed::ModuleBed() {
  Firmware.MapFlash(ValidFlashImage());
  Firmware.SetAsciiVariable(u"bios-version", gDiagsVariableGuid, "  1.04.2 (bench)");
  ServiceImage = Bed.StartService(nullptr);
  ModuleImage = Bed.LoadModule(nullptr, u"\\EFI\\diags\\BootRom.efi");
  ForgetHistory();
}

EFI_STATUS ModuleBed::Load() {
  // A named local, so it lasts until the entry point has returned; an unnamed temporary would end
  // on this line.
  fake::FakeFirmware::RunAs As(Firmware, ModuleImage);
  return BootRomEntryPoint(ModuleImage, Firmware.SystemTable());
}

EFI_STATUS ModuleBed::Unload() {
  fake::FakeFirmware::RunAs As(Firmware, ModuleImage);
  return BootRomUnload(ModuleImage);
}

TEST_REGISTRATION *ModuleBed::Record() const {
  TS_REGISTRATION_INFO Info;
  // Info is read only when the lookup succeeds, since it is not initialised here.
  return TsRegistrationOf(ModuleImage, &Info) ? Info.Record : nullptr;
}

// Needed between a warm-up and a measured run: otherwise the checksum test would show 272 flash
// reads instead of 136, and console text left by the warm-up could pass for the measured run's
// output.
void ModuleBed::ForgetHistory() {
  Firmware.ResetCallCounts();
  Firmware.ClearFlashReads();
  Firmware.ConOut().Clear();
  Firmware.StdErr().Clear();
}

}  // namespace bench
