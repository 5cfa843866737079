// An image that does nothing. The launcher loads and unloads it without starting it, as often
// as it loaded the module, to measure the free memory that the firmware's loader keeps per load
// and unload of any image, which is not the module's to answer for.
#include "efi.h"

namespace {

// The address of a datum, which the loader must relocate: firmware loads an image without
// relocations only at the address it was linked for, if at all.
EFI_STATUS gResult = EFI_SUCCESS;
EFI_STATUS *volatile gResultAt = &gResult;

}  // namespace

// Entry point; the launcher never calls it. Returns EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI DoNothingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return *gResultAt;
}
