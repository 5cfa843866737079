// Tests of the driver reference count.
#include "provisioning/driver_ref.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/status_values.h"

namespace {

// Checks _UpdateDriverRef, which keeps a one-byte holder count per driver in a firmware variable
// named after the driver's file. Tests seed the variable with SetCount, run operations on a path
// and compare the returned status, the count handed back and what Stored finds afterwards, often
// with the console text as well. Create starts at 1, acquire adds one, and release takes one away
// and deletes the variable at 0. The fixture's helpers reach the variable store through fw
// directly, so they work even while a failure is injected into SetVariable.
class DriverRefTest : public FirmwareTest {
 protected:
  // Stores the raw count data of variable Name.
  void SetCount(const std::u16string &Name, std::vector<UINT8> Data) {
    fw.SetVariable(Name, gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Data);
  }
  // The stored count data, empty when the variable is absent.
  std::vector<UINT8> Stored(const std::u16string &Name) const {
    auto Var = fw.GetVariable(Name, gDiagsVariableGuid);
    return Var ? Var->Data : std::vector<UINT8>{};
  }
  bool Present(const std::u16string &Name) const { return fw.GetVariable(Name, gDiagsVariableGuid).has_value(); }

  const CHAR16 *Path = u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi";
};

TEST_F(DriverRefTest, LifeCycleFromCreateToDeletion) {
  // A count left over from before must not be added to: creating over 3 gives 1, not 4.
  SetCount(u"TestSupport", {3});
  // 0xAA is no count these tests expect, so it shows whether the call wrote through the pointer.
  UINT8 Count = 0xAA;
  EXPECT_EQ(_UpdateDriverRef(Path, DriverRefCreate, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 1);
  EXPECT_EQ(Stored(u"TestSupport"), std::vector<UINT8>{1});
  // 0x00000002 is EFI_VARIABLE_BOOTSERVICE_ACCESS alone. Without the non-volatile bit the count
  // does not outlive a reset, just as the loaded driver does not.
  EXPECT_EQ(fw.GetVariable(u"TestSupport", gDiagsVariableGuid)->Attributes, 0x00000002u);

  EXPECT_EQ(_UpdateDriverRef(Path, DriverRefAcquire, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 2);
  EXPECT_EQ(Stored(u"TestSupport"), std::vector<UINT8>{2});

  EXPECT_EQ(_UpdateDriverRef(Path, DriverRefRelease, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 1);
  EXPECT_EQ(Stored(u"TestSupport"), std::vector<UINT8>{1});

  // Going from 1 to 0 removes the variable instead of storing a zero, so a later acquire finds no
  // count and fails.
  EXPECT_EQ(_UpdateDriverRef(Path, DriverRefRelease, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0);
  EXPECT_FALSE(Present(u"TestSupport"));

  // Deleting is a write with no data, so its attributes are left out of the check; each write that
  // stores a count has to carry the same ones.
  for (const fake::VariableWrite &Write : fw.VariableWrites()) {
    if (!Write.Data.empty()) {
      EXPECT_EQ(Write.Attributes, 0x00000002u);
    }
  }
  EXPECT_EQ(fw.ConOut().Ascii(), "");
}

TEST_F(DriverRefTest, UpdateOfAMissingOrOversizedCountFailsWithTheGetVariableMessage) {
  struct Row {
    DRIVER_REF_OP Op;
    std::vector<UINT8> Data;  // empty: no variable
    EFI_STATUS Expected;
    std::string Message;
  };
  const Row Rows[] = {
      {DriverRefAcquire, {}, EFI_NOT_FOUND, ErrorHex(0xE)},
      {DriverRefRelease, {}, EFI_NOT_FOUND, ErrorHex(0xE)},
      {DriverRefAcquire, {1, 1}, EFI_BUFFER_TOO_SMALL, ErrorHex(0x5)},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Op);
    fw.ConOut().Clear();
    if (!R.Data.empty()) {  // the rows without a variable come first
      SetCount(u"TestSupport", R.Data);
    }
    UINT8 Count = 0xAA;
    EXPECT_EQ(_UpdateDriverRef(Path, R.Op, &Count), R.Expected);
    EXPECT_EQ(Count, 0xAA);
    EXPECT_EQ(Stored(u"TestSupport"), R.Data);
    EXPECT_EQ(fw.ConOut().Ascii(), std::string("_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: ") +
                                       R.Message + "\r\n");
  }
}

TEST_F(DriverRefTest, UnknownOpWritesTheCountBackUnchanged) {
  SetCount(u"TestSupport", {4});
  UINT8 Count = 0;
  // 3 matches no operation, so the value read is written back without a step up or down and the
  // call still succeeds.
  EXPECT_EQ(_UpdateDriverRef(Path, 3, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 4);
  EXPECT_EQ(Stored(u"TestSupport"), std::vector<UINT8>{4});
}

TEST_F(DriverRefTest, TheCountSaturatesAt255AndStaysThere) {
  // 254 is the last value that still counts: one acquire gives 255, and from there acquire and
  // release both leave 255. The byte can then no longer tell how many holders there are, so
  // stepping down could reach 0 with a holder left.
  SetCount(u"TestSupport", {254});
  UINT8 Count = 0;
  EXPECT_EQ(_UpdateDriverRef(Path, DriverRefAcquire, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 255);
  for (DRIVER_REF_OP Op : {DriverRefAcquire, DriverRefRelease, DriverRefRelease}) {
    Count = 0xAA;
    EXPECT_EQ(_UpdateDriverRef(Path, Op, &Count), EFI_SUCCESS);
    EXPECT_EQ(Count, 255);
    EXPECT_EQ(Stored(u"TestSupport"), std::vector<UINT8>{255});
  }
  // Only a fresh start, which counts anew, brings it down.
  EXPECT_EQ(_UpdateDriverRef(Path, DriverRefCreate, &Count), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"TestSupport"), std::vector<UINT8>{1});
  EXPECT_EQ(fw.ConOut().Ascii(), "");
}

// The variable name is cut from the path: drop everything through the last backslash, then stop at
// the first dot. So "Tool.ia32.efi" gives "Tool", and the dot in "Dir.d" is ignored because it
// lies in a directory name.
TEST_F(DriverRefTest, NameIsTheLastComponentUpToItsFirstDot) {
  struct Row {
    std::u16string Path;
    std::u16string Name;
  };
  const Row Rows[] = {
      {u"\\EFI\\Drivers\\TestSupport.efi", u"TestSupport"},
      {u"\\EFI\\Tools\\Tool.ia32.efi", u"Tool"},
      {u"\\EFI\\Tools\\NoDot", u"NoDot"},
      {u"Plain.efi", u"Plain"},
      {u"\\Dir.d\\Last", u"Last"},
      {u"\\EFI\\" + std::u16string(63, u'n') + u".efi", std::u16string(63, u'n')},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(std::string(R.Name.begin(), R.Name.end()));
    UINT8 Count = 0;
    EXPECT_EQ(_UpdateDriverRef(R.Path.c_str(), DriverRefCreate, &Count), EFI_SUCCESS);
    EXPECT_EQ(Stored(R.Name), std::vector<UINT8>{1});
  }
  // One variable per row and no more, which also catches a stray one written under a second name.
  EXPECT_EQ(fw.Variables().size(), std::size(Rows));
}

TEST_F(DriverRefTest, BaseNameOver63CharactersIsRefusedWithoutTouchingTheStore) {
  std::u16string Long = u"\\EFI\\" + std::u16string(64, u'n') + u".efi";
  // This is the name a 64-character base name would have if it were cut to 63, so a call that
  // shortened it would change this count of 2.
  SetCount(std::u16string(63, u'n'), {2});
  for (DRIVER_REF_OP Op : {DriverRefCreate, DriverRefAcquire, DriverRefRelease}) {
    UINT8 Count = 0xAA;
    EXPECT_EQ(_UpdateDriverRef(Long.c_str(), Op, &Count), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Count, 0xAA);
  }
  EXPECT_EQ(fw.Variables().size(), 1u);
  EXPECT_EQ(Stored(std::u16string(63, u'n')), std::vector<UINT8>{2});
}

TEST_F(DriverRefTest, FailedWritesReportAsGiven) {
  // Creation: an error is printed and returned, and the count is not written.
  fw.FailAlways(fake::Service::SetVariable, EFI_WRITE_PROTECTED);
  UINT8 Count = 0xAA;
  EXPECT_EQ(_UpdateDriverRef(Path, DriverRefCreate, &Count), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Count, 0xAA);
  EXPECT_EQ(fw.ConOut().Ascii(), "ERROR Status: " + ErrorHex(0x8) + "\r\n");
  EXPECT_FALSE(Present(u"TestSupport"));

  // Update: the new count is handed back, the store keeps the old one, no message.
  fw.ConOut().Clear();
  SetCount(u"TestSupport", {2});
  EXPECT_EQ(_UpdateDriverRef(Path, DriverRefAcquire, &Count), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Count, 3);
  EXPECT_EQ(Stored(u"TestSupport"), std::vector<UINT8>{2});
  EXPECT_EQ(fw.ConOut().Ascii(), "");
}

// Each operation's calls given each status their service can return: creation takes a warning as success;
// an update fails only on an error of its read, and returns its write's status unchanged.
TEST_F(DriverRefTest, EveryCallOfEachOperationGivenEachStatus) {
  const EFI_STATUS GIVEN = 0xFFFFFFFF;  // the status the call was given
  const std::string GetMessage = "_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: 0x";
  struct Outcome {
    EFI_STATUS Status;           // or GIVEN
    UINT8 Count;                 // what the caller's count holds (0xAA: untouched)
    std::vector<UINT8> Stored;   // empty: absent
    std::string Message;         // printed with the status given, or nothing
  };
  struct Row {
    DRIVER_REF_OP Op;
    fake::Service S;
    const char *Step;
    Outcome OnError, OnWarning;
  };
  const Row Rows[] = {
      {DriverRefCreate, fake::Service::SetVariable, "create: write", {GIVEN, 0xAA, {3}, "ERROR Status: 0x"},
       {EFI_SUCCESS, 1, {1}, ""}},
      {DriverRefAcquire, fake::Service::GetVariable, "acquire: read", {GIVEN, 0xAA, {3}, GetMessage},
       {EFI_SUCCESS, 4, {4}, ""}},
      {DriverRefAcquire, fake::Service::SetVariable, "acquire: write", {GIVEN, 4, {3}, ""}, {GIVEN, 4, {4}, ""}},
      {DriverRefRelease, fake::Service::GetVariable, "release: read", {GIVEN, 0xAA, {3}, GetMessage},
       {EFI_SUCCESS, 2, {2}, ""}},
      {DriverRefRelease, fake::Service::SetVariable, "release: write", {GIVEN, 2, {3}, ""}, {GIVEN, 2, {2}, ""}},
  };
  for (const Row &R : Rows) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(R.S)) {
      SCOPED_TRACE(testing::Message() << R.Step << " gives 0x" << std::hex << Injected);
      SetCount(u"TestSupport", {3});
      fw.ConOut().Clear();
      fw.FailCall(R.S, 1, Injected);
      const Outcome &O = EFI_ERROR(Injected) ? R.OnError : R.OnWarning;
      UINT8 Count = 0xAA;
      EXPECT_EQ(_UpdateDriverRef(Path, R.Op, &Count), O.Status == GIVEN ? Injected : O.Status);
      fw.ClearFailures();
      EXPECT_EQ(Count, O.Count);
      EXPECT_EQ(Stored(u"TestSupport"), O.Stored);
      EXPECT_EQ(fw.ConOut().Ascii(), O.Message.empty() ? "" : O.Message + StatusDigits(Injected) + "\r\n");
    }
  }
  // The deleting write of a release from 1 passes its status on too, with the count at 0.
  for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::SetVariable)) {
    SCOPED_TRACE(testing::Message() << "release from 1: delete gives 0x" << std::hex << Injected);
    SetCount(u"TestSupport", {1});
    fw.FailCall(fake::Service::SetVariable, 1, Injected);
    UINT8 Count = 0xAA;
    EXPECT_EQ(_UpdateDriverRef(Path, DriverRefRelease, &Count), Injected);
    fw.ClearFailures();
    EXPECT_EQ(Count, 0);
    EXPECT_EQ(Present(u"TestSupport"), EFI_ERROR(Injected));
  }
}

}  // namespace
