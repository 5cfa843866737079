// Tests of the fake firmware's tables, call accounting and failure injection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake/fake_firmware.h"

namespace {

using fake::FakeFirmware;
using fake::Service;

// Exercises the fake firmware through the same service tables a program under test would call,
// then checks what the fake recorded. A test builds one FakeFirmware, arms a failure by service or
// by position among all calls, makes calls, and reads back statuses, call counts and live blocks.
// Only one instance may live at a time, so fakes are scoped to a test or a loop round. Failures
// must be armed before the calls they target, because counting starts when they are armed.
EFI_STATUS Allocate(FakeFirmware &Fw, void **Block) {
  return Fw.BootServices()->AllocatePool(EfiBootServicesData, 8, Block);
}

// Gives AddImage an entry point for a test that looks up the image's protocol but does not start
// it.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

TEST(FakeFirmwareTables, SystemTableHoldsTheServicesAndConsoles) {
  FakeFirmware Fw;
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  EXPECT_EQ(St->BootServices, Fw.BootServices());
  EXPECT_EQ(St->RuntimeServices, Fw.RuntimeServices());
  EXPECT_EQ(St->Hdr.Signature, 0x5453595320494249ull);
  EXPECT_EQ(Fw.BootServices()->Hdr.Signature, 0x56524553544F4F42ull);
  EXPECT_EQ(Fw.RuntimeServices()->Hdr.Signature, 0x56524553544E5552ull);
  EXPECT_EQ(St->ConIn, nullptr);
  EXPECT_EQ(St->NumberOfTableEntries, 0u);
  CHAR16 Out[] = u"out";
  CHAR16 Err[] = u"err";
  St->ConOut->OutputString(St->ConOut, Out);
  St->StdErr->OutputString(St->StdErr, Err);
  EXPECT_EQ(Fw.ConOut().Ascii(), "out");
  EXPECT_EQ(Fw.StdErr().Ascii(), "err");
  EXPECT_EQ(FakeFirmware::Current(), &Fw);
}

// On a 64-bit host every block of pool, every handle and the tables the fake hands out lie above 4 GiB, so that
// a pointer or handle cut to 32 bits anywhere in the code under test reads as another one and fails its test.
TEST(FakeFirmwareTables, OnA64BitHostWhatTheFakeHandsOutLiesAbove4GiB) {
  if (sizeof(void *) != 8) {
    GTEST_SKIP() << "a 32-bit host has nothing above 4 GiB";
  }
  FakeFirmware Fw;
  void *Block = nullptr;
  ASSERT_EQ(Allocate(Fw, &Block), EFI_SUCCESS);
  EFI_HANDLE Handle = nullptr;
  static EFI_GUID Guid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(Fw.BootServices()->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  const uintptr_t Low = 0xFFFFFFFFu;
  EXPECT_GT(reinterpret_cast<uintptr_t>(Block), Low);
  EXPECT_GT(reinterpret_cast<uintptr_t>(Handle), Low);
  EXPECT_GT(reinterpret_cast<uintptr_t>(Fw.SystemTable()), Low);
  EXPECT_GT(reinterpret_cast<uintptr_t>(Fw.BootServices()), Low);
  EXPECT_EQ(Fw.BootServices()->FreePool(Block), EFI_SUCCESS);
}

// The slots of a service table behind its 24-byte header, as the table's words.
std::vector<const void *> SlotsOf(const void *Table, size_t Slots) {
  // The table is copied as raw words instead of being read by member name, so the reserved slot is
  // seen too. This relies on each slot being one pointer wide.
  std::vector<const void *> Words(Slots);
  std::memcpy(Words.data(), static_cast<const UINT8 *>(Table) + 24, Slots * sizeof(void *));
  return Words;
}

TEST(FakeFirmwareTables, EverySlotHasAnEntryOfItsOwn) {
  // EFI 1.10: 43 boot-service slots, indexes 0 to 42 (index 17, between HandleProtocol and
  // RegisterProtocolNotify, is reserved), and 11 runtime-service slots.
  FakeFirmware Fw;
  std::vector<const void *> Boot = SlotsOf(Fw.BootServices(), 43);
  std::vector<const void *> Runtime = SlotsOf(Fw.RuntimeServices(), 11);
  EXPECT_EQ(Boot[17], nullptr);
  // Dropping the reserved slot leaves 42 boot entries followed by 11 runtime ones, 53 in all. Boot
  // index 18 becomes 17, which keeps positions in step with the Service values used in the failure
  // messages.
  Boot.erase(Boot.begin() + 17);
  std::vector<const void *> All = Boot;
  All.insert(All.end(), Runtime.begin(), Runtime.end());
  for (size_t I = 0; I < All.size(); ++I) {
    EXPECT_NE(All[I], nullptr) << fake::ServiceName(static_cast<Service>(I));
    // Comparing only with earlier entries covers each pair once. Two slots sharing a function
    // would leave it unable to tell which service was called.
    for (size_t J = 0; J < I; ++J) EXPECT_NE(All[I], All[J]) << fake::ServiceName(static_cast<Service>(I));
  }
  EXPECT_EQ(All.size(), static_cast<size_t>(Service::Count));
}

TEST(FakeFirmwareTables, CurrentIsNullOnceTheFakeIsGone) {
  { FakeFirmware Fw; }
  // The inner braces above end the fake's life before this check; without them it would still be
  // current.
  EXPECT_EQ(FakeFirmware::Current(), nullptr);
}

TEST(FakeFirmwareDeathTest, SecondLiveInstanceAborts) {
  FakeFirmware Fw;
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end this test, and
  // the text must appear in the child's error output.
  EXPECT_DEATH({ FakeFirmware Second; }, "second FakeFirmware");
}

TEST(FakeFirmwareFailures, FailCallHitsOnlyTheNthCallOfThatService) {
  for (UINTN Nth = 1; Nth <= 3; ++Nth) {
    // A new fake for each Nth starts with no blocks, no counts and no failure left from the round
    // before.
    FakeFirmware Fw;
    void *Unrelated = nullptr;
    ASSERT_EQ(Allocate(Fw, &Unrelated), EFI_SUCCESS);  // made before FailCall: not counted
    Fw.FailCall(Service::AllocatePool, Nth, EFI_OUT_OF_RESOURCES);
    for (UINTN Call = 1; Call <= 4; ++Call) {
      void *Block = nullptr;
      EFI_STATUS Status = Allocate(Fw, &Block);
      EXPECT_EQ(Status, Call == Nth ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS) << "Nth " << Nth << " call " << Call;
      EXPECT_EQ(Block == nullptr, Call == Nth);
      // The flag turns true at the failing call and stays true: for Nth 2 the four calls see
      // false, true, true, true.
      EXPECT_EQ(Fw.InjectedFailureHit(), Call >= Nth);
      Fw.BootServices()->SetMem(&Unrelated, 0, 0);  // another service does not advance the count
    }
    // The unrelated block and the three loop calls that succeed make four; the failed call leaves
    // no block behind.
    EXPECT_EQ(Fw.LiveBlocks().size(), 4u);
  }
}

TEST(FakeFirmwareFailures, FailNthCallCountsEveryService) {
  FakeFirmware Fw;
  EFI_HANDLE Image = Fw.AddImage(DriverEntry, nullptr, u"\\a.efi");
  // Armed after AddImage, so the three calls that count are HandleProtocol, AllocatePool and the
  // first GetVariable, which fails.
  Fw.FailNthCall(3, EFI_DEVICE_ERROR);
  void *Interface = nullptr;
  void *Block = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(Fw.BootServices()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Allocate(Fw, &Block), EFI_SUCCESS);
  EXPECT_EQ(Fw.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"x"), &gEfiDevicePathProtocolGuid, nullptr,
                                              &Size, nullptr),
            EFI_DEVICE_ERROR);
  // The same call again shows that the failure was used up: it now gets the real answer, since no
  // variable x was stored.
  EXPECT_EQ(Fw.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"x"), &gEfiDevicePathProtocolGuid, nullptr,
                                              &Size, nullptr),
            EFI_NOT_FOUND);
  // The call that was made to fail is counted and logged like the others, which is why GetVariable
  // appears twice.
  EXPECT_EQ(Fw.TotalCalls(), 4u);
  std::vector<Service> Expected = {Service::HandleProtocol, Service::AllocatePool, Service::GetVariable,
                                   Service::GetVariable};
  EXPECT_EQ(Fw.CallLog(), Expected);
  EXPECT_EQ(Fw.CallCount(Service::GetVariable), 2u);
}

