// Reading the boot flash window in place.
#include "emulator/launcher/flash_window.h"

#include "lib/flash.h"

namespace {

// Returns the flash byte at Address through the module's accessor; Context is not used.
UINT8 WindowByte(const VOID *Context, UINT32 Address) { return FlashRead8(Address); }

}  // namespace

// Walks the window as the module does. All of it is the machine's flash as mapped, so nothing lies
// below an image's start.
VOID FlashWindowExplain(FLASH_EXPLANATION *Facts) {
  const FLASH_ACCESSOR Flash = {WindowByte, nullptr, BOOT_ROM_BASE};
  ExplainFlash(&Flash, Facts);
}

// Reads the window byte by byte, as the accessor gives it.
VOID FlashWindowCopy(UINT8 *Copy) {
  for (UINT32 Offset = 0; Offset < BOOT_ROM_WINDOW_BYTES; ++Offset) {
    Copy[Offset] = FlashRead8(BOOT_ROM_BASE + Offset);
  }
}
