// Ending a run by powering the machine off, and what the launcher says around
// the firmware's call: before it, what to do should the machine stay on; after
// it, when the firmware returns, that the machine stayed on.
#pragma once

#include "efi.h"

// Writes the power-off screen and "DONE|power-off", then asks the firmware to power the machine
// off with Status. Returns only when the firmware returns from the call, after writing
// "POWER-OFF|returned" and saying so on the screen. ReportSaved says whether the report pair is on
// the disk, which the screen tells whoever must switch the machine off.
VOID PowerOff(EFI_RUNTIME_SERVICES *Runtime, EFI_STATUS Status, BOOLEAN ReportSaved);
