// Tests of the fake firmware's boot devices and their file protocol.
#include <gtest/gtest.h>

#include <cstring>

#include "fake/fake_firmware.h"

namespace {

using fake::FakeFirmware;
using fake::FileSpec;

// Checks the file protocol that the fake firmware puts on a boot device, from opening names to
// reading, seeking and closing. The fixture adds one device with one five-byte text file and opens
// the volume's root, and the tests reach files from that root or from a directory opened through
// it. The volume is read-only, and each handle keeps its own position until it is closed.
CHAR16 *W(const char16_t *Text) { return const_cast<CHAR16 *>(Text); }

// Fw is declared first and so is destroyed last, after the raw handles that point into it. SetUp
// runs anew for each test, so removing the file in one does not affect another.
struct FileTest : ::testing::Test {
  FakeFirmware Fw;
  EFI_HANDLE Device = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  const std::vector<UINT8> Path = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x7F, 0xFF, 0x04, 0x00};
  void SetUp() override {
    Device = Fw.AddBootDevice(Path);
    FileSpec Text;
    Text.Type = FileSpec::Kind::Data;
    Text.Bytes = {'h', 'e', 'l', 'l', 'o'};
    Fw.AddFile(Device, u"\\EFI\\Tools\\note.txt", Text);
    auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fw.Interface(Device, gEfiSimpleFileSystemProtocolGuid));
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use Root without
    // checking it.
    ASSERT_NE(Fs, nullptr);
    ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  }
  // Opens Name relative to From through the file protocol.
  EFI_STATUS Open(EFI_FILE_PROTOCOL *From, const char16_t *Name, EFI_FILE_PROTOCOL **File,
                  UINT64 Mode = EFI_FILE_MODE_READ) {
    return From->Open(From, File, W(Name), Mode, 0);
  }
};

TEST_F(FileTest, DeviceCarriesItsPathAndAFileSystem) {
  auto *DevicePath = static_cast<const UINT8 *>(Fw.Interface(Device, gEfiDevicePathProtocolGuid));
  ASSERT_NE(DevicePath, nullptr);
  EXPECT_EQ(std::vector<UINT8>(DevicePath, DevicePath + Path.size()), Path);
  // The path stored on the handle is not a pool block, so code under test must not free it, and it
  // does not show up as a leak.
  EXPECT_FALSE(Fw.Block(DevicePath).has_value());
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

TEST_F(FileTest, OpenResolvesNames) {
  struct Row {
    const char16_t *Name;
    bool FromTools;
    EFI_STATUS Expected;
  };
  EFI_FILE_PROTOCOL *Tools = nullptr;
  ASSERT_EQ(Open(Root, u"EFI\\Tools", &Tools), EFI_SUCCESS);
  // Names ignore case and start from the handle they are opened on, unless a leading backslash
  // restarts them at the root. Tools is two levels deep, so the third ".." in the last row has no
  // parent to go to.
  const Row Rows[] = {
      {u"\\EFI\\Tools\\note.txt", false, EFI_SUCCESS},
      {u"efi\\tools\\NOTE.TXT", false, EFI_SUCCESS},
      {u"note.txt", true, EFI_SUCCESS},
      {u"..\\Tools\\.\\note.txt", true, EFI_SUCCESS},
      {u"\\EFI\\Tools\\note.txt", true, EFI_SUCCESS},
      {u"note.txt", false, EFI_NOT_FOUND},
      {u"\\EFI\\Tools\\missing.txt", false, EFI_NOT_FOUND},
      {u"..\\..\\..\\note.txt", true, EFI_NOT_FOUND},
  };
  for (const Row &R : Rows) {
    EFI_FILE_PROTOCOL *File = nullptr;
    EXPECT_EQ(Open(R.FromTools ? Tools : Root, R.Name, &File), R.Expected)
        << std::string(R.Name, R.Name + std::char_traits<char16_t>::length(R.Name));
    // File is reset to null for each row, so only rows that opened something are closed.
    if (File != nullptr) EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  EXPECT_EQ(Open(Root, u"\\EFI\\Tools\\note.txt", &File, EFI_FILE_MODE_READ | 0x2), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Root->Open(Root, nullptr, W(u"x"), EFI_FILE_MODE_READ, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Root->Open(Root, &File, nullptr, EFI_FILE_MODE_READ, 0), EFI_INVALID_PARAMETER);
}

TEST_F(FileTest, ReadCopiesBytesAndReportsTheEnd) {
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(Root, u"\\EFI\\Tools\\note.txt", &File), EFI_SUCCESS);
  char Buffer[8] = {0};
  // Size carries the room in and the count out, so it is set again before each read. Of five
  // bytes, the reads return 3, then 2 of the 8 asked for, then 0 with success at the end.
  UINTN Size = 3;
  ASSERT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(std::string(Buffer, 3), "hel");
  UINT64 Position = 0;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 3u);
  Size = sizeof(Buffer);
  ASSERT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(std::string(Buffer, 2), "lo");
  Size = sizeof(Buffer);
  ASSERT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(File->SetPosition(File, 1), EFI_SUCCESS);
  Size = 1;
  ASSERT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 'e');
  // The all-ones position means the end of the file, so the position reads back as 5, the file's
  // length.
  EXPECT_EQ(File->SetPosition(File, 0xFFFFFFFFFFFFFFFFull), EFI_SUCCESS);
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 5u);
  // Seeking past the end is accepted; it is the read from there that fails, unlike a read exactly
  // at the end, which succeeds with 0 bytes.
  EXPECT_EQ(File->SetPosition(File, 9), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(File->Read(File, nullptr, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(File->Write(File, &Size, Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(File->GetInfo(File, &gEfiDevicePathProtocolGuid, &Size, Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(File->Flush(File), EFI_UNSUPPORTED);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_INVALID_PARAMETER);  // closed
  EXPECT_EQ(File->Close(File), EFI_INVALID_PARAMETER);
  // Delete always closes the handle; on the read-only volume the file stays.
  ASSERT_EQ(Open(Root, u"\\EFI\\Tools\\note.txt", &File), EFI_SUCCESS);
  EXPECT_EQ(File->Delete(File), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(File->Close(File), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Open(Root, u"\\EFI\\Tools\\note.txt", &File), EFI_SUCCESS);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
}

TEST_F(FileTest, RemovedFileIsGoneButAnOpenCopyStaysReadable) {
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(Root, u"\\EFI\\Tools\\note.txt", &File), EFI_SUCCESS);
  // The path is given in another case than the one it was added under, so removal must match names
  // as Open does.
  Fw.RemoveFile(Device, u"\\efi\\tools\\note.txt");
  EFI_FILE_PROTOCOL *Again = nullptr;
  EXPECT_EQ(Open(Root, u"\\EFI\\Tools\\note.txt", &Again), EFI_NOT_FOUND);
  char Buffer[8];
  UINTN Size = sizeof(Buffer);
  // The handle opened before the removal still delivers all five bytes, so its content does not
  // depend on the volume's entry.
  EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
}

TEST_F(FileTest, DirectoriesCannotBeReadAsFiles) {
  UINTN Size = 4;
  char Buffer[4];
  EXPECT_EQ(Root->Read(Root, &Size, Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(Root->SetPosition(Root, 0), EFI_SUCCESS);
  // A directory accepts only position 0, which rewinds it; any other offset has no meaning there.
  EXPECT_EQ(Root->SetPosition(Root, 3), EFI_UNSUPPORTED);
}

}  // namespace
