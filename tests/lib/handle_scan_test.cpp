#include "lib/handle_scan.h"

#include <vector>

#include "lib/globals.h"
#include "tests/support/fixtures.h"

namespace {

// A bus driver D managing controller C (opened by driver) and a child H of C (C opened for H as child).
class HandleScanTest : public FirmwareTest {
 protected:
  HandleScanTest() {
    Driver = fw.AddImage(nullptr, nullptr, u"\\bus.efi");
    EXPECT_EQ(fw.Install(&Driver, gEfiDriverBindingProtocolGuid, &Binding), EFI_SUCCESS);
    EXPECT_EQ(fw.Install(&Driver, gEfiComponentNameProtocolGuid, &Name), EFI_SUCCESS);
    Controller = fw.AddBootDevice(DiskDevicePath());
    Bytes ChildPath = PathOf({AcpiRootNode(), PciNode(0x1F, 2), HardDriveNode(2)});
    Child = fw.AddBootDevice(ChildPath);
    VOID *Interface = nullptr;
    EXPECT_EQ(gBootServices->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Interface, Driver, Controller,
                                          EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    EXPECT_EQ(gBootServices->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Interface, Driver, Child,
                                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
    Baseline = fw.LiveBlocks().size();
  }

  // The flag word of Handle from a scan's output.
  static UINT32 FlagOf(EFI_HANDLE Handle, UINTN Count, EFI_HANDLE *Handles, UINT32 *Flags) {
    for (UINTN I = 0; I < Count; I++) {
      if (Handles[I] == Handle) {
        return Flags[I];
      }
    }
    ADD_FAILURE() << "handle not listed";
    return 0;
  }


 public:
  EFI_DRIVER_BINDING_PROTOCOL Binding = {};
  EFI_COMPONENT_NAME_PROTOCOL Name = {};
  EFI_HANDLE Driver = nullptr;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Child = nullptr;
  size_t Baseline = 0;
};

TEST_F(HandleScanTest, ClassifiesRelativeToADriverOrAController) {
  struct Case {
    const char *Name;
    EFI_HANDLE HandleScanTest::*Driver;
    EFI_HANDLE HandleScanTest::*Controller;
    UINT32 DriverFlags, ControllerFlags, ChildFlags;
  };
  // The driver's own protocols: loaded image 0x001, driver binding 0x002, component name 0x040.
  const UINT32 DriverProtocols = 0x043;
  const Case Cases[] = {
      // Driver given: the bus driver is 0x004 (it drives a controller) and 0x008 (it opened one for a
      // child); the controller it drives 0x280; the child of the scanned controller 0x480.
      {"driver and controller", &HandleScanTest::Driver, &HandleScanTest::Controller, DriverProtocols | 0x00C,
       0x280, 0x480},
      {"driver and the child", &HandleScanTest::Driver, &HandleScanTest::Child, DriverProtocols | 0x00C, 0x280,
       0x080},
      // Driver NULL: the agent that drives the controller 0x004; for the child, the parent 0x100 and the
      // agent that opened the parent for it 0x008.
      {"controller alone", nullptr, &HandleScanTest::Controller, DriverProtocols | 0x004, 0x080, 0x080},
      {"child alone", nullptr, &HandleScanTest::Child, DriverProtocols | 0x008, 0x180, 0x080},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_HANDLE D = C.Driver ? this->*C.Driver : nullptr;
    EFI_HANDLE K = C.Controller ? this->*C.Controller : nullptr;
    UINTN DriverIndex = 7, ControllerIndex = 7, Count = 0;
    EFI_HANDLE *Handles = nullptr;
    UINT32 *Flags = nullptr;
    ASSERT_EQ(ScanHandleRelations(D, &DriverIndex, K, &ControllerIndex, &Count, &Handles, &Flags), EFI_SUCCESS);
    std::vector<EFI_HANDLE> All = fw.Handles();
    ASSERT_EQ(Count, All.size());
    if (D != nullptr) {
      EXPECT_EQ(Handles[DriverIndex], D);
    } else {
      EXPECT_EQ(DriverIndex, 0xFFFFFFFFu);
    }
    EXPECT_EQ(Handles[ControllerIndex], K);
    EXPECT_EQ(FlagOf(Driver, Count, Handles, Flags), C.DriverFlags);
    EXPECT_EQ(FlagOf(Controller, Count, Handles, Flags), C.ControllerFlags);
    EXPECT_EQ(FlagOf(Child, Count, Handles, Flags), C.ChildFlags);
    EXPECT_EQ(fw.LiveBlocks().size(), Baseline + 2) << fw.LeakReport();
    EXPECT_EQ(fw.Block(Flags)->Type, EfiBootServicesData);
    gBootServices->FreePool(Handles);
    gBootServices->FreePool(Flags);
  }
}

TEST_F(HandleScanTest, HandlesNotListedLeaveTheirIndexUnset) {
  int Other;
  UINTN DriverIndex = 0, ControllerIndex = 0, Count = 0;
  EFI_HANDLE *Handles = nullptr;
  UINT32 *Flags = nullptr;
  ASSERT_EQ(ScanHandleRelations(&Other, &DriverIndex, &Other, &ControllerIndex, &Count, &Handles, &Flags),
            EFI_SUCCESS);
  EXPECT_EQ(DriverIndex, 0xFFFFFFFFu);
  EXPECT_EQ(ControllerIndex, 0xFFFFFFFFu);
  gBootServices->FreePool(Handles);
  gBootServices->FreePool(Flags);
}

TEST_F(HandleScanTest, FailuresZeroTheOutputsAndFreeWhatWasObtained) {
  struct Case {
    fake::Service Failing;
    EFI_STATUS Status;
  };
  const Case Cases[] = {{fake::Service::LocateHandleBuffer, EFI_NOT_FOUND},
                        {fake::Service::AllocatePool, EFI_OUT_OF_RESOURCES}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(fake::ServiceName(C.Failing));
    UINTN DriverIndex = 0, Count = 5;
    EFI_HANDLE *Handles = reinterpret_cast<EFI_HANDLE *>(&Count);
    UINT32 *Flags = reinterpret_cast<UINT32 *>(&Count);
    fw.FailCall(C.Failing, 1, C.Status);
    EXPECT_EQ(ScanHandleRelations(Driver, &DriverIndex, nullptr, nullptr, &Count, &Handles, &Flags), C.Status);
    fw.ClearFailures();
    EXPECT_EQ(DriverIndex, 0xFFFFFFFFu);
    EXPECT_EQ(Count, 0u);
    EXPECT_EQ(Handles, nullptr);
    EXPECT_EQ(Flags, nullptr);
    EXPECT_EQ(fw.LiveBlocks().size(), Baseline) << fw.LeakReport();
  }
}

TEST_F(HandleScanTest, MissingRequiredOutputIsRejected) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  UINT32 *Flags = nullptr;
  EXPECT_EQ(ScanHandleRelations(Driver, nullptr, nullptr, nullptr, nullptr, &Handles, &Flags), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ScanHandleRelations(Driver, nullptr, nullptr, nullptr, &Count, nullptr, &Flags), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ScanHandleRelations(Driver, nullptr, nullptr, nullptr, &Count, &Handles, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.LiveBlocks().size(), Baseline);
}

// A driver, a controller and a child that carry no device path, so that every device bit comes from a
// relation; and a handle with the configuration and diagnostics protocols.
class BareHandleScanTest : public HandleScanTest {
 protected:
  BareHandleScanTest() {
    EXPECT_EQ(fw.Install(&Bus, DummyGuid, &Dummy), EFI_SUCCESS);
    EXPECT_EQ(fw.Install(&Leaf, DummyGuid, &Dummy), EFI_SUCCESS);
    EXPECT_EQ(fw.Install(&Tools, gEfiDriverConfigurationProtocolGuid, &Dummy), EFI_SUCCESS);
    EXPECT_EQ(fw.Install(&Tools, gEfiDriverDiagnosticsProtocolGuid, &Dummy), EFI_SUCCESS);
    VOID *Interface = nullptr;
    EXPECT_EQ(gBootServices->OpenProtocol(Bus, &DummyGuid, &Interface, Driver, Bus, EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    EXPECT_EQ(gBootServices->OpenProtocol(Bus, &DummyGuid, &Interface, Driver, Leaf,
                                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
    Baseline = fw.LiveBlocks().size();
  }
  // The flag words of Driver, Bus, Leaf and Tools from one scan, which must succeed.
  std::vector<UINT32> Scan(EFI_HANDLE D, EFI_HANDLE K, EFI_STATUS *Status = nullptr) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    UINT32 *Flags = nullptr;
    EFI_STATUS Result = ScanHandleRelations(D, nullptr, K, nullptr, &Count, &Handles, &Flags);
    if (Status != nullptr) *Status = Result;
    if (Result != EFI_SUCCESS) return {};
    std::vector<UINT32> Words;
    for (EFI_HANDLE Handle : {Driver, Bus, Leaf, Tools}) Words.push_back(FlagOf(Handle, Count, Handles, Flags));
    gBootServices->FreePool(Handles);
    gBootServices->FreePool(Flags);
    return Words;
  }

 public:
  EFI_GUID DummyGuid = {0x1D1E5C0A, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
  int Dummy = 0;
  EFI_HANDLE Bus = nullptr;
  EFI_HANDLE Leaf = nullptr;
  EFI_HANDLE Tools = nullptr;
};

TEST_F(BareHandleScanTest, EachRelationGivesItsBits) {
  struct Row {
    const char *Name;
    EFI_HANDLE BareHandleScanTest::*Driver;
    EFI_HANDLE BareHandleScanTest::*Controller;
    std::vector<UINT32> Words;  // Driver, Bus, Leaf, Tools
  };
  const Row Rows[] = {
      {"driver alone", &BareHandleScanTest::Driver, nullptr, {0x04F, 0x280, 0x000, 0x030}},
      {"driver and its controller", &BareHandleScanTest::Driver, &BareHandleScanTest::Bus,
       {0x04F, 0x280, 0x480, 0x030}},
      {"driver and the child", &BareHandleScanTest::Driver, &BareHandleScanTest::Leaf, {0x04F, 0x280, 0x000, 0x030}},
      {"controller alone", nullptr, &BareHandleScanTest::Bus, {0x047, 0x000, 0x000, 0x030}},
      {"child alone", nullptr, &BareHandleScanTest::Leaf, {0x04B, 0x100, 0x000, 0x030}},
      {"neither", nullptr, nullptr, {0x043, 0x000, 0x000, 0x030}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(Scan(R.Driver ? this->*R.Driver : nullptr, R.Controller ? this->*R.Controller : nullptr), R.Words);
    EXPECT_EQ(fw.LiveBlocks().size(), Baseline) << fw.LeakReport();
  }
}

// The relation tests look at single bits of an entry's attributes: an exclusive open by a driver
// (BY_DRIVER | EXCLUSIVE) is an open by that driver, for a scan by driver and by controller alike.
TEST_F(BareHandleScanTest, AnExclusiveOpenByDriverIsAnOpenByDriver) {
  EFI_HANDLE Owner = fw.AddImage(nullptr, nullptr, u"\\owner.efi");
  EFI_HANDLE Disk = nullptr;
  ASSERT_EQ(fw.Install(&Disk, DummyGuid, &Dummy), EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(gBootServices->OpenProtocol(Disk, &DummyGuid, &Interface, Owner, Disk,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  struct Row {
    const char *Name;
    EFI_HANDLE Driver;
    EFI_HANDLE Controller;
    UINT32 OwnerWord;
    UINT32 DiskWord;
  };
  const Row Rows[] = {
      {"by driver", Owner, nullptr, 0x005, 0x280},
      {"by controller", nullptr, Disk, 0x005, 0x000},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    UINT32 *Flags = nullptr;
    ASSERT_EQ(ScanHandleRelations(R.Driver, nullptr, R.Controller, nullptr, &Count, &Handles, &Flags), EFI_SUCCESS);
    EXPECT_EQ(FlagOf(Owner, Count, Handles, Flags), R.OwnerWord);
    EXPECT_EQ(FlagOf(Disk, Count, Handles, Flags), R.DiskWord);
    gBootServices->FreePool(Handles);
    gBootServices->FreePool(Flags);
  }
}

// Every call of a scan given each status it can return: a warning counts as success throughout; an error
// of the listing or the flag array ends the scan with that error; any other error leaves a scan that
// succeeds (a skipped handle or protocol, a block the firmware kept).
TEST_F(BareHandleScanTest, EveryCallGivenEachStatus) {
  fw.ResetCallCounts();
  const std::vector<UINT32> Good = Scan(Driver, Bus);
  ASSERT_EQ(Good, (std::vector<UINT32>{0x04F, 0x280, 0x480, 0x030}));
  std::vector<fake::Service> Log = fw.CallLog();
  Log.erase(Log.end() - 2, Log.end());  // the test's own two FreePool calls
  for (size_t K = 1; K <= Log.size(); K++) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(Log[K - 1])) {
      SCOPED_TRACE(testing::Message() << "call " << K << " " << fake::ServiceName(Log[K - 1]) << " gives 0x"
                                      << std::hex << Injected);
      fw.ResetCallCounts();
      fw.FailNthCall(K, Injected);
      EFI_STATUS Status = EFI_SUCCESS;
      std::vector<UINT32> Words = Scan(Driver, Bus, &Status);
      fw.ClearFailures();
      bool Fatal = Log[K - 1] == fake::Service::LocateHandleBuffer || Log[K - 1] == fake::Service::AllocatePool;
      if (!EFI_ERROR(Injected)) {
        EXPECT_EQ(Status, EFI_SUCCESS);
        EXPECT_EQ(Words, Good);
      } else if (Fatal) {
        EXPECT_EQ(Status, Injected);
      } else {
        EXPECT_EQ(Status, EFI_SUCCESS);
        if (Log[K - 1] == fake::Service::FreePool) EXPECT_EQ(Words, Good);
        // Only the one protocol is skipped: every handle keeps the bits its protocols give it (loaded image,
        // binding, configuration, diagnostics, component name), the other protocols of its own handle included.
        if (Log[K - 1] == fake::Service::OpenProtocolInformation) {
          ASSERT_EQ(Words.size(), Good.size());
          for (size_t H = 0; H < Good.size(); H++) EXPECT_EQ(Words[H] & 0x073u, Good[H] & 0x073u) << "handle " << H;
        }
      }
      EXPECT_TRUE(fw.LeakedBlocks(fake::FIRMWARE_OWNER).empty()) << fw.LeakReport();
    }
  }
}

}  // namespace
