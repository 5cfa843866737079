// Reading the machine's identity from the SMBIOS table. An entry point says
// where the structure table lies and how long it is; the table is a run of
// structures, each a formatted area (type, length, handle, fields) followed by
// its strings, each ended by a NUL, and one more NUL after the last.
#include "emulator/launcher/smbios.h"

#include "emulator/launcher/physical.h"
#include "text_buffer/text_buffer.h"

namespace {

constexpr UINT64 FOUR_GIB = 0x100000000ull;
constexpr UINT8 ENTRY_BYTES_MAX = 0x20;  // the longest entry point taken
constexpr UINT8 HEADER_BYTES = 4;        // a structure's type, length and handle
constexpr UINT8 TYPE_FIRMWARE = 0;
constexpr UINT8 TYPE_SYSTEM = 1;
constexpr UINT8 TYPE_END = 127;
constexpr UINT8 UUID_BYTES = 16;

// The 2.x entry point: anchor "_SM_", checksum at 4, length at 5 (31), version at 6 and 7, and from
// 16 on the intermediate part: anchor "_DMI_", its own checksum over its 15 bytes, the table's
// length (16 bits) at 22 and address (32 bits) at 24.
constexpr UINT8 ENTRY2_INTERMEDIATE = 0x10;
constexpr UINT8 ENTRY2_INTERMEDIATE_BYTES = 0x0F;
constexpr UINT8 ENTRY2_TABLE_LENGTH = 0x16;
constexpr UINT8 ENTRY2_TABLE_ADDRESS = 0x18;
// The 3.0 entry point: anchor "_SM3_", checksum at 5, length at 6 (24), version at 7 and 8, the
// table's maximum size (32 bits) at 12 and address (64 bits) at 16.
constexpr UINT8 ENTRY3_TABLE_SIZE = 0x0C;
constexpr UINT8 ENTRY3_TABLE_ADDRESS = 0x10;

// Fields of the formatted areas: string numbers, and the system's UUID.
constexpr UINT8 FIRMWARE_VENDOR = 0x04;
constexpr UINT8 FIRMWARE_VERSION = 0x05;
constexpr UINT8 FIRMWARE_RELEASE_DATE = 0x08;
constexpr UINT8 SYSTEM_MANUFACTURER = 0x04;
constexpr UINT8 SYSTEM_PRODUCT = 0x05;
constexpr UINT8 SYSTEM_VERSION = 0x06;
constexpr UINT8 SYSTEM_SERIAL = 0x07;
constexpr UINT8 SYSTEM_UUID = 0x08;

// What tells the two entry points apart.
struct ENTRY_KIND {
  BOOLEAN Is3;        // the 3.0 entry point, with a 64-bit table address and no intermediate part
  const CHAR8 *Name;  // as problems name it
  const CHAR8 *Anchor;
  UINT8 LengthAt;
  UINT8 LengthMin;  // the bytes that hold every field read
  UINT8 LengthMax;
  UINT8 VersionAt;  // major, then minor
};
constexpr ENTRY_KIND ENTRY_3 = {TRUE, "3.0", "_SM3_", 0x06, 0x18, ENTRY_BYTES_MAX, 0x07};
constexpr ENTRY_KIND ENTRY_2 = {FALSE, "2.x", "_SM_", 0x05, 0x1F, 0x1F, 0x06};
static_assert(ENTRY_3.LengthMax <= ENTRY_BYTES_MAX && ENTRY_2.LengthMax <= ENTRY_BYTES_MAX, "entry points fit");
static_assert(ENTRY2_TABLE_ADDRESS + 4 <= ENTRY_2.LengthMin && ENTRY3_TABLE_ADDRESS + 8 <= ENTRY_3.LengthMin,
              "the table's place lies inside the entry point");

// Where the structure table lies, as an entry point states it.
struct TABLE_PLACE {
  UINT32 Address;
  UINT32 Size;       // the 2.x table's length, the 3.0 table's maximum size
  BOOLEAN NeedsEnd;  // a 3.0 table ends with its end structure; a 2.x table may end at its length
};

// One structure of the table, by offsets into the table, which lies at Table.
struct STRUCTURE {
  UINT32 Table;
  UINT32 Offset;        // of the formatted area
  UINT8 Length;         // of the formatted area
  UINT32 StringsLast;   // the NUL that the extra NUL follows: every string ends at or before it
};

// Returns TRUE when Size bytes from Address end at or below 4 GiB.
BOOLEAN Fits(UINT64 Address, UINT64 Size) { return Address <= FOUR_GIB && Size <= FOUR_GIB - Address; }

// Appends a byte as 0x and two upper-case hexadecimal digits.
VOID TextHex8(TEXT_BUFFER *Text, UINT8 Value) {
  const CHAR8 Digits[] = "0123456789ABCDEF";
  const CHAR8 Hex[] = {'0', 'x', Digits[Value >> 4], Digits[Value & 0xF], '\0'};
  TextAscii(Text, Hex);
}

// Starts a problem about an entry point: "the SMBIOS <kind> entry point".
VOID EntryProblem(TEXT_BUFFER *Why, const ENTRY_KIND &Kind, const CHAR8 *Rest) {
  TextAscii(Why, "the SMBIOS ");
  TextAscii(Why, Kind.Name);
  TextAscii(Why, " entry point");
  TextAscii(Why, Rest);
}

// Returns the little-endian value of Width bytes at Offset of Bytes.
UINT64 LittleEndian(const UINT8 *Bytes, UINTN Offset, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN Index = Width; Index != 0; --Index) {
    Value = (Value << 8) | Bytes[Offset + Index - 1];
  }
  return Value;
}

