#include "lib/devpath.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/status_values.h"

namespace {

using DevPathTest = FirmwareTest;

// The bytes of a pool path the module returned, then the block freed.
Bytes Take(EFI_DEVICE_PATH_PROTOCOL *Path) {
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // returning Bytes. The explicit check below then keeps a null path from being read or freed.
  EXPECT_NE(Path, nullptr);
  if (Path == nullptr) {
    return {};
  }
  // The bytes must be copied out before the block is freed. Anything a test wants to know about
  // the block itself, such as its size or pool type, has to be asked before calling Take.
  Bytes Result = BytesOfPath(Path);
  gBootServices->FreePool(Path);
  return Result;
}

TEST(DevPathNodeTest, NodeFieldsAreReadByteByByteAtAnyAlignment) {
  struct Case {
    const char *Name;
    Bytes Node;
    // Expected length from header bytes 2 and 3, low byte first, reported as stored even when it
    // is below the header size.
    UINTN Length;
    bool EndNode;       // type 7F (bit 7 ignored), any subtype
    bool EndOfPath;     // type 7F, subtype FF
    bool FilePath;      // type 04, subtype 04
    UINTN NameChars;    // characters behind the 4-byte header
  };
  // The character count is the length less 4, halved and rounded down: 8 gives 2, 7 gives 1, and
  // 0x102 gives 254 / 2 = 0x7F. A length of 2 must give 0 instead of wrapping around in unsigned
  // arithmetic.
  const Case Cases[] = {
      {"end of path", {0x7F, 0xFF, 0x04, 0x00}, 4, true, true, false, 0},
      {"end of path, type FF", {0xFF, 0xFF, 0x04, 0x00}, 4, true, true, false, 0},
      {"end of instance", {0x7F, 0x01, 0x04, 0x00}, 4, true, false, false, 0},
      {"file path A", {0x04, 0x04, 0x08, 0x00, 0x41, 0x00, 0x00, 0x00}, 8, false, false, true, 2},
      {"file path, type 84", {0x84, 0x04, 0x08, 0x00, 0x41, 0x00, 0x00, 0x00}, 8, false, false, true, 2},
      {"odd length", {0x04, 0x04, 0x07, 0x00, 0x41, 0x00, 0x00}, 7, false, false, true, 1},
      {"length 0x0102, high byte read", {0x01, 0x01, 0x02, 0x01}, 0x102, false, false, false, 0x7F},
      {"length below the header", {0x04, 0x04, 0x02, 0x00}, 2, false, false, true, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Odd shifts put the 16-bit length and the characters at odd addresses, so an implementation
    // that depends on aligned access is exercised too.
    for (size_t Shift : {0, 1, 3}) {
      // The 0xEE filler differs from the header bytes in the table, so reading at a wrong offset
      // changes the result.
      Bytes Data(Shift, 0xEE);
      Data.insert(Data.end(), C.Node.begin(), C.Node.end());
      Data.resize(Shift + std::max<size_t>(C.Length, C.Node.size()), 0xEE);  // the next node lies inside
      const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data.data() + Shift);
      EXPECT_EQ(DevPathNodeLength(Node), C.Length);
      EXPECT_EQ(reinterpret_cast<const UINT8 *>(DevPathNextNode(Node)), Data.data() + Shift + C.Length);
      EXPECT_EQ(DevPathIsEndNode(Node) != FALSE, C.EndNode);
      EXPECT_EQ(DevPathIsEndOfPath(Node) != FALSE, C.EndOfPath);
      EXPECT_EQ(DevPathNodeIs(Node, 0x04, 0x04) != FALSE, C.FilePath);
      EXPECT_EQ(DevPathNodeNameChars(Node), C.NameChars);
    }
  }
}

TEST(DevPathNodeTest, NameCharactersAreLittleEndianBehindTheHeader) {
  // One byte of padding, then a file-path node of 12 bytes: "\\", U+00E9, U+20AC and the terminator.
  const Bytes Data = {0xEE, 0x04, 0x04, 0x0C, 0x00, 0x5C, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x00, 0x00};
  const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data.data() + 1);
  // The count includes the terminator: (12 - 4) / 2 = 4. The character at index 2 is stored as AC
  // 20 and must come back as 0x20AC.
  ASSERT_EQ(DevPathNodeNameChars(Node), 4u);
  const CHAR16 Expected[4] = {0x005C, 0x00E9, 0x20AC, 0x0000};
  for (UINTN Index = 0; Index < 4; Index++) {
    EXPECT_EQ(DevPathNodeNameChar(Node, Index), Expected[Index]) << Index;
  }
}

