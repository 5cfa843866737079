// Registrations, runs and results, driven by a small fake module made of
// records whose run routines report back through the service's table.
#include "service/test_support_service.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/raw_bytes.h"
#include "tests/support/service_fixture.h"

namespace {

// Registers small tables of test records with the service, runs them and checks the results it
// stores. The run routines stand in for a module's code: the service calls them, and they call
// back through gService to report, unregister, register again or start another run. Such a nested
// call happens while the service is still inside the outer run, so its status is left in
// gLastCallStatus for the test body to check afterwards. The fixture sets the table pointer and
// resets the status and call counter before each test, and its small wrappers turn slot numbers
// into typed calls.
constexpr UINT32 CODE_A = 0x40000001;
constexpr UINT32 CODE_B = 0x40000009;

TEST_SUPPORT_PROTOCOL *gService = nullptr;  // the table the fake module's routines call
// Holds just the latest answer, so a test whose routines store more than one sees the last.
EFI_STATUS gLastCallStatus = EFI_SUCCESS;  // what the service answered a routine's extra call

// The pointer-sized value at offset 12 (IA32) or 16 (x86-64) of the record a run routine is given, as the
// module reads it.
UINTN HandleValue(VOID *Record) { return PointerAt(Record, OffsetFor(12, 16)); }

EFI_STATUS Report(UINTN Value, UINT32 Code) {
  return reinterpret_cast<TS_REPORT_RESULT>(gService->Slot[TS_SLOT_REPORT_RESULT])(Value, 1, Code);
}

UINT32 EFIAPI RunPass(VOID *Record) {
  Report(HandleValue(Record), 0);
  return 0;
}
UINT32 EFIAPI RunFailA(VOID *Record) {
  Report(HandleValue(Record), CODE_A);
  return CODE_A;
}
UINT32 EFIAPI RunSilent(VOID *) { return 7; }
UINT32 EFIAPI RunReportsForeignValue(VOID *Record) {
  gLastCallStatus = Report(HandleValue(Record) + 4, CODE_B);
  return CODE_B;
}
UINT32 EFIAPI RunReportsTwice(VOID *Record) {
  Report(HandleValue(Record), CODE_A);
  Report(HandleValue(Record), CODE_B);
  return CODE_B;
}
UINT32 EFIAPI RunUnregistersItsModule(VOID *Record) {
  EFI_HANDLE Module = reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(HandleValue(Record)));
  gLastCallStatus = reinterpret_cast<TS_UNREGISTER_TESTS>(gService->Slot[TS_SLOT_UNREGISTER_TESTS])(Module);
  return 0;
}
UINTN gCalls = 0;  // how often RunCounts ran
UINT32 EFIAPI RunCounts(VOID *) {
  ++gCalls;
  return 0;
}
const TEST_RECORD *gReregisterRows = nullptr;  // what RunReregistersThenReports registers again
UINT32 EFIAPI RunReregistersThenReports(VOID *Record) {
  UINTN Value = HandleValue(Record);
  EFI_HANDLE Module = reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(Value));
  reinterpret_cast<TS_UNREGISTER_TESTS>(gService->Slot[TS_SLOT_UNREGISTER_TESTS])(Module);
  TEST_REGISTRATION *Registration = nullptr;
  reinterpret_cast<TS_REGISTER_TESTS>(gService->Slot[TS_SLOT_REGISTER_TESTS])(&Module, gReregisterRows, 1, nullptr, 0,
                                                                               &Registration);
  gLastCallStatus = Report(Value, CODE_A);
  return CODE_A;
}
UINT32 EFIAPI RunStartsAnotherRun(VOID *) {
  gLastCallStatus = reinterpret_cast<TS_RUN_TESTS>(gService->Slot[TS_SLOT_RUN_TESTS])(nullptr);
  return 0;
}
UINT32 EFIAPI RunStartsOneTest(VOID *Record) {
  EFI_HANDLE Module = reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(HandleValue(Record)));
  gLastCallStatus = reinterpret_cast<TS_RUN_TEST>(gService->Slot[TS_SLOT_RUN_TEST])(Module, 0);
  return 0;
}