// Returns TRUE when Count bytes of Bytes sum to 0 (mod 256); *Sum is their sum.
BOOLEAN SumsToZero(const UINT8 *Bytes, UINTN Count, UINT8 *Sum) {
  UINT8 Total = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    Total = static_cast<UINT8>(Total + Bytes[Index]);
  }
  *Sum = Total;
  return Total == 0;
}

// Appends why a checksum is wrong: " (its N bytes sum to 0xSS, not 0)".
VOID SumProblem(TEXT_BUFFER *Why, UINTN Count, UINT8 Sum) {
  TextAscii(Why, " (its ");
  TextDecimal(Why, static_cast<UINT32>(Count), 1);
  TextAscii(Why, " bytes sum to ");
  TextHex8(Why, Sum);
  TextAscii(Why, ", not 0)");
}

// Appends that the entry point at Address runs past 4 GiB; returns FALSE.
BOOLEAN PastTop(TEXT_BUFFER *Why, const ENTRY_KIND &Kind, UINT32 Address) {
  EntryProblem(Why, Kind, " at ");
  TextHex32(Why, Address);
  TextAscii(Why, " runs past 4 GiB");
  return FALSE;
}

// Checks the entry point at Table and the place of the table it states. Returns TRUE with *Place
// and the version set, or FALSE with the reason appended to Why. Reads only the entry point's
// anchor and length byte, then its stated length.
BOOLEAN CheckEntry(const ENTRY_KIND &Kind, const VOID *Table, TABLE_PLACE *Place, UINT8 *Major, UINT8 *Minor,
                   TEXT_BUFFER *Why) {
  UINT32 Address = static_cast<UINT32>(reinterpret_cast<UINTN>(Table));
  if (!Fits(Address, Kind.LengthMin)) {
    return PastTop(Why, Kind, Address);
  }
  for (UINTN Index = 0; Kind.Anchor[Index] != '\0'; ++Index) {
    if (PhysicalRead8(Address + static_cast<UINT32>(Index)) != static_cast<UINT8>(Kind.Anchor[Index])) {
      EntryProblem(Why, Kind, " at ");
      TextHex32(Why, Address);
      TextAscii(Why, " lacks its anchor \"");
      TextAscii(Why, Kind.Anchor);
      TextAscii(Why, "\"");
      return FALSE;
    }
  }
  UINT8 Length = PhysicalRead8(Address + Kind.LengthAt);
  if (Length < Kind.LengthMin || Length > Kind.LengthMax) {
    EntryProblem(Why, Kind, "'s length is ");
    TextDecimal(Why, Length, 1);
    TextAscii(Why, ", not ");
    TextDecimal(Why, Kind.LengthMin, 1);
    if (Kind.LengthMax != Kind.LengthMin) {
      TextAscii(Why, " to ");
      TextDecimal(Why, Kind.LengthMax, 1);
    }
    return FALSE;
  }
  if (!Fits(Address, Length)) {
    return PastTop(Why, Kind, Address);
  }
  UINT8 Bytes[ENTRY_BYTES_MAX];
  for (UINT8 Index = 0; Index < Length; ++Index) {
    Bytes[Index] = PhysicalRead8(Address + Index);
  }
  UINT8 Sum = 0;
  if (!SumsToZero(Bytes, Length, &Sum)) {
    EntryProblem(Why, Kind, "'s checksum is wrong");
    SumProblem(Why, Length, Sum);
    return FALSE;
  }
  if (Kind.Is3) {
    UINT64 TableAddress = LittleEndian(Bytes, ENTRY3_TABLE_ADDRESS, 8);
    UINT64 TableSize = LittleEndian(Bytes, ENTRY3_TABLE_SIZE, 4);
    if (TableAddress >= FOUR_GIB) {
      TextAscii(Why, "the SMBIOS table lies above 4 GiB, out of this processor's reach");
      return FALSE;
    }
    *Place = {static_cast<UINT32>(TableAddress), static_cast<UINT32>(TableSize), TRUE};
  } else {
    const UINT8 *Intermediate = Bytes + ENTRY2_INTERMEDIATE;
    const CHAR8 Anchor[] = "_DMI_";
    for (UINTN Index = 0; Anchor[Index] != '\0'; ++Index) {
      if (Intermediate[Index] != static_cast<UINT8>(Anchor[Index])) {
        EntryProblem(Why, Kind, " lacks its intermediate anchor \"_DMI_\"");
        return FALSE;
      }
    }
    if (!SumsToZero(Intermediate, ENTRY2_INTERMEDIATE_BYTES, &Sum)) {
      EntryProblem(Why, Kind, "'s intermediate checksum is wrong");
      SumProblem(Why, ENTRY2_INTERMEDIATE_BYTES, Sum);
      return FALSE;
    }
    *Place = {static_cast<UINT32>(LittleEndian(Bytes, ENTRY2_TABLE_ADDRESS, 4)),
              static_cast<UINT32>(LittleEndian(Bytes, ENTRY2_TABLE_LENGTH, 2)), FALSE};
  }
  if (!Fits(Place->Address, Place->Size)) {
    TextAscii(Why, "the SMBIOS table at ");
    TextHex32(Why, Place->Address);
    TextAscii(Why, " with ");
    TextDecimal(Why, Place->Size, 1);
    TextAscii(Why, " bytes runs past 4 GiB");
    return FALSE;
  }
  *Major = Bytes[Kind.VersionAt];
  *Minor = Bytes[Kind.VersionAt + 1];
  return TRUE;
}

