// The launcher's reading of the firmware's Secure Boot state and its refusal
// messages, on the fake firmware's variable store.
#include "tests/support/status_values.h"
#include "emulator/launcher/secure_boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emulator/launcher/console.h"
#include "fake/fake_firmware.h"
#include "test_support.h"

namespace {

// The firmware's global variables are written by the firmware itself: boot-service and runtime access.
constexpr UINT32 GLOBAL_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}, written out here as the UEFI specification gives it.
const EFI_GUID kGlobalVariable = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

class SecureBootTest : public ::testing::Test {
 protected:
  SecureBootTest() { LineBind(Firmware.ConOut().Protocol()); }
  ~SecureBootTest() override { LineBind(nullptr); }

  // Stores a global variable; no value leaves it absent.
  void Store(const std::u16string &Name, const std::optional<std::vector<UINT8>> &Value,
             const EFI_GUID &Guid = kGlobalVariable) {
    if (Value) {
      Firmware.SetVariable(Name, Guid, GLOBAL_ATTRIBUTES, *Value);
    }
  }

  fake::FakeFirmware Firmware;
};

using Bytes = std::optional<std::vector<UINT8>>;

TEST_F(SecureBootTest, TheTwoVariablesGiveTheModeAndTheLine) {
  struct Row {
    Bytes SecureBoot;
    Bytes SetupMode;
    std::string Line;
  };
  const Row Rows[] = {
      {std::nullopt, std::nullopt, "SECUREBOOT|unsupported|SecureBoot=absent|SetupMode=absent"},
      {Bytes({0}), Bytes({1}), "SECUREBOOT|setup-mode|SecureBoot=0|SetupMode=1"},
      {Bytes({1}), Bytes({0}), "SECUREBOOT|enforcing|SecureBoot=1|SetupMode=0"},
      {Bytes({1}), std::nullopt, "SECUREBOOT|enforcing|SecureBoot=1|SetupMode=absent"},
      {Bytes({0}), Bytes({0}), "SECUREBOOT|off|SecureBoot=0|SetupMode=0"},
      {Bytes({0}), std::nullopt, "SECUREBOOT|off|SecureBoot=0|SetupMode=absent"},
      {Bytes({2}), Bytes({0}), "SECUREBOOT|unknown|SecureBoot=2|SetupMode=0"},
      // A flag of another size is not believed: EFI_BAD_BUFFER_SIZE stands in for its value.
      {Bytes({1, 0}), Bytes({0}), ("SECUREBOOT|unknown|SecureBoot=" + ErrorHex(0x04) + "|SetupMode=0")},
      {Bytes(std::vector<UINT8>(40, 1)), Bytes({0}), ("SECUREBOOT|unknown|SecureBoot=" + ErrorHex(0x04) + "|SetupMode=0")},
      {Bytes({0}), Bytes({1, 1}), ("SECUREBOOT|off|SecureBoot=0|SetupMode=" + ErrorHex(0x04))},
  };
  for (const Row &R : Rows) {
    fake::FakeConsole &Out = Firmware.ConOut();
    Out.Clear();
    for (const char16_t *Name : {u"SecureBoot", u"SetupMode"}) {
      Firmware.SetVariable(Name, kGlobalVariable, GLOBAL_ATTRIBUTES, {});
    }
    Store(u"SecureBoot", R.SecureBoot);
    Store(u"SetupMode", R.SetupMode);
    SecureBootLine(SecureBootRead(Firmware.RuntimeServices()));
    EXPECT_EQ(Out.Ascii(), std::string(R.Line) + "\r\n");
  }
}

TEST_F(SecureBootTest, OnlyTheGlobalVariableGuidCounts) {
  Store(u"SecureBoot", Bytes({1}), gDiagsVariableGuid);
  Store(u"SetupMode", Bytes({0}), gDiagsVariableGuid);
  EXPECT_EQ(SecureBootModeOf(SecureBootRead(Firmware.RuntimeServices())), SecureBootUnsupported);
}

TEST_F(SecureBootTest, AFailedReadIsUnknownAndShowsItsStatus) {
  Store(u"SecureBoot", Bytes({1}));
  Firmware.FailAlways(fake::Service::GetVariable, EFI_DEVICE_ERROR);
  SECURE_BOOT_STATE State = SecureBootRead(Firmware.RuntimeServices());
  EXPECT_EQ(SecureBootModeOf(State), SecureBootUnknown);
  SecureBootLine(State);
  EXPECT_EQ(Firmware.ConOut().Ascii(), ("SECUREBOOT|unknown|SecureBoot=" + ErrorHex(0x07) + "|SetupMode=" + ErrorHex(0x07) + "\r\n"));
}

TEST_F(SecureBootTest, OnlyTheTwoSignatureRefusalsCount) {
  const struct {
    EFI_STATUS Status;
    bool Refused;
  } Rows[] = {{ErrorStatus(0x0F), true},  {ErrorStatus(0x1A), true},  {EFI_SUCCESS, false}, {EFI_LOAD_ERROR, false},
              {EFI_NOT_FOUND, false}, {EFI_UNSUPPORTED, false}, {EFI_WARN_UNKNOWN_GLYPH, false}};
  for (const auto &R : Rows) {
    EXPECT_EQ(SecureBootRefused(R.Status) != FALSE, R.Refused) << R.Status;
  }
}

TEST_F(SecureBootTest, ARefusalNamesTheFileAndSaysWhatToDo) {
  SecureBootRefusalLines("module", "the module", u"\\EFI\\diags\\BootRom.efi", ErrorStatus(0x0F));
  SecureBootRefusalLines("service", "the service", u"\\T|x.efi", ErrorStatus(0x1A));
  EXPECT_EQ(Firmware.ConOut().Ascii(),
            ("REFUSED|module|" + ErrorHex(0x0F) + "|\\EFI\\diags\\BootRom.efi\r\n") +
            "The firmware refused to load the module \\EFI\\diags\\BootRom.efi (Access Denied).\r\n"
            "Secure Boot runs only files signed with a key in the machine's db. Sign the files with your key "
            "and enrol its certificate (see the README), or turn Secure Boot off in the firmware's setup.\r\n" +
            ("REFUSED|service|" + ErrorHex(0x1A) + "|\\T%7Cx.efi\r\n") +
            "The firmware refused to load the service \\T%7Cx.efi (Security Violation).\r\n"
            "Secure Boot runs only files signed with a key in the machine's db. Sign the files with your key "
            "and enrol its certificate (see the README), or turn Secure Boot off in the firmware's setup.\r\n");
}

}  // namespace
