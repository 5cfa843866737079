// Tests of the fake firmware's images: the loaded-image protocol, LoadImage,
// StartImage, UnloadImage and the release of an image.
#include <gtest/gtest.h>

#include <cstring>

#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"

namespace {

using fake::FakeFirmware;
using fake::FileSpec;

EFI_GUID kGuidA = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
EFI_GUID kGuidB = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
const Bytes kEnd = EndNode();
const Bytes kPciNode = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1F};
const Bytes kDiskNode = {0x04, 0x01, 0x08, 0x00, 1, 0, 0, 0};

// What the entry points and unload routines below saw and are to return.
struct Probe {
  // Set by both the entry point and the unload routine, so it shows the latest of them to run.
  EFI_HANDLE Running = nullptr;
  EFI_SYSTEM_TABLE *Table = nullptr;
  // A test sets this before Start or Unload to choose how the routine ends.
  EFI_STATUS Result = EFI_SUCCESS;
  void *Block = nullptr;
  EFI_HANDLE Extra = nullptr;
  // Its address is the interface for both installs. It is global, so it stays valid after the
  // image is released.
  int Interface = 0;
} gProbe;

// An entry point that records what it saw, allocates a block, installs two interfaces and returns gProbe.Result.
EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *Table) {
  // The firmware is reached through Current() because the entry point's fixed signature has no
  // room for the test's object.
  gProbe.Running = FakeFirmware::Current()->RunningImage();
  gProbe.Table = Table;
  // The block is not freed here, so a test can look up which image it was charged to.
  Table->BootServices->AllocatePool(EfiBootServicesData, 4, &gProbe.Block);
  // Image is non-null, so this adds kGuidA to the image's own handle.
  Table->BootServices->InstallProtocolInterface(&Image, &kGuidA, EFI_NATIVE_INTERFACE, &gProbe.Interface);
  // Must be null, or the install would try to use a handle left from an earlier run instead of
  // creating one.
  gProbe.Extra = nullptr;
  Table->BootServices->InstallProtocolInterface(&gProbe.Extra, &kGuidB, EFI_NATIVE_INTERFACE, &gProbe.Interface);
  return gProbe.Result;
}

// An unload routine that records the running image and returns gProbe.Result.
EFI_STATUS EFIAPI ProbeUnload(EFI_HANDLE) {
  gProbe.Running = FakeFirmware::Current()->RunningImage();
  return gProbe.Result;
}

struct ImageTest : ::testing::Test {
  FakeFirmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // gProbe is shared by the whole program, so each test resets it to drop the results of the one
  // before.
  void SetUp() override { gProbe = Probe(); }
};

// The data type follows from the code type passed in, as the three pairs show. The file path holds
// the file node and an end node, without a device part.
TEST_F(ImageTest, AddImageFillsTheLoadedImage) {
  struct Row {
    EFI_MEMORY_TYPE Code;
    EFI_MEMORY_TYPE Data;
  };
  const Row Rows[] = {{EfiLoaderCode, EfiLoaderData},
                      {EfiBootServicesCode, EfiBootServicesData},
                      {EfiRuntimeServicesCode, EfiRuntimeServicesData}};
  int Device = 0;
  for (const Row &R : Rows) {
    EFI_HANDLE Image = Fw.AddImage(ProbeEntry, &Device, u"\\EFI\\a.efi", R.Code);
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = Fw.LoadedImage(Image);
    ASSERT_NE(Loaded, nullptr);
    EXPECT_EQ(Loaded->Revision, 0x1000u);
    EXPECT_EQ(Loaded->SystemTable, Fw.SystemTable());
    EXPECT_EQ(Loaded->DeviceHandle, &Device);
    EXPECT_EQ(Loaded->ImageCodeType, R.Code);
    EXPECT_EQ(Loaded->ImageDataType, R.Data);
    EXPECT_EQ(Loaded->Unload, nullptr);
    EXPECT_NE(Loaded->ImageBase, nullptr);
    EXPECT_GT(Loaded->ImageSize, 0u);
    EXPECT_EQ(BytesOfPath(Loaded->FilePath), Concat({FilePathNode(u"\\EFI\\a.efi"), kEnd}));
    // The path is a pool block charged to the firmware, although the image holds it.
    ASSERT_TRUE(Fw.Block(Loaded->FilePath).has_value());
    EXPECT_EQ(Fw.Block(Loaded->FilePath)->Owner, fake::FIRMWARE_OWNER);
    EXPECT_TRUE(Fw.ImageLoaded(Image));
    EXPECT_FALSE(Fw.ImageStarted(Image));
  }
  // The three images are still loaded and hold their paths, so those firmware-owned blocks do not
  // count as leaks.
  EXPECT_TRUE(Fw.LeakedBlocks(fake::FIRMWARE_OWNER).empty());
  // An empty name adds no file node, which leaves a path of the end node alone.
  EFI_HANDLE Bare = Fw.AddImage(nullptr, nullptr, u"");
  EXPECT_EQ(BytesOfPath(Fw.LoadedImage(Bare)->FilePath), kEnd);
}