// Starts a problem about the structure at Offset: "structure N (type T) at offset O".
VOID StructureProblem(TEXT_BUFFER *Why, UINT32 Number, UINT32 Offset, INTN Type, const CHAR8 *Rest) {
  TextAscii(Why, "SMBIOS structure ");
  TextDecimal(Why, Number, 1);
  if (Type >= 0) {
    TextAscii(Why, " (type ");
    TextDecimal(Why, static_cast<UINT32>(Type), 1);
    TextAscii(Why, ")");
  }
  TextAscii(Why, " at offset ");
  TextDecimal(Why, Offset, 1);
  TextAscii(Why, Rest);
}

// Returns the byte at Offset of the table at Table.
UINT8 TableByte(UINT32 Table, UINT32 Offset) { return PhysicalRead8(Table + Offset); }

// Copies string Field of Structure into Text (SMBIOS_TEXT_CHARS bytes) as printable ASCII; leaves
// it empty for a field beyond the formatted area, string number 0 or a number past the strings.
VOID TakeString(const STRUCTURE &Structure, UINT8 Field, CHAR8 *Text) {
  Text[0] = '\0';
  if (Field >= Structure.Length) {
    return;
  }
  UINT8 Number = TableByte(Structure.Table, Structure.Offset + Field);
  if (Number == 0) {
    return;
  }
  // A number past the strings takes At past StringsLast, where nothing more is read.
  UINT32 At = Structure.Offset + Structure.Length;
  for (UINT8 Index = 1; Index < Number; ++Index) {
    while (At < Structure.StringsLast && TableByte(Structure.Table, At) != 0) {
      ++At;
    }
    ++At;
  }
  UINTN Length = 0;
  for (; At + Length <= Structure.StringsLast && Length + 1 < SMBIOS_TEXT_CHARS; ++Length) {
    UINT8 Character = TableByte(Structure.Table, At + static_cast<UINT32>(Length));
    if (Character == 0) {
      break;
    }
    Text[Length] = Character >= 0x20 && Character <= 0x7E ? static_cast<CHAR8>(Character) : '?';
  }
  Text[Length] = '\0';
}

