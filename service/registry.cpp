// Test registrations, test runs and their results. The records a module hands
// over are its static data: the service keeps pointers to them while the module
// is registered and lets go of every one at UnregisterTests.
#include "service/service_internal.h"

namespace {

// A registration; Public is the record handed to the module and to its run routines.
struct TS_REGISTRATION {
  TEST_REGISTRATION Public;
  EFI_HANDLE Module;  // NULL while the slot is free
  const TEST_RECORD *Tests;
  UINTN TestCount;
  const ERROR_RECORD *Errors;
  UINTN ErrorCount;
  UINTN Generation;  // tells a slot that was freed and taken again during a run from the one that ran
};
static_assert(offsetof(TS_REGISTRATION, Public) == 0, "the module's view is at the start of a registration");

TS_REGISTRATION gTsRegistrations[TS_MAX_REGISTRATIONS] = {};
UINTN gTsGeneration = 0;
TS_RESULT gTsResults[TS_MAX_RESULTS] = {};
UINTN gTsResultCount = 0;
BOOLEAN gTsRunning = FALSE;
TS_REGISTRATION *gTsRunningRegistration = nullptr;  // the module whose test is running, during a run
UINTN gTsRunningGeneration = 0;                     // the generation of that registration when its test began
TS_RESULT *gTsRunningResult = nullptr;              // where that test's reports go

// Returns the registration of Module, or NULL.
TS_REGISTRATION *FindRegistration(EFI_HANDLE Module) {
  if (Module == nullptr) {
    return nullptr;
  }
  for (TS_REGISTRATION &Entry : gTsRegistrations) {
    if (Entry.Module == Module) {
      return &Entry;
    }
  }
  return nullptr;
}

// Drops Entry and every pointer into its module's records, the test names of its stored results included.
VOID DropRegistration(TS_REGISTRATION *Entry) {
  const UINTN Handle = reinterpret_cast<UINTN>(Entry->Module);
  for (UINTN Index = 0; Index < gTsResultCount; ++Index) {
    if (gTsResults[Index].ModuleHandle == Handle) {
      gTsResults[Index].TestName = nullptr;
    }
  }
  *Entry = TS_REGISTRATION{};
}

// Returns TRUE when test A (its id and row) runs before test B.
BOOLEAN RunsBefore(UINT32 IdA, UINTN RowA, UINT32 IdB, UINTN RowB) {
  return IdA < IdB || (IdA == IdB && RowA < RowB);
}

// Returns the row of Entry that runs after row Last (the first row to run for Last = TestCount):
// rows run in TestId order, rows with equal ids in table order. TestCount when none is left.
UINTN NextRow(const TS_REGISTRATION *Entry, UINTN Last) {
  UINTN Next = Entry->TestCount;
  for (UINTN Row = 0; Row < Entry->TestCount; ++Row) {
    UINT32 Id = Entry->Tests[Row].TestId;
    if ((Last == Entry->TestCount || RunsBefore(Entry->Tests[Last].TestId, Last, Id, Row)) &&
        (Next == Entry->TestCount || RunsBefore(Id, Row, Entry->Tests[Next].TestId, Next))) {
      Next = Row;
    }
  }
  return Next;
}

// Returns the row of Entry that runs at Position (from 0), or TestCount past the last.
UINTN RowAt(const TS_REGISTRATION *Entry, UINTN Position) {
  UINTN Row = NextRow(Entry, Entry->TestCount);
  for (; Position != 0 && Row != Entry->TestCount; --Position) {
    Row = NextRow(Entry, Row);
  }
  return Row;
}

// Finds the registration of Module, once the registrations of modules whose image is gone are
// dropped, and in *Row the row it runs at Position. Returns NULL when there is no such test.
TS_REGISTRATION *FindTest(EFI_HANDLE Module, UINTN Position, UINTN *Row) {
  TsDropUnloadedRegistrations();
  TS_REGISTRATION *Entry = FindRegistration(Module);
  if (Entry == nullptr) {
    return nullptr;
  }
  *Row = RowAt(Entry, Position);
  return *Row != Entry->TestCount ? Entry : nullptr;
}

// Runs row Row of Entry and stores its result; EFI_OUT_OF_RESOURCES, running nothing, when the
// result table is full.
EFI_STATUS RunRow(TS_REGISTRATION *Entry, UINTN Row) {
  if (gTsResultCount == TS_MAX_RESULTS) {
    return EFI_OUT_OF_RESOURCES;
  }
  const TEST_RECORD *Test = &Entry->Tests[Row];
  TS_RESULT *Result = &gTsResults[gTsResultCount++];
  *Result = TS_RESULT{};
  Result->ModuleHandle = reinterpret_cast<UINTN>(Entry->Module);
  Result->TestId = Test->TestId;
  Result->TestName = Test->Name;
  gTsRunningRegistration = Entry;
  gTsRunningGeneration = Entry->Generation;
  gTsRunningResult = Result;
  Result->ReturnedCode = Test->Run(&Entry->Public);
  gTsRunningRegistration = nullptr;
  gTsRunningGeneration = 0;
  gTsRunningResult = nullptr;
  return EFI_SUCCESS;
}

// Runs the tests of Entry in their order, storing one result per test. Stops early when the
// module unregisters during a run. Returns EFI_OUT_OF_RESOURCES when the result table fills
// before every test ran.
EFI_STATUS RunRegistration(TS_REGISTRATION *Entry) {
  EFI_HANDLE Module = Entry->Module;
  UINTN Generation = Entry->Generation;
  for (UINTN Row = NextRow(Entry, Entry->TestCount); Row != Entry->TestCount; Row = NextRow(Entry, Row)) {
    EFI_STATUS Status = RunRow(Entry, Row);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Entry->Module != Module || Entry->Generation != Generation) {
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// Slot 14: registers a module's tests and error table. Every pointer must be set, TestCount
// 1 to 32, ErrorCount at most 256 (Errors may be NULL only for 0), and each row must carry
// TEST_RECORD_SIGNATURE and a Run routine, else EFI_INVALID_PARAMETER. A module already
// registered gets EFI_ALREADY_STARTED, a full table EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI TsRegisterTests(EFI_HANDLE *ImageHandle, const TEST_RECORD *Tests, UINTN TestCount,
                                  const ERROR_RECORD *Errors, UINTN ErrorCount, TEST_REGISTRATION **Registration) {
  if (ImageHandle == nullptr || *ImageHandle == nullptr || Tests == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (TestCount == 0 || TestCount > TS_MAX_TESTS_PER_MODULE || ErrorCount > TS_MAX_ERRORS_PER_MODULE ||
      (ErrorCount != 0 && Errors == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Row = 0; Row < TestCount; ++Row) {
    if (Tests[Row].Signature != TEST_RECORD_SIGNATURE || Tests[Row].Run == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (FindRegistration(*ImageHandle) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  for (TS_REGISTRATION &Entry : gTsRegistrations) {
    if (Entry.Module == nullptr) {
      Entry.Public.Signature = TS_REGISTRATION_SIGNATURE;
      Entry.Public.TestCount = static_cast<UINT32>(TestCount);  // both held to their tables' sizes above
      Entry.Public.ErrorCount = static_cast<UINT32>(ErrorCount);
      Entry.Public.ModuleHandle = reinterpret_cast<UINTN>(*ImageHandle);
      Entry.Module = *ImageHandle;
      Entry.Tests = Tests;
      Entry.TestCount = TestCount;
      Entry.Errors = Errors;
      Entry.ErrorCount = ErrorCount;
      Entry.Generation = ++gTsGeneration;
      *Registration = &Entry.Public;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// Slot 15: withdraws the module's registration and drops every pointer into its records,
// including the test names of its stored results. EFI_NOT_FOUND if it is not registered.
EFI_STATUS EFIAPI TsUnregisterTests(EFI_HANDLE ImageHandle) {
  TS_REGISTRATION *Entry = FindRegistration(ImageHandle);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  DropRegistration(Entry);
  return EFI_SUCCESS;
}

// Slot 36: stores a report against the running test. Value must be the running module's record's
// ModuleHandle (offset 12 on IA32, 16 on x86-64), and the module must still hold the registration its test
// was started from (EFI_INVALID_PARAMETER otherwise); outside a run the report is dropped with
// EFI_NOT_READY. A later report of the same run replaces an earlier one.
EFI_STATUS EFIAPI TsReportResult(UINTN Value, UINT32 Kind, UINT32 Code) {
  if (gTsRunningResult == nullptr) {
    return EFI_NOT_READY;
  }
  if (gTsRunningRegistration->Module == nullptr || gTsRunningRegistration->Generation != gTsRunningGeneration ||
      Value != gTsRunningRegistration->Public.ModuleHandle) {
    return EFI_INVALID_PARAMETER;
  }
  ++gTsRunningResult->ReportCount;
  gTsRunningResult->ReportedValue = Value;
  gTsRunningResult->ReportedKind = Kind;
  gTsRunningResult->ReportedCode = Code;
  return EFI_SUCCESS;
}

// Front-end slot: runs the tests of one module, or of every registered module (in table
// order) for NULL, after dropping the registrations of modules whose image is gone.
// EFI_NOT_FOUND when there is nothing to run, EFI_ALREADY_STARTED when called from inside
// a run, EFI_OUT_OF_RESOURCES when the result table fills up.
EFI_STATUS EFIAPI TsRunTests(EFI_HANDLE ModuleHandle) {
  if (gTsRunning) {
    return EFI_ALREADY_STARTED;
  }
  TsDropUnloadedRegistrations();
  if (ModuleHandle != nullptr ? FindRegistration(ModuleHandle) == nullptr : TsRegistrationCount() == 0) {
    return EFI_NOT_FOUND;
  }
  gTsRunning = TRUE;
  EFI_STATUS Status = EFI_SUCCESS;
  for (TS_REGISTRATION &Entry : gTsRegistrations) {
    if (Entry.Module != nullptr && (ModuleHandle == nullptr || Entry.Module == ModuleHandle)) {
      Status = RunRegistration(&Entry);
      if (EFI_ERROR(Status)) {
        break;
      }
    }
  }
  gTsRunning = FALSE;
  return Status;
}

// Front-end slot: returns the number of stored results.
UINTN EFIAPI TsResultCountSlot() { return gTsResultCount; }

// Front-end slot: copies result Index to *Result; EFI_NOT_FOUND past the last. The test name of a
// module whose image is gone reads as NULL, not as a pointer into released memory.
EFI_STATUS EFIAPI TsGetResult(UINTN Index, TS_RESULT *Result) {
  if (Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Index >= gTsResultCount) {
    return EFI_NOT_FOUND;
  }
  TsDropUnloadedRegistrations();
  *Result = gTsResults[Index];
  return EFI_SUCCESS;
}

// Front-end slot: returns the number of registered modules.
UINTN EFIAPI TsRegistrationCount() {
  UINTN Count = 0;
  for (const TS_REGISTRATION &Entry : gTsRegistrations) {
    Count += Entry.Module != nullptr ? 1 : 0;
  }
  return Count;
}

// Front-end slot: finds the message of Code in the module's error table; EFI_NOT_FOUND
// when the module is not registered (or its image is gone) or has no such code.
EFI_STATUS EFIAPI TsFindErrorMessage(EFI_HANDLE ModuleHandle, UINT32 Code, const CHAR16 **Message) {
  if (Message == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TsDropUnloadedRegistrations();
  const TS_REGISTRATION *Entry = FindRegistration(ModuleHandle);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Row = 0; Row < Entry->ErrorCount; ++Row) {
    if (Entry->Errors[Row].Code == Code) {
      *Message = Entry->Errors[Row].Message;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Front-end slot: forgets every stored result; EFI_NOT_READY during a run, whose results are still being written.
EFI_STATUS EFIAPI TsClearResults() {
  if (gTsRunning) {
    return EFI_NOT_READY;
  }
  gTsResultCount = 0;
  for (TS_RESULT &Result : gTsResults) {
    Result = TS_RESULT{};
  }
  return EFI_SUCCESS;
}

// Front-end slot: gives in *Count the number of tests the module registered; EFI_NOT_FOUND when
// it is not registered (or its image is gone).
EFI_STATUS EFIAPI TsTestCount(EFI_HANDLE ModuleHandle, UINTN *Count) {
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TsDropUnloadedRegistrations();
  const TS_REGISTRATION *Entry = FindRegistration(ModuleHandle);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Count = Entry->TestCount;
  return EFI_SUCCESS;
}

// Front-end slot: gives the id and name of the module's test at Position, counted from 0 in the
// order a run of the module follows; EFI_NOT_FOUND when the module is not registered (or its image
// is gone) or Position lies past its last test.
EFI_STATUS EFIAPI TsGetTest(EFI_HANDLE ModuleHandle, UINTN Position, UINT32 *TestId, const CHAR16 **Name) {
  if (TestId == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Row = 0;
  const TS_REGISTRATION *Entry = FindTest(ModuleHandle, Position, &Row);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  *TestId = Entry->Tests[Row].TestId;
  *Name = Entry->Tests[Row].Name;
  return EFI_SUCCESS;
}

// Front-end slot: runs the module's test at Position (as TsGetTest counts) and stores its result,
// after dropping the registrations of modules whose image is gone. EFI_NOT_FOUND when there is no
// such test, EFI_ALREADY_STARTED when called from inside a run, EFI_OUT_OF_RESOURCES when the
// result table is full.
EFI_STATUS EFIAPI TsRunTest(EFI_HANDLE ModuleHandle, UINTN Position) {
  if (gTsRunning) {
    return EFI_ALREADY_STARTED;
  }
  UINTN Row = 0;
  TS_REGISTRATION *Entry = FindTest(ModuleHandle, Position, &Row);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  gTsRunning = TRUE;
  EFI_STATUS Status = RunRow(Entry, Row);
  gTsRunning = FALSE;
  return Status;
}

// Drops the registration of every module whose image is gone: such a module was unloaded
// without unregistering, and its run routines and texts lie in released memory.
VOID TsDropUnloadedRegistrations() {
  for (TS_REGISTRATION &Entry : gTsRegistrations) {
    if (Entry.Module != nullptr && !TsModuleImageLoaded(Entry.Module)) {
      DropRegistration(&Entry);
    }
  }
}

// Forgets every registration and result and ends any run.
VOID TsResetRegistry() {
  for (TS_REGISTRATION &Entry : gTsRegistrations) {
    Entry = TS_REGISTRATION{};
  }
  gTsGeneration = 0;
  gTsRunning = FALSE;
  gTsRunningRegistration = nullptr;
  gTsRunningGeneration = 0;
  gTsRunningResult = nullptr;
  gTsResultCount = 0;
  for (TS_RESULT &Result : gTsResults) {
    Result = TS_RESULT{};
  }
}

// Fills *Info for the module's registration; FALSE if it is not registered.
BOOLEAN TsRegistrationOf(EFI_HANDLE ModuleHandle, TS_REGISTRATION_INFO *Info) {
  TS_REGISTRATION *Entry = FindRegistration(ModuleHandle);
  if (Entry == nullptr || Info == nullptr) {
    return FALSE;
  }
  Info->ModuleHandle = Entry->Module;
  Info->Tests = Entry->Tests;
  Info->TestCount = Entry->TestCount;
  Info->Errors = Entry->Errors;
  Info->ErrorCount = Entry->ErrorCount;
  Info->Record = &Entry->Public;
  return TRUE;
}

// Returns the number of stored results.
UINTN TsResultCount() { return gTsResultCount; }

// Returns result Index, or NULL past the last.
const TS_RESULT *TsResultAt(UINTN Index) { return Index < gTsResultCount ? &gTsResults[Index] : nullptr; }
