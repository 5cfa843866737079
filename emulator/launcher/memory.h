// The firmware's free memory as the launcher measures it around a long run:
// the pages of conventional memory in the firmware's memory map.
#pragma once

#include "efi.h"

// Returns the pages of the EfiConventionalMemory descriptors among the MapSize bytes of Map, stepping by
// DescriptorSize as the firmware gives it (which may exceed the descriptor's own size). A
// DescriptorSize too small for a descriptor counts nothing.
UINT64 CountConventionalPages(const UINT8 *Map, UINTN MapSize, UINTN DescriptorSize);

// Writes "MEMORY|<When>|<pages>" with the free conventional pages the firmware's memory map shows now,
// or "FAILED|GetMemoryMap|<status>". The map is read into a static buffer, so that measuring
// allocates nothing.
VOID ReportFreeMemory(EFI_BOOT_SERVICES *Boot, const CHAR8 *When);

// Measures what the firmware's loader keeps per load of any image: loads the image at Path (a child
// of Parent) once to find it, then writes "MEMORY|probe-before|<pages>", loads and unloads it Loads
// times without starting it, and writes "MEMORY|probe-after|<pages>" and "PROBE|<loads>|<status>",
// the loads that were unloaded again and the status of the first LoadImage or UnloadImage that
// failed (EFI_SUCCESS when none did). An image that is not there gives "PROBE|absent" alone.
VOID ProbeLoader(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Loads);