const ERROR_RECORD kErrors[] = {{CODE_A, u"First Failure"}, {CODE_B, u"Last Failure"}};

class ServiceRegistryTest : public ServiceTest {
 protected:
  // These globals outlive a test, so values left by an earlier one are cleared here.
  // gReregisterRows is not among them; the test that sets it clears it itself.
  ServiceRegistryTest() {
    gService = Table;
    gLastCallStatus = EFI_SUCCESS;
    gCalls = 0;
  }
  ~ServiceRegistryTest() override { gService = nullptr; }

  static TEST_RECORD Row(UINT32 Id, TEST_RUN_ROUTINE Run, const CHAR16 *Name = u"Test") {
    return {Id, TEST_RECORD_SIGNATURE, Run, Name, u"Description", u"", u"(class=\"BootROM\")", 1};
  }
  // Registers Tests for Module and writes the handle into the record as the module does.
  EFI_STATUS Register(EFI_HANDLE Module, const std::vector<TEST_RECORD> &Tests,
                      const ERROR_RECORD *Errors = kErrors, UINTN ErrorCount = 2) {
    TEST_REGISTRATION *Registration = nullptr;
    EFI_STATUS Status = RegisterTests(&Module, Tests.data(), Tests.size(), Errors, ErrorCount, &Registration);
    if (!EFI_ERROR(Status)) {
      Registration->ModuleHandle = reinterpret_cast<UINTN>(Module);
    }
    return Status;
  }
  EFI_STATUS RegisterTests(EFI_HANDLE *Module, const TEST_RECORD *Tests, UINTN Count, const ERROR_RECORD *Errors,
                           UINTN ErrorCount, TEST_REGISTRATION **Registration) {
    return Slot<TS_REGISTER_TESTS>(TS_SLOT_REGISTER_TESTS)(Module, Tests, Count, Errors, ErrorCount, Registration);
  }
  EFI_STATUS Unregister(EFI_HANDLE Module) { return Slot<TS_UNREGISTER_TESTS>(TS_SLOT_UNREGISTER_TESTS)(Module); }
  EFI_STATUS Run(EFI_HANDLE Module) { return Slot<TS_RUN_TESTS>(TS_SLOT_RUN_TESTS)(Module); }
  EFI_STATUS RunOne(EFI_HANDLE Module, UINTN Position) { return Slot<TS_RUN_TEST>(TS_SLOT_RUN_TEST)(Module, Position); }
  EFI_STATUS TestCount(EFI_HANDLE Module, UINTN *Count) { return Slot<TS_TEST_COUNT>(TS_SLOT_TEST_COUNT)(Module, Count); }
  EFI_STATUS GetTest(EFI_HANDLE Module, UINTN Position, UINT32 *Id, const CHAR16 **Name) {
    return Slot<TS_GET_TEST>(TS_SLOT_GET_TEST)(Module, Position, Id, Name);
  }
  UINTN ResultCount() { return Slot<TS_RESULT_COUNT>(TS_SLOT_RESULT_COUNT)(); }
  UINTN RegistrationCount() { return Slot<TS_REGISTRATION_COUNT>(TS_SLOT_REGISTRATION_COUNT)(); }
  TS_RESULT Result(UINTN Index) {
    TS_RESULT Copy = {};
    EXPECT_EQ(Slot<TS_GET_RESULT>(TS_SLOT_GET_RESULT)(Index, &Copy), EFI_SUCCESS);
    return Copy;
  }
  static UINTN Value(EFI_HANDLE Module) { return reinterpret_cast<UINTN>(Module); }

  // Rows live as long as the test, as a module's static tables live as long as its image.
  std::vector<TEST_RECORD> Tests;
};

