// The module's static tables: its driver-model instances, its name table, the
// test and error records it registers and its descriptor. All are constant
// initialised; only the binding's two handle fields change, at installation.
#include "module/bootrom.h"

// Left writable because the protocol's SupportedLanguages takes a non-const pointer; a language
// must appear both here and in gBootRomNameTable to be found.
static CHAR8 gBootRomLanguages[] = "eng";

// The handles start NULL; AbandonEntry later uninstalls through DriverBindingHandle.
EFI_DRIVER_BINDING_PROTOCOL gBootRomDriverBinding = {BootRomSupported, BootRomStart, BootRomStop, 0x10, nullptr,
                                                     nullptr};

EFI_COMPONENT_NAME_PROTOCOL gBootRomComponentName = {BootRomGetDriverName, BootRomGetControllerName,
                                                     gBootRomLanguages};

// The lookup gets no row count, so the NULL row must stay last.
const LANGUAGE_STRING_ENTRY gBootRomNameTable[] = {
    {"eng", u"BootROM"},
    {nullptr, nullptr},
};

// Aligned as its characters are, which the x86-64 compiler would otherwise pad to 16 bytes.
alignas(CHAR16) static const CHAR16 gBootRomSelector[] = u"(class=\"BootROM\")";
static_assert(sizeof(gBootRomSelector) / sizeof(CHAR16) == 17 + 1, "selector text has 17 characters");

const TEST_RECORD gBootRomTests[2] = {
    {1, TEST_RECORD_SIGNATURE, RunBootRomChecksumTest, u"Boot ROM Checksum Test", u"Verify the Boot ROM checksum.",
     u"", gBootRomSelector, 1},
    {2, TEST_RECORD_SIGNATURE, RunMacAddressChecksumTest, u"Boot ROM FW GUID MAC Addr Checksum Test",
     u"Verify the Boot ROM FW GUID MAC address checksum.", u"", gBootRomSelector, 1},
};

// A signature row also covers a header outside the flash window: if the first volume's length
// carries Start past 0xFFFFFFC0, the result is 0x40000002, the recovery signature row. A pass, 0,
// has no row.
const ERROR_RECORD gBootRomErrors[10] = {
    {BOOT_ROM_MAIN_CHECKSUM_FAILED, u"Main Checksum Failed"},
    {BOOT_ROM_PRIMARY_SIGNATURE_NOT_FOUND, u"Primary Checksum Signature Not Found"},
    {BOOT_ROM_RECOVERY_SIGNATURE_NOT_FOUND, u"Recovery Checksum Signature Not Found"},
    {BOOT_ROM_CONFIGURATION_SIGNATURE_NOT_FOUND, u"Configuration Checksum Signature Not Found"},
    {BOOT_ROM_RECOVERY_CHECKSUM_FAILED, u"Recovery Checksum Failed"},
    {BOOT_ROM_CONFIGURATION_CHECKSUM_FAILED, u"Configuration Checksum Failed"},
    {BOOT_ROM_FFFE0000_SIGNATURE_NOT_FOUND, u"FFFE0000 Checksum Signature Not Found"},
    {BOOT_ROM_FFFE0000_CHECKSUM_FAILED, u"FFFE0000 Checksum Failed"},
    {BOOT_ROM_MAC_MAGIC_NOT_FOUND, u"Boot ROM MAC Address Magic Number Not Found"},
    {BOOT_ROM_MAC_CHECKSUM_FAILED, u"Boot ROM MAC Address Checksum Failed"},
};

// The entry point installs the embedded Protocol by address and copies its Unload into the loaded
// image, so uninstalling must pass that same address.
TEST_MODULE_DESCRIPTOR gBootRomDescriptor = {
    TEST_MODULE_SIGNATURE, TEST_MODULE_VERSION, u"BootROM", gBootRomTests, ARRAY_SIZE(gBootRomTests), gBootRomErrors,
    ARRAY_SIZE(gBootRomErrors), {BootRomUnload},
};
