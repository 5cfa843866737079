// Tests of driver loading, the connect pass and driver unloading.
#include "provisioning/loader.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/globals.h"
#include "provisioning/acquire.h"
#include "service/test_support_service.h"
#include "test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/status_values.h"

namespace {

// Checks LoadDriver, UnloadDriver and the helpers around them against a fake firmware. LoadDriver
// turns a relative path into a full one using the boot-path variable, looks for a loaded image
// with that path, and either counts one more holder of it or loads, starts and counts a new image
// and then connects controllers. UnloadDriver goes the other way: it releases one holder and
// unloads the image once the count reaches 0. The fixture prepares the boot variables and the
// driver file, and tests then break single steps and check what remains: images, count variable,
// caller's pointer and console.
const std::u16string RESOLVED = u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi";
// LoadDriver is given this relative form with forward slashes. With boot-path "/EFI/diags/" it
// becomes RESOLVED: the Runtime_Files directory is put in between and the slashes turn into
// backslashes.
const CHAR16 *DRIVER = u"EFI/Drivers/TestSupport.efi";

// A path of Chars characters that ends in the driver's file name.
std::u16string DriverNameOf(size_t Chars) { return u"\\" + std::u16string(Chars - 17, u'a') + u"\\TestSupport.efi"; }

// A file-path node holding Name without its terminator.
Bytes UnterminatedFilePathNode(const std::u16string &Name) {
  Bytes Payload;
  for (char16_t C : Name) {
    Payload.push_back(static_cast<UINT8>(C));
    Payload.push_back(static_cast<UINT8>(C >> 8));
  }
  return Node(4, 4, Payload);
}

// Succeeds without installing a protocol; it is the entry point of images that tests place in the
// fake by hand as copies already loaded.
EFI_STATUS EFIAPI IdleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
// Lets the load of an image succeed and its start fail, which tells the two steps apart.
EFI_STATUS EFIAPI FailingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_DEVICE_ERROR; }

class LoaderTest : public ModuleLoad {
 protected:
  // Sets up a load that succeeds, so a test has to change only the thing it wants to fail.
  LoaderTest() {
    InitFirmwareGlobals(Image, fw.SystemTable());
    fw.SetVariable(u"boot-device", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, DiskDevicePath());
    fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "/EFI/diags/");
    fw.AddFile(BootDevice, RESOLVED, TestSupportDriverFile());
  }
  // Runs LoadDriver as the module's code.
  EFI_STATUS Load(EFI_HANDLE *Driver, BOOLEAN Connect = TRUE) {
    // ExpectNoLeak looks for the pool blocks of Image, so the load has to run under that identity
    // for its allocations to be found.
    fake::FakeFirmware::RunAs As(fw, Image);
    return LoadDriver(Image, DRIVER, Driver, Connect);
  }
  // The stored "TestSupport" count data, empty when it is absent.
  std::vector<UINT8> Count() const {
    auto Var = fw.GetVariable(u"TestSupport", gDiagsVariableGuid);
    return Var ? Var->Data : std::vector<UINT8>{};
  }
  // Every handle with a loaded-image protocol.
  std::set<EFI_HANDLE> Images() const {
    auto List = fw.HandlesWith(gEfiLoadedImageProtocolGuid);
    return std::set<EFI_HANDLE>(List.begin(), List.end());
  }
  // An image handle that is not in Before, or nullptr.
  EFI_HANDLE NewImage(const std::set<EFI_HANDLE> &Before) const {
    // The first match is returned, so the result is clear only where a load adds at most one
    // image.
    for (EFI_HANDLE Handle : Images()) {
      if (!Before.count(Handle)) return Handle;
    }
    return nullptr;
  }
  void ExpectNoLeak() const { EXPECT_TRUE(fw.LeakedBlocks(Image).empty()) << fw.LeakReport(); }
};

TEST_F(LoaderTest, FirstProvisioningLoadsStartsCountsAndConnects) {
  EFI_HANDLE Driver = reinterpret_cast<EFI_HANDLE>(1);
  EXPECT_EQ(Load(&Driver), EFI_SUCCESS);
  ASSERT_NE(Driver, nullptr);
  EXPECT_TRUE(fw.ImageStarted(Driver));
  EXPECT_TRUE(fw.HasProtocol(Driver, gTestSupportProtocolGuid));
  // The image's device is the one that boot-device names, and its FilePath holds the file part
  // alone, as one node plus the end node.
  EXPECT_EQ(fw.LoadedImage(Driver)->DeviceHandle, BootDevice);
  EXPECT_FALSE(fw.LoadedAsBootSelection(Driver));
  EXPECT_EQ(BytesOfPath(fw.LoadedImage(Driver)->FilePath), PathOf({FilePathNode(RESOLVED)}));
  EXPECT_EQ(Count(), std::vector<UINT8>{1});
  EXPECT_EQ(fw.GetVariable(u"TestSupport", gDiagsVariableGuid)->Attributes, 0x00000002u);

  ExpectEveryHandleConnectedRecursively(fw);
  // No DXE services table is installed in this test, so the pass ends after the connections.
  EXPECT_EQ(fw.DispatchCalls(), 0u);
  EXPECT_EQ(fw.ConOut().Ascii(), "");
  ExpectNoLeak();
}

