// The module's static tables: its driver-model instances, its name table, the
// test and error records it registers and its descriptor. All are constant
// initialised; only the binding's two handle fields change, at installation.
#include "module/bootrom.h"

static CHAR8 gBootRomLanguages[] = "eng";

EFI_DRIVER_BINDING_PROTOCOL gBootRomDriverBinding = {BootRomSupported, BootRomStart, BootRomStop, 0x10, nullptr,
                                                     nullptr};

EFI_COMPONENT_NAME_PROTOCOL gBootRomComponentName = {BootRomGetDriverName, BootRomGetControllerName,
                                                     gBootRomLanguages};

const LANGUAGE_STRING_ENTRY gBootRomNameTable[] = {
    {"eng", u"BootROM"},
    {nullptr, nullptr},
};

static const CHAR16 gBootRomSelector[] = u"(class=\"BootROM\")";
static_assert(sizeof(gBootRomSelector) / sizeof(CHAR16) == 17 + 1, "selector text has 17 characters");

const TEST_RECORD gBootRomTests[2] = {
    {1, TEST_RECORD_SIGNATURE, RunBootRomChecksumTest, u"Boot ROM Checksum Test", u"Verify the Boot ROM checksum.",
     u"", gBootRomSelector, 1},
    {2, TEST_RECORD_SIGNATURE, RunMacAddressChecksumTest, u"Boot ROM FW GUID MAC Addr Checksum Test",
     u"Verify the Boot ROM FW GUID MAC address checksum.", u"", gBootRomSelector, 1},
};

const ERROR_RECORD gBootRomErrors[10] = {
    {0x40000000, u"Main Checksum Failed"},
    {0x40000001, u"Primary Checksum Signature Not Found"},
    {0x40000002, u"Recovery Checksum Signature Not Found"},
    {0x40000003, u"Configuration Checksum Signature Not Found"},
    {0x40000004, u"Recovery Checksum Failed"},
    {0x40000005, u"Configuration Checksum Failed"},
    {0x40000006, u"FFFE0000 Checksum Signature Not Found"},
    {0x40000007, u"FFFE0000 Checksum Failed"},
    {0x40000008, u"Boot ROM MAC Address Magic Number Not Found"},
    {0x40000009, u"Boot ROM MAC Address Checksum Failed"},
};

TEST_MODULE_DESCRIPTOR gBootRomDescriptor = {
    TEST_MODULE_SIGNATURE, TEST_MODULE_VERSION, u"BootROM", gBootRomTests, 2, gBootRomErrors, 10, {BootRomUnload},
};
