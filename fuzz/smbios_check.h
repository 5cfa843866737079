// The launcher's SMBIOS reader on arbitrary entry points and tables laid into
// the fake firmware's physical memory. Every read must stay inside an entry
// point or the table range that a published entry point states, a sound entry
// point must be taken, and what the reader keeps must be terminated printable
// text.
//
// Input: a flags byte, a size byte, 24 bytes of a 3.0 entry point, 31 bytes of a
// 2.x entry point, then the table. Flags bit 0 publishes the 3.0 entry point,
// bit 1 the 2.x one; bit 2 makes the 3.0 one sound for the table (anchor, length,
// address, checksum) with the table's size plus the size byte less 8 as its
// maximum size, bit 3 does the same for the 2.x one (both anchors and checksums);
// bit 4 places the table so that it ends at 4 GiB.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "efi.h"
#include "emulator/launcher/smbios.h"
#include "fake/fake_firmware.h"
#include "fuzz/fuzz_input.h"

namespace fuzzcheck {

constexpr uint32_t SMBIOS_ENTRY3_AT = 0x000F0000;
constexpr uint32_t SMBIOS_ENTRY2_AT = 0x000F0100;
constexpr uint32_t SMBIOS_TABLE_AT = 0x10000000;
constexpr size_t SMBIOS_ENTRY3_BYTES = 24;
constexpr size_t SMBIOS_ENTRY2_BYTES = 31;
// A 3.0 entry point may state a length of up to this many bytes, all of which the reader may sum.
constexpr size_t SMBIOS_ENTRY3_STATED_MAX = 32;
constexpr uint64_t SMBIOS_TOP = 0x100000000ull;

// The 3.0 and 2.x configuration-table GUIDs, as the SMBIOS specification gives them.
const EFI_GUID kFuzzSmbios3 = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
const EFI_GUID kFuzzSmbios2 = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Writes Width little-endian bytes of Value at At of Bytes.
inline void PutAt(std::vector<UINT8> &Bytes, size_t At, uint64_t Value, int Width) {
  for (int Byte = 0; Byte < Width; Byte++) {
    Bytes[At + Byte] = static_cast<UINT8>(Value >> (8 * Byte));
  }
}

// Returns the little-endian value of Width bytes at At of Bytes.
inline uint64_t GetAt(const std::vector<UINT8> &Bytes, size_t At, int Width) {
  uint64_t Value = 0;
  for (int Byte = Width - 1; Byte >= 0; Byte--) {
    Value = (Value << 8) | Bytes[At + Byte];
  }
  return Value;
}

// Makes Count bytes from At sum to 0 through the byte at Field.
inline void MakeSumZero(std::vector<UINT8> &Bytes, size_t Field, size_t At, size_t Count) {
  Bytes[Field] = 0;
  UINT8 Sum = 0;
  for (size_t Index = At; Index < At + Count; Index++) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }
  Bytes[Field] = static_cast<UINT8>(0u - Sum);
}

// What an input lays out.
struct SmbiosLayout {
  bool Publish3, Publish2, Sound3, Sound2;
  std::vector<UINT8> Entry3, Entry2, Table;
  uint32_t TableAt;
};

