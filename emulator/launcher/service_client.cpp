// The launcher's use of the test-support service's front-end slots: it runs
// the module's tests one at a time with a progress row before each, reads back
// the results, the module's context attributes and the messages of its error
// table, and writes them as lines.
#include "emulator/launcher/service_client.h"

#include "emulator/launcher/machine_line.h"
#include "emulator/launcher/screen.h"
#include "service/test_support_service.h"

namespace {

constexpr UINTN ATTRIBUTE_CHARS = TS_ATTRIBUTE_VALUE_CHARS;
CHAR16 gAttributeValue[ATTRIBUTE_CHARS];
const CHAR16 gClassName[] = u"class";
const CHAR16 gFirmwareVersionName[] = u"firmware-version";

// Returns the routine in slot Index of the service's table, as the type the caller names.
template <typename ROUTINE>
ROUTINE ServiceSlot(TEST_SUPPORT_PROTOCOL *Service, UINTN Index) {
  return reinterpret_cast<ROUTINE>(Service->Slot[Index]);
}

// Writes "ATTR|<name>|<value>" for one attribute of the module's context, or its status; the value
// also goes into Kept (Capacity bytes) when it is given.
VOID ReportAttribute(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module, const CHAR16 *Name, const CHAR8 *AsciiName,
                     CHAR8 *Kept, UINTN Capacity) {
  UINTN Chars = ATTRIBUTE_CHARS;
  EFI_STATUS Status = ServiceSlot<TS_GET_CONTEXT_ATTRIBUTE>(Service, TS_SLOT_GET_CONTEXT_ATTRIBUTE)(
      Module, Name, gAttributeValue, &Chars);
  if (Status == EFI_SUCCESS) {
    MachineLine<TAG_ATTR>(AsciiName, FieldUcs2(gAttributeValue));
    if (Kept != nullptr) {
      RecordText(Kept, Capacity, gAttributeValue);
    }
  } else {
    MachineLine<TAG_ATTR>(AsciiName, FieldJoined("(status ", FieldStatus(Status), ")"));
  }
}

// Writes "FAILED|<slot>|<status>" for a front-end slot that failed.
VOID ReportFailure(const CHAR8 *SlotName, EFI_STATUS Status) {
  MachineLine<TAG_FAILED>(SlotName, FieldStatus(Status));
}

// Writes "<TAG>|<name>|<n>" for one of the service's counters.
template <MACHINE_TAG TAG>
VOID ReportCountLine(const CHAR8 *Name, UINTN Count) {
  MachineLine<TAG>(Name, FieldDecimal(Count));
}

// Returns TRUE when the table carries the service's signature in slot 0.
BOOLEAN IsKnownService(TEST_SUPPORT_PROTOCOL *Service) {
  return reinterpret_cast<UINTN>(Service->Slot[0]) == TS_SERVICE_SIGNATURE;
}

// Writes one RESULT line and one REPORTED line per stored result of Module, and keeps the results in
// Cycle unless it is NULL; returns how many there were. Write FALSE only counts them.
UINTN ReportResults(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module, BOOLEAN Write, RECORD_CYCLE *Cycle) {
  UINTN Written = 0;
  UINTN Count = ServiceSlot<TS_RESULT_COUNT>(Service, TS_SLOT_RESULT_COUNT)();
  for (UINTN Index = 0; Index < Count; ++Index) {
    TS_RESULT Result;
    if (ServiceSlot<TS_GET_RESULT>(Service, TS_SLOT_GET_RESULT)(Index, &Result) != EFI_SUCCESS ||
        Result.ModuleHandle != reinterpret_cast<UINTN>(Module)) {
      continue;
    }
    ++Written;
    if (!Write) {
      continue;
    }
    RECORD_ROW *Row = Cycle != nullptr && Cycle->RowCount < RECORD_ROWS_MAX ? &Cycle->Rows[Cycle->RowCount++]
                                                                             : nullptr;
    const CHAR16 *Message = u"";
    if (Result.ReturnedCode != 0 &&
        ServiceSlot<TS_FIND_ERROR_MESSAGE>(Service, TS_SLOT_FIND_ERROR_MESSAGE)(Module, Result.ReturnedCode,
                                                                               &Message) != EFI_SUCCESS) {
      Message = u"(no message for this code)";
    }
    MachineLine<TAG_RESULT>(FieldDecimal(Result.TestId), FieldUcs2(Result.TestName), FieldCode(Result.ReturnedCode),
                            Result.ReturnedCode == 0 ? "PASS" : "FAIL", FieldUcs2(Message));
    if (Row != nullptr) {
      Row->Number = Result.TestId;
      Row->Code = Result.ReturnedCode;
      Row->Pass = Result.ReturnedCode == 0;
      RecordText(Row->Name, sizeof(Row->Name), Result.TestName);
      RecordText(Row->Message, sizeof(Row->Message), Message);
    }
    MachineLine<TAG_REPORTED>(FieldDecimal(Result.TestId), FieldDecimal(Result.ReportCount),
                              Result.ReportedValue == reinterpret_cast<UINTN>(Module) ? "module-handle" : "other-value",
                              FieldDecimal(Result.ReportedKind), FieldCode(Result.ReportedCode));
  }
  return Written;
}

// Runs the module's tests one at a time, in the order a run of the whole module follows, with
// "Running test N of M: <name>" on the progress row before each. Returns EFI_SUCCESS or the status of
// the first slot that failed.
EFI_STATUS RunEachTest(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module, UINT32 CycleNumber, UINT32 Cycles) {
  UINTN Count = 0;
  EFI_STATUS Status = ServiceSlot<TS_TEST_COUNT>(Service, TS_SLOT_TEST_COUNT)(Module, &Count);
  for (UINTN Position = 0; !EFI_ERROR(Status) && Position < Count; ++Position) {
    UINT32 TestId = 0;
    const CHAR16 *Name = nullptr;
    Status = ServiceSlot<TS_GET_TEST>(Service, TS_SLOT_GET_TEST)(Module, Position, &TestId, &Name);
    if (!EFI_ERROR(Status)) {
      ScreenTestProgress(Position + 1, Count, Name, CycleNumber, Cycles);
      Status = ServiceSlot<TS_RUN_TEST>(Service, TS_SLOT_RUN_TEST)(Module, Position);
    }
  }
  return Status;
}

}  // namespace