TEST(FakeFirmwareFailures, FailAlwaysLastsUntilCleared) {
  FakeFirmware Fw;
  Fw.FailAlways(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  void *Block = nullptr;
  EXPECT_EQ(Allocate(Fw, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Allocate(Fw, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
  EXPECT_EQ(Fw.CallCount(Service::AllocatePool), 2u);
  Fw.ClearFailures();
  EXPECT_EQ(Allocate(Fw, &Block), EFI_SUCCESS);
  Fw.ResetCallCounts();
  EXPECT_EQ(Fw.TotalCalls(), 0u);
  // Both ClearFailures and ResetCallCounts have run by now, so this check does not tell which of
  // them resets the flag.
  EXPECT_FALSE(Fw.InjectedFailureHit());
}

TEST(FakeFirmwareFailures, VoidServicesAreCountedButNeverFail) {
  FakeFirmware Fw;
  Fw.FailAlways(Service::CopyMem, EFI_DEVICE_ERROR);
  Fw.FailNthCall(1, EFI_DEVICE_ERROR);  // aimed at the SetMem below: used up without effect
  UINT8 Bytes[4] = {1, 2, 3, 4};
  Fw.BootServices()->SetMem(Bytes, 2, 0xAA);
  // After SetMem the bytes are AA AA 03 04, and copying the first pair over the second makes all
  // four AA. The comparison therefore fails if either service skipped its work.
  Fw.BootServices()->CopyMem(Bytes + 2, Bytes, 2);
  const UINT8 Expected[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(std::memcmp(Bytes, Expected, 4), 0);
  EXPECT_FALSE(Fw.InjectedFailureHit());
  EXPECT_EQ(Fw.CallCount(Service::SetMem), 1u);
  EXPECT_EQ(Fw.CallCount(Service::CopyMem), 1u);
  void *Block = nullptr;
  EXPECT_EQ(Allocate(Fw, &Block), EFI_SUCCESS);  // the global failure was used by SetMem
}

TEST(FakeFirmwareFailures, UnneededServicesAnswerUnsupportedAndAreCounted) {
  FakeFirmware Fw;
  EXPECT_EQ(Fw.BootServices()->RegisterProtocolNotify(nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Fw.RuntimeServices()->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Fw.CallCount(Service::RegisterProtocolNotify), 1u);
  EXPECT_EQ(Fw.CallCount(Service::GetTime), 1u);
  Fw.FailCall(Service::GetTime, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw.RuntimeServices()->GetTime(nullptr, nullptr), EFI_DEVICE_ERROR);
}

TEST(FakeFirmwareFailures, ErrorStatusesAreErrorsAndNamesMatchTheTable) {
  for (int I = 0; I < static_cast<int>(Service::Count); ++I) {
    Service S = static_cast<Service>(I);
    // An empty list passes this loop without a check, so the Failable list below separately
    // requires entries for services that must be able to fail.
    for (EFI_STATUS Status : fake::ErrorStatusesOf(S)) EXPECT_TRUE(EFI_ERROR(Status)) << fake::ServiceName(S);
  }
  const Service Failable[] = {Service::AllocatePool, Service::FreePool, Service::GetVariable, Service::SetVariable,
                              Service::LoadImage, Service::StartImage, Service::UnloadImage,
                              Service::HandleProtocol, Service::LocateProtocol, Service::LocateHandleBuffer,
                              Service::OpenProtocol, Service::ConnectController,
                              Service::InstallProtocolInterface, Service::UninstallProtocolInterface,
                              Service::UninstallMultipleProtocolInterfaces};
  for (Service S : Failable) EXPECT_FALSE(fake::ErrorStatusesOf(S).empty()) << fake::ServiceName(S);
  for (int I = 0; I < static_cast<int>(Service::Count); ++I) {
    for (EFI_STATUS Status : fake::WarningStatusesOf(static_cast<Service>(I))) {
      // EFI_ERROR tests the top bit of a status, so a warning is a nonzero value with that bit
      // clear.
      EXPECT_TRUE(Status != EFI_SUCCESS && !EFI_ERROR(Status)) << fake::ServiceName(static_cast<Service>(I));
    }
  }
  EXPECT_EQ(fake::WarningStatusesOf(Service::StartImage), fake::AllWarnings());
  EXPECT_EQ(fake::WarningStatusesOf(Service::SetVariable), std::vector<EFI_STATUS>{3});  // EFI_WARN_WRITE_FAILURE
  EXPECT_EQ(fake::AllWarnings(), (std::vector<EFI_STATUS>{1, 2, 3, 4}));
  EXPECT_TRUE(fake::ErrorStatusesOf(Service::CopyMem).empty());
  EXPECT_STREQ(fake::ServiceName(Service::RaiseTPL), "RaiseTPL");
  EXPECT_STREQ(fake::ServiceName(Service::SetMem), "SetMem");
  EXPECT_STREQ(fake::ServiceName(Service::GetTime), "GetTime");
  EXPECT_STREQ(fake::ServiceName(Service::ResetSystem), "ResetSystem");
}

// An entry point that stores a variable, for warnings aimed at the StartImage that runs it.
EFI_STATUS EFIAPI StoringEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *Table) {
  UINT8 Value = 7;
  // The name v differs from the w used by the test itself, so finding v proves that this entry
  // point ran.
  return Table->RuntimeServices->SetVariable(const_cast<CHAR16 *>(u"v"), &gEfiDevicePathProtocolGuid,
                                             EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Value);
}

TEST(FakeFirmwareFailures, AWarningIsSuccessWithAWarning) {
  FakeFirmware Fw;
  EFI_HANDLE Image = Fw.AddImage(StoringEntry, nullptr, u"\\a.efi");
  UINT8 Value = 1;
  CHAR16 Name[] = u"w";
  // A warning does not replace the call as an error does: the variable is stored first, then the
  // warning is returned in place of EFI_SUCCESS.
  Fw.FailCall(Service::SetVariable, 1, EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(Fw.RuntimeServices()->SetVariable(Name, &gEfiDevicePathProtocolGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1,
                                              &Value),
            EFI_WARN_WRITE_FAILURE);
  EXPECT_TRUE(Fw.GetVariable(u"w", gEfiDevicePathProtocolGuid).has_value()) << "the write was done";
  EXPECT_TRUE(Fw.InjectedFailureHit());

  // A warning on a call that fails anyway leaves its error; an error still replaces the call.
  Fw.FailCall(Service::SetVariable, 1, EFI_WARN_WRITE_FAILURE);
  // Runtime access without boot-service access is an invalid attribute combination, so the call
  // fails by itself and the warning must not hide that error.
  EXPECT_EQ(Fw.RuntimeServices()->SetVariable(Name, &gEfiDevicePathProtocolGuid, EFI_VARIABLE_RUNTIME_ACCESS, 1,
                                              &Value),
            EFI_INVALID_PARAMETER);
  Fw.FailCall(Service::SetVariable, 1, EFI_DEVICE_ERROR);
  // Size 0 with no data would delete w. The injected error stops the call before it acts, so w
  // must still exist.
  EXPECT_EQ(Fw.RuntimeServices()->SetVariable(Name, &gEfiDevicePathProtocolGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0,
                                              nullptr),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(Fw.GetVariable(u"w", gEfiDevicePathProtocolGuid).has_value()) << "the failed deletion did nothing";

  // The warning of a StartImage is its own: the image runs, its own calls succeed, and it stays loaded.
  Fw.FailCall(Service::StartImage, 1, EFI_WARN_UNKNOWN_GLYPH);
  // The image calls SetVariable while StartImage is still running. The warning must reach the
  // outer call only, and must not make the fake treat the start as failed.
  EXPECT_EQ(Fw.Start(Image), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_TRUE(Fw.ImageStarted(Image));
  EXPECT_TRUE(Fw.GetVariable(u"v", gEfiDevicePathProtocolGuid).has_value());

  // The multiple-interface services take warnings as the others do.
  EFI_HANDLE Handle = nullptr;
  // Only the address of this variable matters: it stands as the interface pointer that the lookup
  // must return.
  int Interface = 0;
  Fw.FailAlways(Service::InstallMultipleProtocolInterfaces, EFI_WARN_BUFFER_TOO_SMALL);
  // A null Handle asks for a new one, and the closing nullptr ends the list of GUID and interface
  // pairs. The handle must be filled in despite the warning for the lookup below to work.
  EXPECT_EQ(Fw.BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &Interface,
                                                                  nullptr),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Fw.Interface(Handle, gEfiDevicePathProtocolGuid), &Interface);
}

}  // namespace