TEST_F(LoaderTest, ConnectPassEndsWithTheDxeDispatcherWhenThereIsOne) {
  // The table is installed after the constructor has run InitFirmwareGlobals, and the connect pass
  // still finds it. The dispatcher answers EFI_NOT_FOUND, its usual result when it had no driver
  // to dispatch. ConnectAllControllers returns that status, but LoadDriver does not let it fail
  // the load.
  fw.InstallDxeServices(EFI_NOT_FOUND);
  EFI_HANDLE Driver = nullptr;
  EXPECT_EQ(Load(&Driver), EFI_SUCCESS);
  EXPECT_EQ(fw.DispatchCalls(), 1u);
  EXPECT_NE(gDxeServices, nullptr);
  EXPECT_EQ(ConnectAllControllers(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.DispatchCalls(), 2u);
}

// A DXE services table is the firmware's data: one whose Dispatch is NULL is not called through it.
TEST_F(LoaderTest, ADxeServicesTableWithoutDispatchIsNotCalled) {
  DXE_SERVICES Dxe = {};
  fw.PublishConfigurationTable(gEfiDxeServicesTableGuid, &Dxe);
  gDxeServices = nullptr;
  EXPECT_EQ(ConnectAllControllers(), EFI_SUCCESS);
  EXPECT_EQ(gDxeServices, &Dxe);
  ExpectEveryHandleConnectedRecursively(fw);
  gDxeServices = nullptr;
}

TEST_F(LoaderTest, WithoutConnectNothingIsConnected) {
  EFI_HANDLE Driver = nullptr;
  // FALSE skips the connect pass alone: the driver is still loaded and counted as 1.
  EXPECT_EQ(Load(&Driver, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(fw.ConnectCalls().empty());
  EXPECT_EQ(Count(), std::vector<UINT8>{1});
}

TEST_F(LoaderTest, FoundCopyIsCountedAndReportedAlreadyStarted) {
  EFI_HANDLE Copy = fw.AddImage(IdleEntry, BootDevice, RESOLVED);
  auto Before = Images();
  // A full count saturates: it stays 255, and still no second copy is loaded.
  for (const auto &[Stored, After] : {std::pair<UINT8, UINT8>{1, 2}, {254, 255}, {255, 255}}) {
    SCOPED_TRACE(static_cast<int>(Stored));
    fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {Stored});
    EFI_HANDLE Driver = nullptr;
    // EFI_ALREADY_STARTED is an error code, yet the handle is valid and a holder has been added,
    // so the caller then holds a reference just as after EFI_SUCCESS.
    EXPECT_EQ(Load(&Driver), EFI_ALREADY_STARTED);
    EXPECT_EQ(Driver, Copy);
    EXPECT_EQ(Count(), std::vector<UINT8>{After});
    EXPECT_EQ(Images(), Before);
  }
  // Load asks for a connect pass by default, but a copy that was already there gets none.
  EXPECT_TRUE(fw.ConnectCalls().empty());
  EXPECT_EQ(fw.ConOut().Ascii(), "");
  ExpectNoLeak();
}

TEST_F(LoaderTest, FoundCopyWithoutCountLeadsToASecondCopy) {
  EFI_HANDLE Copy = fw.AddImage(IdleEntry, BootDevice, RESOLVED);
  EFI_HANDLE Driver = nullptr;
  EXPECT_EQ(Load(&Driver), EFI_SUCCESS);
  EXPECT_NE(Driver, Copy);
  EXPECT_TRUE(fw.ImageStarted(Driver));
  EXPECT_EQ(Count(), std::vector<UINT8>{1});
  EXPECT_EQ(fw.ConOut().Ascii(),
            "_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: " + ErrorHex(0xE) + "\r\n");
}

// A loaded image is the driver only when its first node holds the resolved path exactly, terminator and
// case included: one that only resembles it is not counted, and a fresh copy is loaded and counted.
TEST_F(LoaderTest, AnImageThatOnlyResemblesTheDriverIsNotTakenForIt) {
  const std::u16string Prefix = RESOLVED.substr(0, RESOLVED.rfind(u'\\'));
  const struct {
    const char *Case;
    Bytes FilePath;
  } Rows[] = {
      {"the resolved path without its terminator", PathOf({UnterminatedFilePathNode(RESOLVED)})},
      {"a prefix without its terminator", PathOf({UnterminatedFilePathNode(Prefix)})},
      {"a prefix", PathOf({FilePathNode(Prefix)})},
      {"the resolved path and more", PathOf({FilePathNode(RESOLVED + u"x")})},
      {"the resolved path in capitals", PathOf({FilePathNode(u"\\EFI\\DIAGS\\RUNTIME_FILES\\EFI\\DRIVERS\\TESTSUPPORT.EFI")})},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Case);
    fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    EFI_HANDLE Resembling = fw.AddImageWithPath(IdleEntry, BootDevice, Row.FilePath);
    auto Before = Images();
    EFI_HANDLE Driver = nullptr;
    EXPECT_EQ(Load(&Driver), EFI_SUCCESS);
    EXPECT_EQ(Driver, NewImage(Before));
    ASSERT_NE(Driver, nullptr);
    EXPECT_TRUE(fw.ImageStarted(Driver));
    EXPECT_EQ(BytesOfPath(fw.LoadedImage(Driver)->FilePath), PathOf({FilePathNode(RESOLVED)}));
    EXPECT_EQ(BytesOfPath(fw.LoadedImage(Resembling)->FilePath), Row.FilePath);
    EXPECT_EQ(Count(), std::vector<UINT8>{1});
    fw.Unload(Driver);
    fw.Unload(Resembling);
  }
}

// A copy whose count cannot be raised does not end the search: images behind it whose loaded image
// cannot be read are named, and a later copy is counted and given to the caller.
TEST_F(LoaderTest, TheSearchGoesOnPastACopyWhoseCountFails) {
  const struct {
    const char *Case;
    fake::Service Fails;
    std::string Message;
  } Rows[] = {
      {"count unreadable", fake::Service::GetVariable,
       "_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: " + ErrorHex(0x7) + "\r\n"},
      {"count not written", fake::Service::SetVariable, ""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Case);
    EFI_HANDLE First = fw.AddImage(IdleEntry, BootDevice, RESOLVED);
    EFI_HANDLE Unreadable[] = {fw.AddImage(IdleEntry, BootDevice, u"\\EFI\\a.efi"),
                               fw.AddImage(IdleEntry, BootDevice, RESOLVED)};
    EFI_HANDLE Second = fw.AddImage(IdleEntry, BootDevice, RESOLVED);
    fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    auto Listed = fw.HandlesWith(gEfiLoadedImageProtocolGuid);
    auto Place = [&](EFI_HANDLE Handle) {
      return static_cast<UINTN>(std::find(Listed.begin(), Listed.end(), Handle) - Listed.begin()) + 1;
    };
    ASSERT_LT(Place(First), Place(Unreadable[0]));
    ASSERT_LT(Place(Unreadable[1]), Place(Second));
    auto Before = Images();
    fw.ConOut().Clear();
    fw.ResetCallCounts();
    // The search's HandleProtocol calls go down the list; the first count's read or write is the first
    // call of its kind after the path is resolved, which reads the variables "boot-path" and "runtime-files".
    fw.FailCall(fake::Service::HandleProtocol, Place(Unreadable[0]), EFI_UNSUPPORTED);
    fw.FailCall(fake::Service::HandleProtocol, Place(Unreadable[1]), EFI_INVALID_PARAMETER);
    fw.FailCall(Row.Fails, Row.Fails == fake::Service::GetVariable ? 3 : 1, EFI_DEVICE_ERROR);
    EFI_HANDLE Driver = nullptr;
    EXPECT_EQ(Load(&Driver), EFI_ALREADY_STARTED);
    fw.ClearFailures();
    EXPECT_EQ(Driver, Second);
    EXPECT_EQ(Count(), std::vector<UINT8>{2});
    EXPECT_EQ(Images(), Before);
    EXPECT_EQ(fw.ConOut().Ascii(), std::string(Row.Message) + "HandleProtocol Error: " + ErrorHex(0x3) + "\r\n"
                                       "HandleProtocol Error: " + ErrorHex(0x2) + "\r\n");
    for (EFI_HANDLE Handle : {First, Unreadable[0], Unreadable[1], Second}) fw.Unload(Handle);
  }
  ExpectNoLeak();
}

TEST_F(LoaderTest, BootDeviceMissingOrMalformedLoadsNothing) {
  struct Row {
    const char *Case;
    std::vector<UINT8> Data;  // empty: missing
    EFI_STATUS Expected;
  };
  // The second row takes 4 + 600 + 4 = 608 bytes, over the 512 that are read. The third stores its
  // length as the bytes 2, 0, which is 2 in little-endian order and less than the 4-byte node
  // header; a walk that followed it would step into the middle of that header.
  const Row Rows[] = {
      {"missing", {}, EFI_NOT_FOUND},
      {"longer than 512 bytes", PathOf({Node(1, 1, std::vector<UINT8>(600, 0))}), EFI_BUFFER_TOO_SMALL},
      {"node length below 4", Concat({Bytes{1, 1, 2, 0}, EndNode()}), EFI_VOLUME_CORRUPTED},
      {"no end node", PciNode(0x1F, 2), EFI_VOLUME_CORRUPTED},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    // Empty data deletes the variable, which makes the missing case.
    fw.SetVariable(u"boot-device", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, R.Data);
    auto Before = Images();
    EFI_HANDLE Driver = nullptr;
    EXPECT_EQ(Load(&Driver), R.Expected);
    EXPECT_EQ(Driver, nullptr);
    EXPECT_EQ(Images(), Before);
    EXPECT_TRUE(Count().empty());
    ExpectNoLeak();
  }
}

TEST_F(LoaderTest, ReadBootDevicePathGivesARuntimePoolCopy) {
  fake::FakeFirmware::RunAs As(fw, Image);
  EFI_DEVICE_PATH_PROTOCOL *Copy = nullptr;
  ASSERT_EQ(ReadBootDevicePath(&Copy), EFI_SUCCESS);
  EXPECT_EQ(BytesOfPath(Copy), DiskDevicePath());
  auto Block = fw.Block(Copy);
  ASSERT_TRUE(Block.has_value());
  EXPECT_EQ(Block->Type, EfiRuntimeServicesData);
  // The copy belongs to the caller, who has to give it back with FreePool.
  fw.BootServices()->FreePool(Copy);
}

// "boot-device" is read up to 512 bytes: a path of 512 bytes comes back whole, one of 513 is too long.
TEST_F(LoaderTest, ReadBootDevicePathReadsUpTo512Bytes) {
  fake::FakeFirmware::RunAs As(fw, Image);
  for (size_t Size : {512u, 513u}) {
    SCOPED_TRACE(Size);
    // A node has a 4-byte header and PathOf adds a 4-byte end node, so the data gets Size - 8
    // bytes: 504 for a path of 512 and 505 for one of 513.
    Bytes Stored = PathOf({Node(1, 1, std::vector<UINT8>(Size - 8, 0x11))});
    ASSERT_EQ(Stored.size(), Size);
    fw.SetVariable(u"boot-device", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Stored);
    EFI_DEVICE_PATH_PROTOCOL *Copy = nullptr;
    EXPECT_EQ(ReadBootDevicePath(&Copy), Size == 512 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
    if (Size == 512) {
      EXPECT_EQ(BytesOfPath(Copy), Stored);
      fw.BootServices()->FreePool(Copy);
    } else {
      EXPECT_EQ(Copy, nullptr);
    }
  }
  ExpectNoLeak();
}

TEST_F(LoaderTest, DriversOfBothKindsStartAndAnApplicationIsRefused) {
  struct Row {
    const char *Name;
    EFI_MEMORY_TYPE CodeType;
    fake::FilePathForm Form;  // how the firmware writes the new image's FilePath
    EFI_STATUS Expected;
    const char *Console;
  };
  // An image is judged by the memory type of its code: the boot-service and runtime types pass,
  // while EfiLoaderCode, value 1, marks an application. That row has to stay last because the
  // refused image remains loaded: a following load would find it, fail to count it and print a
  // message that its row does not expect.
  const Row Rows[] = {
      {"boot-service driver", EfiBootServicesCode, fake::FilePathForm::AsAsked, EFI_SUCCESS, ""},
      {"runtime driver", EfiRuntimeServicesCode, fake::FilePathForm::AsAsked, EFI_SUCCESS, ""},
      {"FilePath in another form", EfiBootServicesCode, fake::FilePathForm::NodePerComponent, EFI_SUCCESS, ""},
      {"application", EfiLoaderCode, fake::FilePathForm::AsAsked, EFI_INVALID_PARAMETER,
       "Bad ImageCodeType: 0x1\r\n"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    fake::FileSpec File = TestSupportDriverFile();
    File.CodeType = R.CodeType;
    fw.AddFile(BootDevice, RESOLVED, File);
    fw.SetLoadedFilePathForm(BootDevice, R.Form);
    fw.ConOut().Clear();
    auto Before = Images();
    EFI_HANDLE Driver = nullptr;
    EXPECT_EQ(Load(&Driver), R.Expected);
    EFI_HANDLE Loaded = NewImage(Before);
    ASSERT_NE(Loaded, nullptr);
    EXPECT_FALSE(fw.LoadedAsBootSelection(Loaded)) << "loaded by the exact path, not as a boot selection";
    EXPECT_EQ(fw.ImageStarted(Loaded), R.Expected == EFI_SUCCESS);
    EXPECT_EQ(Driver, R.Expected == EFI_SUCCESS ? Loaded : nullptr);
    EXPECT_EQ(Count(), R.Expected == EFI_SUCCESS ? std::vector<UINT8>{1} : std::vector<UINT8>{});
    EXPECT_EQ(fw.ConOut().Ascii(), R.Console);
    if (R.Expected == EFI_SUCCESS) {
      // Whatever the firmware wrote, the started image carries the resolved path as its identity.
      EXPECT_EQ(BytesOfPath(fw.LoadedImage(Loaded)->FilePath), PathOf({FilePathNode(RESOLVED)}));
      EXPECT_EQ(fw.Unload(Loaded), EFI_SUCCESS);
      // Unloading through fw leaves the count at 1, so it is deleted by hand; the application row
      // expects to find none.
      fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {});
    }
    // The image's FilePath can differ from what the firmware wrote, so the blocks of both owners
    // are checked once the unload is over: neither path may leak or be freed wrongly.
    EXPECT_EQ(fw.BadFrees(), 0u);
    ExpectNoLeak();
    EXPECT_TRUE(fw.LeakedBlocks(fake::FIRMWARE_OWNER).empty()) << fw.LeakReport();
  }
}

TEST_F(LoaderTest, FailedStartIsReportedAndNotCounted) {
  fake::FileSpec Bad = TestSupportDriverFile();
  Bad.Entry = FailingEntry;
  fw.RemoveFile(BootDevice, RESOLVED);
  fw.AddFile(BootDevice, RESOLVED, Bad);
  EFI_HANDLE Driver = nullptr;
  EXPECT_EQ(Load(&Driver), EFI_DEVICE_ERROR);
  EXPECT_EQ(Driver, nullptr);
  EXPECT_TRUE(Count().empty());
  EXPECT_TRUE(fw.ConnectCalls().empty());
  EXPECT_EQ(fw.ConOut().Ascii(), "LoadDriver Image Start Failed: " + ErrorHex(0x7) + "\r\n");
  ExpectNoLeak();
}

TEST_F(LoaderTest, MissingFileAndOverlongPathFailBeforeStarting) {
  fw.RemoveFile(BootDevice, RESOLVED);
  EFI_HANDLE Driver = nullptr;
  EXPECT_TRUE(EFI_ERROR(Load(&Driver)));
  EXPECT_TRUE(Count().empty());
  ExpectNoLeak();

  // The directory has 232 characters. With "Runtime_Files/" (14), the driver path (27) and the
  // terminating null that makes 274 characters, or 548 bytes of UTF-16, while the buffer holds 512
  // bytes, or 256 characters.
  fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "/" + std::string(230, 'd') + "/");
  auto Before = Images();
  // Counts start from zero here, so the checks below prove that the load ended before it listed
  // any handles to search for a copy.
  fw.ResetCallCounts();
  EXPECT_EQ(Load(&Driver), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Images(), Before);
  EXPECT_EQ(fw.CallCount(fake::Service::LocateHandleBuffer), 0u);
  EXPECT_EQ(fw.CallCount(fake::Service::LoadImage), 0u);
  // The console was not cleared after the first load, so this also shows that a missing file
  // prints nothing.
  EXPECT_EQ(fw.ConOut().Ascii(), "PrefixRuntimeFilePath: Buffer Too Small needed: 548, have: 512\r\n");
}

TEST_F(LoaderTest, PoolExhaustionAtEachAllocationEndsOutOfResources) {
  // Fails the first allocation, then the second and so on, until Nth is past the last one a load
  // makes. That load succeeds and ends the loop, so the number of allocations need not be known
  // here.
  for (UINTN Nth = 1;; Nth++) {
    SCOPED_TRACE(Nth);
    fw.ResetCallCounts();
    fw.FailCall(fake::Service::AllocatePool, Nth, EFI_OUT_OF_RESOURCES);
    auto Before = Images();
    EFI_HANDLE Driver = nullptr;
    EFI_STATUS Status = Load(&Driver);
    // Asked before the failures are cleared, since it tells the last pass from the ones that were
    // made to fail.
    bool Hit = fw.InjectedFailureHit();
    fw.ClearFailures();
    if (!Hit) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      // Guards against a loop that ends at once without having failed a single allocation.
      EXPECT_GT(Nth, 1u);
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Images(), Before);
    EXPECT_TRUE(Count().empty());
    ExpectNoLeak();
  }
}