TEST_F(ServiceRegistryTest, RunsTestsInIdOrderAndRecordsWhatEachReturnedAndReported) {
  EFI_HANDLE Module = AddModule();
  // Listed as 3, 1, 2, so that results in the order 1, 2, 3 must come from sorting by id.
  Tests = {Row(3, RunSilent, u"Third"), Row(1, RunPass, u"First"), Row(2, RunFailA, u"Second")};
  TEST_REGISTRATION *Registration = nullptr;
  // Calls the slot directly rather than through Register(), which would write ModuleHandle itself
  // and hide whether the service had filled it in.
  ASSERT_EQ(RegisterTests(&Module, Tests.data(), 3, kErrors, 2, &Registration), EFI_SUCCESS);
  ASSERT_NE(Registration, nullptr);
  EXPECT_EQ(Registration->ModuleHandle, Value(Module));
  EXPECT_EQ(Registration->TestCount, 3u);
  EXPECT_EQ(RegistrationCount(), 1u);

  ASSERT_EQ(Run(Module), EFI_SUCCESS);
  ASSERT_EQ(ResultCount(), 3u);
  struct Expected {
    UINT32 Id;
    std::u16string Name;
    UINT32 Returned;
    UINT32 Reports;
    UINT32 ReportedCode;
  };
  // The silent third test returns 7 with no report, so its report count and reported code stay
  // zero.
  const Expected Rows[] = {{1, u"First", 0, 1, 0}, {2, u"Second", CODE_A, 1, CODE_A}, {3, u"Third", 7, 0, 0}};
  for (UINTN Index = 0; Index < 3; ++Index) {
    SCOPED_TRACE(Index);
    TS_RESULT R = Result(Index);
    EXPECT_EQ(R.ModuleHandle, Value(Module));
    EXPECT_EQ(R.TestId, Rows[Index].Id);
    ASSERT_NE(R.TestName, nullptr);
    EXPECT_EQ(std::u16string(R.TestName), Rows[Index].Name);
    EXPECT_EQ(R.ReturnedCode, Rows[Index].Returned);
    EXPECT_EQ(R.ReportCount, Rows[Index].Reports);
    EXPECT_EQ(R.ReportedCode, Rows[Index].ReportedCode);
    // Without a report, the value and kind stay zero as well, instead of holding those of the test
    // before.
    EXPECT_EQ(R.ReportedValue, Rows[Index].Reports != 0 ? Value(Module) : 0u);
    EXPECT_EQ(R.ReportedKind, Rows[Index].Reports != 0 ? 1u : 0u);
  }
  TS_RESULT Past = {};
  // Three results occupy indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(Slot<TS_GET_RESULT>(TS_SLOT_GET_RESULT)(3, &Past), EFI_NOT_FOUND);
  EXPECT_EQ(Slot<TS_GET_RESULT>(TS_SLOT_GET_RESULT)(0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ServiceRegistryTest, BadRegistrationsAreRefusedAndNothingIsKept) {
  struct Case {
    const char *What;
    // Takes each argument by reference, so a case can spoil its own part of an otherwise valid
    // call while the rest stays good.
    std::function<void(EFI_HANDLE *&, std::vector<TEST_RECORD> &, UINTN &, const ERROR_RECORD *&, UINTN &,
                       TEST_REGISTRATION **&)>
        Spoil;
  };
  // Declared outside the cases because one of them hands out its address, which must still be
  // valid when the call is made.
  EFI_HANDLE NoHandle = nullptr;
  const Case Cases[] = {
      {"no handle variable", [](auto &H, auto &, auto &, auto &, auto &, auto &) { H = nullptr; }},
      {"NULL handle", [&](auto &H, auto &, auto &, auto &, auto &, auto &) { H = &NoHandle; }},
      {"no tests", [](auto &, auto &T, auto &, auto &, auto &, auto &) { T.clear(); }},
      {"no registration pointer", [](auto &, auto &, auto &, auto &, auto &, auto &R) { R = nullptr; }},
      {"zero tests", [](auto &, auto &, auto &N, auto &, auto &, auto &) { N = 0; }},
      {"too many tests", [](auto &, auto &T, auto &N, auto &, auto &, auto &) {
         // The array really grows along with the count, so the limit is what refuses the call, not
         // a count larger than the array.
         T.resize(TS_MAX_TESTS_PER_MODULE + 1, T[0]);
         N = T.size();
       }},
      {"bad signature", [](auto &, auto &T, auto &, auto &, auto &, auto &) { T[1].Signature = 0x5341505F; }},
      {"no run routine", [](auto &, auto &T, auto &, auto &, auto &, auto &) { T[1].Run = nullptr; }},
      {"errors missing", [](auto &, auto &, auto &, auto &E, auto &, auto &) { E = nullptr; }},
      {"too many errors", [](auto &, auto &, auto &, auto &, auto &C, auto &) { C = TS_MAX_ERRORS_PER_MODULE + 1; }},
  };
  // One entry more than the limit, so even the case with too many errors gives a count that the
  // array can back.
  std::vector<ERROR_RECORD> ManyErrors(TS_MAX_ERRORS_PER_MODULE + 1, kErrors[0]);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EFI_HANDLE Module = AddModule();
    EFI_HANDLE *HandleVariable = &Module;
    std::vector<TEST_RECORD> Rows = {Row(1, RunPass), Row(2, RunPass)};
    UINTN Count = Rows.size();
    const ERROR_RECORD *Errors = ManyErrors.data();
    UINTN ErrorCount = 2;
    TEST_REGISTRATION *Registration = nullptr;
    TEST_REGISTRATION **Out = &Registration;
    C.Spoil(HandleVariable, Rows, Count, Errors, ErrorCount, Out);
    // A cleared vector may still return a non-null data() pointer, so the empty case passes null
    // explicitly. Its Count is still 2.
    EXPECT_EQ(RegisterTests(HandleVariable, Rows.empty() ? nullptr : Rows.data(), Count, Errors, ErrorCount, Out),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(Registration, nullptr);
    // Module is a new handle in each round, so a registration wrongly kept from an earlier case
    // would show here too.
    EXPECT_EQ(RegistrationCount(), 0u);
  }
  // Bounds themselves are accepted: 32 tests, 256 errors, and no error table at all.
  Tests.assign(TS_MAX_TESTS_PER_MODULE, Row(1, RunPass));
  // These 32 rows share id 1, so repeated ids are no ground for refusal.
  EXPECT_EQ(Register(AddModule(), Tests, ManyErrors.data(), TS_MAX_ERRORS_PER_MODULE), EFI_SUCCESS);
  EXPECT_EQ(Register(AddModule(), Tests, nullptr, 0), EFI_SUCCESS);
}

TEST_F(ServiceRegistryTest, ModuleRegistersOnceAndTheTableHoldsEight) {
  Tests = {Row(1, RunPass)};
  EFI_HANDLE Module = AddModule();
  ASSERT_EQ(Register(Module, Tests), EFI_SUCCESS);
  EXPECT_EQ(Register(Module, Tests), EFI_ALREADY_STARTED);
  // Starts at 1 because Module already occupies one place in the table.
  for (UINTN Index = 1; Index < TS_MAX_REGISTRATIONS; ++Index) {
    ASSERT_EQ(Register(AddModule(), Tests), EFI_SUCCESS);
  }
  EFI_HANDLE Late = AddModule();
  EXPECT_EQ(Register(Late, Tests), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RegistrationCount(), TS_MAX_REGISTRATIONS);
  // Freeing one place is enough for Late to register, so its earlier refusal left nothing behind
  // that blocks it.
  ASSERT_EQ(Unregister(Module), EFI_SUCCESS);
  EXPECT_EQ(Register(Late, Tests), EFI_SUCCESS);
}

TEST_F(ServiceRegistryTest, UnregisterDropsEveryPointerIntoTheModule) {
  Tests = {Row(1, RunFailA, u"Checksum")};
  EFI_HANDLE Module = AddModule();
  ASSERT_EQ(Register(Module, Tests), EFI_SUCCESS);
  const CHAR16 *Message = nullptr;
  auto Find = Slot<TS_FIND_ERROR_MESSAGE>(TS_SLOT_FIND_ERROR_MESSAGE);
  // Messages can be looked up from registration on, before anything has run.
  ASSERT_EQ(Find(Module, CODE_B, &Message), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Message), u"Last Failure");
  // This code lies between the two in the table, so a lookup must match exactly rather than settle
  // for a neighbour.
  EXPECT_EQ(Find(Module, 0x40000005, &Message), EFI_NOT_FOUND);
  EXPECT_EQ(Find(Module, CODE_A, nullptr), EFI_INVALID_PARAMETER);
  // Run before unregistering, so that a stored result exists whose name points into the module's
  // table.
  ASSERT_EQ(Run(Module), EFI_SUCCESS);

  ASSERT_EQ(Unregister(Module), EFI_SUCCESS);
  TS_REGISTRATION_INFO Info = {};
  EXPECT_FALSE(TsRegistrationOf(Module, &Info));
  EXPECT_EQ(RegistrationCount(), 0u);
  ASSERT_EQ(ResultCount(), 1u);
  // The result outlives the registration: its copied codes remain, while the name pointer is
  // cleared because it referred to module memory.
  EXPECT_EQ(Result(0).TestName, nullptr);
  EXPECT_EQ(Result(0).ReturnedCode, CODE_A);
  EXPECT_EQ(Find(Module, CODE_A, &Message), EFI_NOT_FOUND);
  EXPECT_EQ(Run(Module), EFI_NOT_FOUND);
  EXPECT_EQ(Unregister(Module), EFI_NOT_FOUND);
}

TEST_F(ServiceRegistryTest, ReportsOutsideTheRunningTestAreNotStored) {
  Tests = {Row(1, RunReportsForeignValue), Row(2, RunReportsTwice)};
  EFI_HANDLE Module = AddModule();
  ASSERT_EQ(Register(Module, Tests), EFI_SUCCESS);
  // No test is running yet, so even a report with the right handle value has nothing to attach to.
  EXPECT_EQ(Report(Value(Module), CODE_A), EFI_NOT_READY);
  EXPECT_EQ(ResultCount(), 0u);

  ASSERT_EQ(Run(Module), EFI_SUCCESS);
  // Set by the first test. The second ignores the status of its reports and leaves this one in
  // place.
  EXPECT_EQ(gLastCallStatus, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Result(0).ReportCount, 0u);
  EXPECT_EQ(Result(0).ReportedCode, 0u);
  // Both reports are counted, but the second one's code replaces the first's.
  EXPECT_EQ(Result(1).ReportCount, 2u);
  EXPECT_EQ(Result(1).ReportedCode, CODE_B);
}

TEST_F(ServiceRegistryTest, ModuleUnregisteringDuringItsRunEndsItsRun) {
  Tests = {Row(1, RunUnregistersItsModule), Row(2, RunPass)};
  EFI_HANDLE Module = AddModule();
  ASSERT_EQ(Register(Module, Tests), EFI_SUCCESS);
  // The run as a whole still succeeds, although the registration disappears in its middle.
  ASSERT_EQ(Run(Module), EFI_SUCCESS);
  EXPECT_EQ(gLastCallStatus, EFI_SUCCESS);
  // The test that unregistered the module keeps its result, without a name, and the second test is
  // not started.
  ASSERT_EQ(ResultCount(), 1u);
  EXPECT_EQ(Result(0).TestId, 1u);
  EXPECT_EQ(Result(0).TestName, nullptr);
  EXPECT_EQ(RegistrationCount(), 0u);
}

TEST_F(ServiceRegistryTest, RunFromInsideARunIsRefused) {
  Tests = {Row(1, RunStartsAnotherRun)};
  EFI_HANDLE Module = AddModule();
  ASSERT_EQ(Register(Module, Tests), EFI_SUCCESS);
  ASSERT_EQ(Run(nullptr), EFI_SUCCESS);
  // The inner request is refused while the outer run carries on and stores its one result.
  EXPECT_EQ(gLastCallStatus, EFI_ALREADY_STARTED);
  EXPECT_EQ(ResultCount(), 1u);
  EXPECT_EQ(Slot<TS_CLEAR_RESULTS>(TS_SLOT_CLEAR_RESULTS)(), EFI_SUCCESS);
}

TEST_F(ServiceRegistryTest, RunOfEveryModuleAndTheFullResultTable) {
  // With nothing registered, even a run of every module reports that it found none.
  EXPECT_EQ(Run(nullptr), EFI_NOT_FOUND);
  std::vector<TEST_RECORD> Big(TS_MAX_TESTS_PER_MODULE, Row(1, RunPass));
  Tests = {Row(1, RunFailA)};
  EFI_HANDLE First = AddModule();
  EFI_HANDLE Second = AddModule();
  ASSERT_EQ(Register(First, Big), EFI_SUCCESS);
  ASSERT_EQ(Register(Second, Tests), EFI_SUCCESS);
  // The new module never registered, so it is not found although two others are.
  EXPECT_EQ(Run(AddModule()), EFI_NOT_FOUND);

  ASSERT_EQ(Run(nullptr), EFI_SUCCESS);
  ASSERT_EQ(ResultCount(), TS_MAX_TESTS_PER_MODULE + 1);
  // 32 results from First fill indexes 0 to 31, so index 32 belongs to Second: here the modules
  // run in the order they registered.
  EXPECT_EQ(Result(TS_MAX_TESTS_PER_MODULE).ModuleHandle, Value(Second));

  // 33 results are already stored and 32 more would make 65, beyond the table's limit. The run
  // stores those that fit and then reports the shortage.
  ASSERT_EQ(Run(First), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ResultCount(), TS_MAX_RESULTS);
  EXPECT_EQ(Result(TS_MAX_RESULTS - 1).ModuleHandle, Value(First));

  // Clearing makes room again, while the registrations stay and can be run at once.
  ASSERT_EQ(Slot<TS_CLEAR_RESULTS>(TS_SLOT_CLEAR_RESULTS)(), EFI_SUCCESS);
  EXPECT_EQ(ResultCount(), 0u);
  ASSERT_EQ(Run(Second), EFI_SUCCESS);
  EXPECT_EQ(ResultCount(), 1u);
}

TEST_F(ServiceRegistryTest, ModuleUnloadedWithoutUnregisteringIsDroppedNotRun) {
  Tests = {Row(1, RunCounts, u"Counted")};
  EFI_HANDLE Gone = AddModule();
  EFI_HANDLE Staying = AddModule();
  ASSERT_EQ(Register(Gone, Tests), EFI_SUCCESS);
  ASSERT_EQ(Register(Staying, Tests), EFI_SUCCESS);
  // Run once before the unload, so that a result naming the module's test exists when its image
  // goes.
  ASSERT_EQ(Run(Gone), EFI_SUCCESS);
  ASSERT_EQ(gCalls, 1u);
  ASSERT_EQ(fw.Unload(Gone), EFI_SUCCESS);

  // Nothing read back points into the released image: neither the test name nor an error message.
  EXPECT_EQ(Result(0).TestName, nullptr);
  const CHAR16 *Message = nullptr;
  EXPECT_EQ(Slot<TS_FIND_ERROR_MESSAGE>(TS_SLOT_FIND_ERROR_MESSAGE)(Gone, CODE_A, &Message), EFI_NOT_FOUND);
  // A failed lookup leaves the output as it was, so no pointer into the released image escapes.
  EXPECT_EQ(Message, nullptr);
  // The count leaves out the unloaded module at once, before any further run.
  EXPECT_EQ(RegistrationCount(), 1u);

  // Its run routine now lies in released memory: a run of every module must not call it.
  ASSERT_EQ(Run(nullptr), EFI_SUCCESS);
  // One call came from Gone before its unload and one from Staying now. A third would mean that
  // the released module had been run.
  EXPECT_EQ(gCalls, 2u);
  ASSERT_EQ(ResultCount(), 2u);
  EXPECT_EQ(Result(0).TestName, nullptr);
  EXPECT_EQ(Result(1).ModuleHandle, Value(Staying));
  EXPECT_EQ(RegistrationCount(), 1u);
  EXPECT_EQ(Run(Gone), EFI_NOT_FOUND);
  EXPECT_EQ(gCalls, 2u);
}

TEST_F(ServiceRegistryTest, ReportAfterTheModuleRegisteredAgainDuringItsRunIsRefused) {
  Tests = {Row(1, RunReregistersThenReports)};
  // Set before the run, because the routine reads it in the middle of it. Tests is not changed
  // afterwards, so the pointer stays valid.
  gReregisterRows = Tests.data();
  EFI_HANDLE Module = AddModule();
  ASSERT_EQ(Register(Module, Tests), EFI_SUCCESS);
  ASSERT_EQ(Run(Module), EFI_SUCCESS);
  // The handle value matches a live registration, but not the one this test was started from, so
  // the report is refused.
  EXPECT_EQ(gLastCallStatus, EFI_INVALID_PARAMETER);
  ASSERT_EQ(ResultCount(), 1u);
  EXPECT_EQ(Result(0).ReportCount, 0u);
  // The registration made during the run is the one that remains.
  EXPECT_EQ(RegistrationCount(), 1u);
  gReregisterRows = nullptr;
}

TEST_F(ServiceRegistryTest, TestsOneAtATimeFollowTheOrderOfAWholeRun) {
  EFI_HANDLE Module = AddModule();
  EFI_HANDLE Other = AddModule();
  // Two records share id 1 and stand apart in the list, so the order among equal ids can be
  // checked.
  Tests = {Row(3, RunSilent, u"Third"), Row(1, RunPass, u"First"), Row(2, RunFailA, u"Second"),
           Row(1, RunReportsTwice, u"First again")};
  ASSERT_EQ(Register(Other, {Row(1, RunCounts)}), EFI_SUCCESS);
  ASSERT_EQ(Register(Module, Tests), EFI_SUCCESS);
  UINTN Count = 0;
  ASSERT_EQ(TestCount(Module, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 4u);

  // Positions count in id order, equal ids in the order the module listed them.
  const std::pair<UINT32, std::u16string> Order[] = {{1, u"First"}, {1, u"First again"}, {2, u"Second"},
                                                     {3, u"Third"}};
  for (UINTN Position = 0; Position < 4; ++Position) {
    SCOPED_TRACE(Position);
    UINT32 Id = 0;
    const CHAR16 *Name = nullptr;
    ASSERT_EQ(GetTest(Module, Position, &Id, &Name), EFI_SUCCESS);
    EXPECT_EQ(Id, Order[Position].first);
    ASSERT_NE(Name, nullptr);
    EXPECT_EQ(std::u16string(Name), Order[Position].second);
    // Each call adds one result, so after position 2, for example, three are stored.
    ASSERT_EQ(RunOne(Module, Position), EFI_SUCCESS);
    EXPECT_EQ(ResultCount(), Position + 1);
  }
  EXPECT_EQ(gCalls, 0u);  // the other module's test is not run

  // One at a time stores what a run of the whole module stores, in the same order.
  std::vector<TS_RESULT> OneByOne;
  for (UINTN Index = 0; Index < 4; ++Index) {
    // Copied out now, because the slot's results are cleared before the run they are compared
    // with.
    OneByOne.push_back(Result(Index));
  }
  ASSERT_EQ(Slot<TS_CLEAR_RESULTS>(TS_SLOT_CLEAR_RESULTS)(), EFI_SUCCESS);
  ASSERT_EQ(Run(Module), EFI_SUCCESS);
  ASSERT_EQ(ResultCount(), 4u);
  for (UINTN Index = 0; Index < 4; ++Index) {
    SCOPED_TRACE(Index);
    TS_RESULT Whole = Result(Index);
    // Compares raw bytes, so the name pointers must be equal too, not just the text behind them.
    EXPECT_EQ(std::memcmp(&Whole, &OneByOne[Index], sizeof(Whole)), 0);
  }
  // Position 1 holds "First again", the routine that reports twice, which confirms that the two
  // tests with id 1 were not swapped.
  EXPECT_EQ(OneByOne[1].ReportCount, 2u);
  EXPECT_EQ(OneByOne[2].ReturnedCode, CODE_A);
  EXPECT_EQ(OneByOne[3].ReturnedCode, 7u);

  // A single position runs that test alone.
  ASSERT_EQ(Slot<TS_CLEAR_RESULTS>(TS_SLOT_CLEAR_RESULTS)(), EFI_SUCCESS);
  // Positions start at zero, so 2 means the third test in id order, "Second".
  ASSERT_EQ(RunOne(Module, 2), EFI_SUCCESS);
  ASSERT_EQ(ResultCount(), 1u);
  EXPECT_EQ(std::u16string(Result(0).TestName), u"Second");
}

TEST_F(ServiceRegistryTest, OneTestSlotsRefuseWhatTheyCannotAnswerAndStoreNothing) {
  // The nested routine asks for position 0, which is the counting test, so gCalls would reveal a
  // start that should have been refused.
  Tests = {Row(1, RunCounts, u"Counted"), Row(2, RunStartsOneTest, u"Nested")};
  EFI_HANDLE Module = AddModule();
  EFI_HANDLE Gone = AddModule();
  ASSERT_EQ(Register(Module, Tests), EFI_SUCCESS);
  ASSERT_EQ(Register(Gone, Tests), EFI_SUCCESS);
  ASSERT_EQ(fw.Unload(Gone), EFI_SUCCESS);
  struct Case {
    const char *What;
    EFI_HANDLE Module;
    UINTN Position;
    EFI_STATUS Wanted;
  };
  // Module holds positions 0 and 1, so 2 is the first one past the end. The largest UINTN would
  // wrap to 0 if one were added, which catches a bounds check that does so.
  const Case Cases[] = {
      {"no module", nullptr, 0, EFI_NOT_FOUND},
      {"a module that never registered", AddModule(), 0, EFI_NOT_FOUND},
      {"a module unloaded without unregistering", Gone, 0, EFI_NOT_FOUND},
      {"past the last test", Module, 2, EFI_NOT_FOUND},
      {"far past the last test", Module, ~static_cast<UINTN>(0), EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Recognizable starting values show that a refused call leaves its outputs alone.
    UINTN Count = 99;
    UINT32 Id = 99;
    const CHAR16 *Name = u"untouched";
    // Counting takes no position. In the cases with position 0 the module itself is at fault, so
    // counting fails too; in the others Module is registered and its count would succeed.
    if (C.Position == 0) {
      EXPECT_EQ(TestCount(C.Module, &Count), C.Wanted);
      EXPECT_EQ(Count, 99u);
    }
    EXPECT_EQ(GetTest(C.Module, C.Position, &Id, &Name), C.Wanted);
    EXPECT_EQ(Id, 99u);
    EXPECT_EQ(std::u16string(Name), u"untouched");
    EXPECT_EQ(RunOne(C.Module, C.Position), C.Wanted);
    EXPECT_EQ(ResultCount(), 0u);
    EXPECT_EQ(gCalls, 0u);
  }
  UINT32 Id = 0;
  const CHAR16 *Name = nullptr;
  // Module is registered here, so the missing output pointer is what causes each refusal.
  EXPECT_EQ(TestCount(Module, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetTest(Module, 0, nullptr, &Name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetTest(Module, 0, &Id, nullptr), EFI_INVALID_PARAMETER);

  // From inside a run, no test starts.
  ASSERT_EQ(RunOne(Module, 1), EFI_SUCCESS);
  EXPECT_EQ(gLastCallStatus, EFI_ALREADY_STARTED);
  EXPECT_EQ(gCalls, 0u);
  // The single result is that of the outer test.
  EXPECT_EQ(ResultCount(), 1u);

  // A full result table runs nothing more.
  for (UINTN Index = ResultCount(); Index < TS_MAX_RESULTS; ++Index) {
    // One result is already there, so this loop adds TS_MAX_RESULTS - 1 and ends with the table
    // exactly full.
    ASSERT_EQ(RunOne(Module, 0), EFI_SUCCESS);
  }
  UINTN Runs = gCalls;
  EXPECT_EQ(RunOne(Module, 0), EFI_OUT_OF_RESOURCES);
  // An unchanged counter shows that room is checked before the routine is called, so no test runs
  // whose result would be lost.
  EXPECT_EQ(gCalls, Runs);
  EXPECT_EQ(ResultCount(), TS_MAX_RESULTS);
}

}  // namespace
