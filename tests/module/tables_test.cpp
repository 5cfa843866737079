// The module's tables as the service and the firmware read them: literal
// values at literal byte offsets, not through the structures the code uses.
#include <string>

#include "module/bootrom.h"
#include "tests/support/fixtures.h"
#include "tests/support/raw_bytes.h"

namespace {

// Row offsets 0 and 32 fix the stride: eight 4-byte fields a record, with pointers stored as
// 32-bit addresses. A field added, dropped or widened shifts the later offsets and fails here,
// even where code using the structure would still compile.
TEST(BootRomTables, TestRecordsAsBytes) {
  const void *Rows = gBootRomTests;
  const struct {
    size_t Row;  // byte offset of the row
    UINT32 Id;
    UINT32 Run;
    const char16_t *Name;
    const char16_t *Description;
  } Expected[] = {
      {0, 1, Word(RunBootRomChecksumTest), u"Boot ROM Checksum Test", u"Verify the Boot ROM checksum."},
      {32, 2, Word(RunMacAddressChecksumTest), u"Boot ROM FW GUID MAC Addr Checksum Test",
       u"Verify the Boot ROM FW GUID MAC address checksum."},
  };
  for (const auto &E : Expected) {
    SCOPED_TRACE(E.Id);
    EXPECT_EQ(WordAt(Rows, E.Row + 0), E.Id);
    // Little-endian storage puts the low byte first, so 0x53415F5F lies in memory as 5F 5F 41 53,
    // the characters checked next.
    EXPECT_EQ(WordAt(Rows, E.Row + 4), 0x53415F5Fu);
    EXPECT_EQ(CharsAt(Rows, E.Row + 4), "__AS");
    EXPECT_EQ(WordAt(Rows, E.Row + 8), E.Run);
    EXPECT_EQ(TextAt(Rows, E.Row + 12), E.Name);
    EXPECT_EQ(TextAt(Rows, E.Row + 16), E.Description);
    EXPECT_EQ(TextAt(Rows, E.Row + 20), u"");
    EXPECT_EQ(TextAt(Rows, E.Row + 24), u"(class=\"BootROM\")");
    // The quotes are part of the text: 8 characters through the first quote, 7 for the name and 2
    // to close make 17.
    EXPECT_EQ(TextAt(Rows, E.Row + 24).size(), 17u);
    EXPECT_EQ(WordAt(Rows, E.Row + 28), 1u);
  }
}

TEST(BootRomTables, ErrorRecordsAsBytes) {
  const char16_t *const Messages[] = {u"Main Checksum Failed",
                                      u"Primary Checksum Signature Not Found",
                                      u"Recovery Checksum Signature Not Found",
                                      u"Configuration Checksum Signature Not Found",
                                      u"Recovery Checksum Failed",
                                      u"Configuration Checksum Failed",
                                      u"FFFE0000 Checksum Signature Not Found",
                                      u"FFFE0000 Checksum Failed",
                                      u"Boot ROM MAC Address Magic Number Not Found",
                                      u"Boot ROM MAC Address Checksum Failed"};
  // Codes rise by one a row and a record takes 8 bytes, so row 6 lies at offset 48 with
  // 0x40000006. The checksum walk returns these numbers, so moving a message to another row would
  // describe the wrong failure.
  for (UINT32 Row = 0; Row < 10; Row++) {
    EXPECT_EQ(WordAt(gBootRomErrors, 8 * Row), 0x40000000u + Row);
    EXPECT_EQ(TextAt(gBootRomErrors, 8 * Row + 4), Messages[Row]) << Row;
  }
}

TEST(BootRomTables, DescriptorBindingAndComponentNameAsBytes) {
  const void *Descriptor = &gBootRomDescriptor;
  EXPECT_EQ(WordAt(Descriptor, 0), 0x424F4F54u);
  EXPECT_EQ(CharsAt(Descriptor, 0), "TOOB");
  EXPECT_EQ(WordAt(Descriptor, 4), 0x0080071Au);
  EXPECT_EQ(TextAt(Descriptor, 8), u"BootROM");
  EXPECT_EQ(WordAt(Descriptor, 12), Word(gBootRomTests));
  // The counts 2 and 10 belong to the tables whose addresses stand just before them; a row added
  // to either needs its count changed too.
  EXPECT_EQ(WordAt(Descriptor, 16), 2u);
  EXPECT_EQ(WordAt(Descriptor, 20), Word(gBootRomErrors));
  EXPECT_EQ(WordAt(Descriptor, 24), 10u);
  EXPECT_EQ(WordAt(Descriptor, 28), Word(BootRomUnload));

  const void *Binding = &gBootRomDriverBinding;
  EXPECT_EQ(WordAt(Binding, 0), Word(BootRomSupported));
  EXPECT_EQ(WordAt(Binding, 4), Word(BootRomStart));
  EXPECT_EQ(WordAt(Binding, 8), Word(BootRomStop));
  EXPECT_EQ(WordAt(Binding, 12), 0x10u);

  const void *Name = &gBootRomComponentName;
  EXPECT_EQ(WordAt(Name, 0), Word(BootRomGetDriverName));
  EXPECT_EQ(WordAt(Name, 4), Word(BootRomGetControllerName));
  // The language code is 8-bit text, unlike the 16-bit names, so the stored 32-bit address is
  // widened and read as a plain char string.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(static_cast<uintptr_t>(WordAt(Name, 8)))), "eng");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(static_cast<uintptr_t>(WordAt(gBootRomNameTable, 0)))), "eng");
  EXPECT_EQ(TextAt(gBootRomNameTable, 4), u"BootROM");
  // The second pair, both pointers zero, ends the name table, which carries no count.
  EXPECT_EQ(WordAt(gBootRomNameTable, 8), 0u);
  EXPECT_EQ(WordAt(gBootRomNameTable, 12), 0u);
}

}  // namespace