TEST_F(LoaderTest, UnreadableNewImageIsNotStarted) {
  // An error, or success with a warning: the step takes anything but EFI_SUCCESS as a failure.
  const struct {
    EFI_STATUS Status;
    std::string Console;
  } Rows[] = {{EFI_UNSUPPORTED, "HandleProtocol Error: " + ErrorHex(0x3) + "\r\n"},
              {EFI_WARN_UNKNOWN_GLYPH, "HandleProtocol Error: 0x1\r\n"}};
  for (const auto &R : Rows) {
    SCOPED_TRACE(R.Status);
    fw.ConOut().Clear();
    auto Before = Images();
    fw.ResetCallCounts();
    // The search reads every listed image; the next HandleProtocol reads the new one.
    fw.FailCall(fake::Service::HandleProtocol, Before.size() + 1, R.Status);
    EFI_HANDLE Driver = nullptr;
    EXPECT_EQ(Load(&Driver), R.Status);
    EXPECT_EQ(Driver, nullptr);
    EFI_HANDLE Loaded = NewImage(Before);
    ASSERT_NE(Loaded, nullptr);
    EXPECT_FALSE(fw.ImageStarted(Loaded));
    EXPECT_TRUE(Count().empty());
    EXPECT_EQ(fw.ConOut().Ascii(), R.Console);
    ExpectNoLeak();
    EXPECT_EQ(fw.Unload(Loaded), EFI_SUCCESS);
  }
}

