// Waiting for the runner to lay a ROM image into the emulated flash.
#include "emulator/launcher/flash_wait.h"

#include "emulator/launcher/machine_line.h"

namespace {

// Written only by the runner, through the emulator's debugger, while the machine is stopped.
volatile UINT32 gFlashLaidIn = 0;

constexpr UINTN POLL_MICROSECONDS = 10000;
constexpr UINT32 POLLS_PER_SECOND = 100;

}  // namespace

// Announces the flag and polls it; returns EFI_SUCCESS once the runner has set it, else EFI_TIMEOUT.
EFI_STATUS FlashWait(EFI_BOOT_SERVICES *Boot) {
  MachineLine<TAG_FLASH>("wait", FieldAddress(&gFlashLaidIn));
  for (UINT32 Poll = 0; Poll < FLASH_WAIT_SECONDS * POLLS_PER_SECOND; ++Poll) {
    UINT32 Bytes = gFlashLaidIn;
    if (Bytes != 0) {
      MachineLine<TAG_FLASH>("laid-in", FieldDecimal(Bytes));
      return EFI_SUCCESS;
    }
    Boot->Stall(POLL_MICROSECONDS);
  }
  return EFI_TIMEOUT;
}