TEST(DevPathNodeTest, WriteEndNodeWritesFourBytesAndNothingElse) {
  // Three guard bytes in front and two behind show a write outside the four bytes of the node, and
  // the offset of 3 makes the target unaligned.
  Bytes Data(9, 0xAA);
  DevPathWriteEndNode(Data.data() + 3);
  EXPECT_EQ(Data, (Bytes{0xAA, 0xAA, 0xAA, 0x7F, 0xFF, 0x04, 0x00, 0xAA, 0xAA}));
}

// The size is the sum of the node lengths plus 4 for the end node, so two instances give 6 + 4 + 6
// + 4 = 20. A node whose length is below 4 cannot be stepped over; the walk stops there and counts
// it as a 4-byte end, which makes 6 + 4 = 10 in the row with length 2. Without that stop, a length
// of 0 would keep the walk on the same node forever.
TEST_F(DevPathTest, ByteSizeCountsThroughTheEndOfPathNode) {
  struct Case {
    const char *Name;
    Bytes Path;
    UINTN Size;
  };
  const Case Cases[] = {
      {"lone end node", EndNode(), 4},
      {"one 20-byte node", PathOf({Node(1, 1, Bytes(16, 0xAB))}), 24},
      {"two instances", Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), EndNode()}), 20},
      {"type FF ends the path", Concat({PciNode(1, 0), {0xFF, 0xFF, 0x04, 0x00}, PciNode(2, 0)}), 10},
      {"end node of another subtype is stepped over", Concat({{0x7F, 0x02, 0x04, 0x00}, PciNode(2, 0), EndNode()}),
       14},
      {"end node's own Length is not read", Concat({PciNode(1, 0), {0x7F, 0xFF, 0x20, 0x00}}), 10},
      {"node length below 4 ends the walk", Concat({PciNode(1, 0), {0x01, 0x01, 0x02, 0x00}, EndNode()}), 10},
      {"node length 0 ends the walk", Concat({{0x01, 0x01, 0x00, 0x00}, EndNode()}), 4},
  };
  // A null path has size 0, which sets it apart from an empty path, whose lone end node takes 4
  // bytes.
  EXPECT_EQ(DevPathByteSize(nullptr), 0u);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Path = C.Path;
    EXPECT_EQ(DevPathByteSize(AsPath(Path)), C.Size);
  }
}

TEST_F(DevPathTest, CloneCopiesThePathIntoBootServicesPool) {
  EXPECT_EQ(DevPathClone(nullptr), nullptr);
  Bytes Path = DiskDevicePath();
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevPathClone(AsPath(Path));
  ASSERT_NE(Copy, nullptr);
  EXPECT_NE(static_cast<void *>(Copy), static_cast<void *>(Path.data()));
  // The pool type is read while the block is still live, since Take on the next line frees it.
  EXPECT_EQ(fw.Block(Copy)->Type, EfiBootServicesData);
  EXPECT_EQ(Take(Copy), DiskDevicePath());
}

TEST_F(DevPathTest, JoinDropsTheFirstEndNode) {
  EXPECT_EQ(DevPathJoin(nullptr, nullptr), nullptr);
  Bytes Disk = DiskDevicePath();
  Bytes File = PathOf({FilePathNode(u"\\a.efi")});
  // With one side null the result is still a fresh pool block holding a copy of the other side.
  // Take may therefore free it, and the caller's vector stays untouched.
  EXPECT_EQ(Take(DevPathJoin(AsPath(Disk), nullptr)), DiskDevicePath());
  EXPECT_EQ(Take(DevPathJoin(nullptr, AsPath(File))), File);

  Bytes Expected = PathOf({AcpiRootNode(), PciNode(0x1F, 2), HardDriveNode(1), FilePathNode(u"\\a.efi")});
  EFI_DEVICE_PATH_PROTOCOL *Joined = DevPathJoin(AsPath(Disk), AsPath(File));
  ASSERT_NE(Joined, nullptr);
  // Both sizes count an end node, and the joined path keeps just the second one, hence the 4 bytes
  // less.
  EXPECT_EQ(fw.Block(Joined)->Size, Disk.size() + File.size() - 4);
  EXPECT_EQ(Take(Joined), Expected);
  EXPECT_EQ(Disk, DiskDevicePath());
  EXPECT_EQ(File, PathOf({FilePathNode(u"\\a.efi")}));
}

