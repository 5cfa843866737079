// Checks the built driver image BootRom.efi as the firmware's loader sees it, and
// the section rights of every image of the build.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Section {
  std::string Name;
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t RawSize;
  uint32_t RawOffset;
  uint32_t Characteristics;
};

constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr size_t kImageSizeBudget = BOOTROM_IMAGE_BUDGET;

class PeImageTest : public ::testing::Test {
 protected:
  void SetUp() override { Load("BootRom.efi"); }

  // Reads image Name of the build and its section table.
  void Load(const std::string &Name) {
    Bytes.clear();
    Sections.clear();
    std::ifstream File(BOOTROM_BUILD_DIR "/image/" + Name, std::ios::binary);
    ASSERT_TRUE(File) << Name << " not built";
    Bytes.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
    ASSERT_GE(Bytes.size(), 0x40u);
    ASSERT_EQ(U16(0), 0x5A4D) << "MZ";
    Pe = U32(0x3C);
    ASSERT_LE(Pe + 24u, Bytes.size());
    ASSERT_EQ(U32(Pe), 0x00004550u) << "PE signature";
    Optional = Pe + 24;
    uint16_t Count = U16(Pe + 6);
    First = Optional + U16(Pe + 20);
    ASSERT_LE(First + 40u * Count, Bytes.size());
    for (uint16_t I = 0; I < Count; I++) {
      uint32_t At = First + 40u * I;
      std::string Name(reinterpret_cast<const char *>(&Bytes[At]), 8);
      Name.resize(strnlen(Name.c_str(), 8));
      Sections.push_back({Name, U32(At + 8), U32(At + 12), U32(At + 16), U32(At + 20), U32(At + 36)});
    }
  }

  uint16_t U16(size_t At) const { return static_cast<uint16_t>(Bytes.at(At) | Bytes.at(At + 1) << 8); }
  uint32_t U32(size_t At) const { return U16(At) | static_cast<uint32_t>(U16(At + 2)) << 16; }
  // Size of data directory Index (0 when the directory table does not reach it).
  uint32_t DirectorySize(uint32_t Index) const {
    return Index < U32(Optional + 92) ? U32(Optional + 96 + 8 * Index + 4) : 0;
  }
  // Whether the section table has a section called Name.
  bool HasSection(const std::string &Name) const {
    for (const Section &S : Sections) {
      if (S.Name == Name) {
        return true;
      }
    }
    return false;
  }

  // The file offset of Rva inside a section's data, or 0 when no section's data holds it.
  uint32_t FileOffsetOf(uint32_t Rva) const {
    for (const Section &S : Sections) {
      if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < S.RawSize) {
        return S.RawOffset + (Rva - S.VirtualAddress);
      }
    }
    return 0;
  }

  std::vector<uint8_t> Bytes;
  uint32_t Pe = 0;
  uint32_t Optional = 0;
  uint32_t First = 0;  // the section table
  std::vector<Section> Sections;
};

constexpr const char *kImages[] = {"BootRom.efi", "TestSupport.efi", "Launcher.efi", "Enrol.efi"};

TEST_F(PeImageTest, IsAnIa32Pe32BootServiceDriver) {
  EXPECT_EQ(U16(Pe + 4), 0x14C) << "machine i386";
  EXPECT_EQ(U16(Optional), 0x10B) << "PE32 magic";
  EXPECT_EQ(U16(Optional + 68), 11) << "subsystem: EFI boot-service driver";
  // A signature, when the build signs its images, is not counted: it starts the certificate table at the end.
  const size_t Unsigned = DirectorySize(4) != 0 ? U32(Optional + 96 + 8 * 4) : Bytes.size();
  EXPECT_LE(Unsigned, kImageSizeBudget);
}

TEST_F(PeImageTest, IsRelocatableWithoutImportsOrDebugData) {
  EXPECT_GT(DirectorySize(5), 0u) << "base relocations";
  EXPECT_TRUE(HasSection(".reloc"));
  EXPECT_EQ(DirectorySize(1), 0u) << "import directory";
  EXPECT_EQ(DirectorySize(6), 0u) << "debug directory";
  EXPECT_FALSE(HasSection(".CRT")) << "static constructors";
  for (const Section &S : Sections) {
    EXPECT_NE(S.Name.rfind(".debug", 0), 0u) << S.Name;
  }
}

TEST_F(PeImageTest, EntryPointLiesInAnExecutableSection) {
  uint32_t Entry = U32(Optional + 16);
  bool Found = false;
  for (const Section &S : Sections) {
    if (Entry >= S.VirtualAddress && Entry < S.VirtualAddress + S.VirtualSize) {
      Found = true;
      EXPECT_NE(S.Characteristics & kScnMemExecute, 0u) << S.Name;
    }
  }
  EXPECT_TRUE(Found) << "entry point RVA 0x" << std::hex << Entry;
}

// A loader that honours section rights never maps memory that is both writable and executable.
TEST_F(PeImageTest, NoSectionIsBothWritableAndExecutable) {
  for (const char *Name : kImages) {
    SCOPED_TRACE(Name);
    ASSERT_NO_FATAL_FAILURE(Load(Name));
    for (const Section &S : Sections) {
      EXPECT_FALSE((S.Characteristics & kScnMemWrite) != 0 && (S.Characteristics & kScnMemExecute) != 0) << S.Name;
    }
  }
}