TEST_F(ImageTest, StartRunsTheEntryAsTheImage) {
  EFI_HANDLE Image = Fw.AddImage(ProbeEntry, nullptr, u"\\d.efi");
  // The address of gProbe is no image handle. The refused call is still counted, so together with
  // the one made by Start the count below is 2.
  EXPECT_EQ(Bs->StartImage(&gProbe, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Fw.Start(Image), EFI_SUCCESS);
  EXPECT_EQ(Fw.CallCount(fake::Service::StartImage), 2u);
  EXPECT_EQ(gProbe.Running, Image);
  EXPECT_EQ(gProbe.Table, Fw.SystemTable());
  // Memory allocated while the entry point runs is charged to the image, and control goes back to
  // the firmware owner once it returns.
  EXPECT_EQ(Fw.Block(gProbe.Block)->Owner, Image);
  EXPECT_EQ(Fw.RunningImage(), fake::FIRMWARE_OWNER);
  EXPECT_TRUE(Fw.ImageStarted(Image));
  // The interfaces the entry point installed do not dangle while their image stays loaded.
  EXPECT_TRUE(Fw.DanglingInterfaces().empty());
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_INVALID_PARAMETER);  // started already
}

TEST_F(ImageTest, FailedDriverIsReleasedAndItsInterfacesDangle) {
  EFI_HANDLE Image = Fw.AddImage(ProbeEntry, nullptr, u"\\d.efi");
  // Saved before the start because the release removes the loaded-image protocol. Afterwards the
  // pointer is a key for Block() and must not be dereferenced.
  const void *FilePath = Fw.LoadedImage(Image)->FilePath;
  gProbe.Result = EFI_LOAD_ERROR;
  EXPECT_EQ(Fw.Start(Image), EFI_LOAD_ERROR);
  EXPECT_FALSE(Fw.ImageLoaded(Image));
  // The release takes the loaded-image protocol off the handle, but leaves the two interfaces the
  // entry point installed.
  EXPECT_FALSE(Fw.HasProtocol(Image, gEfiLoadedImageProtocolGuid));
  EXPECT_FALSE(Fw.Block(FilePath).has_value());
  // Listed in install order: kGuidA on the image's own handle, then kGuidB on the extra one. Each
  // entry names the released image that installed it.
  auto Dangling = Fw.DanglingInterfaces();
  ASSERT_EQ(Dangling.size(), 2u);
  EXPECT_EQ(Dangling[0].Handle, Image);
  EXPECT_EQ(Dangling[0].Protocol.Data1, kGuidA.Data1);
  EXPECT_EQ(Dangling[1].Handle, gProbe.Extra);
  EXPECT_EQ(Dangling[1].Interface, &gProbe.Interface);
  EXPECT_EQ(Dangling[1].Image, Image);
  // The handle still carries kGuidA, yet it no longer stands for an image.
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_INVALID_PARAMETER);
}

TEST_F(ImageTest, WarningKeepsADriverAndAnApplicationIsAlwaysReleased) {
  EFI_HANDLE Driver = Fw.AddImage(nullptr, nullptr, u"\\d.efi");
  EFI_HANDLE App = Fw.AddImage(nullptr, nullptr, u"\\a.efi", EfiLoaderCode);
  // With a null entry point the start returns EFI_SUCCESS. That keeps the driver loaded, while the
  // image with EfiLoaderCode is released even on success, and its handle goes because nothing else
  // is installed on it.
  EXPECT_EQ(Fw.Start(Driver), EFI_SUCCESS);
  EXPECT_EQ(Fw.Start(App), EFI_SUCCESS);
  EXPECT_TRUE(Fw.ImageLoaded(Driver));
  EXPECT_FALSE(Fw.ImageLoaded(App));
  EXPECT_FALSE(Fw.HandleExists(App));
}