// Writes the system's UUID in its text form when the formatted area holds it and it is set: the
// first three fields little-endian, the rest in the order stored.
VOID TakeUuid(const STRUCTURE &Structure, CHAR8 *Text) {
  Text[0] = '\0';
  if (Structure.Length < SYSTEM_UUID + UUID_BYTES) {
    return;
  }
  UINT8 Bytes[UUID_BYTES];
  BOOLEAN AllZero = TRUE;
  BOOLEAN AllOnes = TRUE;
  for (UINT8 Index = 0; Index < UUID_BYTES; ++Index) {
    Bytes[Index] = TableByte(Structure.Table, Structure.Offset + SYSTEM_UUID + Index);
    AllZero = AllZero && Bytes[Index] == 0x00;
    AllOnes = AllOnes && Bytes[Index] == 0xFF;
  }
  if (AllZero || AllOnes) {
    return;
  }
  // The byte shown at each place of the text, DASH for a dash.
  constexpr UINT8 DASH = 0xFF;
  constexpr UINT8 ORDER[] = {3, 2, 1, 0, DASH, 5, 4, DASH, 7, 6, DASH, 8, 9, DASH, 10, 11, 12, 13, 14, 15};
  static_assert(UUID_BYTES * 2 + 4 + 1 == SMBIOS_UUID_CHARS, "the text form's length");
  const CHAR8 Digits[] = "0123456789ABCDEF";
  UINTN Length = 0;
  for (UINT8 Position : ORDER) {
    if (Position == DASH) {
      Text[Length++] = '-';
    } else {
      Text[Length++] = Digits[Bytes[Position] >> 4];
      Text[Length++] = Digits[Bytes[Position] & 0xF];
    }
  }
  Text[Length] = '\0';
}

// Takes the fields of the first type 0 and the first type 1 structure.
VOID TakeStructure(UINT8 Type, const STRUCTURE &Structure, SMBIOS_MACHINE *Machine) {
  if (Type == TYPE_FIRMWARE && !Machine->HasFirmware) {
    Machine->HasFirmware = TRUE;
    TakeString(Structure, FIRMWARE_VENDOR, Machine->Vendor);
    TakeString(Structure, FIRMWARE_VERSION, Machine->FirmwareVersion);
    TakeString(Structure, FIRMWARE_RELEASE_DATE, Machine->ReleaseDate);
  } else if (Type == TYPE_SYSTEM && !Machine->HasSystem) {
    Machine->HasSystem = TRUE;
    TakeString(Structure, SYSTEM_MANUFACTURER, Machine->Manufacturer);
    TakeString(Structure, SYSTEM_PRODUCT, Machine->Product);
    TakeString(Structure, SYSTEM_VERSION, Machine->SystemVersion);
    TakeString(Structure, SYSTEM_SERIAL, Machine->Serial);
    TakeUuid(Structure, Machine->Uuid);
  }
}

