// The launcher's SMBIOS reader on tables laid into the fake firmware's physical
// memory and published in its configuration table: sound tables of both entry
// points, and hostile ones (broken entry points, structures that run past the
// table, strings that never end, tables that wrap at 4 GiB). Whatever the table
// holds, no byte is read outside the entry point or the table's stated length.
#include "emulator/launcher/smbios.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake/fake_firmware.h"

namespace {

using Bytes = std::vector<UINT8>;

// The configuration-table GUIDs, written out as the SMBIOS specification gives them.
const EFI_GUID kSmbios2 = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
const EFI_GUID kSmbios3 = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

// The three regions lie far enough apart not to overlap: the entry points are 0x100 bytes apart
// and at most 32 bytes long, so an address the reader touched belongs to one region only.
constexpr UINT32 ENTRY2_AT = 0x000F0000;
constexpr UINT32 ENTRY3_AT = 0x000F0100;
constexpr UINT32 TABLE_AT = 0x7E000000;

// Appends Value with its low byte first, the order SMBIOS fields use: Put(Out, 0x1234, 2) adds
// 0x34, then 0x12. Width may be at most 8, as a shift by 64 bits or more is undefined.
void Put(Bytes &Out, UINT64 Value, int Width) {
  for (int Byte = 0; Byte < Width; ++Byte) Out.push_back(static_cast<UINT8>(Value >> (8 * Byte)));
}

// Makes Count bytes from At sum to 0 through the byte at Field.
void Checksum(Bytes &Out, size_t Field, size_t At, size_t Count) {
  // The old checksum must not count in the new sum, so it is cleared first. Field has to lie
  // inside the Count bytes from At, or the finished range would not sum to 0.
  Out[Field] = 0;
  UINT8 Sum = 0;
  for (size_t Index = At; Index < At + Count; ++Index) Sum = static_cast<UINT8>(Sum + Out[Index]);
  // The negated sum wraps at 256: a sum of 0x10 stores 0xF0, and the two add up to 0x100, which is
  // 0 in a byte.
  Out[Field] = static_cast<UINT8>(0u - Sum);
}

// A 3.0 entry point (24 bytes, anchor "_SM3_", checksum at 5).
Bytes Entry3(UINT64 Table, UINT32 MaxSize, UINT8 Major = 3, UINT8 Minor = 0) {
  // Twelve bytes stand here, with the length 0x18 at offset 6 and the version at 7 and 8. The two
  // Put calls bring the maximum size to offset 12 and the 64-bit table address to 16, 24 bytes in
  // all.
  Bytes E = {'_', 'S', 'M', '3', '_', 0, 0x18, Major, Minor, 0, 1, 0};
  Put(E, MaxSize, 4);
  Put(E, Table, 8);
  Checksum(E, 5, 0, E.size());
  return E;
}

// A 2.x entry point (31 bytes, anchor "_SM_", checksum at 4; "_DMI_" at 16 with its checksum at 21).
Bytes Entry2(UINT32 Table, UINT16 Length, UINT8 Major = 2, UINT8 Minor = 8) {
  // These 22 bytes end with the intermediate checksum, still 0, at offset 21. The table's length
  // then lands at 22, its address at 24, the structure count at 28 and the last byte at 30.
  Bytes E = {'_', 'S', 'M', '_', 0, 0x1F, Major, Minor, 0x40, 0, 0, 0, 0, 0, 0, 0, '_', 'D', 'M', 'I', '_', 0};
  Put(E, Length, 2);
  Put(E, Table, 4);
  Put(E, 3, 2);
  E.push_back(0x28);
  // The intermediate checksum must be settled first. Its byte 21 lies inside the 31 bytes the
  // outer checksum covers, so the other order would leave the outer sum wrong.
  Checksum(E, 21, 16, 15);
  Checksum(E, 4, 0, E.size());
  return E;
}

// A structure: its header (Length counts it), Fields from offset 4 (cut or padded with zeros to
// Length), its strings.
Bytes Structure(UINT8 Type, UINT8 Length, const Bytes &Fields, const std::vector<std::string> &Strings) {
  // The length is written as given, but the four header bytes are there in any case, so a Length
  // below 4 does not shorten the structure. All structures made here share the handle 0x1234.
  Bytes S = {Type, Length, 0x34, 0x12};
  for (size_t Index = 0; Index < Fields.size() && S.size() < Length; ++Index) S.push_back(Fields[Index]);
  while (S.size() < Length) S.push_back(0);
  for (const std::string &Text : Strings) {
    S.insert(S.end(), Text.begin(), Text.end());
    S.push_back(0);
  }
  // The string area ends with two NULs even when it is empty. With strings, the last one's own NUL
  // is the first of the two; without any, this line supplies it.
  if (Strings.empty()) S.push_back(0);
  S.push_back(0);
  return S;
}

// The first three UUID fields are stored low byte first, so 33 22 11 00 reads as 00112233 and 55
// 44 as 4455. The last eight bytes are printed in stored order.
const Bytes kUuid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char kUuidText[] = "00112233-4455-6677-8899-AABBCCDDEEFF";

// Type 0 of 24 bytes: vendor 1, version 2, release date 3.
Bytes Firmware(UINT8 Length = 0x18, const Bytes &Numbers = {1, 2, 0x00, 0xE8, 3}) {
  return Structure(0, Length, Numbers, {"Example Firmware Co.", "1.2.3", "03/14/2026"});
}

// Type 1 of 27 bytes: manufacturer 1, product 2, version 3, serial 4, then the UUID.
Bytes System(UINT8 Length = 0x1B, Bytes Numbers = {1, 2, 3, 4}, const Bytes &Uuid = kUuid,
             const std::vector<std::string> &Strings = {"Example Systems", "Board X1", "rev B", "SN-0042"}) {
  Numbers.insert(Numbers.end(), Uuid.begin(), Uuid.end());
  Numbers.push_back(6);
  return Structure(1, Length, Numbers, Strings);
}

// The end structure: type 127, a length of 4 for the header alone, a handle, and the two NULs of
// an empty string area.
const Bytes kEnd = {127, 4, 0xFF, 0xFF, 0, 0};

Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) Out.insert(Out.end(), Part.begin(), Part.end());
  return Out;
}

