// The module's side of the test-support service: the binding and the forwarders.
// Every call to the service goes through a forwarder that reads gTestSupport at
// call time and passes its arguments on unchanged.
#pragma once

#include "test_support.h"

extern TEST_SUPPORT_PROTOCOL *gTestSupport;

EFI_STATUS TestSupportOpenContext(EFI_HANDLE *ImageHandle, TEST_CONTEXT **Context);
EFI_STATUS TestSupportCloseContext(EFI_HANDLE ImageHandle);
EFI_STATUS TestSupportRegisterTests(EFI_HANDLE *ImageHandle, const TEST_RECORD *Tests, UINTN TestCount,
                                    const ERROR_RECORD *Errors, UINTN ErrorCount, TEST_REGISTRATION **Registration);
EFI_STATUS TestSupportUnregisterTests(EFI_HANDLE ImageHandle);
EFI_STATUS TestSupportReportResult(UINTN Value, UINT32 Kind, UINT32 Code);
// Formats Format into a 256-byte buffer and passes W, X, Y, Z and the text to slot 37.
EFI_STATUS EFIAPI TestSupportWriteFormatted(UINTN W, UINTN X, UINTN Y, UINTN Z, const CHAR16 *Format, ...);
// Passes the tags, Format and the argument list behind it to slot 38.
EFI_STATUS EFIAPI TestSupportWriteTagged(UINT32 Tag1, UINT32 Tag2, const CHAR16 *Format, ...);

// Passes W, Format and the list of the arguments behind Format to slot 149.
EFI_STATUS EFIAPI TestSupportWrite(UINTN W, const CHAR16 *Format, ...);
// Slot 149 itself: passes W, Format and Arguments on.
EFI_STATUS TestSupportWriteV(UINTN W, const CHAR16 *Format, VA_LIST Arguments);

// Slots 1 and 2 take 8-bit arguments, each passed on widened to 32 bits.
UINTN TestSupportSlot001(INT8 A, UINTN B, UINTN C, UINTN D, UINTN E, UINTN F);
UINTN TestSupportSlot002(INT8 A, UINTN B, UINTN C, UINTN D, UINT8 E, UINTN F);

// The slots without a meaning of their own to the module, as X(Digits, Slot): each has a forwarder
// TestSupportSlot<Digits> that passes six 32-bit arguments on (under cdecl unused ones are harmless).
#define TEST_SUPPORT_GENERIC_SLOTS(X) \
  X(003, 3) X(004, 4) X(005, 5) X(006, 6) X(007, 7) X(010, 10) \
  X(011, 11) X(012, 12) X(013, 13) X(016, 16) X(017, 17) X(018, 18) \
  X(019, 19) X(020, 20) X(021, 21) X(022, 22) X(023, 23) X(024, 24) \
  X(025, 25) X(026, 26) X(030, 30) X(033, 33) X(034, 34) X(035, 35) \
  X(039, 39) X(040, 40) X(041, 41) X(042, 42) X(043, 43) X(044, 44) \
  X(045, 45) X(046, 46) X(047, 47) X(048, 48) X(049, 49) X(050, 50) \
  X(051, 51) X(054, 54) X(055, 55) X(056, 56) X(057, 57) X(058, 58) \
  X(059, 59) X(060, 60) X(061, 61) X(062, 62) X(063, 63) X(064, 64) \
  X(065, 65) X(066, 66) X(067, 67) X(068, 68) X(069, 69) X(070, 70) \
  X(071, 71) X(072, 72) X(073, 73) X(074, 74) X(075, 75) X(076, 76) \
  X(077, 77) X(078, 78) X(079, 79) X(080, 80) X(081, 81) X(082, 82) \
  X(083, 83) X(084, 84) X(085, 85) X(086, 86) X(087, 87) X(088, 88) \
  X(089, 89) X(090, 90) X(091, 91) X(092, 92) X(093, 93) X(094, 94) \
  X(095, 95) X(096, 96) X(097, 97) X(098, 98) X(099, 99) X(100, 100) \
  X(101, 101) X(102, 102) X(103, 103) X(104, 104) X(105, 105) X(106, 106) \
  X(107, 107) X(108, 108) X(109, 109) X(110, 110) X(111, 111) X(112, 112) \
  X(113, 113) X(114, 114) X(115, 115) X(116, 116) X(117, 117) X(118, 118) \
  X(119, 119) X(120, 120) X(121, 121) X(122, 122) X(123, 123) X(124, 124) \
  X(125, 125) X(128, 128) X(129, 129) X(130, 130) X(131, 131) X(132, 132) \
  X(133, 133) X(134, 134) X(135, 135) X(136, 136) X(137, 137) X(139, 139) \
  X(140, 140) X(141, 141) X(144, 144) X(145, 145) X(146, 146) X(147, 147) \
  X(148, 148) X(151, 151) X(152, 152) X(154, 154) X(156, 156) X(157, 157) \
  X(158, 158) X(159, 159) X(160, 160) X(161, 161) X(162, 162) X(163, 163) \
  X(164, 164) X(165, 165) X(167, 167)

typedef UINTN(EFIAPI *TS_GENERIC_SLOT)(UINTN A, UINTN B, UINTN C, UINTN D, UINTN E, UINTN F);
#define TEST_SUPPORT_DECLARE_SLOT(Digits, Slot) \
  UINTN TestSupportSlot##Digits(UINTN A, UINTN B, UINTN C, UINTN D, UINTN E, UINTN F);
TEST_SUPPORT_GENERIC_SLOTS(TEST_SUPPORT_DECLARE_SLOT)
#undef TEST_SUPPORT_DECLARE_SLOT
