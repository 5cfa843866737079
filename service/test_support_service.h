// The stand-in test-support service "TestSupport": the front-end slots that the
// emulator launcher and the host tools call, the result record they read back,
// and the host helpers that look at the service's state directly.
//
// The service keeps everything in fixed tables (no pool): TS_MAX_CONTEXTS
// contexts of TS_MAX_ATTRIBUTES attributes, TS_MAX_REGISTRATIONS registrations,
// TS_MAX_RESULTS results and a ring of TS_LOG_LINES log lines. A full table
// answers EFI_OUT_OF_RESOURCES.
#pragma once

#include "test_support.h"

// Slot 0 of the table holds this value (bytes "TSSV" in memory order).
constexpr UINT32 TS_SERVICE_SIGNATURE = 0x56535354;

constexpr UINTN TS_MAX_CONTEXTS = 8;
constexpr UINTN TS_MAX_ATTRIBUTES = 8;
constexpr UINTN TS_ATTRIBUTE_NAME_CHARS = 32;    // 31 characters and the terminator
constexpr UINTN TS_ATTRIBUTE_VALUE_CHARS = 128;  // 127 characters and the terminator
constexpr UINTN TS_MAX_REGISTRATIONS = 8;
constexpr UINTN TS_MAX_TESTS_PER_MODULE = 32;
constexpr UINTN TS_MAX_ERRORS_PER_MODULE = 256;
constexpr UINTN TS_MAX_RESULTS = 64;
constexpr UINTN TS_LOG_LINES = 32;
constexpr UINTN TS_LOG_LINE_CHARS = 160;  // 159 characters and the terminator
constexpr UINTN TS_LOG_TEXT_CHARS = 320;  // one write, formatted, before it is split into lines

// Signature of the service's TEST_REGISTRATION records (bytes "TSRG").
constexpr UINT32 TS_REGISTRATION_SIGNATURE = 0x47525354;

// Front-end slots. Modules have no use for them.
constexpr UINTN TS_SLOT_RUN_TESTS = 100;
constexpr UINTN TS_SLOT_RESULT_COUNT = 101;
constexpr UINTN TS_SLOT_GET_RESULT = 102;
constexpr UINTN TS_SLOT_GET_CONTEXT_ATTRIBUTE = 103;
constexpr UINTN TS_SLOT_CONTEXT_COUNT = 104;
constexpr UINTN TS_SLOT_REGISTRATION_COUNT = 105;
constexpr UINTN TS_SLOT_FIND_ERROR_MESSAGE = 106;
constexpr UINTN TS_SLOT_CLEAR_RESULTS = 107;
constexpr UINTN TS_SLOT_TEST_COUNT = 108;
constexpr UINTN TS_SLOT_GET_TEST = 109;
constexpr UINTN TS_SLOT_RUN_TEST = 110;
static_assert(TS_SLOT_RUN_TEST < TEST_SUPPORT_SLOT_COUNT, "front-end slots lie inside the table");

// One test run: what Run returned and the last report it made to ReportResult.
struct TS_RESULT {
  UINTN ModuleHandle;      // the image handle the module registered with
  UINT32 TestId;
  const CHAR16 *TestName;  // the module's text; NULL once the module has unregistered
  UINT32 ReturnedCode;     // what Run returned
  UINT32 ReportCount;      // ReportResult calls accepted during the run; 0 if none
  UINTN ReportedValue;     // the last accepted report's three arguments
  UINT32 ReportedKind;
  UINT32 ReportedCode;
};
static_assert(sizeof(TS_RESULT) == ByArch(32, 48), "TS_RESULT is 32 bytes, 48 on x86-64");
static_assert(offsetof(TS_RESULT, TestName) == ByArch(8, 16), "TS_RESULT layout");
static_assert(offsetof(TS_RESULT, ReportCount) == ByArch(16, 28), "TS_RESULT layout");
static_assert(offsetof(TS_RESULT, ReportedCode) == ByArch(28, 44), "TS_RESULT layout");