// Built from kUuid and kEnd, so it must stay below them: globals of one source file are
// initialised in the order they are written. The size is 63 + 67 + 6 = 136 bytes, with System at
// offset 63 and the end structure at 130.
const Bytes kTable = Join({Firmware(), System(), kEnd});
const UINT32 kTableSize = static_cast<UINT32>(kTable.size());

// What a case lays into memory: entry points (absent: no configuration-table row), the table, and
// how much of the table may be read.
struct Layout {
  std::optional<Bytes> Entry3;
  std::optional<Bytes> Entry2;
  Bytes Table = kTable;
  // A case that puts in another Table must set this too, as Only3 and Only2 do. It may be smaller
  // than what is mapped, which is how a read past the stated length gets noticed.
  UINT32 Readable = kTableSize;  // bytes from TABLE_AT that the reader may touch
  UINT32 TableAt = TABLE_AT;
  UINT32 Entry3At = ENTRY3_AT;
  UINT32 Entry2At = ENTRY2_AT;
};

const char kWhole[] =
    "smbios=3.0 firmware=[Example Firmware Co.|1.2.3|03/14/2026] "
    "system=[Example Systems|Board X1|rev B|SN-0042|00112233-4455-6677-8899-AABBCCDDEEFF] problem=[]";

// Writes what the reader found in one line, for comparison with a row's expectation.
std::string Render(const SMBIOS_MACHINE &M) {
  // Empty fields keep their separators, so a structure that was found but holds nothing, "[||]",
  // differs from one that was not found, "none". The problem is printed in either case, since a
  // walk can stop after it has taken some structures.
  std::string Out = "smbios=";
  Out += M.Found ? std::to_string(M.Major) + "." + std::to_string(M.Minor) : "none";
  Out += " firmware=";
  Out += M.HasFirmware ? "[" + std::string(M.Vendor) + "|" + M.FirmwareVersion + "|" + M.ReleaseDate + "]" : "none";
  Out += " system=";
  Out += M.HasSystem ? "[" + std::string(M.Manufacturer) + "|" + M.Product + "|" + M.SystemVersion + "|" + M.Serial +
                           "|" + M.Uuid + "]"
                     : "none";
  return Out + " problem=[" + M.Problem + "]";
}

// kWhole with one part replaced.
std::string Whole(const std::string &From, const std::string &To) {
  // Only the first match is replaced. A From that is not in kWhole fails the test, so a mistyped
  // expectation cannot pass for an unchanged one.
  std::string Out = kWhole;
  size_t At = Out.find(From);
  if (At == std::string::npos) ADD_FAILURE() << "no " << From;
  return At == std::string::npos ? Out : Out.replace(At, From.size(), To);
}

// kWhole as read through a 2.x entry point, with Problem.
std::string Whole2(const std::string &Problem) {
  std::string Out = Whole("smbios=3.0", "smbios=2.8");
  // The 10 is the length of "problem=[]", so the whole empty part is exchanged for the filled one.
  return Out.replace(Out.find("problem=[]"), 10, "problem=[" + Problem + "]");
}

// Build is a function, so a row's layout is made only when Walk reaches it. Wanted is worked out
// earlier, when the list of rows is made.
struct Row {
  const char *Name;
  std::function<Layout()> Build;
  std::string Wanted;
};