// Join removes the end-of-path node of the first path but keeps the end-of-instance node inside
// it. The appended nodes therefore extend the second instance, and the first one stays as it was.
TEST_F(DevPathTest, JoinContinuesTheLastInstanceOfAMultiInstancePath) {
  Bytes First = Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), EndNode()});
  Bytes Second = PathOf({PciNode(3, 0)});
  EXPECT_EQ(Take(DevPathJoin(AsPath(First), AsPath(Second))),
            Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), PciNode(3, 0), EndNode()}));
}

TEST_F(DevPathTest, JoinNodeAppendsOneNodeAndAnEnd) {
  // This is a bare node with no end node behind it, so its own length field has to bound what is
  // copied.
  Bytes Ip = Ipv4Node();
  EXPECT_EQ(Take(DevPathJoinNode(nullptr, AsPath(Ip))), PathOf({Ipv4Node()}));
  Bytes Net = NetworkDevicePath();
  EXPECT_EQ(Take(DevPathJoinNode(AsPath(Net), AsPath(Ip))),
            PathOf({AcpiRootNode(), PciNode(3, 0), MacNode(), Ipv4Node()}));
  // Joining a node takes two allocations, as the failure sweep below counts them, but hands back
  // one block. An empty list shows that the intermediate one was freed.
  EXPECT_TRUE(fw.LiveBlocks().empty());
}

// The node length covers the header, the characters and the terminator: "a" gives 4 + 2 * 2 = 8,
// and the empty name still gives 4 + 2 = 6. A name without a leading backslash is stored as given.
TEST_F(DevPathTest, ForFileBuildsOneFilePathNode) {
  EXPECT_EQ(Take(DevPathForFile(nullptr, u"a")), (Bytes{0x04, 0x04, 0x08, 0x00, 0x61, 0x00, 0x00, 0x00, 0x7F, 0xFF,
                                                        0x04, 0x00}));
  EXPECT_EQ(Take(DevPathForFile(nullptr, u"")), (Bytes{0x04, 0x04, 0x06, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}));
  EXPECT_EQ(Take(DevPathForFile(nullptr, u"EFI\\Drivers\\x.efi")), PathOf({FilePathNode(u"EFI\\Drivers\\x.efi")}));
}

TEST_F(DevPathTest, ForFilePutsTheDevicesPathInFront) {
  EFI_HANDLE Disk = fw.AddBootDevice(DiskDevicePath());
  EXPECT_EQ(Take(DevPathForFile(Disk, u"\\x.efi")),
            PathOf({AcpiRootNode(), PciNode(0x1F, 2), HardDriveNode(1), FilePathNode(u"\\x.efi")}));

  EFI_HANDLE Bare = nullptr;
  // Marker merely lends a non-null address as the interface. The handle is thus valid but carries
  // no device path, and the result must be the same as for a null device.
  static int Marker;
  ASSERT_EQ(fw.Install(&Bare, gEfiLoadedImageProtocolGuid, &Marker), EFI_SUCCESS);
  EXPECT_EQ(Take(DevPathForFile(Bare, u"\\x.efi")), PathOf({FilePathNode(u"\\x.efi")}));
  EXPECT_TRUE(fw.LiveBlocks().empty());
}

// The length field has 16 bits. 32764 characters and the terminator take 65530 bytes, and with the
// header 65534, which fits; one more character makes 65536, which would wrap to 0. Such a name is
// refused with null, and no block may remain.
TEST_F(DevPathTest, ForFileRefusesANameTooLongForTheNodeLength) {
  std::u16string Longest(32764, u'x');
  EFI_DEVICE_PATH_PROTOCOL *Path = DevPathForFile(nullptr, Longest.c_str());
  ASSERT_NE(Path, nullptr);
  EXPECT_EQ(DevPathByteSize(Path), 4u + 2 * 32765 + 4);
  const UINT8 *Header = reinterpret_cast<const UINT8 *>(Path);
  EXPECT_EQ(Header[2] + 256 * Header[3], 65534);
  gBootServices->FreePool(Path);

  std::u16string TooLong(32765, u'x');
  EXPECT_EQ(DevPathForFile(nullptr, TooLong.c_str()), nullptr);
  EXPECT_TRUE(fw.LiveBlocks().empty());
}