TEST_F(LoaderTest, UnloadDriverReleasesOneHolderAndUnloadsAtZero) {
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(Load(&Driver), EFI_SUCCESS);
  fake::FakeFirmware::RunAs As(fw, Image);
  // UnloadDriver opens the loaded image in the name of this handle, which the open records are
  // checked for further down.
  gSupportAgentHandle = Image;
  // A saturated count is never released: the driver stays for good.
  fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {255});
  EXPECT_EQ(UnloadDriver(Driver), EFI_NOT_READY);
  EXPECT_EQ(Count(), std::vector<UINT8>{255});
  fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {2});
  // One of two holders lets go: 2 becomes 1, and EFI_NOT_READY says that the driver is still in
  // use and stays loaded.
  EXPECT_EQ(UnloadDriver(Driver), EFI_NOT_READY);
  EXPECT_EQ(Count(), std::vector<UINT8>{1});
  EXPECT_TRUE(fw.ImageLoaded(Driver));
  // The loaded image is opened for the module's agent handle, as a plain get.
  auto Opens = fw.OpenInfo(Driver, gEfiLoadedImageProtocolGuid);
  EXPECT_TRUE(std::any_of(Opens.begin(), Opens.end(), [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Open) {
    return Open.AgentHandle == Image && Open.ControllerHandle == nullptr &&
           Open.Attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL;
  }));

  // The last holder goes: 1 becomes 0, the variable is deleted and the image is unloaded.
  EXPECT_EQ(UnloadDriver(Driver), EFI_SUCCESS);
  EXPECT_TRUE(Count().empty());
  EXPECT_FALSE(fw.ImageLoaded(Driver));

  // A handle that is no loaded image has nothing to unload.
  EXPECT_EQ(UnloadDriver(BootDevice), EFI_SUCCESS);
  EXPECT_EQ(fw.ConOut().Ascii(), "");
}