// Lays the case into the fake's memory and configuration table, reads it, and checks what was read.
std::string ReadLayout(fake::FakeFirmware &Firmware, const Layout &L, const char *Name) {
  // The table is mapped in full, even past Readable, so that bytes really exist behind the limit
  // and a reader that goes too far is caught by the address check below.
  Firmware.MapMemory(L.TableAt, L.Table);
  if (L.Entry3) {
    Firmware.MapMemory(L.Entry3At, *L.Entry3);
    Firmware.PublishConfigurationTable(kSmbios3, reinterpret_cast<VOID *>(static_cast<UINTN>(L.Entry3At)));
  }
  if (L.Entry2) {
    Firmware.MapMemory(L.Entry2At, *L.Entry2);
    Firmware.PublishConfigurationTable(kSmbios2, reinterpret_cast<VOID *>(static_cast<UINTN>(L.Entry2At)));
  }
  SMBIOS_MACHINE Machine;
  SmbiosRead(Firmware.SystemTable(), &Machine);
  // The first comparison keeps the unsigned difference from wrapping for addresses below Start.
  // With a Size of 0 no address is inside, so a Readable of 0 forbids the table altogether.
  auto Inside = [](UINT32 Address, UINT32 Start, UINT64 Size) { return Address >= Start && Address - Start < Size; };
  for (UINT32 Address : Firmware.MemoryReads()) {
    // An entry point's limit is the number of bytes the case laid down, not the length it states.
    // One of 24 bytes that claims 255 fails here if the reader believes it.
    bool Allowed = (L.Entry3 && Inside(Address, L.Entry3At, L.Entry3->size())) ||
                   (L.Entry2 && Inside(Address, L.Entry2At, L.Entry2->size())) ||
                   Inside(Address, L.TableAt, L.Readable);
    EXPECT_TRUE(Allowed) << Name << ": read at 0x" << std::hex << Address;
  }
  return Render(Machine);
}

void Walk(const std::vector<Row> &Rows) {
  for (const Row &R : Rows) {
    // A fresh firmware for each row keeps the tables, memory and recorded reads of one case out of
    // the next.
    fake::FakeFirmware Firmware;
    EXPECT_EQ(ReadLayout(Firmware, R.Build(), R.Name), R.Wanted) << R.Name;
  }
}

// A layout with a sound 3.0 entry point for Table, which it states to be Size bytes.
Layout Only3(const Bytes &Table, UINT32 Size) {
  Layout L;
  L.Entry3 = Entry3(TABLE_AT, Size);
  L.Table = Table;
  // The limit follows the stated size, not the size of Table, so a case can state less than it
  // maps.
  L.Readable = Size;
  return L;
}

// A table of the firmware structure and a system structure holding Uuid, behind a 3.0 entry point.
Layout WithUuid(const Bytes &Uuid) {
  Bytes T = Join({Firmware(), System(0x1B, {1, 2, 3, 4}, Uuid), kEnd});
  return Only3(T, static_cast<UINT32>(T.size()));
}

// Sixteen bytes of Fill with the byte at Index set to Value.
Bytes UuidOf(UINT8 Fill, size_t Index, UINT8 Value) {
  Bytes Uuid(16, Fill);
  Uuid[Index] = Value;
  return Uuid;
}

// A layout with a sound 2.x entry point for Table, which it states to be Size bytes.
Layout Only2(const Bytes &Table, UINT32 Size) {
  Layout L;
  // The 2.x length field has 16 bits, so Size must stay below 65536; a larger one would be cut
  // here but not in Readable.
  L.Entry2 = Entry2(TABLE_AT, static_cast<UINT16>(Size));
  L.Table = Table;
  L.Readable = Size;
  return L;
}