TEST_F(ImageTest, UnloadImageRules) {
  EFI_HANDLE Fresh = Fw.AddImage(nullptr, nullptr, u"\\f.efi");
  EFI_HANDLE Started = Fw.AddImage(nullptr, nullptr, u"\\s.efi");
  ASSERT_EQ(Fw.Start(Started), EFI_SUCCESS);
  // A live handle without a loaded image, to show that the service checks for more than existence.
  EFI_HANDLE NotImage = nullptr;
  ASSERT_EQ(Fw.Install(&NotImage, kGuidA, &gProbe), EFI_SUCCESS);

  EXPECT_EQ(Bs->UnloadImage(NotImage), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UnloadImage(nullptr), EFI_INVALID_PARAMETER);
  // A started image can be unloaded through its Unload routine, and this one has none yet.
  EXPECT_EQ(Bs->UnloadImage(Started), EFI_UNSUPPORTED);
  // The test writes the routine straight into the protocol structure, which the firmware reads at
  // unload time.
  Fw.LoadedImage(Started)->Unload = ProbeUnload;
  gProbe.Result = EFI_DEVICE_ERROR;
  // An error from the routine cancels the unload, so the image stays loaded and can be unloaded
  // again once the routine succeeds.
  EXPECT_EQ(Fw.Unload(Started), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Fw.ImageLoaded(Started));
  gProbe.Result = EFI_SUCCESS;
  EXPECT_EQ(Fw.Unload(Started), EFI_SUCCESS);
  EXPECT_EQ(gProbe.Running, Started);
  EXPECT_FALSE(Fw.ImageLoaded(Started));
  EXPECT_EQ(Bs->UnloadImage(Fresh), EFI_SUCCESS);  // never started: released without Unload
  EXPECT_FALSE(Fw.HandleExists(Fresh));
  // The unloaded images gave back their file paths, and the plain handle holds no pool memory.
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

TEST_F(ImageTest, ReleaseFreesTheFilePathTheImageHolds) {
  EFI_HANDLE Parent = Fw.AddImage(nullptr, nullptr, u"\\p.efi");
  EFI_HANDLE Image = Fw.AddImage(nullptr, nullptr, u"\\i.efi");
  void *Replacement = nullptr;
  {
    // Charges the new block to Parent, and ends with the braces so that the unload below runs
    // outside it.
    FakeFirmware::RunAs As(Fw, Parent);
    ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, kEnd.size(), &Replacement), EFI_SUCCESS);
    std::memcpy(Replacement, kEnd.data(), kEnd.size());
    // The original path is freed by hand, because replacing the pointer would otherwise lose the
    // block.
    ASSERT_EQ(Bs->FreePool(Fw.LoadedImage(Image)->FilePath), EFI_SUCCESS);
    Fw.LoadedImage(Image)->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Replacement);
  }
  // Parent allocated the block, but a loaded image holds it, so it is not reported as a leak.
  EXPECT_TRUE(Fw.LeakedBlocks(Parent).empty());
  // The release frees whatever FilePath points to at that moment, here the replacement. The
  // original is not freed a second time, which the BadFrees check confirms.
  ASSERT_EQ(Fw.Unload(Image), EFI_SUCCESS);
  EXPECT_FALSE(Fw.Block(Replacement).has_value());
  EXPECT_EQ(Fw.BadFrees(), 0u);
}

