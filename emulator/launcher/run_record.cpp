// Keeping one run's findings for the screen and the report files.
#include "emulator/launcher/run_record.h"

namespace {

// Returns TRUE when two terminated ASCII texts are equal.
BOOLEAN SameAscii(const CHAR8 *First, const CHAR8 *Second) {
  while (*First != '\0' && *First == *Second) {
    ++First;
    ++Second;
  }
  return *First == *Second;
}

// Returns TRUE when two cycles gave the same results and firmware version.
BOOLEAN SameCycle(const RECORD_CYCLE *First, const RECORD_CYCLE *Second) {
  if (First->RowCount != Second->RowCount || !SameAscii(First->FirmwareVersion, Second->FirmwareVersion)) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < First->RowCount; ++Index) {
    const RECORD_ROW &A = First->Rows[Index];
    const RECORD_ROW &B = Second->Rows[Index];
    if (A.Number != B.Number || A.Code != B.Code || A.Pass != B.Pass || !SameAscii(A.Name, B.Name) ||
        !SameAscii(A.Message, B.Message)) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

// Copies a UCS-2 text as printable ASCII, cut to Capacity - 1 characters.
VOID RecordText(CHAR8 *Destination, UINTN Capacity, const CHAR16 *Source) {
  if (Capacity == 0) {
    return;
  }
  UINTN Length = 0;
  if (Source != nullptr) {
    for (; Source[Length] != u'\0' && Length + 1 < Capacity; ++Length) {
      CHAR16 Character = Source[Length];
      Destination[Length] = Character >= 0x20 && Character <= 0x7E ? static_cast<CHAR8>(Character) : '?';
    }
  }
  Destination[Length] = '\0';
}

// Keeps the first cycle with results and counts the later ones that differ from it.
VOID RecordCycle(RUN_RECORD *Record, const RECORD_CYCLE *Cycle) {
  ++Record->CyclesRun;
  if (Cycle->RowCount == 0) {
    return;
  }
  ++Record->CyclesWithResults;
  if (Record->CyclesWithResults == 1) {
    Record->First = *Cycle;
  } else if (!SameCycle(&Record->First, Cycle)) {
    ++Record->CyclesDiffering;
  }
}

// Returns how many rows of the cycle failed.
UINTN RecordFailures(const RECORD_CYCLE *Cycle) {
  UINTN Failures = 0;
  for (UINTN Index = 0; Index < Cycle->RowCount; ++Index) {
    Failures += Cycle->Rows[Index].Pass ? 0 : 1;
  }
  return Failures;
}