TEST(SmbiosRead, ChoosesTheEntryPoint) {
  Walk({
      {"a 3.0 entry point alone", [] { return Only3(kTable, kTableSize); }, kWhole},
      {"a 2.x entry point alone", [] { return Only2(kTable, kTableSize); }, Whole("smbios=3.0", "smbios=2.8")},
      {"both sound: the 3.0 one is used",
       [] {
         Layout L = Only3(kTable, kTableSize);
         // Both entry points lead to the same table, so only the version tells which one was used:
         // 3.2 here against 2.8 for the other.
         L.Entry3 = Entry3(TABLE_AT, kTableSize, 3, 2);
         L.Entry2 = Entry2(TABLE_AT, static_cast<UINT16>(kTableSize));
         return L;
       },
       Whole("smbios=3.0", "smbios=3.2")},
      {"a broken 3.0 entry point gives way to a sound 2.x one",
       [] {
         Layout L = Only2(kTable, kTableSize);
         L.Entry3 = Entry3(TABLE_AT, kTableSize);
         (*L.Entry3)[5] ^= 1;
         return L;
       },
       Whole("smbios=3.0", "smbios=2.8")},
      {"a sound 3.0 entry point beside a broken 2.x one",
       [] {
         Layout L = Only3(kTable, kTableSize);
         L.Entry2 = Entry2(TABLE_AT, static_cast<UINT16>(kTableSize));
         (*L.Entry2)[4] ^= 1;
         return L;
       },
       kWhole},
      {"a 3.0 table above 4 GiB gives way to the 2.x one",
       [] {
         Layout L = Only2(kTable, kTableSize);
         // The address is 0x17E000000. A reader that dropped the upper half would arrive at
         // TABLE_AT, where a sound table lies, and report version 3.0; the expected 2.8 shows that
         // it did not.
         L.Entry3 = Entry3(0x100000000ull + TABLE_AT, kTableSize);
         return L;
       },
       Whole("smbios=3.0", "smbios=2.8")},
      {"both broken: the 3.0 one's fault is named",
       [] {
         Layout L;
         // Raising the minor version from 0 to 1 under an unchanged checksum makes the 24 bytes
         // sum to 0x01, the number the expected message names. The 2.x fault goes unmentioned.
         L.Entry3 = Entry3(TABLE_AT, kTableSize);
         (*L.Entry3)[8] ^= 1;
         L.Entry2 = Entry2(TABLE_AT, static_cast<UINT16>(kTableSize));
         (*L.Entry2)[4] ^= 1;
         L.Readable = 0;
         return L;
       },
       "smbios=none firmware=none system=none problem=[the SMBIOS 3.0 entry point's checksum is wrong (its 24 "
       "bytes sum to 0x01, not 0)]"},
      {"no entry point at all",
       [] {
         Layout L;
         L.Readable = 0;
         return L;
       },
       "smbios=none firmware=none system=none problem=[the firmware publishes no SMBIOS table]"},
  });
}

// A layout whose only entry point is E (placed at At, 3.0 when Is3), for entry points that are refused.
Layout Refused(const Bytes &E, bool Is3, UINT32 At = 0) {
  Layout L;
  (Is3 ? L.Entry3 : L.Entry2) = E;
  // An At of 0 keeps the layout's usual address for that kind of entry point.
  if (At != 0) (Is3 ? L.Entry3At : L.Entry2At) = At;
  // The default table is still mapped, but no byte of it may be read once the entry point has been
  // refused.
  L.Readable = 0;
  return L;
}

// E with byte Index set to Value.
Bytes Changed(Bytes E, size_t Index, UINT8 Value) {
  // The checksum is left stale on purpose; Patched is the variant that makes it right again.
  E[Index] = Value;
  return E;
}

// E with byte Index set to Value and its checksum (at Field, over Count bytes) made right again.
Bytes Patched(const Bytes &E, size_t Index, UINT8 Value, size_t Field, size_t Count) {
  // Count is given apart from the size because the checksum may have to cover a stated length,
  // such as 23 of 24 bytes. In a 2.x entry point only the outer checksum is renewed, so a change
  // from offset 16 on leaves the intermediate one wrong.
  Bytes Out = Changed(E, Index, Value);
  Checksum(Out, Field, 0, Count);
  return Out;
}

std::string RefusedAs(const std::string &Problem) { return "smbios=none firmware=none system=none problem=[" + Problem + "]"; }