TEST_F(LoaderTest, UnloadDriverFailuresAreReported) {
  EFI_HANDLE Uncounted = fw.AddImage(IdleEntry, BootDevice, RESOLVED);
  fake::FakeFirmware::RunAs As(fw, Image);
  EXPECT_EQ(UnloadDriver(Uncounted), EFI_NOT_FOUND);
  EXPECT_TRUE(fw.ImageLoaded(Uncounted));
  EXPECT_EQ(fw.ConOut().Ascii(),
            "_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: " + ErrorHex(0xE) + "\r\n"
            "Error from _UpdateDriverRef: " + ErrorHex(0xE) + "\r\n");

  fw.ConOut().Clear();
  fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  fw.FailAlways(fake::Service::UnloadImage, EFI_ACCESS_DENIED);
  EXPECT_EQ(UnloadDriver(Uncounted), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Count().empty());
  EXPECT_EQ(fw.ConOut().Ascii(), "UnloadImage Error: " + ErrorHex(0xF) + "\r\n");

  // An image whose FilePath holds no identity is left alone.
  fw.ClearFailures();
  fw.ConOut().Clear();
  EFI_HANDLE NoPath = fw.AddImage(IdleEntry, BootDevice, u"");
  EXPECT_EQ(UnloadDriver(NoPath), EFI_NOT_FOUND);
  EXPECT_TRUE(fw.ImageLoaded(NoPath));
}

