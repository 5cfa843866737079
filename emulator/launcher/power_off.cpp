// Powering the machine off at the end of a run.
#include "emulator/launcher/power_off.h"

#include "emulator/launcher/machine_line.h"
#include "emulator/launcher/screen.h"

// Says what comes, asks for the power-off and reports a firmware that returns; returns nothing.
VOID PowerOff(EFI_RUNTIME_SERVICES *Runtime, EFI_STATUS Status, BOOLEAN ReportSaved) {
  ScreenNext(FALSE);
  ScreenPowerOffAdvice(ReportSaved);
  MachineLine<TAG_DONE>("power-off");
  Runtime->ResetSystem(EfiResetShutdown, Status, 0, nullptr);
  MachineLine<TAG_POWER_OFF>("returned");
  ScreenPowerOffFailed();
}
