// How the reports and the screen show which machine a run came from: the
// identity that the SMBIOS table gave (smbios.h), as the JSON report's
// "machine" object, the text report's lines and the screen's machine line.
#pragma once

#include "efi.h"
#include "emulator/launcher/smbios.h"
#include "text_buffer/text_buffer.h"

// Appends the JSON object: "smbios", "problem", "firmware" (type 0) and "system" (type 1); a text
// the table did not give is null, and so is a structure the table did not hold.
VOID MachineJson(const SMBIOS_MACHINE *Machine, TEXT_BUFFER *Text);
// Appends "MANUFACTURER PRODUCT (serial SERIAL)", "unknown" for what is missing; without a system
// structure, "unknown" and the problem.
VOID MachineSummary(const SMBIOS_MACHINE *Machine, TEXT_BUFFER *Text);
// Appends "VENDOR VERSION (RELEASE_DATE)", "unknown" for what is missing.
VOID MachineFirmwareSummary(const SMBIOS_MACHINE *Machine, TEXT_BUFFER *Text);
// Appends the text report's lines, each begun by a line feed, labels padded to LabelColumns.
VOID MachineTextLines(const SMBIOS_MACHINE *Machine, UINTN LabelColumns, TEXT_BUFFER *Text);
