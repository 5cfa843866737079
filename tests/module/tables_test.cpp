// The module's tables as the service and the firmware read them: literal
// values at literal byte offsets (the IA32 layout and the x86-64 one), not
// through the structures the code uses.
#include <string>

#include "module/bootrom.h"
#include "tests/support/fixtures.h"
#include "tests/support/raw_bytes.h"

namespace {

TEST(BootRomTables, TestRecordsAsBytes) {
  const void *Rows = gBootRomTests;
  const struct {
    size_t Row;  // byte offset of the row
    UINT32 Id;
    uintptr_t Run;
    const char16_t *Name;
    const char16_t *Description;
  } Expected[] = {
      {0, 1, Word(RunBootRomChecksumTest), u"Boot ROM Checksum Test", u"Verify the Boot ROM checksum."},
      {OffsetFor(32, 56), 2, Word(RunMacAddressChecksumTest), u"Boot ROM FW GUID MAC Addr Checksum Test",
       u"Verify the Boot ROM FW GUID MAC address checksum."},
  };
  for (const auto &E : Expected) {
    SCOPED_TRACE(E.Id);
    EXPECT_EQ(WordAt(Rows, E.Row + 0), E.Id);
    EXPECT_EQ(WordAt(Rows, E.Row + 4), 0x53415F5Fu);
    EXPECT_EQ(CharsAt(Rows, E.Row + 4), "__AS");
    EXPECT_EQ(PointerAt(Rows, E.Row + 8), E.Run);
    EXPECT_EQ(TextAt(Rows, E.Row + OffsetFor(12, 16)), E.Name);
    EXPECT_EQ(TextAt(Rows, E.Row + OffsetFor(16, 24)), E.Description);
    EXPECT_EQ(TextAt(Rows, E.Row + OffsetFor(20, 32)), u"");
    EXPECT_EQ(TextAt(Rows, E.Row + OffsetFor(24, 40)), u"(class=\"BootROM\")");
    EXPECT_EQ(TextAt(Rows, E.Row + OffsetFor(24, 40)).size(), 17u);
    EXPECT_EQ(WordAt(Rows, E.Row + OffsetFor(28, 48)), 1u);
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
  for (UINT32 Row = 0; Row < 10; Row++) {
    EXPECT_EQ(WordAt(gBootRomErrors, OffsetFor(8, 16) * Row), 0x40000000u + Row);
    EXPECT_EQ(TextAt(gBootRomErrors, OffsetFor(8, 16) * Row + OffsetFor(4, 8)), Messages[Row]) << Row;
  }
}

TEST(BootRomTables, DescriptorBindingAndComponentNameAsBytes) {
  const void *Descriptor = &gBootRomDescriptor;
  EXPECT_EQ(WordAt(Descriptor, 0), 0x424F4F54u);
  EXPECT_EQ(CharsAt(Descriptor, 0), "TOOB");
  EXPECT_EQ(WordAt(Descriptor, 4), 0x0080071Au);
  EXPECT_EQ(TextAt(Descriptor, 8), u"BootROM");
  EXPECT_EQ(PointerAt(Descriptor, OffsetFor(12, 16)), Word(gBootRomTests));
  EXPECT_EQ(WordAt(Descriptor, OffsetFor(16, 24)), 2u);
  EXPECT_EQ(PointerAt(Descriptor, OffsetFor(20, 32)), Word(gBootRomErrors));
  EXPECT_EQ(WordAt(Descriptor, OffsetFor(24, 40)), 10u);
  EXPECT_EQ(PointerAt(Descriptor, OffsetFor(28, 48)), Word(BootRomUnload));

  const void *Binding = &gBootRomDriverBinding;
  EXPECT_EQ(PointerAt(Binding, 0), Word(BootRomSupported));
  EXPECT_EQ(PointerAt(Binding, OffsetFor(4, 8)), Word(BootRomStart));
  EXPECT_EQ(PointerAt(Binding, OffsetFor(8, 16)), Word(BootRomStop));
  EXPECT_EQ(WordAt(Binding, OffsetFor(12, 24)), 0x10u);

  const void *Name = &gBootRomComponentName;
  EXPECT_EQ(PointerAt(Name, 0), Word(BootRomGetDriverName));
  EXPECT_EQ(PointerAt(Name, OffsetFor(4, 8)), Word(BootRomGetControllerName));
  EXPECT_EQ(AsciiAt(Name, OffsetFor(8, 16)), "eng");
  EXPECT_EQ(AsciiAt(gBootRomNameTable, 0), "eng");
  EXPECT_EQ(TextAt(gBootRomNameTable, OffsetFor(4, 8)), u"BootROM");
  EXPECT_EQ(PointerAt(gBootRomNameTable, OffsetFor(8, 16)), 0u);
  EXPECT_EQ(PointerAt(gBootRomNameTable, OffsetFor(12, 24)), 0u);
}

}  // namespace