// Adds a parent image and a disk with two files, one loadable and one plain data, for tests that
// load through LoadImage.
struct LoadImageTest : ImageTest {
  EFI_HANDLE Parent = nullptr;
  EFI_HANDLE Disk = nullptr;
  void SetUp() override {
    // This override replaces the base version, so it has to call it to get gProbe reset.
    ImageTest::SetUp();
    Parent = Fw.AddImage(nullptr, nullptr, u"\\EFI\\diags\\Test.efi");
    Fw.AddBootDevice(Concat({kPciNode, kEnd}));  // the disk's parent: a shorter match
    // Begins with the same node as the shorter device path. A load has to pick this longer match,
    // or the node left over would be taken for part of the file name.
    Disk = Fw.AddBootDevice(Concat({kPciNode, kDiskNode, kEnd}));
    FileSpec Driver;
    Driver.Entry = ProbeEntry;
    Driver.CodeType = EfiRuntimeServicesCode;
    // The length of these contents is what the tests expect as ImageSize, 100.
    Driver.Bytes = Bytes(100, 0xCC);
    Fw.AddFile(Disk, u"\\EFI\\Drivers\\TestSupport.efi", Driver);
    FileSpec Data;
    // The file exists but is no image, which gives EFI_LOAD_ERROR rather than EFI_NOT_FOUND.
    Data.Type = FileSpec::Kind::Data;
    Fw.AddFile(Disk, u"\\data.bin", Data);
  }
  // LoadImage takes a non-const pointer, so the call gets a copy. The copy dies on return, so a
  // loaded image needs a path block of its own.
  EFI_STATUS Load(const Bytes &Path, EFI_HANDLE *Image) {
    Bytes Copy = Path;
    return Bs->LoadImage(FALSE, Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy.data()), nullptr, 0,
                         Image);
  }
};

TEST_F(LoadImageTest, ResolvesTheFileByDevicePath) {
  struct Row {
    std::vector<std::u16string> Nodes;
    EFI_STATUS Expected;
  };
  // File nodes are joined into one name with a single separator between parts, whether the nodes
  // bring two, one or none, and case is ignored. The first five rows therefore reach the same
  // file.
  const Row Rows[] = {
      {{u"\\EFI\\Drivers\\TestSupport.efi"}, EFI_SUCCESS},
      {{u"\\efi\\drivers\\testsupport.EFI"}, EFI_SUCCESS},
      {{u"\\EFI", u"Drivers\\TestSupport.efi"}, EFI_SUCCESS},
      {{u"\\EFI\\", u"\\Drivers", u"TestSupport.efi"}, EFI_SUCCESS},
      {{u"EFI\\Drivers\\TestSupport.efi"}, EFI_SUCCESS},
      {{u"\\EFI\\Drivers\\Missing.efi"}, EFI_NOT_FOUND},
      {{u"\\data.bin"}, EFI_LOAD_ERROR},
      {{}, EFI_NOT_FOUND},
  };
  for (const Row &R : Rows) {
    Bytes Remaining;
    // Appends one file node per name. The row without names leaves a path that stops at the
    // device, which finds no file.
    for (const std::u16string &Name : R.Nodes) Remaining = Concat({Remaining, FilePathNode(Name)});
    EFI_HANDLE Image = nullptr;
    // Taken before the load so that a failed one can be shown to leave no pool blocks behind.
    size_t Before = Fw.LiveBlocks().size();
    ASSERT_EQ(Load(Concat({kPciNode, kDiskNode, Remaining, kEnd}), &Image), R.Expected)
        << (R.Nodes.empty() ? "no file node" : std::string(R.Nodes[0].begin(), R.Nodes[0].end()));
    if (R.Expected != EFI_SUCCESS) {
      EXPECT_EQ(Fw.LiveBlocks().size(), Before);
      continue;
    }
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = Fw.LoadedImage(Image);
    ASSERT_NE(Loaded, nullptr);
    EXPECT_EQ(Loaded->DeviceHandle, Disk);
    EXPECT_EQ(Loaded->ParentHandle, Parent);
    EXPECT_EQ(Loaded->ImageCodeType, EfiRuntimeServicesCode);
    EXPECT_EQ(Loaded->ImageDataType, EfiRuntimeServicesData);
    EXPECT_EQ(Loaded->ImageSize, 100u);
    // The image keeps the file nodes as they were passed, with their original split and case, and
    // without the two device nodes.
    EXPECT_EQ(BytesOfPath(Loaded->FilePath), Concat({Remaining, kEnd}));
    EXPECT_EQ(Fw.Block(Loaded->FilePath)->Owner, fake::FIRMWARE_OWNER);
    EXPECT_FALSE(Fw.ImageStarted(Image));
  }
}

