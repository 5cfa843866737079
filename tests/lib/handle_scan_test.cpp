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
  const UINT32 DriverProtocols = HANDLE_IS_IMAGE | HANDLE_IS_DRIVER_BINDING | HANDLE_IS_COMPONENT_NAME;
  const Case Cases[] = {
      {"driver and controller", &HandleScanTest::Driver, &HandleScanTest::Controller,
       DriverProtocols | HANDLE_IS_DRIVER | HANDLE_IS_BUS_DRIVER, HANDLE_IS_DEVICE | HANDLE_IS_CONTROLLER,
       HANDLE_IS_DEVICE | HANDLE_IS_CHILD},
      {"driver and the child", &HandleScanTest::Driver, &HandleScanTest::Child,
       DriverProtocols | HANDLE_IS_DRIVER | HANDLE_IS_BUS_DRIVER, HANDLE_IS_DEVICE | HANDLE_IS_CONTROLLER,
       HANDLE_IS_DEVICE},
      {"controller alone", nullptr, &HandleScanTest::Controller, DriverProtocols | HANDLE_IS_DRIVER, HANDLE_IS_DEVICE,
       HANDLE_IS_DEVICE},
      {"child alone", nullptr, &HandleScanTest::Child, DriverProtocols | HANDLE_IS_BUS_DRIVER,
       HANDLE_IS_DEVICE | HANDLE_IS_PARENT, HANDLE_IS_DEVICE},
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

}  // namespace
