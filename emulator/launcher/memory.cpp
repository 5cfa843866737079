// Measuring the firmware's free memory: GetMemoryMap into a static buffer,
// and the pages of its conventional-memory descriptors added up.
#include "emulator/launcher/memory.h"

#include "emulator/launcher/machine_line.h"

namespace {

// Room for the memory map: some 200 descriptors of up to 48 bytes, several times what the
// emulated machine's firmware gives.
constexpr UINTN MEMORY_MAP_BYTES = 16384;
alignas(8) UINT8 gMemoryMap[MEMORY_MAP_BYTES];

}  // namespace

// Adds up NumberOfPages of every conventional-memory descriptor; returns the total.
UINT64 CountConventionalPages(const UINT8 *Map, UINTN MapSize, UINTN DescriptorSize) {
  UINT64 Pages = 0;
  if (Map == nullptr || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return 0;
  }
  // Offset never passes MapSize, and each step is checked before it is taken.
  UINTN Offset = 0;
  while (MapSize - Offset >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    const UINT8 *From = Map + Offset;
    UINT8 *To = reinterpret_cast<UINT8 *>(&Descriptor);
    for (UINTN Byte = 0; Byte < sizeof(Descriptor); ++Byte) {
      To[Byte] = From[Byte];
    }
    if (Descriptor.Type == EfiConventionalMemory) {
      Pages += Descriptor.NumberOfPages;
    }
    if (DescriptorSize > MapSize - Offset) {
      break;
    }
    Offset += DescriptorSize;
  }
  return Pages;
}

// Reads the memory map and writes the free pages it shows, or the failing call's status.
VOID ReportFreeMemory(EFI_BOOT_SERVICES *Boot, const CHAR8 *When) {
  UINTN MapSize = MEMORY_MAP_BYTES;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = Boot->GetMemoryMap(&MapSize, gMemoryMap, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_SUCCESS || MapSize > MEMORY_MAP_BYTES) {
    MachineLine<TAG_FAILED>("GetMemoryMap", FieldStatus(Status != EFI_SUCCESS ? Status : EFI_BAD_BUFFER_SIZE));
    return;
  }
  UINT64 Pages = CountConventionalPages(gMemoryMap, MapSize, DescriptorSize);
  MachineLine<TAG_MEMORY>(When, FieldDecimal(Pages > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(Pages)));
}

namespace {

// Loads the image at Path without starting it and unloads it again, also after a failed load that
// still made an image (a refused signature); returns the first failing status.
EFI_STATUS LoadAndUnload(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Boot->LoadImage(FALSE, Parent, Path, nullptr, 0, &Image);
  if (Image == nullptr) {
    return Status;
  }
  EFI_STATUS Unloaded = Boot->UnloadImage(Image);
  return Status != EFI_SUCCESS ? Status : Unloaded;
}

}  // namespace

// Loads and unloads the image Loads times between two memory figures; returns nothing.
VOID ProbeLoader(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Loads) {
  // The first load only finds the image, and is not counted.
  EFI_STATUS Status = LoadAndUnload(Boot, Parent, Path);
  if (Status == EFI_NOT_FOUND) {
    MachineLine<TAG_PROBE>("absent");
    return;
  }
  UINT32 Done = 0;
  if (Status == EFI_SUCCESS) {
    ReportFreeMemory(Boot, "probe-before");
    for (; Done < Loads; ++Done) {
      Status = LoadAndUnload(Boot, Parent, Path);
      if (Status != EFI_SUCCESS) {
        break;
      }
    }
    ReportFreeMemory(Boot, "probe-after");
  }
  MachineLine<TAG_PROBE>(FieldDecimal(Done), FieldStatus(Status));
}
