// The Boot ROM test module: entry point, unload, driver-model routines, its
// tables and its two tests.
#pragma once

#include "lib/language.h"
#include "test_support.h"

constexpr UINT32 MAC_RECORD_ADDRESS = 0xFFFFFF00;
constexpr UINT8 MAC_RECORD_MAGIC = 0xEA;
constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"

// The module's ten result codes, one for each check that can fail; a pass is 0.
constexpr UINT32 BOOT_ROM_MAIN_CHECKSUM_FAILED = 0x40000000;
constexpr UINT32 BOOT_ROM_PRIMARY_SIGNATURE_NOT_FOUND = 0x40000001;
constexpr UINT32 BOOT_ROM_RECOVERY_SIGNATURE_NOT_FOUND = 0x40000002;
constexpr UINT32 BOOT_ROM_CONFIGURATION_SIGNATURE_NOT_FOUND = 0x40000003;
constexpr UINT32 BOOT_ROM_RECOVERY_CHECKSUM_FAILED = 0x40000004;
constexpr UINT32 BOOT_ROM_CONFIGURATION_CHECKSUM_FAILED = 0x40000005;
constexpr UINT32 BOOT_ROM_FFFE0000_SIGNATURE_NOT_FOUND = 0x40000006;
constexpr UINT32 BOOT_ROM_FFFE0000_CHECKSUM_FAILED = 0x40000007;
constexpr UINT32 BOOT_ROM_MAC_MAGIC_NOT_FOUND = 0x40000008;
constexpr UINT32 BOOT_ROM_MAC_CHECKSUM_FAILED = 0x40000009;

extern EFI_DRIVER_BINDING_PROTOCOL gBootRomDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gBootRomComponentName;
extern const LANGUAGE_STRING_ENTRY gBootRomNameTable[];
extern const TEST_RECORD gBootRomTests[2];
extern const ERROR_RECORD gBootRomErrors[10];
extern TEST_MODULE_DESCRIPTOR gBootRomDescriptor;

extern "C" EFI_STATUS EFIAPI BootRomEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI BootRomUnload(EFI_HANDLE ImageHandle);

EFI_STATUS EFIAPI BootRomSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI BootRomStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI BootRomStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                              EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI BootRomGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI BootRomGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName);

// Test 1: walks the four firmware volume headers; returns 0 or a code of the error table.
UINT32 CheckBootRomVolumes();
UINT32 EFIAPI RunBootRomChecksumTest(VOID *Record);
// Test 2: checks the MAC-address record; returns 0, BOOT_ROM_MAC_MAGIC_NOT_FOUND or BOOT_ROM_MAC_CHECKSUM_FAILED.
UINT32 CheckMacAddressRecord();
UINT32 EFIAPI RunMacAddressChecksumTest(VOID *Record);
