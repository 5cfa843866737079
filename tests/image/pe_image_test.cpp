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
    uint32_t First = Optional + U16(Pe + 20);
    ASSERT_LE(First + 40u * Count, Bytes.size());
    for (uint16_t I = 0; I < Count; I++) {
      uint32_t At = First + 40u * I;
      std::string Name(reinterpret_cast<const char *>(&Bytes[At]), 8);
      Name.resize(strnlen(Name.c_str(), 8));
      Sections.push_back({Name, U32(At + 8), U32(At + 12), U32(At + 36)});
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

  std::vector<uint8_t> Bytes;
  uint32_t Pe = 0;
  uint32_t Optional = 0;
  std::vector<Section> Sections;
};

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
  for (const char *Name : {"BootRom.efi", "TestSupport.efi", "Launcher.efi"}) {
    SCOPED_TRACE(Name);
    ASSERT_NO_FATAL_FAILURE(Load(Name));
    for (const Section &S : Sections) {
      EXPECT_FALSE((S.Characteristics & kScnMemWrite) != 0 && (S.Characteristics & kScnMemExecute) != 0) << S.Name;
    }
  }
}

}  // namespace