TEST(SmbiosRead, RefusesBrokenEntryPoints) {
  const Bytes Sound3 = Entry3(TABLE_AT, kTableSize);
  const Bytes Sound2 = Entry2(TABLE_AT, static_cast<UINT16>(kTableSize));
  Walk({
      {"3.0 anchor", [&] { return Refused(Patched(Sound3, 3, '2', 5, 24), true); },
       RefusedAs("the SMBIOS 3.0 entry point at 0x000F0100 lacks its anchor \"_SM3_\"")},
      {"2.x anchor", [&] { return Refused(Patched(Sound2, 0, '-', 4, 31), false); },
       RefusedAs("the SMBIOS 2.x entry point at 0x000F0000 lacks its anchor \"_SM_\"")},
      {"3.0 length below its fields", [&] { return Refused(Patched(Sound3, 6, 0x17, 5, 23), true); },
       RefusedAs("the SMBIOS 3.0 entry point's length is 23, not 24 to 32")},
      {"3.0 length past what is taken", [&] { return Refused(Patched(Sound3, 6, 0x21, 5, 24), true); },
       RefusedAs("the SMBIOS 3.0 entry point's length is 33, not 24 to 32")},
      {"3.0 length of 255", [&] { return Refused(Patched(Sound3, 6, 0xFF, 5, 24), true); },
       RefusedAs("the SMBIOS 3.0 entry point's length is 255, not 24 to 32")},
      {"2.x length one short", [&] { return Refused(Patched(Sound2, 5, 0x1E, 4, 30), false); },
       RefusedAs("the SMBIOS 2.x entry point's length is 30, not 31")},
      {"2.x length one long", [&] { return Refused(Patched(Sound2, 5, 0x20, 4, 31), false); },
       RefusedAs("the SMBIOS 2.x entry point's length is 32, not 31")},
      {"3.0 checksum", [&] { return Refused(Changed(Sound3, 5, static_cast<UINT8>(Sound3[5] + 3)), true); },
       RefusedAs("the SMBIOS 3.0 entry point's checksum is wrong (its 24 bytes sum to 0x03, not 0)")},
      {"3.0 checksum wrong in its last byte",
       [&] { return Refused(Changed(Sound3, 23, static_cast<UINT8>(Sound3[23] + 1)), true); },
       RefusedAs("the SMBIOS 3.0 entry point's checksum is wrong (its 24 bytes sum to 0x01, not 0)")},
      {"2.x checksum, the intermediate one right",
       [&] { return Refused(Changed(Sound2, 8, static_cast<UINT8>(Sound2[8] + 2)), false); },
       RefusedAs("the SMBIOS 2.x entry point's checksum is wrong (its 31 bytes sum to 0x02, not 0)")},
      {"2.x intermediate anchor",
       [&] {
         Bytes E = Patched(Sound2, 17, 'd', 4, 31);
         Checksum(E, 21, 16, 15);
         Checksum(E, 4, 0, 31);
         return Refused(E, false);
       },
       RefusedAs("the SMBIOS 2.x entry point lacks its intermediate anchor \"_DMI_\"")},
      {"2.x intermediate anchor wrong in its first byte only",
       [&] {
         Bytes E = Changed(Sound2, 16, 'X');
         Checksum(E, 21, 16, 15);
         Checksum(E, 4, 0, 31);
         return Refused(E, false);
       },
       RefusedAs("the SMBIOS 2.x entry point lacks its intermediate anchor \"_DMI_\"")},
      {"2.x intermediate checksum, the whole one right",
       [&] {
         Bytes E = Sound2;
         E[22] = static_cast<UINT8>(E[22] + 1);  // the table's length
         E[8] = static_cast<UINT8>(E[8] - 1);    // keeps the whole entry point's sum at 0
         return Refused(E, false);
       },
       RefusedAs("the SMBIOS 2.x entry point's intermediate checksum is wrong (its 15 bytes sum to 0x01, not 0)")},
      {"3.0 entry point that runs past 4 GiB", [&] { return Refused(Bytes(Sound3.begin(), Sound3.begin() + 16), true, 0xFFFFFFF0); },
       RefusedAs("the SMBIOS 3.0 entry point at 0xFFFFFFF0 runs past 4 GiB")},
      {"3.0 entry point whose stated length runs past 4 GiB",
       [&] {
         Bytes E = Patched(Sound3, 6, 0x20, 5, 24);
         E.resize(0x1E, 0);
         return Refused(E, true, 0xFFFFFFE0 + 2);
       },
       RefusedAs("the SMBIOS 3.0 entry point at 0xFFFFFFE2 runs past 4 GiB")},
      {"3.0 table above 4 GiB", [&] { return Refused(Entry3(0x100000000ull, 0x100), true); },
       RefusedAs("the SMBIOS table lies above 4 GiB, out of this processor's reach")},
      {"2.x table that wraps at 4 GiB", [&] { return Refused(Entry2(0xFFFFFF00, 0x200), false); },
       RefusedAs("the SMBIOS table at 0xFFFFFF00 with 512 bytes runs past 4 GiB")},
      {"3.0 table that wraps at 4 GiB", [&] { return Refused(Entry3(0xFFFFF000, 0x1001), true); },
       RefusedAs("the SMBIOS table at 0xFFFFF000 with 4097 bytes runs past 4 GiB")},
  });
}

TEST(SmbiosRead, EntryPointsThatEndJustBelow4GiBAreRead) {
  fake::FakeFirmware Firmware;
  Layout L;
  // The table starts at 0xFFFFFF78 and its 136 bytes end with the one at 0xFFFFFFFF. The address
  // just behind it is 0x100000000, which becomes 0 in 32 bits, so a careless end check would
  // refuse this valid table.
  L.Entry3 = Entry3(0xFFFFFFFF - kTableSize + 1, kTableSize);
  L.Entry3At = 0x000F0000;
  L.TableAt = 0xFFFFFFFF - kTableSize + 1;
  EXPECT_EQ(ReadLayout(Firmware, L, "a table that ends at 4 GiB"), kWhole);
}

