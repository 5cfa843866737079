// What the firmware says about Secure Boot: its "SecureBoot" and "SetupMode"
// variables, read once, and what they mean for the images it will load.
#pragma once

#include "efi.h"
#include "text_buffer/text_buffer.h"

// The two variables as read: each with GetVariable's status and, when that succeeded, its byte.
struct SECURE_BOOT_STATE {
  EFI_STATUS SecureBootStatus;
  UINT8 SecureBoot;
  EFI_STATUS SetupModeStatus;
  UINT8 SetupMode;
};

// What the firmware does with an unsigned image.
enum SECURE_BOOT_MODE : UINT32 {
  SecureBootEnforcing,    // "SecureBoot" 1: only images signed with a key in db are loaded
  SecureBootSetupMode,    // no platform key enrolled: nothing is checked
  SecureBootOff,          // keys enrolled but the check turned off
  SecureBootUnsupported,  // no "SecureBoot" variable: firmware without Secure Boot
  SecureBootUnknown,      // the variables could not be read or hold other values
};

// Reads both variables through the runtime services; returns what was read.
SECURE_BOOT_STATE SecureBootRead(EFI_RUNTIME_SERVICES *Runtime);
// Returns what the variables as read mean.
SECURE_BOOT_MODE SecureBootModeOf(const SECURE_BOOT_STATE &State);
// Returns the mode's one-word name for machine lines ("enforcing", "setup-mode", ...).
const CHAR8 *SecureBootModeName(SECURE_BOOT_MODE Mode);
// Returns the mode described for a person, as one sentence.
const CHAR8 *SecureBootModeText(SECURE_BOOT_MODE Mode);
// Appends "<mode> (SecureBoot=<value>, SetupMode=<value>)" for a report; a value is its number,
// "absent", or the failing status in hex.
VOID SecureBootText(TEXT_BUFFER *Text, const SECURE_BOOT_STATE &State);
// Writes "SECUREBOOT|<mode>|SecureBoot=<value>|SetupMode=<value>" as one line, the values as above.
VOID SecureBootLine(const SECURE_BOOT_STATE &State);
// Returns whether a LoadImage status is the firmware's refusal of an image that failed its
// signature check: EFI_ACCESS_DENIED, or EFI_SECURITY_VIOLATION where the decision is deferred.
BOOLEAN SecureBootRefused(EFI_STATUS Status);
// What a person is told to do about a file Secure Boot refused, in lines that fit the narrowest screen.
constexpr const CHAR8 *SECURE_BOOT_ADVICE[] = {
    "Secure Boot runs only files signed with a key in the machine's db. Sign the",
    "files with your key and enrol its certificate (see the README), or turn",
    "Secure Boot off in the firmware's setup.",
};
// Returns the refusal status in words: "Access Denied" or "Security Violation".
const CHAR8 *SecureBootRefusalName(EFI_STATUS Status);
// Writes "REFUSED|<Role>|<status>|<Path>" and then, in words, which file the firmware refused and
// what the user can do about it. What describes the file ("the module").
VOID SecureBootRefusalLines(const CHAR8 *Role, const CHAR8 *What, const CHAR16 *Path, EFI_STATUS Status);