TEST_F(DevPathTest, ExhaustedPoolAtEachAllocationLeavesNoBlock) {
  EFI_HANDLE Disk = fw.AddBootDevice(DiskDevicePath());
  Bytes Net = NetworkDevicePath();
  Bytes Ip = Ipv4Node();
  Bytes Multi = Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), EndNode()});
  struct Case {
    const char *Name;
    int Allocations;
    std::function<EFI_DEVICE_PATH_PROTOCOL *()> Run;
  };
  const Case Cases[] = {
      {"Clone", 1, [&] { return DevPathClone(AsPath(Net)); }},
      {"Join", 1, [&] { return DevPathJoin(AsPath(Net), AsPath(Net)); }},
      {"JoinNode", 2, [&] { return DevPathJoinNode(AsPath(Net), AsPath(Ip)); }},
      {"ForFile without device", 1, [&] { return DevPathForFile(nullptr, u"\\x.efi"); }},
      {"ForFile with device", 2, [&] { return DevPathForFile(Disk, u"\\x.efi"); }},
      {"AddInstance", 1, [&] { return DevPathAddInstance(AsPath(Net), AsPath(Net)); }},
      {"TakeInstance", 1, [&] {
         EFI_DEVICE_PATH_PROTOCOL *P = AsPath(Multi);
         return DevPathTakeInstance(&P, nullptr);
       }},
  };
  for (const Case &C : Cases) {
    const Bytes Good = Take(C.Run());
    for (int K = 1; K <= C.Allocations; K++) {
      for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::AllocatePool)) {
        SCOPED_TRACE(std::string(C.Name) + " allocation " + std::to_string(K) + " gives " + StatusDigits(Injected));
        fw.FailCall(fake::Service::AllocatePool, K, Injected);
        if (EFI_ERROR(Injected)) {
          EXPECT_EQ(C.Run(), nullptr);
        } else {
          EXPECT_EQ(Take(C.Run()), Good);  // a warning counts as success
        }
        EXPECT_TRUE(fw.LiveBlocks().empty()) << fw.LeakReport();
        fw.ClearFailures();
      }
    }
  }
  EXPECT_EQ(Multi, Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), EndNode()}));
}

TEST_F(DevPathTest, OfHandleReturnsTheFirmwaresInterface) {
  EFI_HANDLE Disk = fw.AddBootDevice(DiskDevicePath());
  // The pointer is the installed interface itself and not a copy, so the caller does not own it
  // and it must not go through Take.
  EXPECT_EQ(static_cast<void *>(DevPathOfHandle(Disk)), fw.Interface(Disk, gEfiDevicePathProtocolGuid));
  EFI_HANDLE Bare = nullptr;
  static int Marker;
  ASSERT_EQ(fw.Install(&Bare, gEfiLoadedImageProtocolGuid, &Marker), EFI_SUCCESS);
  EXPECT_EQ(DevPathOfHandle(Bare), nullptr);
}

// The scan steps from node to node until it meets an end-of-instance node, which means true, or an
// end-of-path node or a length below 4, which mean false. An end-of-instance node lying behind
// either stop does not count.
TEST_F(DevPathTest, IsMultiInstanceLooksForAnEndOfInstanceBeforeTheEnd) {
  struct Case {
    const char *Name;
    Bytes Path;
    bool Multi;
  };
  const Case Cases[] = {
      {"single", DiskDevicePath(), false},
      {"two instances", Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), EndNode()}), true},
      {"other end subtype stepped over", Concat({{0x7F, 0x02, 0x04, 0x00}, PciNode(2, 0), EndNode()}), false},
      {"instance end behind the end", Concat({PciNode(1, 0), EndNode(), EndInstanceNode()}), false},
      {"short node ends the walk", Concat({{0x01, 0x01, 0x00, 0x00}, EndInstanceNode(), EndNode()}), false},
  };
  EXPECT_FALSE(DevPathIsMultiInstance(nullptr));
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Path = C.Path;
    EXPECT_EQ(DevPathIsMultiInstance(AsPath(Path)), C.Multi);
  }
}