TEST_F(LoadImageTest, ArgumentsAndUnknownDevices) {
  EFI_HANDLE Image = nullptr;
  Bytes Good = Concat({kPciNode, kDiskNode, FilePathNode(u"\\EFI\\Drivers\\TestSupport.efi"), kEnd});
  Bytes OtherDevice = Concat({Bytes{0x01, 0x01, 0x06, 0x00, 0x01, 0x1F}, FilePathNode(u"\\x.efi"), kEnd});
  Bytes Malformed = {0x04, 0x04, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  int Source = 0;
  EXPECT_EQ(Load(Good, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LoadImage(FALSE, Parent, nullptr, nullptr, 0, &Image), EFI_INVALID_PARAMETER);
  // Four bytes that are no image (none was registered for them) do not load, as real firmware refuses them.
  EXPECT_EQ(Bs->LoadImage(FALSE, Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Good.data()), &Source, 4,
                          &Image),
            EFI_LOAD_ERROR);
  EXPECT_EQ(Bs->LoadImage(FALSE, Disk, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Good.data()), nullptr, 0,
                          &Image),
            EFI_INVALID_PARAMETER);  // the parent must be an image
  EXPECT_EQ(Load(OtherDevice, &Image), EFI_NOT_FOUND);
  EXPECT_EQ(Load(Malformed, &Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Image, nullptr);
}

TEST_F(LoadImageTest, BootPolicyAndTheFilePathTheImageGets) {
  FileSpec Boot;
  Boot.Entry = ProbeEntry;
  Boot.CodeType = EfiLoaderCode;
  // The file a boot selection falls back to when the path ends at the device. Without the boot
  // policy the same path finds nothing.
  Fw.AddFile(Disk, u"\\EFI\\BOOT\\BOOTIA32.EFI", Boot);
  FileSpec Odd;
  // A data memory type cannot be an image's code type, so the load is refused although the file is
  // found.
  Odd.CodeType = EfiBootServicesData;
  Fw.AddFile(Disk, u"\\odd.efi", Odd);
  const Bytes DeviceOnly = Concat({kPciNode, kDiskNode, kEnd});
  const Bytes Driver = Concat({kPciNode, kDiskNode, FilePathNode(u"\\EFI\\Drivers\\TestSupport.efi"), kEnd});
  // The same file name with one node per component, which is what the image gets when the device
  // is set to that form.
  const Bytes Split = Concat({FilePathNode(u"\\EFI"), FilePathNode(u"Drivers"), FilePathNode(u"TestSupport.efi"), kEnd});
  struct Row {
    const char *Name;
    BOOLEAN Policy;
    fake::FilePathForm Form;
    Bytes Path;
    EFI_STATUS Expected;
    Bytes FilePath;  // what the loaded image holds
  };
  const Row Rows[] = {
      {"exact path", FALSE, fake::FilePathForm::AsAsked, Driver, EFI_SUCCESS,
       Concat({FilePathNode(u"\\EFI\\Drivers\\TestSupport.efi"), kEnd})},
      {"exact path as a boot selection", TRUE, fake::FilePathForm::AsAsked, Driver, EFI_SUCCESS,
       Concat({FilePathNode(u"\\EFI\\Drivers\\TestSupport.efi"), kEnd})},
      {"device alone", FALSE, fake::FilePathForm::AsAsked, DeviceOnly, EFI_NOT_FOUND, {}},
      {"device alone as a boot selection", TRUE, fake::FilePathForm::AsAsked, DeviceOnly, EFI_SUCCESS,
       Concat({FilePathNode(u"\\EFI\\BOOT\\BOOTIA32.EFI"), kEnd})},
      {"one node per component", FALSE, fake::FilePathForm::NodePerComponent, Driver, EFI_SUCCESS, Split},
      {"a code type no image has", FALSE, fake::FilePathForm::AsAsked,
       Concat({kPciNode, kDiskNode, FilePathNode(u"\\odd.efi"), kEnd}), EFI_UNSUPPORTED, {}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    // The form is stored per device and outlasts the load, so each row sets it again; otherwise
    // the last row would inherit the split form.
    Fw.SetLoadedFilePathForm(Disk, R.Form);
    Bytes Copy = R.Path;
    EFI_HANDLE Image = nullptr;
    ASSERT_EQ(Bs->LoadImage(R.Policy, Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy.data()), nullptr, 0,
                            &Image),
              R.Expected);
    if (R.Expected != EFI_SUCCESS) {
      // A failed load must leave the caller's handle untouched.
      EXPECT_EQ(Image, nullptr);
      continue;
    }
    EXPECT_EQ(BytesOfPath(Fw.LoadedImage(Image)->FilePath), R.FilePath);
    // The flag follows the policy argument alone: a full path loaded with TRUE counts as a boot
    // selection too.
    EXPECT_EQ(Fw.LoadedAsBootSelection(Image), R.Policy != FALSE);
    // The image was not started, so it is released directly and returns its path block before the
    // leak check after the loop.
    EXPECT_EQ(Fw.Unload(Image), EFI_SUCCESS);
  }
  EXPECT_TRUE(Fw.LeakedBlocks(fake::FIRMWARE_OWNER).empty()) << Fw.LeakReport();
}

TEST_F(LoadImageTest, LoadedImageStartsThroughTheServices) {
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Load(Concat({kPciNode, kDiskNode, FilePathNode(u"\\EFI\\Drivers\\TestSupport.efi"), kEnd}), &Image),
            EFI_SUCCESS);
  // The entry point succeeds and the file has a runtime code type, so the image stays loaded and
  // counts as started.
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gProbe.Running, Image);
  EXPECT_TRUE(Fw.ImageStarted(Image));
}

}  // namespace