// Decodes an input.
inline SmbiosLayout DecodeSmbiosLayout(const uint8_t *Data, size_t Size) {
  ByteReader Input(Data, Size);
  SmbiosLayout L;
  uint8_t Flags = Input.U8();
  int Delta = static_cast<int>(Input.U8()) - 8;
  L.Publish3 = (Flags & 1) != 0;
  L.Publish2 = (Flags & 2) != 0;
  L.Sound3 = L.Publish3 && (Flags & 4) != 0;
  L.Sound2 = L.Publish2 && (Flags & 8) != 0;
  L.Entry3 = Input.Bytes(SMBIOS_ENTRY3_BYTES);
  L.Entry3.resize(SMBIOS_ENTRY3_BYTES, 0);
  L.Entry2 = Input.Bytes(SMBIOS_ENTRY2_BYTES);
  L.Entry2.resize(SMBIOS_ENTRY2_BYTES, 0);
  L.Table = Input.Rest();
  L.TableAt = (Flags & 16) != 0 && !L.Table.empty() ? static_cast<uint32_t>(SMBIOS_TOP - L.Table.size())
                                                    : SMBIOS_TABLE_AT;
  int64_t Stated = static_cast<int64_t>(L.Table.size()) + Delta;
  uint32_t StatedSize = Stated < 0 ? 0 : static_cast<uint32_t>(Stated);
  if (L.Sound3) {
    const UINT8 Anchor[] = {'_', 'S', 'M', '3', '_'};
    for (size_t Index = 0; Index < sizeof(Anchor); Index++) L.Entry3[Index] = Anchor[Index];
    L.Entry3[6] = SMBIOS_ENTRY3_BYTES;
    PutAt(L.Entry3, 12, StatedSize, 4);
    PutAt(L.Entry3, 16, L.TableAt, 8);
    MakeSumZero(L.Entry3, 5, 0, SMBIOS_ENTRY3_BYTES);
  }
  if (L.Sound2) {
    const UINT8 Anchor[] = {'_', 'S', 'M', '_'};
    const UINT8 Intermediate[] = {'_', 'D', 'M', 'I', '_'};
    for (size_t Index = 0; Index < sizeof(Anchor); Index++) L.Entry2[Index] = Anchor[Index];
    for (size_t Index = 0; Index < sizeof(Intermediate); Index++) L.Entry2[16 + Index] = Intermediate[Index];
    L.Entry2[5] = SMBIOS_ENTRY2_BYTES;
    PutAt(L.Entry2, 22, StatedSize > 0xFFFF ? 0xFFFF : StatedSize, 2);
    PutAt(L.Entry2, 24, L.TableAt, 4);
    MakeSumZero(L.Entry2, 21, 16, 15);
    MakeSumZero(L.Entry2, 4, 0, SMBIOS_ENTRY2_BYTES);
  }
  return L;
}

// Returns whether Address lies in [Start, Start + Size).
inline bool SmbiosInside(uint64_t Address, uint64_t Start, uint64_t Size) {
  return Address >= Start && Address - Start < Size;
}

// Returns why a kept text is not a terminated printable text of at most Capacity - 1 characters, or "".
inline std::string TextFault(const char *What, const CHAR8 *Text, size_t Capacity) {
  for (size_t Index = 0; Index < Capacity; Index++) {
    if (Text[Index] == '\0') return "";
    if (Text[Index] < 0x20 || Text[Index] > 0x7E) return std::string(What) + " holds an unprintable character";
  }
  return std::string(What) + " is not terminated";
}