// The identity is read into a buffer of 256 characters: a first node that holds no terminated name of
// at most 255 characters names no count, and nothing is released or written past the buffer.
TEST_F(LoaderTest, UnloadDriverReadsOnlyAnIdentityThatFitsItsBuffer) {
  const struct {
    const char *Case;
    Bytes FilePath;
    EFI_STATUS Expected;
    UINT8 CountAfter;
  } Rows[] = {
      {"255 characters and the terminator", PathOf({FilePathNode(DriverNameOf(255))}), EFI_NOT_READY, 1},
      {"256 characters", PathOf({FilePathNode(DriverNameOf(256))}), EFI_NOT_FOUND, 2},
      {"300 characters", PathOf({FilePathNode(DriverNameOf(300))}), EFI_NOT_FOUND, 2},
      {"the resolved path without its terminator", PathOf({UnterminatedFilePathNode(RESOLVED)}), EFI_NOT_FOUND, 2},
  };
  fake::FakeFirmware::RunAs As(fw, Image);
  gSupportAgentHandle = Image;
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Case);
    fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {2});
    EFI_HANDLE Driver = fw.AddImageWithPath(IdleEntry, BootDevice, Row.FilePath);
    EXPECT_EQ(UnloadDriver(Driver), Row.Expected);
    EXPECT_EQ(Count(), std::vector<UINT8>{Row.CountAfter});
    EXPECT_TRUE(fw.ImageLoaded(Driver));
    EXPECT_EQ(fw.ConOut().Ascii(), "");
    fw.Unload(Driver);
  }
}

// The volume is reached by two lookups: the loaded image gives the device handle, and the device
// gives its file system. BootDevice is not an image, so the first lookup already fails for it.
TEST_F(LoaderTest, OpenImageVolumeOpensTheImagesDevice) {
  EFI_FILE_HANDLE Root = nullptr;
  EXPECT_EQ(OpenImageVolume(Image, &Root), EFI_SUCCESS);
  EXPECT_NE(Root, nullptr);
  EXPECT_TRUE(EFI_ERROR(OpenImageVolume(BootDevice, &Root)));
}

