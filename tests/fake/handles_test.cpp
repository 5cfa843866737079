// Tests of the fake firmware's handle and protocol database.
#include <gtest/gtest.h>

#include <set>

#include "fake/fake_firmware.h"

namespace {

using fake::FakeFirmware;

// Protocol GUIDs the tests install; the module never sees them.
EFI_GUID kGuidA = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
EFI_GUID kGuidB = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
EFI_GUID kGuidC = {0xC, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

// Gives each test a new database that already holds two handles, Agent and Controller. Both carry
// kGuidC alone, so searches for kGuidA or kGuidB do not find them, but a count of all handles
// includes them.
struct DatabaseTest : ::testing::Test {
  FakeFirmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // The addresses of these ints serve as interface pointers. The tests compare the pointers and do
  // not use the values.
  int A = 0, B = 0, C = 0;
  // Two handles as an agent and a controller for opens.
  EFI_HANDLE Agent = nullptr;
  EFI_HANDLE Controller = nullptr;
  void SetUp() override {
    // A null handle asks the install to create one and write it back.
    ASSERT_EQ(Fw.Install(&Agent, kGuidC, &C), EFI_SUCCESS);
    ASSERT_EQ(Fw.Install(&Controller, kGuidC, &C), EFI_SUCCESS);
  }
};

// A handle exists from the first protocol installed on it until the last is removed, and its value
// is not handed out again while the database lives.
TEST_F(DatabaseTest, HandleLivesWhileItCarriesAProtocol) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &kGuidB, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  EXPECT_EQ(Fw.Interface(Handle, kGuidB), &B);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidA, &A), EFI_SUCCESS);
  EXPECT_TRUE(Fw.HandleExists(Handle));
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidB, &B), EFI_SUCCESS);
  EXPECT_FALSE(Fw.HandleExists(Handle));
  // Handle still holds the old non-null value, so the install takes it as an existing handle and
  // refuses it rather than creating a new one.
  EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, &A), EFI_INVALID_PARAMETER);
  // The dead handle is in the set too, so reusing its value would also fail the loop below.
  std::set<EFI_HANDLE> Seen = {Agent, Controller, Handle};
  for (int I = 0; I < 20; ++I) {
    EFI_HANDLE Fresh = nullptr;
    ASSERT_EQ(Fw.Install(&Fresh, kGuidA, &A), EFI_SUCCESS);
    EXPECT_TRUE(Seen.insert(Fresh).second) << "handle value reused";
    ASSERT_EQ(Bs->UninstallProtocolInterface(Fresh, &kGuidA, &A), EFI_SUCCESS);
  }
}

TEST_F(DatabaseTest, InstallAndUninstallRules) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Fw.Install(&Handle, kGuidA, &A), EFI_SUCCESS);
  // Non-null but not in the database, so it tests an unknown handle rather than a request for a
  // new one.
  EFI_HANDLE Unknown = &B;
  EFI_HANDLE Fresh = nullptr;
  // A handle carries at most one interface per GUID, so a second install of kGuidA is refused even
  // with a different pointer.
  EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(nullptr, &kGuidA, EFI_NATIVE_INTERFACE, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(&Fresh, nullptr, EFI_NATIVE_INTERFACE, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(&Unknown, &kGuidA, EFI_NATIVE_INTERFACE, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(&Fresh, &kGuidA, static_cast<EFI_INTERFACE_TYPE>(1), &A),
            EFI_INVALID_PARAMETER);
  // The refused installs must not have created a handle on the way.
  EXPECT_EQ(Fresh, nullptr);
  // An uninstall has to match both the GUID and the interface pointer. A mismatch on a live handle
  // is EFI_NOT_FOUND, while an unknown handle is EFI_INVALID_PARAMETER.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidA, &B), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidB, &B), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Unknown, &kGuidA, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.Interface(Handle, kGuidA), &A);
}

TEST_F(DatabaseTest, OpenedByDriverCannotBeUninstalled) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Fw.Install(&Handle, kGuidA, &A), EFI_SUCCESS);
  void *Interface = nullptr;
  ASSERT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // The BY_DRIVER open is what blocks the removal. Closing with the same agent and controller
  // lifts it.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidA, &A), EFI_ACCESS_DENIED);
  ASSERT_EQ(Bs->CloseProtocol(Handle, &kGuidA, Agent, Controller), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidA, &A), EFI_SUCCESS);  // a GET_PROTOCOL open does not block
  EXPECT_FALSE(Fw.HandleExists(Handle));
}

