// Test 1: the four firmware volume headers of the boot flash, walked one
// behind the other from BOOT_ROM_BASE and read in place.
#include "lib/flash.h"
#include "module/bootrom.h"
#include "testsupport/test_support_client.h"

constexpr UINT32 FV_HEADER_BYTES = 64;                       // the words summed: 32 of 16 bits
constexpr UINT32 FV_LAST_HEADER_START = 0u - FV_HEADER_BYTES;  // 0xFFFFFFC0: a header there ends at 4 GiB
constexpr UINT32 FV_LENGTH_OFFSET = 32;
constexpr UINT32 FV_SIGNATURE_OFFSET = 40;
constexpr UINTN FV_VOLUME_COUNT = 4;

// The codes of one volume's two checks.
struct BOOT_ROM_VOLUME_CODES {
  UINT32 SignatureCode;
  UINT32 SumCode;
};

static const BOOT_ROM_VOLUME_CODES gBootRomVolumeCodes[FV_VOLUME_COUNT] = {
    {BOOT_ROM_PRIMARY_SIGNATURE_NOT_FOUND, BOOT_ROM_MAIN_CHECKSUM_FAILED},
    {BOOT_ROM_RECOVERY_SIGNATURE_NOT_FOUND, BOOT_ROM_RECOVERY_CHECKSUM_FAILED},
    {BOOT_ROM_CONFIGURATION_SIGNATURE_NOT_FOUND, BOOT_ROM_CONFIGURATION_CHECKSUM_FAILED},
    {BOOT_ROM_FFFE0000_SIGNATURE_NOT_FOUND, BOOT_ROM_FFFE0000_CHECKSUM_FAILED},
};

namespace {

// Returns the 16-bit wrapping sum of the 32 header words at Start.
UINT16 HeaderSum(UINT32 Start) {
  UINT16 Sum = 0;
  for (UINT32 Offset = 0; Offset < FV_HEADER_BYTES; Offset += 2) {
    Sum = static_cast<UINT16>(Sum + FlashRead16(Start + Offset));
  }
  return Sum;
}

}  // namespace

// Walks the four volumes; returns 0, or the code of the first failing check. A volume whose header would
// not lie wholly inside the flash window fails with its signature code, and nothing of it is read.
UINT32 CheckBootRomVolumes() {
  UINT32 Start = BOOT_ROM_BASE;
  for (UINTN Volume = 0; Volume < FV_VOLUME_COUNT; Volume++) {
    const BOOT_ROM_VOLUME_CODES &Codes = gBootRomVolumeCodes[Volume];
    if (Start < BOOT_ROM_BASE || Start > FV_LAST_HEADER_START) {
      return Codes.SignatureCode;
    }
    UINT32 Length = FlashRead32(Start + FV_LENGTH_OFFSET);
    UINT32 Signature = FlashRead32(Start + FV_SIGNATURE_OFFSET);
    if (Signature != EFI_FVH_SIGNATURE) {
      return Codes.SignatureCode;
    }
    if (HeaderSum(Start) != 0) {
      return Codes.SumCode;
    }
    Start += Length;
  }
  return 0;
}

// Runs test 1 and reports its code with the ModuleHandle of the registration the service passes; returns the code.
UINT32 EFIAPI RunBootRomChecksumTest(VOID *Record) {
  UINT32 Code = CheckBootRomVolumes();
  TestSupportReportResult(static_cast<const TEST_REGISTRATION *>(Record)->ModuleHandle, 1, Code);
  return Code;
}