// What LoadDriver leaves in its caller's handle when it fails: cleared at its start, then the found copy
// once one is matched, and the new image once it has started.
TEST_F(LoaderTest, CallersHandleAfterEachFailure) {
  // This copy has no count variable. The first three rows run with it loaded and the fourth
  // unloads it, so the order of the rows matters.
  EFI_HANDLE Copy = fw.AddImage(IdleEntry, BootDevice, RESOLVED);
  fw.RemoveFile(BootDevice, RESOLVED);
  fake::FileSpec Application = TestSupportDriverFile();
  Application.CodeType = EfiLoaderCode;
  fake::FileSpec Failing = TestSupportDriverFile();
  Failing.Entry = FailingEntry;
  struct Row {
    const char *Case;
    std::function<void()> Arrange;
    EFI_STATUS Expected;
    // Cleared means null, TheCopy the image matched by the search, and TheNewImage the one this
    // load started.
    enum { Cleared, TheCopy, TheNewImage } Left;
  };
  // The first two rows fail while the path is being built, before the search, so the handle is
  // null although a matching copy is loaded. In the third the copy is found, its acquire fails and
  // the load that follows has no file: the copy's handle is left in place next to an error status.
  const Row Rows[] = {
      {"boot-path missing", [&] { fw.SetVariable(u"boot-path", gDiagsVariableGuid, 0, {}); }, EFI_NOT_FOUND,
       Row::Cleared},
      {"path too long", [&] { fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "/" + std::string(240, 'd') + "/"); },
       EFI_OUT_OF_RESOURCES, Row::Cleared},
      {"copy found but not counted, no file to load", [] {}, EFI_NOT_FOUND, Row::TheCopy},
      {"boot-device missing",
       [&] { fw.SetVariable(u"boot-device", gDiagsVariableGuid, 0, {}); fw.Unload(Copy); }, EFI_NOT_FOUND,
       Row::Cleared},
      {"no file", [] {}, EFI_NOT_FOUND, Row::Cleared},
      {"an application", [&] { fw.AddFile(BootDevice, RESOLVED, Application); }, EFI_INVALID_PARAMETER,
       Row::Cleared},
      {"start fails", [&] { fw.AddFile(BootDevice, RESOLVED, Failing); }, EFI_DEVICE_ERROR, Row::Cleared},
      {"count not created",
       [&] {
         fw.AddFile(BootDevice, RESOLVED, TestSupportDriverFile());
         fw.FailAlways(fake::Service::SetVariable, EFI_WRITE_PROTECTED);
       },
       EFI_WRITE_PROTECTED, Row::TheNewImage},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    // Puts back what an earlier row may have removed. This has to come before Arrange, which then
    // takes away or adds what its row needs; the driver file starts out absent.
    fw.SetVariable(u"boot-device", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, DiskDevicePath());
    fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "/EFI/diags/");
    fw.RemoveFile(BootDevice, RESOLVED);
    R.Arrange();
    auto Before = Images();
    // Neither null nor a handle from the fake, so a null afterwards shows that LoadDriver did the
    // clearing.
    EFI_HANDLE Driver = reinterpret_cast<EFI_HANDLE>(0x5A5A5A5A);
    EXPECT_EQ(Load(&Driver), R.Expected);
    fw.ClearFailures();
    if (R.Left == Row::TheNewImage) {
      EXPECT_EQ(Driver, NewImage(Before));
      EXPECT_NE(Driver, nullptr);
      EXPECT_TRUE(fw.ImageStarted(Driver));
    } else {
      EXPECT_EQ(Driver, R.Left == Row::TheCopy ? Copy : nullptr);
    }
    for (EFI_HANDLE Loaded : Images()) {
      if (!Before.count(Loaded)) fw.Unload(Loaded);  // a refused image stays loaded, and would be found next
    }
  }
}

// A count that cannot be created after a fresh start ends the load with its error: no connect pass.
TEST_F(LoaderTest, UncountedStartConnectsNothing) {
  fw.FailAlways(fake::Service::SetVariable, EFI_OUT_OF_RESOURCES);
  EFI_HANDLE Driver = nullptr;
  EXPECT_EQ(Load(&Driver), EFI_OUT_OF_RESOURCES);
  fw.ClearFailures();
  EXPECT_TRUE(fw.ImageStarted(Driver));
  EXPECT_TRUE(Count().empty());
  EXPECT_TRUE(fw.ConnectCalls().empty());
  EXPECT_EQ(fw.ConOut().Ascii(), "ERROR Status: " + ErrorHex(0x9) + "\r\n");
}

// Every call of an unload that releases the last holder, given each status its service can return.
TEST_F(LoaderTest, EveryCallOfUnloadDriverGivenEachStatus) {
  using fake::Service;
  const EFI_STATUS GIVEN = 0xFFFFFFFF;  // the status the call was given
  struct Outcome {
    EFI_STATUS Status;       // or GIVEN
    bool Released;           // the count variable deleted
    bool Unloaded;           // the image gone
    const char *Messages[2];  // printed with the status given, in order
  };
  const Outcome Done = {EFI_SUCCESS, true, true, {}};
  const Outcome Untouched = {EFI_SUCCESS, false, false, {}};
  const char *const GetMessage = "_UpdateDriverRef: GetVariable: We shouldn't have gotten here error: 0x";
  const char *const ReleaseMessage = "Error from _UpdateDriverRef: 0x";
  struct Row {
    Service S;
    const char *Step;
    Outcome OnError, OnWarning;
  };
  const Row Rows[] = {
      {Service::OpenProtocol, "loaded image", Untouched, Untouched},
      {Service::GetVariable, "count read", {GIVEN, false, false, {GetMessage, ReleaseMessage}}, Done},
      {Service::SetVariable, "count deleted", {GIVEN, false, false, {ReleaseMessage}}, Done},
      {Service::UnloadImage, "unload", {GIVEN, true, false, {"UnloadImage Error: 0x"}}, {GIVEN, true, true, {}}},
  };
  for (size_t K = 1; K <= std::size(Rows); K++) {
    const Row &R = Rows[K - 1];
    for (EFI_STATUS Injected : fake::SweepStatusesOf(R.S)) {
      SCOPED_TRACE(testing::Message() << "call " << K << " (" << R.Step << ") gives 0x" << std::hex << Injected);
      EFI_HANDLE Driver = fw.AddImage(IdleEntry, BootDevice, RESOLVED);
      fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
      fw.ConOut().Clear();
      fake::FakeFirmware::RunAs As(fw, Image);
      gSupportAgentHandle = Image;
      fw.ResetCallCounts();
      fw.FailNthCall(K, Injected);
      const Outcome &O = EFI_ERROR(Injected) ? R.OnError : R.OnWarning;
      EXPECT_EQ(UnloadDriver(Driver), O.Status != GIVEN ? O.Status : Injected);
      fw.ClearFailures();
      EXPECT_EQ(fw.CallLog()[K - 1], R.S);
      EXPECT_EQ(Count(), O.Released ? Bytes{} : Bytes{1});
      EXPECT_EQ(fw.ImageLoaded(Driver), !O.Unloaded);
      std::string Console;
      for (const char *Message : O.Messages) {
        if (Message != nullptr) Console += Message + StatusDigits(Injected) + "\r\n";
      }
      EXPECT_EQ(fw.ConOut().Ascii(), Console);
      if (fw.ImageLoaded(Driver)) fw.Unload(Driver);
    }
  }
}