TEST_F(DevPathTest, TakeInstanceWalksTheInstancesInTurn) {
  Bytes Multi = Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), PciNode(3, 0), EndNode()});
  const Bytes Original = Multi;
  EFI_DEVICE_PATH_PROTOCOL *Cursor = AsPath(Multi);
  // A start value that none of the calls should produce, so a size left unwritten would show.
  UINTN Size = 99;

  EXPECT_EQ(Take(DevPathTakeInstance(&Cursor, &Size)), PathOf({PciNode(1, 0)}));
  EXPECT_EQ(Size, 10u);
  // The cursor skips the 6-byte PCI node and the 4-byte end-of-instance node. It points into the
  // caller's own buffer, which must outlive the walk.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Cursor), Multi.data() + 10);
  EXPECT_EQ(Multi, Original);

  EXPECT_EQ(Take(DevPathTakeInstance(&Cursor, &Size)), PathOf({PciNode(2, 0), PciNode(3, 0)}));
  EXPECT_EQ(Size, 16u);
  // The end-of-path node turns the cursor to null, and that is how a caller's loop learns that the
  // last instance was taken. The size of 16 is two 6-byte nodes and the end node added to the
  // copy.
  EXPECT_EQ(Cursor, nullptr);

  // Calling again with an exhausted cursor is allowed: it returns null and sets the size to 0. The
  // size pointer itself may also be null.
  EXPECT_EQ(DevPathTakeInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(DevPathTakeInstance(&Cursor, nullptr), nullptr);
}

// The first end node of any subtype ends an instance; only one of subtype 0xFF ends the whole path.
TEST_F(DevPathTest, TakeInstanceEndsAtAnEndNodeOfAnySubtype) {
  struct Row {
    const char *Name;
    UINT8 SubType;  // of the end node between the two instances
    bool MovesOn;   // the cursor moves to the second instance, else to NULL
  };
  const Row Rows[] = {{"end of instance", 0x01, true}, {"other subtype", 0x02, true}, {"end of path", 0xFF, false}};
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    // The end node between the instances comes from the row. With subtype 0xFF the second PCI node
    // lies behind the end of the path and must never be reached.
    Bytes Multi = Concat({PciNode(1, 0), Node(0x7F, R.SubType, {}), PciNode(2, 0), EndNode()});
    const Bytes Original = Multi;
    EFI_DEVICE_PATH_PROTOCOL *Cursor = AsPath(Multi);
    UINTN Size = 0;
    EXPECT_EQ(Take(DevPathTakeInstance(&Cursor, &Size)), PathOf({PciNode(1, 0)}));
    EXPECT_EQ(Size, 10u);
    EXPECT_EQ(reinterpret_cast<UINT8 *>(Cursor), R.MovesOn ? Multi.data() + 10 : nullptr);
    EXPECT_EQ(Multi, Original);
  }
}

// Null is returned both for a failed copy and for an exhausted cursor. Here the cursor still
// points at the second instance, so the caller can tell the two apart and a loop does not retry
// the same instance endlessly.
TEST_F(DevPathTest, TakeInstanceMovesOnEvenWhenTheCopyFails) {
  Bytes Multi = Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), EndNode()});
  const Bytes Original = Multi;
  EFI_DEVICE_PATH_PROTOCOL *Cursor = AsPath(Multi);
  fw.FailCall(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(DevPathTakeInstance(&Cursor, nullptr), nullptr);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Cursor), Multi.data() + 10);
  EXPECT_EQ(Multi, Original);
}

TEST_F(DevPathTest, AddInstanceAppendsBehindAnEndOfInstanceNode) {
  Bytes A = PathOf({PciNode(1, 0)});
  Bytes B = PathOf({PciNode(2, 0), PciNode(3, 0)});
  EXPECT_EQ(Take(DevPathAddInstance(AsPath(A), AsPath(B))),
            Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), PciNode(3, 0), EndNode()}));
  // With no path to append to, the result is a copy of the instance alone, without an
  // end-of-instance node in front.
  EXPECT_EQ(Take(DevPathAddInstance(nullptr, AsPath(B))), B);
  EXPECT_EQ(DevPathAddInstance(nullptr, nullptr), nullptr);
  EXPECT_EQ(A, PathOf({PciNode(1, 0)}));
}