// Reads the layout an input describes; returns what broke, if anything.
inline Finding CheckSmbiosInput(const uint8_t *Data, size_t Size) {
  SmbiosLayout L = DecodeSmbiosLayout(Data, Size);
  fake::FakeFirmware Firmware;
  Firmware.MapMemory(L.TableAt, L.Table);
  Firmware.MapMemory(SMBIOS_ENTRY3_AT, L.Entry3);
  Firmware.MapMemory(SMBIOS_ENTRY2_AT, L.Entry2);
  if (L.Publish3) {
    Firmware.PublishConfigurationTable(kFuzzSmbios3, reinterpret_cast<VOID *>(static_cast<UINTN>(SMBIOS_ENTRY3_AT)));
  }
  if (L.Publish2) {
    Firmware.PublishConfigurationTable(kFuzzSmbios2, reinterpret_cast<VOID *>(static_cast<UINTN>(SMBIOS_ENTRY2_AT)));
  }
  SMBIOS_MACHINE Machine;
  SmbiosRead(Firmware.SystemTable(), &Machine);

  // The 3.0 entry point's own bytes: its stated length when that is one the reader takes.
  const size_t Stated3 = L.Entry3[6];
  const size_t Entry3Bytes =
      Stated3 > SMBIOS_ENTRY3_BYTES && Stated3 <= SMBIOS_ENTRY3_STATED_MAX ? Stated3 : SMBIOS_ENTRY3_BYTES;
  // The table ranges the published entry points state, the 3.0 one's cut at the walk's limit.
  uint64_t Table3 = GetAt(L.Entry3, 16, 8);
  uint64_t Size3 = GetAt(L.Entry3, 12, 4);
  Size3 = Size3 < SMBIOS_WALK_MAX ? Size3 : SMBIOS_WALK_MAX;
  uint64_t Table2 = GetAt(L.Entry2, 24, 4);
  uint64_t Size2 = GetAt(L.Entry2, 22, 2);
  for (UINT32 Address : Firmware.MemoryReads()) {
    bool Allowed = (L.Publish3 && (SmbiosInside(Address, SMBIOS_ENTRY3_AT, Entry3Bytes) ||
                                   SmbiosInside(Address, Table3, Size3))) ||
                   (L.Publish2 && (SmbiosInside(Address, SMBIOS_ENTRY2_AT, SMBIOS_ENTRY2_BYTES) ||
                                   SmbiosInside(Address, Table2, Size2)));
    if (!Allowed) {
      char Hex[16];
      std::snprintf(Hex, sizeof(Hex), "0x%08X", Address);
      return std::string("SmbiosRead read ") + Hex + ", outside the entry points and their tables";
    }
  }
  bool Reachable3 = L.Sound3 && Table3 + GetAt(L.Entry3, 12, 4) <= SMBIOS_TOP;
  bool Reachable2 = L.Sound2 && Table2 + Size2 <= SMBIOS_TOP;
  if ((Reachable3 || Reachable2) && !Machine.Found) {
    return std::string("a sound entry point was refused: ") + Machine.Problem;
  }
  if (!Machine.Found && (Machine.Problem[0] == '\0' || Machine.HasFirmware || Machine.HasSystem)) {
    return "no entry point was used, yet the reader names no problem or kept structures";
  }
  const struct {
    const char *What;
    const CHAR8 *Text;
    size_t Capacity;
  } Texts[] = {{"the problem", Machine.Problem, SMBIOS_PROBLEM_CHARS},
               {"the vendor", Machine.Vendor, SMBIOS_TEXT_CHARS},
               {"the firmware version", Machine.FirmwareVersion, SMBIOS_TEXT_CHARS},
               {"the release date", Machine.ReleaseDate, SMBIOS_TEXT_CHARS},
               {"the manufacturer", Machine.Manufacturer, SMBIOS_TEXT_CHARS},
               {"the product", Machine.Product, SMBIOS_TEXT_CHARS},
               {"the system version", Machine.SystemVersion, SMBIOS_TEXT_CHARS},
               {"the serial number", Machine.Serial, SMBIOS_TEXT_CHARS},
               {"the UUID", Machine.Uuid, SMBIOS_UUID_CHARS}};
  for (const auto &Text : Texts) {
    std::string Fault = TextFault(Text.What, Text.Text, Text.Capacity);
    if (!Fault.empty()) return Fault;
  }
  std::string Uuid = Machine.Uuid;
  if (!Uuid.empty()) {
    for (size_t Index = 0; Index < Uuid.size(); Index++) {
      bool Dash = Index == 8 || Index == 13 || Index == 18 || Index == 23;
      bool Hex = (Uuid[Index] >= '0' && Uuid[Index] <= '9') || (Uuid[Index] >= 'A' && Uuid[Index] <= 'F');
      if (Dash ? Uuid[Index] != '-' : !Hex) return "the UUID is not in its 8-4-4-4-12 form: " + Uuid;
    }
    if (Uuid.size() != 36) return "the UUID is not in its 8-4-4-4-12 form: " + Uuid;
  }
  return Finding();
}

}  // namespace fuzzcheck