// The connect pass lists every handle and connects each recursively: an error of the listing is its result
// and connects nothing; a warning of it, or any status of a connection or of the freeing, changes nothing.
TEST_F(LoaderTest, EveryCallOfTheConnectPassGivenEachStatus) {
  fw.ResetCallCounts();
  // An undisturbed pass records the calls that are failed one by one afterwards: the listing, one
  // connection per handle and the freeing of the list, so Handles + 2 in all.
  ASSERT_EQ(ConnectAllControllers(), EFI_SUCCESS);
  std::vector<fake::Service> Log = fw.CallLog();
  const size_t Handles = fw.Handles().size();
  ASSERT_EQ(Log.size(), Handles + 2);
  for (size_t K = 1; K <= Log.size(); K++) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(Log[K - 1])) {
      SCOPED_TRACE(testing::Message() << "call " << K << " " << fake::ServiceName(Log[K - 1]) << " gives 0x"
                                      << std::hex << Injected);
      // ConnectCalls keeps growing from pass to pass, so only the difference belongs to this one.
      size_t Before = fw.ConnectCalls().size();
      fw.ResetCallCounts();
      fw.FailNthCall(K, Injected);
      bool ListingFails = K == 1 && EFI_ERROR(Injected);
      EXPECT_EQ(ConnectAllControllers(), ListingFails ? Injected : EFI_SUCCESS);
      fw.ClearFailures();
      size_t Connected = fw.ConnectCalls().size() - Before;
      // The fake does not record a connection that was made to fail. With 6 handles, one failure
      // leaves 5, which also proves that the pass went on to the handles after it.
      bool OneFailed = Log[K - 1] == fake::Service::ConnectController && EFI_ERROR(Injected);
      EXPECT_EQ(Connected, ListingFails ? 0 : Handles - (OneFailed ? 1 : 0));
      EXPECT_TRUE(fw.LeakedBlocks(fake::FIRMWARE_OWNER).empty()) << fw.LeakReport();
    }
  }
}

// OpenImageVolume takes anything but EFI_SUCCESS from either lookup as its result.
TEST_F(LoaderTest, EveryLookupOfOpenImageVolumeGivenEachStatus) {
  for (size_t K = 1; K <= 2; K++) {
    for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::HandleProtocol)) {
      SCOPED_TRACE(testing::Message() << "lookup " << K << " gives 0x" << std::hex << Injected);
      EFI_FILE_HANDLE Root = nullptr;
      fw.ResetCallCounts();
      fw.FailNthCall(K, Injected);
      // A warning ends the call just like an error and is returned as it is, with Root still null.
      EXPECT_EQ(OpenImageVolume(Image, &Root), Injected);
      fw.ClearFailures();
      EXPECT_EQ(Root, nullptr);
    }
  }
}

// ReadBootDevicePath hands back a copy only on success: an unread variable leaves the caller's pointer as it
// was; a copy without pool stores NULL through it.
TEST_F(LoaderTest, ReadBootDevicePathGivenEachStatus) {
  struct Row {
    fake::Service S;
    EFI_STATUS Injected;
    EFI_STATUS Expected;
    bool Copied;  // else: the pointer as Before, or NULL after the copy failed
  };
  std::vector<Row> Rows;
  // The status of a failed read comes back unchanged, and a warning also counts as a failure here.
  for (EFI_STATUS Status : fake::SweepStatusesOf(fake::Service::GetVariable)) {
    Rows.push_back({fake::Service::GetVariable, Status, Status, false});
  }
  // An allocation error is reported as EFI_OUT_OF_RESOURCES whichever error the service gave,
  // while a warning still delivers a block and so counts as success.
  for (EFI_STATUS Status : fake::SweepStatusesOf(fake::Service::AllocatePool)) {
    Rows.push_back({fake::Service::AllocatePool, Status, EFI_ERROR(Status) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS,
                    !EFI_ERROR(Status)});
  }
  fake::FakeFirmware::RunAs As(fw, Image);
  // Only its address matters: a pointer that still holds it was not written by the call.
  EFI_DEVICE_PATH_PROTOCOL Before = {};
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << fake::ServiceName(R.S) << " gives 0x" << std::hex << R.Injected);
    EFI_DEVICE_PATH_PROTOCOL *Copy = &Before;
    fw.FailCall(R.S, 1, R.Injected);
    EXPECT_EQ(ReadBootDevicePath(&Copy), R.Expected);
    fw.ClearFailures();
    if (R.Copied) {
      ASSERT_NE(Copy, &Before);
      EXPECT_EQ(BytesOfPath(Copy), DiskDevicePath());
      fw.BootServices()->FreePool(Copy);
    } else {
      EXPECT_EQ(Copy, R.S == fake::Service::GetVariable ? &Before : nullptr);
    }
    ExpectNoLeak();
  }
}

}  // namespace