// Walks the structures inside the table's stated size (at most SMBIOS_WALK_MAX bytes) up to the
// end structure, taking types 0 and 1; a structure that does not lie wholly inside ends the walk,
// and Why says which.
VOID WalkTable(const TABLE_PLACE &Place, SMBIOS_MACHINE *Machine, TEXT_BUFFER *Why) {
  const UINT32 Size = Place.Size < SMBIOS_WALK_MAX ? Place.Size : SMBIOS_WALK_MAX;
  UINT32 Offset = 0;
  for (UINT32 Number = 1;; ++Number) {
    if (Offset == Size) {
      if (Place.NeedsEnd) {
        TextAscii(Why, "the SMBIOS table has no end structure (type 127) within ");
        TextAscii(Why, Size < Place.Size ? "the first " : "its ");
        TextDecimal(Why, Size, 1);
        TextAscii(Why, " bytes");
      }
      return;
    }
    if (Size - Offset < HEADER_BYTES) {
      StructureProblem(Why, Number, Offset, -1, " runs past the table's end");
      return;
    }
    const UINT8 Type = TableByte(Place.Address, Offset);
    const UINT8 Length = TableByte(Place.Address, Offset + 1);
    if (Type == TYPE_END) {
      return;
    }
    if (Length < HEADER_BYTES) {
      StructureProblem(Why, Number, Offset, Type, " is shorter than its own header");
      return;
    }
    if (Length > Size - Offset) {
      StructureProblem(Why, Number, Offset, Type, " runs past the table's end");
      return;
    }
    // The strings end at the first two NULs in a row behind the formatted area.
    UINT32 At = Offset + Length;
    while (At + 1 < Size && !(TableByte(Place.Address, At) == 0 && TableByte(Place.Address, At + 1) == 0)) {
      ++At;
    }
    if (At + 1 >= Size) {
      StructureProblem(Why, Number, Offset, Type, ": its strings do not end inside the table");
      return;
    }
    TakeStructure(Type, {Place.Address, Offset, Length, At}, Machine);
    Offset = At + 2;
  }
}

// Finds the configuration table's row for Guid; returns TRUE with its table in *Table.
BOOLEAN FindTable(const EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID &Guid, const VOID **Table) {
  *Table = nullptr;
  if (SystemTable->ConfigurationTable == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
    const EFI_GUID &Row = SystemTable->ConfigurationTable[Index].VendorGuid;
    BOOLEAN Same = Row.Data1 == Guid.Data1 && Row.Data2 == Guid.Data2 && Row.Data3 == Guid.Data3;
    for (UINTN Byte = 0; Same && Byte < 8; ++Byte) {
      Same = Row.Data4[Byte] == Guid.Data4[Byte];
    }
    if (Same) {
      *Table = SystemTable->ConfigurationTable[Index].VendorTable;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// Chooses the entry point, checks it and walks its table.
VOID SmbiosRead(const EFI_SYSTEM_TABLE *SystemTable, SMBIOS_MACHINE *Machine) {
  *Machine = SMBIOS_MACHINE{};
  TEXT_BUFFER Why;
  TextStart(&Why, Machine->Problem, sizeof(Machine->Problem));
  const VOID *Entry3 = nullptr;
  const VOID *Entry2 = nullptr;
  BOOLEAN Has3 = FindTable(SystemTable, gSmbios3TableGuid, &Entry3);
  BOOLEAN Has2 = FindTable(SystemTable, gSmbiosTableGuid, &Entry2);
  if (!Has3 && !Has2) {
    TextAscii(&Why, "the firmware publishes no SMBIOS table");
    return;
  }
  TABLE_PLACE Place = {0, 0, FALSE};
  BOOLEAN Usable = Has3 && CheckEntry(ENTRY_3, Entry3, &Place, &Machine->Major, &Machine->Minor, &Why);
  // A sound 2.x entry point stands in for a broken 3.0 one; when both are broken, the problem
  // named is the 3.0 one's.
  if (!Usable && Has2) {
    CHAR8 Second[SMBIOS_PROBLEM_CHARS];
    TEXT_BUFFER SecondWhy;
    TextStart(&SecondWhy, Has3 ? Second : Machine->Problem, sizeof(Second));
    Usable = CheckEntry(ENTRY_2, Entry2, &Place, &Machine->Major, &Machine->Minor, &SecondWhy);
    if (Usable) {
      TextStart(&Why, Machine->Problem, sizeof(Machine->Problem));
    }
  }
  if (!Usable) {
    return;
  }
  Machine->Found = TRUE;
  WalkTable(Place, Machine, &Why);
}
