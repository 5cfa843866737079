// Checks the built driver image BootRom.efi of each image set (IA32: PE32 in image/,
// x86-64: PE32+ in image-x64/) as the firmware's loader sees it, and the section
// rights of every image of the build.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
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

// What the PE/COFF format fixes for each set: the COFF machine, the optional header's magic, where it
// counts its data directories and how long it is up to them, the base-relocation type of an address, and
// the budget of BootRom.efi.
struct ImageSet {
  const char *Folder;
  uint16_t Machine;
  uint16_t Magic;
  uint32_t DirectoryCountAt;
  uint32_t FixedBytes;
  uint32_t AddressRelocation;
  size_t Budget;
};
constexpr ImageSet kSets[] = {
    {"image", 0x14C, 0x10B, 92, 96, 3, BOOTROM_IMAGE_BUDGET},             // IA32: i386, PE32, HIGHLOW
    {"image-x64", 0x8664, 0x20B, 108, 112, 10, BOOTROM_IMAGE_BUDGET_X64},  // x86-64: AMD64, PE32+, DIR64
};

class PeImageTest : public ::testing::Test {
 protected:
  // Reads image Name of the set and its section table.
  void Load(const ImageSet &In, const std::string &Name) {
    Set = &In;
    Bytes.clear();
    Sections.clear();
    std::ifstream File(std::string(BOOTROM_BUILD_DIR "/") + In.Folder + "/" + Name, std::ios::binary);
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
  // The number of data directories.
  uint32_t Directories() const { return U32(Optional + Set->DirectoryCountAt); }
  // The file offset of data directory Index.
  uint32_t Directory(uint32_t Index) const { return Optional + Set->FixedBytes + 8 * Index; }
  // Size of data directory Index (0 when the directory table does not reach it).
  uint32_t DirectorySize(uint32_t Index) const { return Index < Directories() ? U32(Directory(Index) + 4) : 0; }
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

  const ImageSet *Set = nullptr;
  std::vector<uint8_t> Bytes;
  uint32_t Pe = 0;
  uint32_t Optional = 0;
  uint32_t First = 0;  // the section table
  std::vector<Section> Sections;
};

constexpr const char *kImages[] = {"BootRom.efi", "TestSupport.efi", "Launcher.efi", "Enrol.efi"};

// Every image of every set, as (set, file name).
std::vector<std::pair<const ImageSet *, const char *>> EveryImage() {
  std::vector<std::pair<const ImageSet *, const char *>> All;
  for (const ImageSet &S : kSets) {
    for (const char *Name : kImages) {
      All.emplace_back(&S, Name);
    }
  }
  return All;
}

// IA32: an i386 PE32 image; x86-64: an AMD64 PE32+ image; both boot-service drivers within their budgets.
TEST_F(PeImageTest, IsABootServiceDriverOfItsArchitecture) {
  for (const ImageSet &S : kSets) {
    SCOPED_TRACE(S.Folder);
    ASSERT_NO_FATAL_FAILURE(Load(S, "BootRom.efi"));
    EXPECT_EQ(U16(Pe + 4), S.Machine) << "machine";
    EXPECT_EQ(U16(Optional), S.Magic) << "optional header magic";
    EXPECT_EQ(U16(Optional + 68), 11) << "subsystem: EFI boot-service driver";
    // A signature, when the build signs its images, is not counted: it starts the certificate table at the end.
    const size_t Unsigned = DirectorySize(4) != 0 ? U32(Directory(4)) : Bytes.size();
    EXPECT_LE(Unsigned, S.Budget);
  }
}

// Every image of each set is of its architecture, the applications of subsystem 10, the drivers of 11.
TEST_F(PeImageTest, EveryImageIsOfItsSetsArchitectureAndSubsystem) {
  const struct {
    const char *Name;
    uint16_t Subsystem;
  } Images[] = {{"BootRom.efi", 11}, {"TestSupport.efi", 11}, {"Launcher.efi", 10}, {"Enrol.efi", 10}};
  for (const ImageSet &S : kSets) {
    for (const auto &I : Images) {
      SCOPED_TRACE(std::string(S.Folder) + "/" + I.Name);
      ASSERT_NO_FATAL_FAILURE(Load(S, I.Name));
      EXPECT_EQ(U16(Pe + 4), S.Machine);
      EXPECT_EQ(U16(Optional), S.Magic);
      EXPECT_EQ(U16(Optional + 68), I.Subsystem);
    }
  }
}

TEST_F(PeImageTest, IsRelocatableWithoutImportsOrDebugData) {
  for (const ImageSet &S : kSets) {
    SCOPED_TRACE(S.Folder);
    ASSERT_NO_FATAL_FAILURE(Load(S, "BootRom.efi"));
    EXPECT_GT(DirectorySize(5), 0u) << "base relocations";
    EXPECT_TRUE(HasSection(".reloc"));
    EXPECT_EQ(DirectorySize(1), 0u) << "import directory";
    EXPECT_EQ(DirectorySize(6), 0u) << "debug directory";
    EXPECT_FALSE(HasSection(".CRT")) << "static constructors";
    for (const Section &Sec : Sections) {
      EXPECT_NE(Sec.Name.rfind(".debug", 0), 0u) << Sec.Name;
    }
  }
}

TEST_F(PeImageTest, EntryPointLiesInAnExecutableSection) {
  for (const ImageSet &S : kSets) {
    SCOPED_TRACE(S.Folder);
    ASSERT_NO_FATAL_FAILURE(Load(S, "BootRom.efi"));
    uint32_t Entry = U32(Optional + 16);
    bool Found = false;
    for (const Section &Sec : Sections) {
      if (Entry >= Sec.VirtualAddress && Entry < Sec.VirtualAddress + Sec.VirtualSize) {
        Found = true;
        EXPECT_NE(Sec.Characteristics & kScnMemExecute, 0u) << Sec.Name;
      }
    }
    EXPECT_TRUE(Found) << "entry point RVA 0x" << std::hex << Entry;
  }
}

// A loader that honours section rights never maps memory that is both writable and executable.
TEST_F(PeImageTest, NoSectionIsBothWritableAndExecutable) {
  for (const auto &[Set, Name] : EveryImage()) {
    const ImageSet &S = *Set;
    SCOPED_TRACE(std::string(S.Folder) + "/" + Name);
    ASSERT_NO_FATAL_FAILURE(Load(S, Name));
    for (const Section &S : Sections) {
      EXPECT_FALSE((S.Characteristics & kScnMemWrite) != 0 && (S.Characteristics & kScnMemExecute) != 0) << S.Name;
    }
  }
}

// The headers describe the file as it is: the PE header where the DOS header points, an optional header as
// long as its data directories (the certificate table and the base relocations among them), the section
// table inside the headers, and every section's data in the file, aligned, in order, behind the headers.
TEST_F(PeImageTest, HeadersDescribeTheFile) {
  for (const auto &[Set, Name] : EveryImage()) {
    const ImageSet &S = *Set;
    SCOPED_TRACE(std::string(S.Folder) + "/" + Name);
    ASSERT_NO_FATAL_FAILURE(Load(S, Name));
    EXPECT_GE(Pe, 64u) << "e_lfanew behind the DOS header";
    EXPECT_EQ(Pe % 8, 0u) << "e_lfanew aligned";
    EXPECT_GE(Directories(), 6u) << "NumberOfRvaAndSizes reaches the base relocations";
    EXPECT_EQ(U16(Pe + 20), S.FixedBytes + 8u * Directories()) << "SizeOfOptionalHeader";
    const uint32_t FileAlignment = U32(Optional + 36);
    const uint32_t HeaderBytes = U32(Optional + 60);
    ASSERT_NE(FileAlignment, 0u);
    EXPECT_EQ(HeaderBytes % FileAlignment, 0u) << "SizeOfHeaders a multiple of FileAlignment";
    EXPECT_GE(HeaderBytes, First + 40u * Sections.size()) << "SizeOfHeaders holds the section table";
    const size_t Unsigned = DirectorySize(4) != 0 ? U32(Directory(4)) : Bytes.size();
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
  for (const auto &[Set, Name] : EveryImage()) {
    const ImageSet &S = *Set;
    SCOPED_TRACE(std::string(S.Folder) + "/" + Name);
    ASSERT_NO_FATAL_FAILURE(Load(S, std::string(Name, strlen(Name) - 4) + ".linked.efi"));
    const std::vector<uint8_t> Linked = Bytes;
    const std::vector<Section> LinkedSections = Sections;
    const uint32_t LinkedDirectories = Directory(0);
    const uint32_t LinkedHeaderBytes = U32(Optional + 60);
    const uint32_t LinkedEntry = U32(Optional + 16);
    const uint32_t LinkedImageSize = U32(Optional + 56);
    ASSERT_NO_FATAL_FAILURE(Load(S, Name));
    EXPECT_LT(U32(Optional + 60), LinkedHeaderBytes) << "SizeOfHeaders";
    EXPECT_EQ(U32(Optional + 16), LinkedEntry) << "AddressOfEntryPoint";
    EXPECT_EQ(U32(Optional + 56), LinkedImageSize) << "SizeOfImage";
    for (uint32_t Index : {0u, 1u, 2u, 3u, 5u}) {
      EXPECT_EQ(0, memcmp(&Bytes[Directory(Index)], &Linked[LinkedDirectories + 8 * Index], 8))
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
  for (const auto &[Set, Name] : EveryImage()) {
    const ImageSet &S = *Set;
    SCOPED_TRACE(std::string(S.Folder) + "/" + Name);
    ASSERT_NO_FATAL_FAILURE(Load(S, Name));
    const uint32_t Rva = U32(Directory(5));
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
        EXPECT_TRUE(Type == 0 || Type == S.AddressRelocation) << "absolute padding or an address of the set";
        if (Type == S.AddressRelocation) {
          EXPECT_NE(FileOffsetOf(U32(At + Offset) + (Word & 0xFFF)), 0u) << "relocated word in a section's data";
        }
      }
      Offset += BlockSize;
    }
    EXPECT_EQ(Offset, Size);
  }
}

}  // namespace
