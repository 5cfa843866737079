// Reading the firmware's Secure Boot state and describing it.
#include "emulator/launcher/secure_boot.h"

#include "emulator/launcher/console.h"

namespace {

// How each mode is named on the machine line and described to a person, in the order of SECURE_BOOT_MODE.
struct MODE_WORDS {
  const CHAR8 *Name;
  const CHAR8 *Text;
};
constexpr MODE_WORDS gModes[] = {
    {"enforcing", "Secure Boot is on: the firmware runs only files signed with a key in its db."},
    {"setup-mode", "Secure Boot is off: no platform key is enrolled (setup mode)."},
    {"off", "Secure Boot is off."},
    {"unsupported", "This firmware has no Secure Boot."},
    {"unknown", "Secure Boot state unknown: its variables could not be read."},
};
constexpr UINTN MODE_COUNT = sizeof(gModes) / sizeof(gModes[0]);
static_assert(MODE_COUNT == SecureBootUnknown + 1, "one entry per mode");

CHAR16 gSecureBootName[] = u"SecureBoot";
CHAR16 gSetupModeName[] = u"SetupMode";

// Reads one byte-sized global variable into *Value; returns GetVariable's status, or
// EFI_BAD_BUFFER_SIZE for a variable that is not one byte long.
EFI_STATUS ReadFlag(EFI_RUNTIME_SERVICES *Runtime, CHAR16 *Name, UINT8 *Value) {
  *Value = 0;
  UINT8 Data[2] = {0, 0};
  UINTN Size = sizeof(Data);
  EFI_STATUS Status = Runtime->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, Data);
  if (Status == EFI_BUFFER_TOO_SMALL || (Status == EFI_SUCCESS && Size != 1)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Status == EFI_SUCCESS) {
    *Value = Data[0];
  }
  return Status;
}

// Appends one variable's value as the status line shows it.
VOID LineFlag(EFI_STATUS Status, UINT8 Value) {
  if (Status == EFI_SUCCESS) {
    LineDecimal(Value);
  } else if (Status == EFI_NOT_FOUND) {
    LineAscii("absent");
  } else {
    LineHex32(Status);
  }
}

}  // namespace

// Reads "SecureBoot" and "SetupMode"; returns both with their statuses.
SECURE_BOOT_STATE SecureBootRead(EFI_RUNTIME_SERVICES *Runtime) {
  SECURE_BOOT_STATE State;
  State.SecureBootStatus = ReadFlag(Runtime, gSecureBootName, &State.SecureBoot);
  State.SetupModeStatus = ReadFlag(Runtime, gSetupModeName, &State.SetupMode);
  return State;
}

// Returns the mode: enforcing only on "SecureBoot" 1; a missing "SecureBoot" means no support.
SECURE_BOOT_MODE SecureBootModeOf(const SECURE_BOOT_STATE &State) {
  if (State.SecureBootStatus == EFI_NOT_FOUND) {
    return SecureBootUnsupported;
  }
  if (State.SecureBootStatus != EFI_SUCCESS || State.SecureBoot > 1) {
    return SecureBootUnknown;
  }
  if (State.SecureBoot == 1) {
    return SecureBootEnforcing;
  }
  if (State.SetupModeStatus == EFI_SUCCESS && State.SetupMode == 1) {
    return SecureBootSetupMode;
  }
  return SecureBootOff;
}

// Returns the machine-line name of a mode.
const CHAR8 *SecureBootModeName(SECURE_BOOT_MODE Mode) {
  return gModes[Mode < MODE_COUNT ? Mode : SecureBootUnknown].Name;
}

// Returns the sentence a person reads about a mode.
const CHAR8 *SecureBootModeText(SECURE_BOOT_MODE Mode) {
  return gModes[Mode < MODE_COUNT ? Mode : SecureBootUnknown].Text;
}

// Writes the status line of a state.
VOID SecureBootLine(const SECURE_BOOT_STATE &State) {
  LineAscii("SECUREBOOT|");
  LineAscii(SecureBootModeName(SecureBootModeOf(State)));
  LineAscii("|SecureBoot=");
  LineFlag(State.SecureBootStatus, State.SecureBoot);
  LineAscii("|SetupMode=");
  LineFlag(State.SetupModeStatus, State.SetupMode);
  LineEnd();
}

// Returns whether Status is one of the two refusals of an image that failed its signature check.
BOOLEAN SecureBootRefused(EFI_STATUS Status) {
  return Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION;
}

// Writes the machine line of a refusal and its explanation.
VOID SecureBootRefusalLines(const CHAR8 *Role, const CHAR8 *What, const CHAR16 *Path, EFI_STATUS Status) {
  LineAscii("REFUSED|");
  LineAscii(Role);
  LineAscii("|");
  LineHex32(Status);
  LineAscii("|");
  LineUcs2Data(Path);
  LineEnd();
  LineAscii("The firmware refused to load ");
  LineAscii(What);
  LineAscii(" ");
  LineUcs2Data(Path);
  LineAscii(Status == EFI_ACCESS_DENIED ? " (Access Denied)." : " (Security Violation).");
  LineEnd();
  LineAscii("With Secure Boot on, it runs only files signed with a key in its db: sign the files with your key "
            "and enrol its certificate (see the README), or turn Secure Boot off in the firmware's setup.");
  LineEnd();
}
