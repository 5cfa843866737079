// Reading the firmware's Secure Boot state and describing it.
#include "emulator/launcher/secure_boot.h"

#include "emulator/launcher/machine_line.h"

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
constexpr UINTN MODE_COUNT = ARRAY_SIZE(gModes);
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

// Appends one variable's value: its number, "absent", or the failing status.
VOID FlagText(TEXT_BUFFER *Text, EFI_STATUS Status, UINT8 Value) {
  if (Status == EFI_SUCCESS) {
    TextDecimal(Text, Value, 1);
  } else if (Status == EFI_NOT_FOUND) {
    TextAscii(Text, "absent");
  } else {
    TextStatus(Text, Status);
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

// Appends the mode and both values for a report.
VOID SecureBootText(TEXT_BUFFER *Text, const SECURE_BOOT_STATE &State) {
  TextAscii(Text, SecureBootModeName(SecureBootModeOf(State)));
  TextAscii(Text, " (SecureBoot=");
  FlagText(Text, State.SecureBootStatus, State.SecureBoot);
  TextAscii(Text, ", SetupMode=");
  FlagText(Text, State.SetupModeStatus, State.SetupMode);
  TextAscii(Text, ")");
}

// Writes the status line of a state.
VOID SecureBootLine(const SECURE_BOOT_STATE &State) {
  // Each holds a flag's text: its number, "absent", or a status whole (0x and up to 16 digits).
  CHAR8 SecureBoot[24];
  CHAR8 SetupMode[24];
  TEXT_BUFFER Text;
  TextStart(&Text, SecureBoot, sizeof(SecureBoot));
  FlagText(&Text, State.SecureBootStatus, State.SecureBoot);
  TextStart(&Text, SetupMode, sizeof(SetupMode));
  FlagText(&Text, State.SetupModeStatus, State.SetupMode);
  MachineLine<TAG_SECUREBOOT>(SecureBootModeName(SecureBootModeOf(State)), FieldJoined("SecureBoot=", SecureBoot),
                              FieldJoined("SetupMode=", SetupMode));
}

// Returns whether Status is one of the two refusals of an image that failed its signature check.
BOOLEAN SecureBootRefused(EFI_STATUS Status) {
  return Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION;
}

// Returns the words the firmware's own messages use for the two refusals.
const CHAR8 *SecureBootRefusalName(EFI_STATUS Status) {
  return Status == EFI_ACCESS_DENIED ? "Access Denied" : "Security Violation";
}

// Writes the machine line of a refusal and its explanation.
VOID SecureBootRefusalLines(const CHAR8 *Role, const CHAR8 *What, const CHAR16 *Path, EFI_STATUS Status) {
  MachineLine<TAG_REFUSED>(Role, FieldStatus(Status), FieldUcs2(Path));
  LineAscii("The firmware refused to load ");
  LineAscii(What);
  LineAscii(" ");
  LineUcs2Data(Path);
  LineAscii(" (");
  LineAscii(SecureBootRefusalName(Status));
  LineAscii(").");
  LineEnd();
  const CHAR8 *Separator = "";
  for (const CHAR8 *Advice : SECURE_BOOT_ADVICE) {
    LineAscii(Separator);
    LineAscii(Advice);
    Separator = " ";
  }
  LineEnd();
}
