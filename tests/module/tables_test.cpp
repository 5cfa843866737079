#include <string>

#include "module/bootrom.h"
#include "tests/support/fixtures.h"

namespace {

TEST(BootRomTables, TestRecordsAreAsRegistered) {
  struct Row {
    UINT32 TestId;
    TEST_RUN_ROUTINE Run;
    const char16_t *Name;
    const char16_t *Description;
  };
  const Row Rows[] = {
      {1, RunBootRomChecksumTest, u"Boot ROM Checksum Test", u"Verify the Boot ROM checksum."},
      {2, RunMacAddressChecksumTest, u"Boot ROM FW GUID MAC Addr Checksum Test",
       u"Verify the Boot ROM FW GUID MAC address checksum."},
  };
  for (int I = 0; I < 2; I++) {
    SCOPED_TRACE(I);
    const TEST_RECORD &T = gBootRomTests[I];
    EXPECT_EQ(T.TestId, Rows[I].TestId);
    EXPECT_EQ(T.Signature, 0x53415F5Fu);
    EXPECT_EQ(T.Run, Rows[I].Run);
    EXPECT_EQ(std::u16string(T.Name), Rows[I].Name);
    EXPECT_EQ(std::u16string(T.Description), Rows[I].Description);
    EXPECT_EQ(std::u16string(T.Extra), u"");
    EXPECT_EQ(std::u16string(T.Selector), u"(class=\"BootROM\")");
    EXPECT_EQ(std::u16string(T.Selector).size(), 17u);
    EXPECT_EQ(T.Option, 1u);
  }
}

TEST(BootRomTables, ErrorTableInOrder) {
  const char16_t *Messages[10] = {
      u"Main Checksum Failed",
      u"Primary Checksum Signature Not Found",
      u"Recovery Checksum Signature Not Found",
      u"Configuration Checksum Signature Not Found",
      u"Recovery Checksum Failed",
      u"Configuration Checksum Failed",
      u"FFFE0000 Checksum Signature Not Found",
      u"FFFE0000 Checksum Failed",
      u"Boot ROM MAC Address Magic Number Not Found",
      u"Boot ROM MAC Address Checksum Failed",
  };
  for (UINT32 I = 0; I < 10; I++) {
    SCOPED_TRACE(I);
    EXPECT_EQ(gBootRomErrors[I].Code, 0x40000000u + I);
    EXPECT_EQ(std::u16string(gBootRomErrors[I].Message), Messages[I]);
  }
}

TEST(BootRomTables, DescriptorAndDriverModelInstances) {
  EXPECT_EQ(gBootRomDescriptor.Signature, 0x424F4F54u);
  EXPECT_EQ(gBootRomDescriptor.Version, 0x0080071Au);
  EXPECT_EQ(std::u16string(gBootRomDescriptor.ClassName), u"BootROM");
  EXPECT_EQ(gBootRomDescriptor.Tests, gBootRomTests);
  EXPECT_EQ(gBootRomDescriptor.TestCount, 2u);
  EXPECT_EQ(gBootRomDescriptor.Errors, gBootRomErrors);
  EXPECT_EQ(gBootRomDescriptor.ErrorCount, 10u);
  EXPECT_EQ(gBootRomDescriptor.Protocol.Unload, BootRomUnload);

  EXPECT_EQ(gBootRomDriverBinding.Supported, BootRomSupported);
  EXPECT_EQ(gBootRomDriverBinding.Start, BootRomStart);
  EXPECT_EQ(gBootRomDriverBinding.Stop, BootRomStop);
  EXPECT_EQ(gBootRomDriverBinding.Version, 0x10u);
  EXPECT_EQ(gBootRomComponentName.GetDriverName, BootRomGetDriverName);
  EXPECT_EQ(gBootRomComponentName.GetControllerName, BootRomGetControllerName);
  EXPECT_EQ(std::string(gBootRomComponentName.SupportedLanguages), "eng");
  EXPECT_EQ(std::string(gBootRomNameTable[0].Language), "eng");
  EXPECT_EQ(std::u16string(gBootRomNameTable[0].String), u"BootROM");
  EXPECT_EQ(gBootRomNameTable[1].Language, nullptr);
  EXPECT_EQ(gBootRomNameTable[1].String, nullptr);
}

}  // namespace