// Runs the tests of one registered module, or of every module for NULL, each module's in TestId order.
typedef EFI_STATUS(EFIAPI *TS_RUN_TESTS)(EFI_HANDLE ModuleHandle);
// Returns the number of stored results.
typedef UINTN(EFIAPI *TS_RESULT_COUNT)();
// Copies result Index (from 0, in run order) to *Result.
typedef EFI_STATUS(EFIAPI *TS_GET_RESULT)(UINTN Index, TS_RESULT *Result);
// Copies a context attribute's value; *BufferChars is the capacity in, the characters needed with the terminator out.
typedef EFI_STATUS(EFIAPI *TS_GET_CONTEXT_ATTRIBUTE)(EFI_HANDLE ModuleHandle, const CHAR16 *Name, CHAR16 *Value,
                                                     UINTN *BufferChars);
// Returns the number of open contexts.
typedef UINTN(EFIAPI *TS_CONTEXT_COUNT)();
// Returns the number of registered modules.
typedef UINTN(EFIAPI *TS_REGISTRATION_COUNT)();
// Finds the message of Code in the module's registered error table.
typedef EFI_STATUS(EFIAPI *TS_FIND_ERROR_MESSAGE)(EFI_HANDLE ModuleHandle, UINT32 Code, const CHAR16 **Message);
// Forgets every stored result; always EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI *TS_CLEAR_RESULTS)();
// Gives in *Count the number of tests the module registered.
typedef EFI_STATUS(EFIAPI *TS_TEST_COUNT)(EFI_HANDLE ModuleHandle, UINTN *Count);
// Gives the id and name of the module's test at Position (from 0, in the order TS_RUN_TESTS runs them).
typedef EFI_STATUS(EFIAPI *TS_GET_TEST)(EFI_HANDLE ModuleHandle, UINTN Position, UINT32 *TestId,
                                        const CHAR16 **Name);
// Runs the module's test at Position (as TS_GET_TEST counts) and stores its result.
typedef EFI_STATUS(EFIAPI *TS_RUN_TEST)(EFI_HANDLE ModuleHandle, UINTN Position);

// The driver's entry point: installs TEST_SUPPORT_PROTOCOL on ImageHandle and makes the image unloadable.
extern "C" EFI_STATUS EFIAPI TestSupportDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// --- Host helpers: direct reads of the service's state ------------------------

// Restores the state the service has right after its image is loaded: nothing installed, every table empty.
VOID TestSupportServiceReset();
// The service's slot table (whether or not it is installed).
TEST_SUPPORT_PROTOCOL *TsServiceProtocol();
// The system table the service was started with, or NULL.
EFI_SYSTEM_TABLE *TsServiceSystemTable();
// The image handle the service was started with, or NULL.
EFI_HANDLE TsServiceImageHandle();

// The module handle of open context Index (from 0, in table order), or NULL past the last.
EFI_HANDLE TsContextModule(UINTN Index);
// The number of attributes of the module's context, 0 if it has none open.
UINTN TsContextAttributeCount(EFI_HANDLE ModuleHandle);
// The stored value of the attribute Name of the module's context, or NULL.
const CHAR16 *TsContextAttributeValue(EFI_HANDLE ModuleHandle, const CHAR16 *Name);

// A registration as the service holds it.
struct TS_REGISTRATION_INFO {
  EFI_HANDLE ModuleHandle;
  const TEST_RECORD *Tests;
  UINTN TestCount;
  const ERROR_RECORD *Errors;
  UINTN ErrorCount;
  TEST_REGISTRATION *Record;  // the record handed to the module and to its run routines
};
// Fills *Info for the module's registration; FALSE if it is not registered.
BOOLEAN TsRegistrationOf(EFI_HANDLE ModuleHandle, TS_REGISTRATION_INFO *Info);

// The number of stored results, and a pointer to result Index or NULL.
UINTN TsResultCount();
const TS_RESULT *TsResultAt(UINTN Index);

// One line of the service's log.
struct TS_LOG_LINE {
  UINTN Slot;     // the slot that wrote it: 37, 38 or 149
  UINTN Args[4];  // 37: W, X, Y, Z; 38: the two tags; 149: W
  CHAR16 Text[TS_LOG_LINE_CHARS];
};
// The number of lines the ring holds, and line Index (0 is the oldest kept) or NULL.
UINTN TsLogLineCount();
const TS_LOG_LINE *TsLogLineAt(UINTN Index);
// The number of lines pushed out of the full ring since the last reset.
UINTN TsLogLinesDropped();