TEST_F(DatabaseTest, OpenProtocolRecordsOpensAndEnforcesDriverRules) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Fw.Install(&Handle, kGuidA, &A), EFI_SUCCESS);
  void *Interface = nullptr;
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, &A);
  // Repeating an open with the same agent, controller and attributes raises the count of the
  // existing record instead of adding one.
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // A second BY_DRIVER open by the same agent and controller reports that the driver is already
  // there. The next call comes from another agent and is denied, because the interface has one
  // driver at a time.
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, Controller, Agent, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // Starts non-null so that the null check below proves the failed open cleared it.
  Interface = &B;
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidB, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Interface, nullptr);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, nullptr, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // A BY_DRIVER open needs an agent to record as the owner, so a null one is refused.
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, nullptr, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, 0x40), EFI_INVALID_PARAMETER);

  // The three successful opens leave two records: the GET_PROTOCOL pair merged with a count of 2,
  // then the BY_DRIVER open. The refused calls add nothing.
  auto Info = Fw.OpenInfo(Handle, kGuidA);
  ASSERT_EQ(Info.size(), 2u);
  EXPECT_EQ(Info[0].AgentHandle, Agent);
  EXPECT_EQ(Info[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(Info[0].OpenCount, 2u);
  EXPECT_EQ(Info[1].ControllerHandle, Controller);
  EXPECT_EQ(Info[1].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);

  // The service returns the records in a pool block that the caller has to free.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->OpenProtocolInformation(Handle, &kGuidA, &Entries, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Entries[1].AgentHandle, Agent);
  EXPECT_EQ(Entries[1].OpenCount, 1u);
  EXPECT_TRUE(Fw.Block(Entries).has_value());
  EXPECT_EQ(Bs->FreePool(Entries), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocolInformation(Handle, &kGuidB, &Entries, &Count), EFI_NOT_FOUND);
}

TEST_F(DatabaseTest, HandleProtocolIsAnOpenByHandleProtocol) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Fw.Install(&Handle, kGuidA, &A), EFI_SUCCESS);
  void *Interface = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &A);
  EXPECT_EQ(Bs->HandleProtocol(Handle, &kGuidB, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(Interface, nullptr);
  // The address of A is no handle, which is a bad argument. A live handle without the protocol
  // gives EFI_UNSUPPORTED instead.
  EXPECT_EQ(Bs->HandleProtocol(&A, &kGuidA, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->HandleProtocol(Handle, &kGuidA, nullptr), EFI_INVALID_PARAMETER);
  // Of the four calls, the one that succeeded is recorded.
  auto Info = Fw.OpenInfo(Handle, kGuidA);
  ASSERT_EQ(Info.size(), 1u);
  EXPECT_EQ(Info[0].Attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

TEST_F(DatabaseTest, UninstallMultipleIsAllOrNothing) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Fw.Install(&Handle, kGuidA, &A), EFI_SUCCESS);
  ASSERT_EQ(Fw.Install(&Handle, kGuidB, &B), EFI_SUCCESS);
  // The arguments are GUID and interface pairs ended by a null. The first pair is valid and the
  // second names the wrong pointer for kGuidB, so a service that removed pairs as it went would
  // already have lost kGuidA.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &A, &kGuidB, &A, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &A, &kGuidC, &C, nullptr),
            EFI_INVALID_PARAMETER);
  // Both failed calls must leave the two protocols in place; a partial removal would show 1 here.
  EXPECT_EQ(Fw.ProtocolsOn(Handle).size(), 2u);
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &A, &kGuidB, &B, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.HandleExists(Handle));
}

TEST_F(DatabaseTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE Handle = nullptr;
  // The second pair repeats the GUID of the first and fails. The first is undone, which also
  // removes the new handle and leaves Handle null.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &A, &kGuidA, &B, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, nullptr);
  EXPECT_TRUE(Fw.HandlesWith(kGuidA).empty());
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &A, &kGuidB, &B, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fw.Interface(Handle, kGuidB), &B);
  // On an existing handle the undo takes back kGuidC alone: kGuidB was there before the call,
  // which is why its pair fails.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidC, &C, &kGuidB, &B, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Fw.HasProtocol(Handle, kGuidC));
}

TEST_F(DatabaseTest, LocateServicesFollowTheDatabase) {
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ(Fw.Install(&First, kGuidA, &A), EFI_SUCCESS);
  ASSERT_EQ(Fw.Install(&Second, kGuidA, &A), EFI_SUCCESS);
  ASSERT_EQ(Fw.Install(&Second, kGuidB, &B), EFI_SUCCESS);  // B on the later handle first
  ASSERT_EQ(Fw.Install(&First, kGuidB, &C), EFI_SUCCESS);

  void *Interface = nullptr;
  // LocateProtocol returns the interface that was installed first, not the one on the oldest
  // handle: &B went onto Second before &C went onto First.
  EXPECT_EQ(Bs->LocateProtocol(&kGuidB, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &B);
  EFI_GUID Missing = {0xDEAD, 0, 0, {0}};
  EXPECT_EQ(Bs->LocateProtocol(&Missing, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);

  // From here to the end of the test, pool allocations are charged to Agent, which the owner check
  // and the final leak check rely on.
  fake::FakeFirmware::RunAs As(Fw, Agent);
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], First);
  EXPECT_EQ(Buffer[1], Second);
  ASSERT_TRUE(Fw.Block(Buffer).has_value());
  EXPECT_EQ(Fw.Block(Buffer)->Owner, Agent);
  EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer), EFI_SUCCESS);
  // First and Second plus the two handles from SetUp.
  EXPECT_EQ(Count, 4u);
  EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &Missing, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &Count, &Buffer), EFI_INVALID_PARAMETER);

  EFI_HANDLE Handles[4];
  // The size is in bytes and has room for one handle, while two match. The failed call writes back
  // the size needed, so the same variable makes the second call succeed.
  UINTN Size = sizeof(EFI_HANDLE);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Handles), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Handles), EFI_SUCCESS);
  EXPECT_EQ(Handles[1], Second);

  EFI_GUID **Guids = nullptr;
  ASSERT_EQ(Bs->ProtocolsPerHandle(Second, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  // GUIDs come in install order, and Second received kGuidA before kGuidB. The array is freed as
  // one block, not entry by entry.
  EXPECT_EQ(Guids[1]->Data1, kGuidB.Data1);
  EXPECT_EQ(Bs->FreePool(Guids), EFI_SUCCESS);
  // Holds because each buffer returned above was freed.
  EXPECT_TRUE(Fw.LeakedBlocks(Agent).empty());
}

}  // namespace
