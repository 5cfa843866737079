// The launcher's side of laying a ROM image into the emulated flash: the
// runner cannot write the firmware's flash safely before start-up is over, so
// the launcher says where a flag of its own lies and waits until the runner,
// with the machine stopped, has written the image's bytes and then the flag.
#pragma once

#include "efi.h"

// Longest wait for the runner, in seconds; a runner that never writes the flag ends the run.
constexpr UINT32 FLASH_WAIT_SECONDS = 60;

// Writes "FLASH|wait|<flag address>", then polls the flag until it is nonzero or the wait is over.
// Returns EFI_SUCCESS with the flag's value (the number of bytes the runner laid in) written as
// "FLASH|laid-in|<bytes>", or EFI_TIMEOUT.
EFI_STATUS FlashWait(EFI_BOOT_SERVICES *Boot);