TEST(SmbiosRead, TakesWhatTheStructuresHold) {
  Walk({
      {"a formatted area without the release date",
       [] {
         Bytes T = Join({Firmware(0x08), System(), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("1.2.3|03/14/2026", "1.2.3|")},
      {"a field just behind the formatted area is not read",
       [] {
         Bytes T = Join({Structure(0, 0x08, {1, 2}, {"\x02", "1.2.3", "03/14/2026"}), System(), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("Example Firmware Co.|1.2.3|03/14/2026", "?|1.2.3|")},
      {"a formatted area of the header alone",
       [] {
         Bytes T = Join({Firmware(0x04), System(0x04), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       "smbios=3.0 firmware=[||] system=[||||] problem=[]"},
      {"a system structure of SMBIOS 2.0, without the UUID",
       [] {
         Bytes T = Join({Firmware(), System(0x08), kEnd});
         return Only2(T, static_cast<UINT32>(T.size()));
       },
       "smbios=2.8 firmware=[Example Firmware Co.|1.2.3|03/14/2026] "
       "system=[Example Systems|Board X1|rev B|SN-0042|] problem=[]"},
      {"a UUID one byte short of the formatted area",
       [] {
         Bytes T = Join({Firmware(), System(0x17), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole(kUuidText, "")},
      {"a UUID that ends the formatted area",
       [] {
         Bytes T = Join({Firmware(), System(0x18), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       kWhole},
      {"string numbers 0 and past the strings",
       [] {
         Bytes T = Join({Firmware(), System(0x1B, {0, 5, 4, 200}), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("Example Systems|Board X1|rev B|SN-0042", "||SN-0042|")},
      {"strings numbered in another order",
       [] {
         Bytes T = Join({Firmware(), System(0x1B, {4, 3, 2, 1}), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("Example Systems|Board X1|rev B|SN-0042", "SN-0042|rev B|Board X1|Example Systems")},
      {"a structure with no strings",
       [] {
         Bytes T = Join({Firmware(), System(0x1B, {1, 2, 3, 4}, kUuid, {}), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("Example Systems|Board X1|rev B|SN-0042", "|||")},
      {"the UUID all zeros", [] { return WithUuid(Bytes(16, 0x00)); }, Whole(kUuidText, "")},
      {"the UUID all ones", [] { return WithUuid(Bytes(16, 0xFF)); }, Whole(kUuidText, "")},
      {"the UUID with one byte set", [] { return WithUuid(UuidOf(0x00, 0, 0x01)); },
       Whole(kUuidText, "00000001-0000-0000-0000-000000000000")},
      {"the UUID with only its last byte set", [] { return WithUuid(UuidOf(0x00, 15, 0x01)); },
       Whole(kUuidText, "00000000-0000-0000-0000-000000000001")},
      {"the UUID all ones but its last byte", [] { return WithUuid(UuidOf(0xFF, 15, 0xFE)); },
       Whole(kUuidText, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFE")},
      {"unprintable characters and a long string",
       [] {
         Bytes T = Join({Firmware(), System(0x1B, {1, 2, 3, 4}, kUuid, {"tab\there\x7f\xe9", std::string(100, 'x'), "v", "s"}), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("Example Systems|Board X1|rev B|SN-0042", "tab?here??|" + std::string(64, 'x') + "|v|s")},
      {"the first structure of each type is taken",
       [] {
         Bytes T = Join({Firmware(), System(0x1B, {4, 4, 4, 4}), System(), Firmware(0x18, {3, 3, 0, 0, 3}), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("Example Systems|Board X1|rev B|SN-0042", "SN-0042|SN-0042|SN-0042|SN-0042")},
      {"other types between them are passed over",
       [] {
         Bytes T = Join({Structure(4, 0x30, {1}, {"CPU"}), Firmware(), Structure(200, 0x05, {}, {}), System(), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       kWhole},
      {"nothing after the end structure is taken",
       [] {
         Bytes T = Join({Firmware(), kEnd, System()});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       "smbios=3.0 firmware=[Example Firmware Co.|1.2.3|03/14/2026] system=none problem=[]"},
      {"an end structure whose strings lie past the table",
       [&] {
         Bytes T = Join({Firmware(), System(), Bytes(kEnd.begin(), kEnd.begin() + 4)});
         Layout L = Only3(T, static_cast<UINT32>(T.size()));
         L.Table = Join({T, {0, 0}});
         return L;
       },
       kWhole},
      {"an empty 2.x table", [] { return Only2({}, 0); }, "smbios=2.8 firmware=none system=none problem=[]"},
      {"a 2.x table that ends at its length without an end structure",
       [] {
         Bytes T = Join({Firmware(), System()});
         return Only2(T, static_cast<UINT32>(T.size()));
       },
       Whole("smbios=3.0", "smbios=2.8")},
  });
}

TEST(SmbiosRead, StopsAtStructuresThatDoNotFit) {
  const Bytes Both = Join({Firmware(), System()});
  const Bytes Sys = System();
  const std::string FirmwareAt = std::to_string(Firmware().size());
  // The shared start of the expectations in which the system structure, at offset 63, is the one
  // that fails. It stops before the reason, which each row adds with the closing bracket.
  const std::string FirmwareOnly =
      "smbios=2.8 firmware=[Example Firmware Co.|1.2.3|03/14/2026] system=none problem=[SMBIOS structure 2 (type 1) "
      "at offset " + FirmwareAt;
  // The cuts sit one byte short of what is needed. 133 bytes leave 3 for the header at offset 130,
  // which needs 4, so its type is not named; 63 + 26 leave the system structure one byte short of
  // its 27; 129 of 130 bytes lose only the final NUL.
  Walk({
      {"a header one byte past the end", [&] { return Only2(kTable, kTableSize - 3); },
       Whole2("SMBIOS structure 3 at offset " + std::to_string(kTableSize - 6) + " runs past the table's end")},
      {"a formatted area one byte past the end",
       [&] { return Only2(Both, static_cast<UINT32>(Firmware().size()) + 0x1A); },
       FirmwareOnly + " runs past the table's end]"},
      {"strings whose last NUL lies past the end",
       [&] { return Only2(Both, static_cast<UINT32>(Both.size()) - 1); },
       FirmwareOnly + ": its strings do not end inside the table]"},
      {"strings of one NUL at the end",
       [&] {
         // The 27 formatted bytes are followed by a single NUL where even an empty string area
         // needs two.
         Bytes T = Join({Firmware(), Bytes(Sys.begin(), Sys.begin() + 0x1B), {0}});
         return Only2(T, static_cast<UINT32>(T.size()));
       },
       FirmwareOnly + ": its strings do not end inside the table]"},
      {"a structure shorter than its header",
       [&] {
         // A length of 3 cannot cover the four header bytes, so the place of the next structure is
         // unknown. The walk stops there, and the sound system structure behind it is not taken.
         Bytes T = Join({Firmware(), {1, 3, 0, 0, 0, 0}, System(), kEnd});
         return Only2(T, static_cast<UINT32>(T.size()));
       },
       FirmwareOnly + " is shorter than its own header]"},
      {"a 3.0 table that fills its maximum size without an end",
       [&] { return Only3(Both, static_cast<UINT32>(Both.size())); },
       Whole("problem=[]", "problem=[the SMBIOS table has no end structure (type 127) within its " +
                               std::to_string(Both.size()) + " bytes]")},
  });
}

TEST(SmbiosRead, HostileTablesAreReadInsideTheirBounds) {
  Bytes Long3 = Entry3(TABLE_AT, kTableSize);
  Long3[6] = 0x20;
  // The eight added bytes sum to 0x28 modulo 256, not 0. A reader that summed only the first 24
  // bytes would therefore find the checksum wrong, and one that stopped before byte 31 would miss
  // the change made to it in the second row.
  Long3.resize(0x20, 0xA5);
  Checksum(Long3, 5, 0, 0x20);
  const Bytes Sys = System();
  Walk({
      {"a 3.0 entry point of 32 bytes, its checksum over all of them",
       [&] {
         Layout L = Only3(kTable, kTableSize);
         L.Entry3 = Long3;
         return L;
       },
       kWhole},
      {"a 3.0 entry point of 32 bytes wrong only in its last byte",
       [&] { return Refused(Changed(Long3, 31, 0xA6), true); },
       RefusedAs("the SMBIOS 3.0 entry point's checksum is wrong (its 32 bytes sum to 0x01, not 0)")},
      {"a 3.0 table of 0 bytes", [] { return Only3(kTable, 0); },
       "smbios=3.0 firmware=none system=none problem=[the SMBIOS table has no end structure (type 127) within its 0 "
       "bytes]"},
      {"a 2.x table of 3 bytes", [] { return Only2(kTable, 3); },
       "smbios=2.8 firmware=none system=none problem=[SMBIOS structure 1 at offset 0 runs past the table's end]"},
      {"a formatted area of 255 bytes that fills the table",
       [] {
         Bytes T = Structure(1, 0xFF, {1, 2, 3, 4}, {"Example Systems"});
         // The stated 255 bytes are used up by the formatted area, the longest a length byte can
         // express. The string is mapped behind them but must not be read.
         return Only2(T, 0xFF);
       },
       "smbios=2.8 firmware=none system=none problem=[SMBIOS structure 1 (type 1) at offset 0: its strings do not "
       "end inside the table]"},
      {"string number 255 among four strings",
       [] {
         Bytes T = Join({Firmware(), System(0x1B, {255, 2, 3, 4}), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("Example Systems|", "|")},
      {"strings of 64 characters and of 65",
       [] {
         // 64 characters fit whole, while the string of 65 loses its last one.
         Bytes T = Join({Firmware(), System(0x1B, {1, 2, 3, 4}, kUuid, {std::string(64, 'a'), std::string(65, 'b'),
                                                                          "v", "s"}), kEnd});
         return Only3(T, static_cast<UINT32>(T.size()));
       },
       Whole("Example Systems|Board X1|rev B|SN-0042", std::string(64, 'a') + "|" + std::string(64, 'b') + "|v|s")},
      {"the last string runs to the 2.x table's end without its NULs",
       [&] {
         Bytes T = Join({Firmware(), Sys});
         // Three bytes less removes both NULs and the last character of "SN-0042", so the search
         // for the string's end must stop at the table's length.
         return Only2(T, static_cast<UINT32>(T.size()) - 3);
       },
       "smbios=2.8 firmware=[Example Firmware Co.|1.2.3|03/14/2026] system=none problem=[SMBIOS structure 2 (type 1) "
       "at offset " + std::to_string(Firmware().size()) + ": its strings do not end inside the table]"},
  });
}

TEST(SmbiosRead, AGreatTableIsWalkedOnlyToTheCut) {
  // Structures of another type fill the table up to the cut exactly, and on past it.
  Bytes T = Join({Firmware(), System()});
  // A filler takes 16 + 7 + 1 = 24 bytes. Stopping below 48 leaves between 24 and 47 for the last
  // structure, so its length comes to 16 to 39: enough for a header and small enough for a byte.
  while (SMBIOS_WALK_MAX - T.size() >= 48) {
    Bytes Filler = Structure(200, 0x10, {}, {"filler"});
    T.insert(T.end(), Filler.begin(), Filler.end());
  }
  // The 8 bytes are the string "filler" with its NUL and the closing one. With the cut at 1048576
  // bytes, 30 remain here, so the length is 22.
  Bytes Last = Structure(200, static_cast<UINT8>(SMBIOS_WALK_MAX - T.size() - 8), {}, {"filler"});
  T.insert(T.end(), Last.begin(), Last.end());
  ASSERT_EQ(T.size(), SMBIOS_WALK_MAX);
  // A complete table with an end structure follows the cut. A walk that went on would find it and
  // report no problem.
  T.insert(T.end(), kTable.begin(), kTable.end());
  fake::FakeFirmware Firmware;
  // The stated size is far above the cut, yet TABLE_AT plus it stays below 4 GiB, so the table is
  // not refused for its range and the cut alone ends the walk.
  Layout L = Only3(T, 0x7FFFFFFF);
  // Only3 has set the limit to the stated size; this narrows it to the cut, so that one byte read
  // beyond it fails the test.
  L.Readable = SMBIOS_WALK_MAX;
  EXPECT_EQ(ReadLayout(Firmware, L, "a great table"),
            Whole("problem=[]", "problem=[the SMBIOS table has no end structure (type 127) within the first 1048576 "
                                "bytes]"));
}

TEST(SmbiosRead, NoTableAmongTheConfigurationTablesRows) {
  fake::FakeFirmware Firmware;
  SMBIOS_MACHINE Machine;
  SmbiosRead(Firmware.SystemTable(), &Machine);
  EXPECT_EQ(Render(Machine), RefusedAs("the firmware publishes no SMBIOS table"));
  Firmware.InstallDxeServices();
  SmbiosRead(Firmware.SystemTable(), &Machine);
  EXPECT_EQ(Render(Machine), RefusedAs("the firmware publishes no SMBIOS table"));
  // GUIDs that differ from the two SMBIOS ones in one field only: Data1, Data2, Data3 or the last byte.
  for (int Field = 0; Field < 4; ++Field) {
    for (const auto &[Guid, At] : {std::pair<EFI_GUID, UINT32>{kSmbios3, ENTRY3_AT}, {kSmbios2, ENTRY2_AT}}) {
      EFI_GUID Near = Guid;
      if (Field == 0) Near.Data1 ^= 1;
      if (Field == 1) Near.Data2 ^= 1;
      if (Field == 2) Near.Data3 ^= 1;
      if (Field == 3) Near.Data4[7] ^= 1;
      Firmware.PublishConfigurationTable(Near, reinterpret_cast<VOID *>(static_cast<UINTN>(At)));
    }
  }
  SmbiosRead(Firmware.SystemTable(), &Machine);
  EXPECT_EQ(Render(Machine), RefusedAs("the firmware publishes no SMBIOS table"));
  EXPECT_TRUE(Firmware.MemoryReads().empty());
}

}  // namespace
