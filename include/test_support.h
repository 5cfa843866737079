// What crosses between a test module and the test-support service: the
// service's slot table and the records a module hands to it. On IA32 every slot and
// every pointer, routine, handle and UINTN field is 32 bits; on x86-64 they are 64
// bits, naturally aligned, while the fields that are 32 bits by nature (test number,
// signatures, option, result codes, counts, version) stay UINT32. Each layout is
// pinned below for both architectures.
#pragma once

#include "efi.h"

inline EFI_GUID gTestSupportProtocolGuid = {0x77C56676, 0x07B3, 0x43F4, {0xB3, 0x90, 0x19, 0x5D, 0xB0, 0x17, 0xAE, 0xAB}};
inline EFI_GUID gTestModuleProtocolGuid = {0xFC9F6DC9, 0x07AA, 0x4313, {0xA8, 0x55, 0x0B, 0x19, 0x06, 0xD7, 0x5D, 0x0C}};
inline EFI_GUID gDiagsVariableGuid = {0xBCDE375E, 0x0999, 0x4EE4, {0x86, 0x91, 0xB5, 0x73, 0xFD, 0x1F, 0xFC, 0xB0}};

// The service's function table: 168 pointer-sized slots, slot N at byte 4 * N on IA32
// and 8 * N on x86-64.
constexpr UINTN TEST_SUPPORT_SLOT_COUNT = 168;
struct TEST_SUPPORT_PROTOCOL {
  VOID *Slot[TEST_SUPPORT_SLOT_COUNT];
};
static_assert(sizeof(TEST_SUPPORT_PROTOCOL) == ByArch(4, 8) * 168, "168 pointer-sized slots");
static_assert(offsetof(TEST_SUPPORT_PROTOCOL, Slot[36]) == ByArch(144, 288), "slot 36, ReportResult");

// Slots whose meaning module and service share.
constexpr UINTN TS_SLOT_OPEN_CONTEXT = 8;
constexpr UINTN TS_SLOT_CLOSE_CONTEXT = 9;
constexpr UINTN TS_SLOT_REGISTER_TESTS = 14;
constexpr UINTN TS_SLOT_UNREGISTER_TESTS = 15;
constexpr UINTN TS_SLOT_REPORT_RESULT = 36;
constexpr UINTN TS_SLOT_WRITE_FORMATTED = 37;
constexpr UINTN TS_SLOT_WRITE_TAGGED_V = 38;
constexpr UINTN TS_SLOT_WRITE_V = 149;

constexpr UINT32 TEST_RECORD_SIGNATURE = 0x53415F5F;  // "__AS"
constexpr UINT32 TEST_MODULE_SIGNATURE = 0x424F4F54;  // "TOOB"
constexpr UINT32 TEST_MODULE_VERSION = 0x0080071A;

// A test's run routine: gets the service's record, returns the result code.
typedef UINT32(EFIAPI *TEST_RUN_ROUTINE)(VOID *Record);

// One test of a module, as registered with the service.
struct TEST_RECORD {
  UINT32 TestId;
  UINT32 Signature;
  TEST_RUN_ROUTINE Run;
  const CHAR16 *Name;
  const CHAR16 *Description;
  const CHAR16 *Extra;
  const CHAR16 *Selector;
  UINT32 Option;
};
static_assert(sizeof(TEST_RECORD) == ByArch(32, 56), "TEST_RECORD is 32 bytes, 56 on x86-64");
static_assert(offsetof(TEST_RECORD, Signature) == 4, "TEST_RECORD layout");
static_assert(offsetof(TEST_RECORD, Run) == 8, "TEST_RECORD layout");
static_assert(offsetof(TEST_RECORD, Name) == ByArch(12, 16), "TEST_RECORD layout");
static_assert(offsetof(TEST_RECORD, Description) == ByArch(16, 24), "TEST_RECORD layout");
static_assert(offsetof(TEST_RECORD, Extra) == ByArch(20, 32), "TEST_RECORD layout");
static_assert(offsetof(TEST_RECORD, Selector) == ByArch(24, 40), "TEST_RECORD layout");
static_assert(offsetof(TEST_RECORD, Option) == ByArch(28, 48), "TEST_RECORD layout");

