// The forwarding layer to the test-support service. Every forwarder reads
// gTestSupport when it is called and passes its arguments to its slot
// unchanged and in order, returning the slot's result unexamined.
#include "testsupport/test_support_client.h"

#include "text/format.h"

TEST_SUPPORT_PROTOCOL *gTestSupport = nullptr;

constexpr UINTN WRITE_FORMATTED_BYTES = 256;  // 127 characters and the terminator

namespace {

// Returns slot Slot of the bound service as a routine of type T.
template <typename T>
T ServiceSlot(UINTN Slot) {
  return reinterpret_cast<T>(gTestSupport->Slot[Slot]);
}

}  // namespace

#define TEST_SUPPORT_DEFINE_SLOT(Digits, Slot)                                                  \
  UINTN TestSupportSlot##Digits(UINTN A, UINTN B, UINTN C, UINTN D, UINTN E, UINTN F) {         \
    return ServiceSlot<TS_GENERIC_SLOT>(Slot)(A, B, C, D, E, F);                                \
  }
TEST_SUPPORT_GENERIC_SLOTS(TEST_SUPPORT_DEFINE_SLOT)
#undef TEST_SUPPORT_DEFINE_SLOT

// Forwards to slot 1 with A sign-extended; returns the slot's result.
UINTN TestSupportSlot001(INT8 A, UINTN B, UINTN C, UINTN D, UINTN E, UINTN F) {
  return ServiceSlot<TS_GENERIC_SLOT>(1)(static_cast<UINTN>(static_cast<INT32>(A)), B, C, D, E, F);
}

// Forwards to slot 2 with A sign-extended and E zero-extended; returns the slot's result.
UINTN TestSupportSlot002(INT8 A, UINTN B, UINTN C, UINTN D, UINT8 E, UINTN F) {
  return ServiceSlot<TS_GENERIC_SLOT>(2)(static_cast<UINTN>(static_cast<INT32>(A)), B, C, D, static_cast<UINTN>(E), F);
}

// Asks the service to open the module's context; returns the slot's status.
EFI_STATUS TestSupportOpenContext(EFI_HANDLE *ImageHandle, TEST_CONTEXT **Context) {
  return ServiceSlot<TS_OPEN_CONTEXT>(TS_SLOT_OPEN_CONTEXT)(ImageHandle, Context);
}

// Asks the service to close the context of ImageHandle; returns the slot's status.
EFI_STATUS TestSupportCloseContext(EFI_HANDLE ImageHandle) {
  return ServiceSlot<TS_CLOSE_CONTEXT>(TS_SLOT_CLOSE_CONTEXT)(ImageHandle);
}

// Registers the module's tests and error codes; returns the slot's status.
EFI_STATUS TestSupportRegisterTests(EFI_HANDLE *ImageHandle, const TEST_RECORD *Tests, UINTN TestCount,
                                    const ERROR_RECORD *Errors, UINTN ErrorCount, TEST_REGISTRATION **Registration) {
  return ServiceSlot<TS_REGISTER_TESTS>(TS_SLOT_REGISTER_TESTS)(ImageHandle, Tests, TestCount, Errors, ErrorCount,
                                                                Registration);
}

// Withdraws the registration of ImageHandle; returns the slot's status.
EFI_STATUS TestSupportUnregisterTests(EFI_HANDLE ImageHandle) {
  return ServiceSlot<TS_UNREGISTER_TESTS>(TS_SLOT_UNREGISTER_TESTS)(ImageHandle);
}

// Reports one run's result code; returns the slot's status.
EFI_STATUS TestSupportReportResult(UINTN Value, UINT32 Kind, UINT32 Code) {
  return ServiceSlot<TS_REPORT_RESULT>(TS_SLOT_REPORT_RESULT)(Value, Kind, Code);
}

// Formats the arguments into a 256-byte text and passes W, X, Y, Z and it to slot 37; returns the slot's status.
EFI_STATUS EFIAPI TestSupportWriteFormatted(UINTN W, UINTN X, UINTN Y, UINTN Z, const CHAR16 *Format, ...) {
  CHAR16 Text[WRITE_FORMATTED_BYTES / sizeof(CHAR16)];
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  FormatTextV(Text, sizeof(Text), Format, Arguments);
  VA_END(Arguments);
  return ServiceSlot<TS_WRITE_FORMATTED>(TS_SLOT_WRITE_FORMATTED)(W, X, Y, Z, Text);
}

// Passes the tags, Format and the arguments behind it as a list to slot 38; returns the slot's status.
EFI_STATUS EFIAPI TestSupportWriteTagged(UINT32 Tag1, UINT32 Tag2, const CHAR16 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  EFI_STATUS Status = ServiceSlot<TS_WRITE_TAGGED_V>(TS_SLOT_WRITE_TAGGED_V)(Tag1, Tag2, Format, Arguments);
  VA_END(Arguments);
  return Status;
}

// Passes W, Format and Arguments to slot 149; returns the slot's status.
EFI_STATUS TestSupportWriteV(UINTN W, const CHAR16 *Format, VA_LIST Arguments) {
  return ServiceSlot<TS_WRITE_V>(TS_SLOT_WRITE_V)(W, Format, Arguments);
}

// Passes W, Format and the arguments behind it as a list on through slot 149's forwarder; returns its status.
EFI_STATUS EFIAPI TestSupportWrite(UINTN W, const CHAR16 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  EFI_STATUS Status = TestSupportWriteV(W, Format, Arguments);
  VA_END(Arguments);
  return Status;
}