// The headers describe the file as it is: the PE header where the DOS header points, an optional header as
// long as its data directories (the certificate table and the base relocations among them), the section
// table inside the headers, and every section's data in the file, aligned, in order, behind the headers.
TEST_F(PeImageTest, HeadersDescribeTheFile) {
  for (const char *Name : kImages) {
    SCOPED_TRACE(Name);
    ASSERT_NO_FATAL_FAILURE(Load(Name));
    EXPECT_GE(Pe, 64u) << "e_lfanew behind the DOS header";
    EXPECT_EQ(Pe % 8, 0u) << "e_lfanew aligned";
    const uint32_t Directories = U32(Optional + 92);
    EXPECT_GE(Directories, 6u) << "NumberOfRvaAndSizes reaches the base relocations";
    EXPECT_EQ(U16(Pe + 20), 96u + 8u * Directories) << "SizeOfOptionalHeader";
    const uint32_t FileAlignment = U32(Optional + 36);
    const uint32_t HeaderBytes = U32(Optional + 60);
    ASSERT_NE(FileAlignment, 0u);
    EXPECT_EQ(HeaderBytes % FileAlignment, 0u) << "SizeOfHeaders a multiple of FileAlignment";
    EXPECT_GE(HeaderBytes, First + 40u * Sections.size()) << "SizeOfHeaders holds the section table";
    const size_t Unsigned = DirectorySize(4) != 0 ? U32(Optional + 96 + 8 * 4) : Bytes.size();
    uint32_t End = HeaderBytes;
    for (const Section &S : Sections) {
      SCOPED_TRACE(S.Name);
      ASSERT_NE(S.RawSize, 0u);
      EXPECT_EQ(S.RawOffset, End) << "data right behind the headers or the section before";
      EXPECT_EQ(S.RawOffset % FileAlignment, 0u);
      End = S.RawOffset + S.RawSize;
    }
    EXPECT_EQ(End, Unsigned) << "nothing but a signature behind the last section";
  }
}

// The image on the disk carries what the linker wrote: the same sections with the same data, the same entry
// point, image size and data directories; only the headers before the sections are shorter.
TEST_F(PeImageTest, CarriesTheLinkersSectionsUnchanged) {
  for (const char *Name : kImages) {
    SCOPED_TRACE(Name);
    ASSERT_NO_FATAL_FAILURE(Load(std::string(Name, strlen(Name) - 4) + ".linked.efi"));
    const std::vector<uint8_t> Linked = Bytes;
    const std::vector<Section> LinkedSections = Sections;
    const uint32_t LinkedOptional = Optional;
    const uint32_t LinkedHeaderBytes = U32(Optional + 60);
    const uint32_t LinkedEntry = U32(Optional + 16);
    const uint32_t LinkedImageSize = U32(Optional + 56);
    ASSERT_NO_FATAL_FAILURE(Load(Name));
    EXPECT_LT(U32(Optional + 60), LinkedHeaderBytes) << "SizeOfHeaders";
    EXPECT_EQ(U32(Optional + 16), LinkedEntry) << "AddressOfEntryPoint";
    EXPECT_EQ(U32(Optional + 56), LinkedImageSize) << "SizeOfImage";
    for (uint32_t Index : {0u, 1u, 2u, 3u, 5u}) {
      EXPECT_EQ(0, memcmp(&Bytes[Optional + 96 + 8 * Index], &Linked[LinkedOptional + 96 + 8 * Index], 8))
          << "data directory " << Index;
    }
    ASSERT_EQ(Sections.size(), LinkedSections.size());
    for (size_t I = 0; I < Sections.size(); I++) {
      const Section &S = Sections[I];
      const Section &L = LinkedSections[I];
      SCOPED_TRACE(S.Name);
      EXPECT_EQ(S.Name, L.Name);
      EXPECT_EQ(S.VirtualAddress, L.VirtualAddress);
      EXPECT_EQ(S.VirtualSize, L.VirtualSize);
      EXPECT_EQ(S.Characteristics, L.Characteristics);
      ASSERT_EQ(S.RawSize, L.RawSize);
      ASSERT_LE(S.RawOffset + S.RawSize, Bytes.size());
      EXPECT_EQ(0, memcmp(&Bytes[S.RawOffset], &Linked[L.RawOffset], S.RawSize)) << "section data";
    }
  }
}

// The base relocations are found through their directory in the file's section data, and their blocks,
// each a page address, a block size and 16-bit entries, fill the directory exactly.
TEST_F(PeImageTest, BaseRelocationsAreReadableThroughTheirDirectory) {
  for (const char *Name : kImages) {
    SCOPED_TRACE(Name);
    ASSERT_NO_FATAL_FAILURE(Load(Name));
    const uint32_t Rva = U32(Optional + 96 + 8 * 5);
    const uint32_t Size = DirectorySize(5);
    const uint32_t At = FileOffsetOf(Rva);
    ASSERT_NE(At, 0u) << "relocation directory in no section's data";
    ASSERT_NE(FileOffsetOf(Rva + Size - 1), 0u);
    uint32_t Offset = 0;
    while (Offset < Size) {
      const uint32_t BlockSize = U32(At + Offset + 4);
      ASSERT_GE(BlockSize, 8u);
      ASSERT_EQ(BlockSize % 2, 0u);
      for (uint32_t Entry = 8; Entry < BlockSize; Entry += 2) {
        const uint16_t Word = U16(At + Offset + Entry);
        const uint32_t Type = Word >> 12;
        EXPECT_TRUE(Type == 0 || Type == 3) << "absolute padding or a 32-bit address";
        if (Type == 3) {
          EXPECT_NE(FileOffsetOf(U32(At + Offset) + (Word & 0xFFF)), 0u) << "relocated word in a section's data";
        }
      }
      Offset += BlockSize;
    }
    EXPECT_EQ(Offset, Size);
  }
}

}  // namespace