// One result code of a module and its message.
struct ERROR_RECORD {
  UINT32 Code;
  const CHAR16 *Message;
};
static_assert(sizeof(ERROR_RECORD) == ByArch(8, 16), "ERROR_RECORD is 8 bytes, 16 on x86-64");
static_assert(offsetof(ERROR_RECORD, Message) == ByArch(4, 8), "ERROR_RECORD layout");

// The protocol a module installs on its image handle.
struct TEST_MODULE_PROTOCOL {
  EFI_IMAGE_UNLOAD Unload;
};

// A module's description; its Protocol member is the installed interface.
struct TEST_MODULE_DESCRIPTOR {
  UINT32 Signature;
  UINT32 Version;
  const CHAR16 *ClassName;
  const TEST_RECORD *Tests;
  UINT32 TestCount;
  const ERROR_RECORD *Errors;
  UINT32 ErrorCount;
  TEST_MODULE_PROTOCOL Protocol;
};
static_assert(sizeof(TEST_MODULE_DESCRIPTOR) == ByArch(32, 56), "TEST_MODULE_DESCRIPTOR is 32 bytes, 56 on x86-64");
static_assert(offsetof(TEST_MODULE_DESCRIPTOR, ClassName) == 8, "descriptor layout");
static_assert(offsetof(TEST_MODULE_DESCRIPTOR, Tests) == ByArch(12, 16), "descriptor layout");
static_assert(offsetof(TEST_MODULE_DESCRIPTOR, TestCount) == ByArch(16, 24), "descriptor layout");
static_assert(offsetof(TEST_MODULE_DESCRIPTOR, Errors) == ByArch(20, 32), "descriptor layout");
static_assert(offsetof(TEST_MODULE_DESCRIPTOR, ErrorCount) == ByArch(24, 40), "descriptor layout");
static_assert(offsetof(TEST_MODULE_DESCRIPTOR, Protocol) == ByArch(28, 48),
              "descriptor lies 28 bytes before its protocol, 48 on x86-64");

struct TEST_CONTEXT;
typedef EFI_STATUS(EFIAPI *TEST_SET_CONTEXT_ATTRIBUTE)(TEST_CONTEXT *Context, const CHAR16 *Name,
                                                       const CHAR16 *Value, UINTN Reserved);

// The service's context object; a module uses only its first member.
struct TEST_CONTEXT {
  TEST_SET_CONTEXT_ATTRIBUTE SetContextAttribute;
};

// The service's registration record; a module writes only ModuleHandle, its image
// handle as a pointer-sized value, which is also what a run routine reads back from
// the record it is given and passes to ReportResult.
struct TEST_REGISTRATION {
  UINT32 Signature;
  UINT32 TestCount;
  UINT32 ErrorCount;
  UINTN ModuleHandle;
};
static_assert(offsetof(TEST_REGISTRATION, ModuleHandle) == ByArch(12, 16), "ModuleHandle at offset 12, 16 on x86-64");
static_assert(sizeof(TEST_REGISTRATION) == ByArch(16, 24), "TEST_REGISTRATION layout");

typedef EFI_STATUS(EFIAPI *TS_OPEN_CONTEXT)(EFI_HANDLE *ImageHandle, TEST_CONTEXT **Context);
typedef EFI_STATUS(EFIAPI *TS_CLOSE_CONTEXT)(EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *TS_REGISTER_TESTS)(EFI_HANDLE *ImageHandle, const TEST_RECORD *Tests, UINTN TestCount,
                                              const ERROR_RECORD *Errors, UINTN ErrorCount,
                                              TEST_REGISTRATION **Registration);
typedef EFI_STATUS(EFIAPI *TS_UNREGISTER_TESTS)(EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *TS_REPORT_RESULT)(UINTN Value, UINT32 Kind, UINT32 Code);
typedef EFI_STATUS(EFIAPI *TS_WRITE_FORMATTED)(UINTN W, UINTN X, UINTN Y, UINTN Z, const CHAR16 *Text);
typedef EFI_STATUS(EFIAPI *TS_WRITE_TAGGED_V)(UINT32 Tag1, UINT32 Tag2, const CHAR16 *Format, VA_LIST Args);
typedef EFI_STATUS(EFIAPI *TS_WRITE_V)(UINTN W, const CHAR16 *Format, VA_LIST Args);