TEST_F(DevPathTest, AddInstanceOfNullInstanceKeepsTheEndOfPath) {
  Bytes A = Concat({PciNode(1, 0), EndInstanceNode(), PciNode(2, 0), EndNode()});
  EFI_DEVICE_PATH_PROTOCOL *Result = DevPathAddInstance(AsPath(A), nullptr);
  ASSERT_NE(Result, nullptr);
  // A null instance adds nothing, so the block is exactly as large as the input, 6 + 4 + 6 + 4 =
  // 20 bytes, and its last node still ends the path.
  EXPECT_EQ(fw.Block(Result)->Size, A.size());
  EXPECT_EQ(Take(Result), A);
}

TEST_F(DevPathTest, IsWellFormedValidatesStoredBytesWithinTheirSize) {
  struct Case {
    const char *Name;
    Bytes Data;
    UINTN Size;  // bytes of Data that count
    bool WellFormed;
  };
  Bytes Disk = DiskDevicePath();
  const UINTN DiskSize = Disk.size();
  // A node is accepted only if its header and its whole length fit in the bytes that remain. A
  // length of 0x40 in 8 bytes fails, and so does a length below 4, which could not advance the
  // walk. An end-of-path node must be reached within the size; an end-of-instance node does not
  // replace it.
  const Case Cases[] = {
      {"a disk path", Disk, DiskSize, true},
      {"lone end node", EndNode(), 4, true},
      {"end node with bit 7 set", {0xFF, 0xFF, 0x04, 0x00}, 4, true},
      {"bytes after the end are not looked at", Concat({EndNode(), {0x00, 0x00}}), 6, true},
      {"empty", {}, 0, false},
      {"fewer than 4 bytes", {0x7F, 0xFF, 0x04}, 3, false},
      {"end node cut by the size", Disk, DiskSize - 1, false},
      {"no end node", PciNode(1, 0), 6, false},
      {"end of instance only", Concat({PciNode(1, 0), EndInstanceNode()}), 10, false},
      {"node length below 4", Concat({{0x01, 0x01, 0x03, 0x00}, EndNode()}), 8, false},
      {"node length 0", Concat({{0x01, 0x01, 0x00, 0x00}, EndNode()}), 8, false},
      {"node running past the size", Concat({{0x01, 0x01, 0x40, 0x00}, EndNode()}), 8, false},
      {"node length at the 16-bit limit", Concat({{0x01, 0x01, 0xFF, 0xFF}, EndNode()}), 8, false},
  };
  EXPECT_FALSE(DevPathIsWellFormed(nullptr, 16));
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Exactly Size bytes of heap, so a read past them shows under the sanitizers.
    std::vector<UINT8> Exact(C.Data.begin(), C.Data.begin() + C.Size);
    EXPECT_EQ(DevPathIsWellFormed(Exact.data(), C.Size), C.WellFormed);
  }
}

// The device-path lookup given each status: DevPathOfHandle hands the interface on unless the lookup reports
// an error; DevPathForFile does not look at the status, and puts whatever path the lookup left in front.
TEST_F(DevPathTest, DeviceLookupGivenEachStatus) {
  EFI_HANDLE Disk = fw.AddBootDevice(DiskDevicePath());
  for (EFI_STATUS Injected : fake::SweepStatusesOf(fake::Service::HandleProtocol)) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << Injected);
    fw.FailCall(fake::Service::HandleProtocol, 1, Injected);
    EXPECT_EQ(static_cast<void *>(DevPathOfHandle(Disk)),
              EFI_ERROR(Injected) ? nullptr : fw.Interface(Disk, gEfiDevicePathProtocolGuid));
    // Armed again because the lookup in DevPathOfHandle has used up the first injection.
    fw.FailCall(fake::Service::HandleProtocol, 1, Injected);
    EXPECT_EQ(Take(DevPathForFile(Disk, u"\\x.efi")),
              EFI_ERROR(Injected) ? PathOf({FilePathNode(u"\\x.efi")})
                                  : PathOf({AcpiRootNode(), PciNode(0x1F, 2), HardDriveNode(1), FilePathNode(u"\\x.efi")}));
    fw.ClearFailures();
    EXPECT_TRUE(fw.LiveBlocks().empty()) << fw.LeakReport();
  }
}

}  // namespace