// Runs the module's tests and writes its results and attributes.
VOID ServiceReport(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module, UINT32 CycleNumber, UINT32 Cycles,
                   RECORD_CYCLE *Cycle) {
  if (!IsKnownService(Service)) {
    MachineLine<TAG_SERVICE>("unknown-signature");
    return;
  }
  ReportCountLine<TAG_HOLDS>("contexts", ServiceSlot<TS_CONTEXT_COUNT>(Service, TS_SLOT_CONTEXT_COUNT)());
  ReportCountLine<TAG_HOLDS>("registrations", ServiceSlot<TS_REGISTRATION_COUNT>(Service, TS_SLOT_REGISTRATION_COUNT)());
  // Results left from an earlier cycle would be read back as this one's.
  EFI_STATUS Status = ServiceSlot<TS_CLEAR_RESULTS>(Service, TS_SLOT_CLEAR_RESULTS)();
  if (Status != EFI_SUCCESS) {
    ReportFailure("ClearResults", Status);
    return;
  }
  Status = RunEachTest(Service, Module, CycleNumber, Cycles);
  MachineLine<TAG_RUN>(FieldStatus(Status));
  ReportResults(Service, Module, TRUE, Cycle);
  ReportAttribute(Service, Module, gClassName, "class", nullptr, 0);
  ReportAttribute(Service, Module, gFirmwareVersionName, "firmware-version", Cycle->FirmwareVersion,
                  sizeof(Cycle->FirmwareVersion));
}

// Writes the service's counters for an unloaded module and checks that none of its tests still runs.
VOID ServiceReportAfterUnload(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module) {
  if (!IsKnownService(Service)) {
    return;
  }
  ReportCountLine<TAG_AFTER>("contexts", ServiceSlot<TS_CONTEXT_COUNT>(Service, TS_SLOT_CONTEXT_COUNT)());
  ReportCountLine<TAG_AFTER>("registrations", ServiceSlot<TS_REGISTRATION_COUNT>(Service, TS_SLOT_REGISTRATION_COUNT)());
  // A run now must not reach the unloaded module: the service drops the registration of a module
  // whose image is gone instead of calling into released memory.
  EFI_STATUS Status = ServiceSlot<TS_CLEAR_RESULTS>(Service, TS_SLOT_CLEAR_RESULTS)();
  if (Status != EFI_SUCCESS) {
    ReportFailure("ClearResults", Status);
    return;
  }
  // EFI_NOT_FOUND is the expected answer: nothing is left to run.
  Status = ServiceSlot<TS_RUN_TESTS>(Service, TS_SLOT_RUN_TESTS)(nullptr);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    ReportFailure("RunTests", Status);
  }
  ReportCountLine<TAG_AFTER>("results", ReportResults(Service, Module, FALSE, nullptr));
}