namespace {

TEST_F(ImageTest, ABufferLoadTakesItsDeviceAndFilePathFromTheLongestHandlePathThatBeginsIt) {
  const Bytes Image = {'M', 'Z', 1, 2, 3};
  FileSpec Spec;
  Spec.Entry = ProbeEntry;
  Fw.AddImageBuffer(Image, Spec);
  Bytes CardPath = NetworkDevicePath();
  EFI_HANDLE Card = nullptr;
  ASSERT_EQ(Fw.Install(&Card, gEfiDevicePathProtocolGuid, CardPath.data()), EFI_SUCCESS);
  Bytes Root = PathOf({AcpiRootNode()});
  EFI_HANDLE Bus = nullptr;
  ASSERT_EQ(Fw.Install(&Bus, gEfiDevicePathProtocolGuid, Root.data()), EFI_SUCCESS);
  EFI_HANDLE Parent = Fw.AddImage(nullptr, nullptr, u"\\parent.efi");
  Bytes Path = Concat({Bytes(CardPath.begin(), CardPath.end() - 4), Ipv4Node(), FilePathNode(u"\\m.efi"), kEnd});
  Bytes Buffer = Image;
  EFI_HANDLE Loaded = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Buffer.data(),
                          Buffer.size(), &Loaded),
            EFI_SUCCESS);
  EXPECT_EQ(Fw.LoadedImage(Loaded)->DeviceHandle, Card);
  EXPECT_EQ(BytesOfPath(Fw.LoadedImage(Loaded)->FilePath), Concat({Ipv4Node(), FilePathNode(u"\\m.efi"), kEnd}));
  EXPECT_EQ(Fw.Start(Loaded), EFI_SUCCESS);
  EXPECT_EQ(gProbe.Running, Loaded);

  // Bytes no image was registered for are no image; a path no handle begins gives no device.
  Buffer[4] = 4;
  EFI_HANDLE Other = nullptr;
  EXPECT_EQ(Bs->LoadImage(FALSE, Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Buffer.data(),
                          Buffer.size(), &Other),
            EFI_LOAD_ERROR);
  Buffer[4] = 3;
  Bytes Elsewhere = PathOf({PciNode(9, 0), FilePathNode(u"\\m.efi")});
  ASSERT_EQ(Bs->LoadImage(FALSE, Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Elsewhere.data()),
                          Buffer.data(), Buffer.size(), &Other),
            EFI_SUCCESS);
  EXPECT_EQ(Fw.LoadedImage(Other)->DeviceHandle, nullptr);
  EXPECT_EQ(BytesOfPath(Fw.LoadedImage(Other)->FilePath), kEnd);
}

}  // namespace
