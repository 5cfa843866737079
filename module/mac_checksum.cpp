// Test 2: the MAC-address record at the top of the boot flash, its magic byte
// and its 8-bit checksum.
#include "lib/flash.h"
#include "module/bootrom.h"
#include "testsupport/test_support_client.h"

constexpr UINT32 MAC_ADDRESS_BYTES = 6;
constexpr UINT32 MAC_CHECKSUM_OFFSET = 7;

namespace {

// Returns the record's checksum for an address byte sum S: its high byte folded once into the low byte,
// plus one when the low byte is 0xFF or S is 0x2FE.
UINT8 FoldMacSum(UINT32 Sum) {
  UINT32 Low = Sum & 0xFF;
  UINT32 High = Sum >> 8;
  UINT32 Carry = (Low == 0xFF || Sum == 0x2FE) ? 1 : 0;
  return static_cast<UINT8>(Low + High + Carry);
}

}  // namespace

// Checks the record; returns 0, BOOT_ROM_MAC_MAGIC_NOT_FOUND (nothing else read) or BOOT_ROM_MAC_CHECKSUM_FAILED.
UINT32 CheckMacAddressRecord() {
  if (FlashRead8(MAC_RECORD_ADDRESS) != MAC_RECORD_MAGIC) {
    return BOOT_ROM_MAC_MAGIC_NOT_FOUND;
  }
  UINT32 Sum = 0;
  for (UINT32 Offset = 1; Offset <= MAC_ADDRESS_BYTES; Offset++) {
    Sum += FlashRead8(MAC_RECORD_ADDRESS + Offset);
  }
  if (FlashRead8(MAC_RECORD_ADDRESS + MAC_CHECKSUM_OFFSET) != FoldMacSum(Sum)) {
    return BOOT_ROM_MAC_CHECKSUM_FAILED;
  }
  return 0;
}

// Runs test 2 and reports its code with the ModuleHandle of the registration the service passes; returns the code.
UINT32 EFIAPI RunMacAddressChecksumTest(VOID *Record) {
  UINT32 Code = CheckMacAddressRecord();
  TestSupportReportResult(static_cast<const TEST_REGISTRATION *>(Record)->ModuleHandle, 1, Code);
  return Code;
}
