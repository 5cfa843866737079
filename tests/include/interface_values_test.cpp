// The values that cross between the module, the firmware and the test-support
// service, checked as literal bytes and byte offsets written down here, never
// taken from the headers that the code itself uses: every GUID, the service's
// slot offsets and what the module passes through them, and the variables'
// names, GUID and attributes. The service is played by a bare table of 168
// pointer-sized words (slot N at byte 4 x N on IA32, 8 x N on x86-64; a slot is
// named here by its IA32 byte offset), installed under the literal service GUID. (The module's records are
// checked the same way in tests/module/tables_test.cpp, the %r texts in
// tests/text/format_test.cpp.)
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/language.h"
#include "module/bootrom.h"
#include "test_support.h"
#include "testsupport/test_support_client.h"
#include "tests/support/fixtures.h"
#include "tests/support/raw_bytes.h"

namespace {

// A GUID in memory order: the 32-bit, then the two 16-bit fields little-endian, then the eight bytes.
using GuidBytes = std::vector<UINT8>;

const GuidBytes LOADED_IMAGE = {0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11,
                                0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B};
const GuidBytes DEVICE_PATH = {0x91, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11,
                               0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B};
const GuidBytes SIMPLE_FILE_SYSTEM = {0x22, 0x5B, 0x4E, 0x96, 0x59, 0x64, 0xD2, 0x11,
                                      0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B};
const GuidBytes DRIVER_BINDING = {0xAB, 0x31, 0xA0, 0x18, 0x43, 0xB4, 0x1A, 0x4D,
                                  0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71};
const GuidBytes COMPONENT_NAME = {0x2C, 0x77, 0x7A, 0x10, 0xE1, 0xD5, 0xD4, 0x11,
                                  0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
const GuidBytes DRIVER_CONFIGURATION = {0x2B, 0x77, 0x7A, 0x10, 0xE1, 0xD5, 0xD4, 0x11,
                                        0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
const GuidBytes DRIVER_DIAGNOSTICS = {0x4F, 0x92, 0x84, 0x07, 0x96, 0xE2, 0xD4, 0x11,
                                      0x9A, 0x49, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
const GuidBytes DXE_SERVICES = {0xBA, 0x34, 0xAD, 0x05, 0x02, 0x6F, 0x14, 0x42,
                                0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9};
const GuidBytes TEST_SUPPORT = {0x76, 0x66, 0xC5, 0x77, 0xB3, 0x07, 0xF4, 0x43,
                                0xB3, 0x90, 0x19, 0x5D, 0xB0, 0x17, 0xAE, 0xAB};
const GuidBytes TEST_MODULE = {0xC9, 0x6D, 0x9F, 0xFC, 0xAA, 0x07, 0x13, 0x43,
                               0xA8, 0x55, 0x0B, 0x19, 0x06, 0xD7, 0x5D, 0x0C};
const GuidBytes DIAGS_VARIABLE = {0x5E, 0x37, 0xDE, 0xBC, 0x99, 0x09, 0xE4, 0x4E,
                                  0x86, 0x91, 0xB5, 0x73, 0xFD, 0x1F, 0xFC, 0xB0};

// The GUID whose memory holds Bytes.
EFI_GUID GuidOf(const GuidBytes &Bytes) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes.data(), sizeof(Guid));
  return Guid;
}

// The sixteen bytes of a GUID object of the code.
GuidBytes BytesOf(const EFI_GUID &Guid) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  return GuidBytes(Bytes, Bytes + 16);
}

TEST(InterfaceValues, EveryGuidHasTheBytesOfItsDefinition) {
  const struct {
    const char *Name;
    const EFI_GUID &Code;
    const GuidBytes &Literal;
  } Rows[] = {
      {"loaded image", gEfiLoadedImageProtocolGuid, LOADED_IMAGE},
      {"device path", gEfiDevicePathProtocolGuid, DEVICE_PATH},
      {"simple file system", gEfiSimpleFileSystemProtocolGuid, SIMPLE_FILE_SYSTEM},
      {"driver binding", gEfiDriverBindingProtocolGuid, DRIVER_BINDING},
      {"component name", gEfiComponentNameProtocolGuid, COMPONENT_NAME},
      {"driver configuration", gEfiDriverConfigurationProtocolGuid, DRIVER_CONFIGURATION},
      {"driver diagnostics", gEfiDriverDiagnosticsProtocolGuid, DRIVER_DIAGNOSTICS},
      {"DXE services table", gEfiDxeServicesTableGuid, DXE_SERVICES},
      {"test-support service", gTestSupportProtocolGuid, TEST_SUPPORT},
      {"test-module protocol", gTestModuleProtocolGuid, TEST_MODULE},
      {"diagnostics variables", gDiagsVariableGuid, DIAGS_VARIABLE},
  };
  for (const auto &R : Rows) {
    EXPECT_EQ(BytesOf(R.Code), R.Literal) << R.Name;
  }
}

// --- The module against a bare service table ----------------------------------------------------

// What the bare service saw.
struct BareService {
  UINTN Table[168];                // the slots: slot N at byte 4 x N (IA32) or 8 x N (x86-64)
  UINTN Context[4];                // the context handed out; its first word is the attribute routine
  UINT8 Registration[24];          // the registration handed out
  std::vector<std::u16string> Attributes;
  std::vector<std::vector<UINTN>> Calls;  // byte offset of the slot, then its arguments
  EFI_STATUS OpenStatus = EFI_SUCCESS;      // what OpenContext returns
  EFI_STATUS RegisterStatus = EFI_SUCCESS;  // what RegisterTests returns
} gBare;

// Slot at byte offset 32: opens the context.
EFI_STATUS EFIAPI BareOpenContext(EFI_HANDLE *ImageHandle, TEST_CONTEXT **Context) {
  gBare.Calls.push_back({32, reinterpret_cast<UINTN>(*ImageHandle)});
  *Context = reinterpret_cast<TEST_CONTEXT *>(gBare.Context);
  return gBare.OpenStatus;
}

// The context's first member: notes each attribute as name=value.
EFI_STATUS EFIAPI BareSetAttribute(TEST_CONTEXT *Context, const CHAR16 *Name, const CHAR16 *Value, UINTN Fourth) {
  EXPECT_EQ(static_cast<void *>(Context), static_cast<void *>(gBare.Context));
  EXPECT_EQ(Fourth, 0u);
  gBare.Attributes.push_back(std::u16string(Name) + u"=" + Value);
  return EFI_SUCCESS;
}

// Slot at byte offset 56: registers the tests and hands out the registration.
EFI_STATUS EFIAPI BareRegisterTests(EFI_HANDLE *ImageHandle, const TEST_RECORD *Tests, UINTN TestCount,
                                    const ERROR_RECORD *Errors, UINTN ErrorCount, TEST_REGISTRATION **Registration) {
  gBare.Calls.push_back({56, reinterpret_cast<UINTN>(*ImageHandle), reinterpret_cast<UINTN>(Tests), TestCount,
                         reinterpret_cast<UINTN>(Errors), ErrorCount});
  *Registration = reinterpret_cast<TEST_REGISTRATION *>(gBare.Registration);
  return gBare.RegisterStatus;
}

// Slots at byte offsets 36 and 60: close the context, withdraw the registration.
template <UINTN OFFSET>
EFI_STATUS EFIAPI BareByHandle(EFI_HANDLE ImageHandle) {
  gBare.Calls.push_back({OFFSET, reinterpret_cast<UINTN>(ImageHandle)});
  return EFI_SUCCESS;
}

// Slot at byte offset 144: a run's result.
EFI_STATUS EFIAPI BareReportResult(UINTN Value, UINT32 Kind, UINT32 Code) {
  gBare.Calls.push_back({144, Value, Kind, Code});
  return EFI_SUCCESS;
}

class BareServiceTest : public ModuleLoad {
 protected:
  BareServiceTest() {
    gBare = BareService{};
    gBare.Table[32 / 4] = reinterpret_cast<UINTN>(&BareOpenContext);
    gBare.Table[36 / 4] = reinterpret_cast<UINTN>(&BareByHandle<36>);
    gBare.Table[56 / 4] = reinterpret_cast<UINTN>(&BareRegisterTests);
    gBare.Table[60 / 4] = reinterpret_cast<UINTN>(&BareByHandle<60>);
    gBare.Table[144 / 4] = reinterpret_cast<UINTN>(&BareReportResult);
    gBare.Context[0] = reinterpret_cast<UINTN>(&BareSetAttribute);
    EFI_HANDLE Service = nullptr;
    EXPECT_EQ(fw.Install(&Service, GuidOf(TEST_SUPPORT), gBare.Table), EFI_SUCCESS);
  }
};

TEST_F(BareServiceTest, TheModuleSpeaksToTheServiceAtTheSlotOffsets) {
  fw.SetAsciiVariable(u"bios-version", GuidOf(DIAGS_VARIABLE), "  2.5");
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const UINTN Handle = reinterpret_cast<UINTN>(Image);
  std::vector<std::vector<UINTN>> Expected = {
      {32, Handle}, {56, Handle, reinterpret_cast<UINTN>(gBootRomTests), 2, reinterpret_cast<UINTN>(gBootRomErrors), 10}};
  EXPECT_EQ(gBare.Calls, Expected);
  EXPECT_EQ(gBare.Attributes, (std::vector<std::u16string>{u"class=BootROM", u"firmware-version=2.5"}));
  EXPECT_EQ(PointerAt(gBare.Registration, OffsetFor(12, 16)), Handle);
  EXPECT_EQ(fw.Interface(Image, GuidOf(TEST_MODULE)),
            reinterpret_cast<const UINT8 *>(&gBootRomDescriptor) + OffsetFor(28, 48));
  EXPECT_EQ(fw.Interface(Image, GuidOf(DRIVER_BINDING)), &gBootRomDriverBinding);
  EXPECT_EQ(fw.Interface(Image, GuidOf(COMPONENT_NAME)), &gBootRomComponentName);

  // Each run reports the pointer-sized word at offset 12 (IA32) or 16 (x86-64) of its record, in its full width,
  // 1 and its code; nothing is mapped, so the flash reads as erased bytes: no signature for test 1, no magic byte
  // for test 2.
  UINT8 Record[24] = {};
  const uintptr_t ModuleHandle = sizeof(void *) == 8 ? static_cast<uintptr_t>(0x9ABCDEF012345678ull) : 0x12345678u;
  std::memcpy(Record + OffsetFor(12, 16), &ModuleHandle, sizeof(ModuleHandle));
  const UINT32 Codes[] = {0x40000001, 0x40000008};
  for (size_t Row = 0; Row < 2; Row++) {
    gBare.Calls.clear();
    auto Run = reinterpret_cast<TEST_RUN_ROUTINE>(PointerAt(gBootRomTests, OffsetFor(32, 56) * Row + 8));
    EXPECT_EQ(Run(Record), Codes[Row]);
    EXPECT_EQ(gBare.Calls, (std::vector<std::vector<UINTN>>{{144, ModuleHandle, 1, Codes[Row]}}));
  }

  gBare.Calls.clear();
  EXPECT_EQ(Unload(), EFI_SUCCESS);
  EXPECT_EQ(gBare.Calls, (std::vector<std::vector<UINTN>>{{36, Handle}, {60, Handle}}));
}

// A context the service did not open is never closed: a failed OpenContext ends the entry point before any
// other slot; a failed RegisterTests closes the context it opened, and nothing is left registered.
TEST_F(BareServiceTest, AFailedOpenIsNotClosedAndAFailedRegistrationClosesItsContext) {
  struct Row {
    const char *Name;
    EFI_STATUS OpenStatus;
    EFI_STATUS RegisterStatus;
    std::vector<UINTN> Slots;  // the slots called, by byte offset, in order
  };
  const Row Rows[] = {
      {"open fails", EFI_OUT_OF_RESOURCES, EFI_SUCCESS, {32}},
      {"register fails", EFI_SUCCESS, EFI_ACCESS_DENIED, {32, 56, 36}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    ResetLoadState();
    Image = Bed.LoadModule(BootDevice, MODULE_FILE_PATH);
    gBare.Calls.clear();
    gBare.OpenStatus = R.OpenStatus;
    gBare.RegisterStatus = R.RegisterStatus;
    EXPECT_EQ(Start(), EFI_ERROR(R.OpenStatus) ? R.OpenStatus : R.RegisterStatus);
    std::vector<UINTN> Slots;
    for (const std::vector<UINTN> &Call : gBare.Calls) {
      Slots.push_back(Call[0]);
      EXPECT_EQ(Call[1], reinterpret_cast<UINTN>(Image));
    }
    EXPECT_EQ(Slots, R.Slots);
    EXPECT_EQ(fw.Interface(Image, GuidOf(TEST_MODULE)), nullptr);
  }
}

TEST_F(BareServiceTest, VariablesByNameGuidAndAttributes) {
  // Without the service the module provisions it: the bare table stands aside until the driver has started.
  std::vector<EFI_HANDLE> Tables = fw.HandlesWith(GuidOf(TEST_SUPPORT));
  ASSERT_EQ(Tables.size(), 1u);
  EFI_GUID Service = GuidOf(TEST_SUPPORT);
  ASSERT_EQ(fw.BootServices()->UninstallProtocolInterface(Tables[0], &Service, gBare.Table), EFI_SUCCESS);
  fw.SetAsciiVariable(u"runtime-files", GuidOf(DIAGS_VARIABLE), "Tools");
  fw.AddFile(BootDevice, u"\\EFI\\diags\\Tools\\EFI\\Drivers\\TestSupport.efi", TestSupportDriverFile());
  ASSERT_EQ(Start(), EFI_SUCCESS);

  const EFI_GUID Diags = GuidOf(DIAGS_VARIABLE);
  const std::vector<UINT8> BootPath = {'/', 'E', 'F', 'I', '/', 'd', 'i', 'a', 'g', 's', '/', 0};
  const struct {
    const char16_t *Name;
    std::vector<UINT8> Data;
  } Written[] = {{u"boot-device", DiskDevicePath()}, {u"boot-path", BootPath}, {u"TestSupport", {1}}};
  for (const auto &W : Written) {
    SCOPED_TRACE(std::string(W.Name, W.Name + std::char_traits<char16_t>::length(W.Name)));
    auto Var = fw.GetVariable(W.Name, Diags);
    ASSERT_TRUE(Var.has_value());
    EXPECT_EQ(Var->Attributes, 0x00000002u);
    EXPECT_EQ(Var->Data, W.Data);
  }
  EXPECT_EQ(fw.VariableWrites().size(), 3u);
  for (const fake::VariableWrite &Write : fw.VariableWrites()) {
    EXPECT_EQ(BytesOf(Write.Guid), DIAGS_VARIABLE);
  }
}

}  // namespace
