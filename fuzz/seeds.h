// The seed inputs of every harness, built in code in each harness's input
// encoding: the cases the module's documentation names, and inputs that reach
// each branch of the decoders. The seed generator writes them as files; the
// regression suite runs them through the same checks.
#pragma once

#include <string>
#include <vector>

#include "efi.h"
#include "fuzz/fuzz_input.h"
#include "host/devpath_bytes.h"

namespace fuzzcheck {

// One seed input and the file name it is written under.
struct Seed {
  // The seed generator opens this as a file inside the harness's folder, so names must be unique
  // within one harness; a repeated name would overwrite the earlier seed.
  std::string Name;
  std::vector<uint8_t> Input;
};

// A harness, the routine that checks one of its inputs, and its seeds.
using CheckRoutine = Finding (*)(const uint8_t *, size_t);

// Encodes a format case: the buffer size, the format (a character above 0xFF is escaped), the words.
inline std::vector<uint8_t> FormatSeed(UINTN BufferSize, const std::u16string &Format,
                                       const std::vector<uint32_t> &Words) {
  std::vector<uint8_t> Out;
  PutLittleEndian(Out, static_cast<uint32_t>(BufferSize), 2);
  std::vector<uint8_t> Text;
  for (CHAR16 Character : Format) {
    if (Character > 0xFF || Character == 0xFE) {
      Text.push_back(0xFE);
      PutLittleEndian(Text, Character, 2);
    } else {
      Text.push_back(static_cast<uint8_t>(Character));
    }
  }
  PutLittleEndian(Out, static_cast<uint32_t>(Text.size()), 2);
  Out.insert(Out.end(), Text.begin(), Text.end());
  for (uint32_t Word : Words) {
    PutLittleEndian(Out, Word, 4);
  }
  return Out;
}

// The format engine's seeds. A pointer word picks a buffer by its bits above the low three; 7 is NULL.
inline std::vector<Seed> FormatSeeds() {
  struct Row {
    const char *Name;
    UINTN Size;
    std::u16string Format;
    std::vector<uint32_t> Words;
  };
  // A 64-bit conversion is given two words, so "hex-64" lists four words for two conversions. A
  // '*' takes a word of its own ahead of the value. Pointer words are written as 8 * n, which
  // names buffer n and leaves the low three bits clear.
  const std::vector<Row> Rows = {
      {"empty", 256, u"", {}},
      {"literal-200", 256, std::u16string(200, u'a'), {}},
      {"line-feed", 256, u"\n", {}},
      {"line-feed-small", 4, u"\n", {}},
      {"hex", 256, u"%x", {0x1F}},
      {"hex-zero-width", 256, u"%08x", {0x1F}},
      {"hex-16", 256, u"%X %-X", {0x1F, 0x1F}},
      {"hex-64", 256, u"%lx %LX", {0x23456789, 0x1, 0xFFFFFFFF, 0xFFFFFFFF}},
      {"decimal", 256, u"%d %,d %5d %-5d %ld", {0xFFFFFFFF, 1234567, 42, 42, 0xFFFFFFFF, 0xFFFFFFFF}},
      {"decimal-grouped-64", 640, u"%,ld %029d %0,30d", {0, 0x80000000, 7, 123456789}},
      {"strings", 256, u"%5s|%-5S|%*s|", {8 * 1, 8 * 2, 9, 8 * 1}},
      {"string-null", 256, u"%s %a", {7, 7}},
      {"string-long", 640, u"%s %a", {8 * 3, 8 * 3}},
      {"string-wide-chars", 256, u"%s", {8 * 4}},
      {"ascii-high", 256, u"%a", {8 * 2}},
      {"status", 256, u"%r %r %r %r", {0x8000000E, 0, 0x80000019, 4}},
      {"guid", 256, u"%g %g", {0x12345678, 7}},
      {"time", 256, u"%t|%t", {0x01020304, 7}},
      {"percent-and-unknown", 256, u"%% %q %.2x %", {}},
      {"char", 256, u"%c%c%c", {0x41, 0, 0x263A}},
      {"star-width", 256, u"%*d|%*x|%-*s", {8, 5, 0xFFFFFFFF, 3, 3, 8 * 2}},
      {"huge-width", 640, u"%4294967295s|%*a", {8 * 1, 0xFFFFFFFF, 8 * 1}},
      {"mixed", 640, u"Status: %r at %g (%t)\n%s=%a %d%%\n", {0x80000014, 9, 0x7E4, 8 * 2, 8 * 2, 99}},
      {"size-zero", 0, u"text", {}},
      {"size-one", 1, u"text", {}},
      {"size-two", 2, u"text", {}},
      {"size-odd", 7, u"text\n%s", {8 * 3}},
      {"wide-format", 64, u"\u4E2D\u6587 %s \uFFFF", {8 * 2}},
      {"nested-at-end", 20, u"abcdefgh%r", {0x80000009}},
      {"guid-at-end", 30, u"0123456789%g", {0xDEADBEEF}},
      {"many-arguments", 1000, std::u16string(60, u'%') + u"d", {}},
  };
  std::vector<Seed> Seeds;
  for (const Row &R : Rows) {
    Seeds.push_back({R.Name, FormatSeed(R.Size, R.Format, R.Words)});
  }
  // 48 conversions take one word each, and the words are 0 to 47, so a skipped or repeated word
  // shows in the output. That output is 16 pieces of two characters and 32 of three, 128
  // characters in all, well within the size of 1000.
  std::u16string Many;
  std::vector<uint32_t> Words;
  for (int Index = 0; Index < 48; Index++) {
    Many += u"%x ";
    Words.push_back(static_cast<uint32_t>(Index));
  }
  Seeds.push_back({"all-words", FormatSeed(1000, Many, Words)});
  return Seeds;
}

// Prefixes a device-path input with its control byte.
inline std::vector<uint8_t> ControlThen(uint8_t Control, const Bytes &Rest) {
  // Both the device-path and the boot-path seeds are built with this, and each of the two gives
  // the control byte its own meaning.
  std::vector<uint8_t> Out = {Control};
  Out.insert(Out.end(), Rest.begin(), Rest.end());
  return Out;
}

// The device-path routines' seeds.
inline std::vector<Seed> DevPathSeeds() {
  // Kept apart from the table because it is used again below, once for each failing allocation.
  const Bytes TwoInstances = Concat({AcpiRootNode(), PciNode(1, 0), EndInstanceNode(), AcpiRootNode(),
                                     PciNode(2, 0), EndNode()});
  // These entries hold bare paths; the loop below adds the control byte. The malformed ones aim at
  // the length checks: a node of length 0, one of length 2 that is shorter than its own 4-byte
  // header, and one that claims 0x40 bytes with little more than an end node behind it.
  // "truncated-end" stops after the type and subtype, before any length.
  const std::vector<Seed> Paths = {
      {"disk", DiskDevicePath()},
      {"network", NetworkDevicePath()},
      {"end-only", EndNode()},
      {"two-instances", TwoInstances},
      {"end-type-ff", Concat({PciNode(1, 0), {0xFF, 0xFF, 0x04, 0x00}})},
      {"other-end-subtype", Concat({PciNode(1, 0), {0x7F, 0x05, 0x04, 0x00}, PciNode(2, 0), EndNode()})},
      {"file", PathOf({FilePathNode(u"\\EFI\\diags\\Test.efi")})},
      {"zero-length-node", Concat({{0x01, 0x01, 0x00, 0x00}, EndNode()})},
      {"short-node", Concat({{0x01, 0x01, 0x02, 0x00}, EndNode()})},
      {"node-past-end", Concat({{0x01, 0x01, 0x40, 0x00}, EndNode()})},
      {"no-end", Concat({AcpiRootNode(), PciNode(1, 0)})},
      {"truncated-end", Concat({PciNode(1, 0), {0x7F, 0xFF}})},
      {"empty", {}},
  };
  std::vector<Seed> Seeds;
  for (const Seed &Path : Paths) {
    Seeds.push_back({Path.Name, ControlThen(0, Path.Input)});
  }
  // A control byte of 1 to 4 picks the pool allocation that fails, where the 0 used above lets
  // them all succeed.
  for (uint8_t Failing = 1; Failing <= 4; Failing++) {
    Seeds.push_back({"two-instances-pool-fails-" + std::to_string(Failing), ControlThen(Failing, TwoInstances)});
  }
  return Seeds;
}

// A flash patch: offset, flags (1 signature, 2 length, 4 checksum), bytes, and the length when flag 2.
inline void FlashPatch(std::vector<uint8_t> &Out, uint32_t Offset, uint8_t Flags, const std::vector<uint8_t> &Data,
                       uint32_t Length = 0) {
  // Three bytes reach just under 16 MiB, enough for the largest built image of 4 MiB. Higher bits
  // of an offset are dropped.
  PutLittleEndian(Out, Offset, 3);
  Out.push_back(Flags);
  // The count is a single byte, so a patch can carry at most 255 data bytes.
  Out.push_back(static_cast<uint8_t>(Data.size()));
  Out.insert(Out.end(), Data.begin(), Data.end());
  // The length field exists only when flag 2 is set, so a volume patch with flags 7 and two data
  // bytes takes 11 bytes, and an 8-byte record with flags 0 takes 13.
  if (Flags & 2) {
    PutLittleEndian(Out, Length, 4);
  }
}

// A built 2 MiB image (size byte 31) holding four volumes of the given lengths and the MAC Record at the top.
inline std::vector<uint8_t> FlashVolumesSeed(const std::vector<uint32_t> &Lengths, const std::vector<uint8_t> &Record,
                                             uint8_t BrokenFlags = 7, uint8_t SizeByte = 31) {
  // The leading 1 selects a built image; the raw images in FlashSeeds start with 0 instead.
  std::vector<uint8_t> Out = {1, SizeByte};
  // The size byte counts 64 KiB units less one, modulo 64: 31 gives 0x200000, 63 gives 0x400000
  // and 0 gives 0x10000.
  const uint32_t Size = (static_cast<uint32_t>(SizeByte % 64) + 1) << 16;
  // The volumes start 2 MiB below the image top: at 0 in a 2 MiB image and at 0x200000 in a 4 MiB
  // one. In an image smaller than 2 MiB the unsigned subtraction wraps, and the offsets written
  // are then outside the image.
  const uint32_t Base = Size - 0x200000u;  // BOOT_ROM_BASE inside the image
  uint32_t Offset = Base;
  for (size_t Volume = 0; Volume < Lengths.size(); Volume++) {
    // Only the first volume can be damaged. Flags 6 leave out its signature and flags 3 its
    // checksum, while its length is still written.
    uint8_t Flags = Volume == 0 ? BrokenFlags : 7;
    FlashPatch(Out, Offset, Flags, {0x00, 0x00}, Lengths[Volume]);
    // Each volume starts where the one before it ends, so changing one length moves all later
    // volumes.
    Offset += Lengths[Volume];
  }
  FlashPatch(Out, Size - 256, 0, Record);
  return Out;
}

// The flash tests' seeds.
inline std::vector<Seed> FlashSeeds() {
  // The lengths add up to exactly 0x200000. In a 2 MiB image the volumes start at 0, 0x80000,
  // 0x100000 and 0x1E0000, and the last one ends at the image top.
  const std::vector<uint32_t> Standard = {0x80000, 0x80000, 0xE0000, 0x20000};
  const std::vector<uint8_t> GoodRecord = {0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00};
  // Most variants change one thing in the standard layout. "volume-4-elsewhere" shortens the third
  // volume, so the fourth starts at 0x140000 instead of 0x1E0000. "length-to-top" leaves 0x40
  // bytes for what follows the first volume, "length-past-top" only 0x30.
  std::vector<Seed> Seeds = {
      {"four-volumes", FlashVolumesSeed(Standard, GoodRecord)},
      {"four-volumes-4mib", FlashVolumesSeed(Standard, GoodRecord, 7, 63)},
      {"volume-1-no-signature", FlashVolumesSeed(Standard, GoodRecord, 6)},
      {"volume-1-bad-sum", FlashVolumesSeed(Standard, GoodRecord, 3)},
      {"zero-length", FlashVolumesSeed({0, 0, 0, 0}, GoodRecord)},
      {"volume-4-elsewhere", FlashVolumesSeed({0x80000, 0x80000, 0x40000, 0x20000}, GoodRecord)},
      {"length-wraps", FlashVolumesSeed({0x80000000u, 0x80000, 0x80000, 0x80000}, GoodRecord)},
      {"length-to-top", FlashVolumesSeed({0x1FFFC0, 0x10, 0x10, 0x10}, GoodRecord)},
      {"length-past-top", FlashVolumesSeed({0x1FFFD0, 0x10, 0x10, 0x10}, GoodRecord)},
      {"small-image", FlashVolumesSeed({0x10000, 0x10000}, GoodRecord, 7, 0)},
  };
  const std::vector<std::vector<uint8_t>> Records = {
      {0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF}, {0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0xEA, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01}, {0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00},
      {0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0xEB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x15},
  };
  for (size_t Index = 0; Index < Records.size(); Index++) {
    std::vector<uint8_t> Raw = {0};
    Raw.insert(Raw.end(), Records[Index].begin(), Records[Index].end());
    // Padding the image to 256 bytes puts the record, which sits at its start, exactly 256 bytes
    // below the top, the same distance FlashVolumesSeed uses. The extra 1 is the control byte.
    Raw.resize(1 + 256, 0xFF);
    Seeds.push_back({"raw-record-" + std::to_string(Index), Raw});
  }
  Seeds.push_back({"raw-empty", {0}});
  return Seeds;
}

// The boot-path derivation's seeds: control byte, then the module's file path.
inline std::vector<Seed> BootPathSeeds() {
  // The names cover each rule of ReferenceBootPath. "\EFI\diags" holds "/diags" and is cut to
  // "/EFI/", while "\EFI\Tests" gains a slash and stays whole as "/EFI/Tests/". The low byte of
  // U+0100 is 0, so that name ends early and gives "/EFI/". The runs of 254, 255 and 300 letters
  // become 255, 256 and 301 characters with the added slash.
  const std::vector<std::u16string> Names = {
      u"\\EFI\\diags\\Test.efi", u"\\EFI\\tools\\boot.efi", u"\\EFI\\diags", u"\\diags", u"\\EFI\\Tests",
      u"\\EFI\\BOOT\\BOOTIA32.EFI", u"\\", u"", u"/EFI/x/", std::u16string(254, u'a'), std::u16string(255, u'b'),
      std::u16string(300, u'c'), u"\\EFI\\\u0100hidden", u"\\EFI\\\u00E9t\u00E9\\x.efi",
  };
  std::vector<Seed> Seeds;
  // In the control byte the low two bits pick the boot device (0 disk, 1 network card, 2 card
  // behind a bridge), 4 supplies the driver file, and the bits from 16 up number the failing pool
  // allocation, 0 for none. So 4 is a disk with the driver present.
  for (size_t Index = 0; Index < Names.size(); Index++) {
    Seeds.push_back({"disk-name-" + std::to_string(Index), ControlThen(4, PathOf({FilePathNode(Names[Index])}))});
  }
  Seeds.push_back({"no-file-node", ControlThen(4, PathOf({PciNode(1, 0)}))});
  Seeds.push_back({"empty-path", ControlThen(4, EndNode())});
  Seeds.push_back({"network", ControlThen(5, PathOf({Ipv4Node(), FilePathNode(u"\\EFI\\diags\\Test.efi")}))});
  Seeds.push_back({"network-bridge", ControlThen(6, PathOf({Ipv4Node(), FilePathNode(u"\\EFI\\diags\\n.efi")}))});
  Seeds.push_back({"network-no-ipv4", ControlThen(5, PathOf({FilePathNode(u"\\EFI\\diags\\Test.efi")}))});
  Seeds.push_back({"ipv4-on-disk", ControlThen(4, PathOf({Ipv4Node(), FilePathNode(u"\\EFI\\diags\\Test.efi")}))});
  Bytes HighTypeIpv4 = Ipv4Node();
  // This is type 3 with bit 7 set, a bit that NodeIsAt masks off, so the node must still count as
  // IPv4.
  HighTypeIpv4[0] = 0x83;
  Seeds.push_back({"type-bit-7", ControlThen(5, PathOf({HighTypeIpv4, FilePathNode(u"\\x\\diags")}))});
  // FirstFilePathNode stops at the first match, so the name comes from "\A\" and the second node
  // is not used.
  Seeds.push_back({"two-file-nodes", ControlThen(4, PathOf({FilePathNode(u"\\A\\"), FilePathNode(u"\\B\\c")}))});
  // Here the name ends with the node instead of a 0 character, so only the node length bounds the
  // read.
  Seeds.push_back({"name-without-nul", ControlThen(4, Concat({Node(4, 4, {'a', 0, 'b', 0}), EndNode()}))});
  // Three name bytes give a node length of 7, and (7 - 4) / 2 is one character; the odd 'q' must
  // not be read as half of a second one.
  Seeds.push_back({"odd-name-bytes", ControlThen(4, Concat({Node(4, 4, {'/', 0, 'q'}), EndNode()}))});
  Seeds.push_back({"no-driver-file", ControlThen(0, PathOf({FilePathNode(u"\\EFI\\diags\\Test.efi")}))});
  for (uint8_t Failing = 1; Failing <= 6; Failing++) {
    // The failing allocation goes into the high four bits, giving control bytes 0x15 to 0x65 with
    // the network card and driver file still selected.
    Seeds.push_back({"network-pool-fails-" + std::to_string(Failing),
                     ControlThen(static_cast<uint8_t>(5 | (Failing << 4)),
                                 PathOf({Ipv4Node(), FilePathNode(u"\\EFI\\diags\\Test.efi")}))});
  }
  return Seeds;
}

// Encodes an entry input: the control byte, then the five variables (absent when not given).
inline std::vector<uint8_t> EntrySeed(uint8_t Control, const std::vector<const std::vector<uint8_t> *> &Fields) {
  std::vector<uint8_t> Out = {Control};
  // All five slots are always written, because a slot is known only by its position. An absent
  // variable takes three zero bytes, which keeps it distinct from one that is present with no
  // data.
  for (size_t Field = 0; Field < 5; Field++) {
    const std::vector<uint8_t> *Value = Field < Fields.size() ? Fields[Field] : nullptr;
    Out.push_back(Value != nullptr ? 1 : 0);
    PutLittleEndian(Out, Value != nullptr ? static_cast<uint32_t>(Value->size()) : 0, 2);
    if (Value != nullptr) {
      Out.insert(Out.end(), Value->begin(), Value->end());
    }
  }
  return Out;
}

// Returns Text with its NUL as variable data.
inline std::vector<uint8_t> TextValue(const std::string &Text) {
  std::vector<uint8_t> Value(Text.begin(), Text.end());
  Value.push_back(0);
  return Value;
}

// The entry point's seeds.
inline std::vector<Seed> EntrySeeds() {
  const std::vector<uint8_t> Version = TextValue("  1.02.03 build 7");
  const std::vector<uint8_t> Blanks = TextValue("     ");
  const std::vector<uint8_t> LongVersion = TextValue(std::string(200, 'V'));
  // With its NUL this is 128 bytes, the same size as FullPrefix below, which has no NUL at all.
  const std::vector<uint8_t> Edge = TextValue(std::string(127, 'E'));
  const std::vector<uint8_t> NoNul = {'4', '.', '2'};
  // The space after \xFF ends the hex escape; a hex digit in its place would be read as part of
  // it.
  const std::vector<uint8_t> High = TextValue("\t\x80\xFF version");
  const std::vector<uint8_t> Tools = TextValue("Tools");
  const std::vector<uint8_t> AbsoluteTools = TextValue("/Tools");
  // The parentheses matter: braces would make a vector of the two bytes 128 and 'p'.
  const std::vector<uint8_t> FullPrefix(128, 'p');
  const std::vector<uint8_t> Empty = TextValue("");
  const std::vector<uint8_t> BootPath = TextValue("/old/");
  const std::vector<uint8_t> Device = DiskDevicePath();
  const std::vector<uint8_t> One = {1};
  // The largest value a one-byte count can hold, so it has no room to go up.
  const std::vector<uint8_t> Full = {255};
  const std::vector<uint8_t> Two = {1, 2};
  const std::vector<uint8_t> LongPath = TextValue(std::string(400, 'x'));
  // Control bits as the names use them: 1 service running, 8 copy loaded, 16 driver file present,
  // 32 protocol taken. Bits 2 and 4 form one choice: 0 disk, 2 network, 4 no file node, 6 boot
  // directory. The fields are, in order, version, prefix, boot path, boot device path and count; a
  // nullptr holds the place of an absent one so that later ones keep their slot.
  return {
      {"service-running", EntrySeed(1, {&Version})},
      {"service-running-no-version", EntrySeed(1, {})},
      {"service-running-blanks", EntrySeed(1, {&Blanks})},
      {"service-running-long-version", EntrySeed(1, {&LongVersion})},
      {"service-running-127", EntrySeed(1, {&Edge})},
      {"service-running-no-nul", EntrySeed(1, {&NoNul})},
      {"service-running-high-bytes", EntrySeed(1, {&High})},
      {"provision-disk", EntrySeed(16, {&Version})},
      {"provision-network", EntrySeed(16 | 2, {&Version})},
      {"provision-no-file-node", EntrySeed(16 | 4, {&Version, &AbsoluteTools})},
      {"provision-boot-dir", EntrySeed(16 | 6, {&Version})},
      {"provision-tools", EntrySeed(16, {&Version, &Tools})},
      {"provision-absolute-tools", EntrySeed(16, {&Version, &AbsoluteTools})},
      {"provision-full-prefix", EntrySeed(16, {&Version, &FullPrefix})},
      {"provision-empty-prefix", EntrySeed(16, {&Version, &Empty})},
      {"provision-old-location", EntrySeed(16, {&Version, nullptr, &BootPath, &Device})},
      {"provision-no-driver", EntrySeed(0, {&Version})},
      {"copy-loaded-counted", EntrySeed(16 | 8, {&Version, nullptr, nullptr, nullptr, &One})},
      {"copy-loaded-full-count", EntrySeed(16 | 8, {&Version, nullptr, nullptr, nullptr, &Full})},
      {"copy-loaded-two-byte-count", EntrySeed(16 | 8, {&Version, nullptr, nullptr, nullptr, &Two})},
      {"copy-loaded-uncounted", EntrySeed(16 | 8, {&Version})},
      {"protocol-taken", EntrySeed(1 | 32, {&Version})},
      {"provision-long-prefix", EntrySeed(16, {&Version, &LongPath})},
  };
}

// One SMBIOS structure: type, formatted length, the fields behind the header, its strings.
inline std::vector<uint8_t> SmbiosStructure(uint8_t Type, uint8_t Length, std::vector<uint8_t> Fields,
                                            const std::vector<std::string> &Strings) {
  // The last two header bytes are the handle, 0 in every structure built here.
  std::vector<uint8_t> Out = {Type, Length, 0, 0};
  // Fields are zero-filled or cut to the formatted length less the 4-byte header: type 0 with
  // length 0x18 needs 20 bytes, gets 5 and is padded with 15. Length must be at least 4, since a
  // smaller one would wrap the unsigned subtraction to a huge size.
  Fields.resize(Length - 4u, 0);
  Out.insert(Out.end(), Fields.begin(), Fields.end());
  for (const std::string &Text : Strings) {
    Out.insert(Out.end(), Text.begin(), Text.end());
    Out.push_back(0);
  }
  // A string set ends with two zero bytes. With strings, the last string's own NUL is the first of
  // them; without any, it has to be added here.
  if (Strings.empty()) Out.push_back(0);
  Out.push_back(0);
  return Out;
}

// Encodes an SMBIOS case: flags, the size byte (8 states the table's own size), zeroed entry points
// (the flags make them sound), the table.
inline std::vector<uint8_t> SmbiosSeed(uint8_t Flags, uint8_t SizeByte, const std::vector<uint8_t> &Table) {
  std::vector<uint8_t> Out = {Flags, SizeByte};
  // The 24 bytes are the SMBIOS 3 entry point and the 31 bytes the SMBIOS 2 one, so the table
  // starts at offset 57.
  Out.resize(2 + 24 + 31, 0);
  Out.insert(Out.end(), Table.begin(), Table.end());
  return Out;
}

// The SMBIOS seeds: one small table, with and without its end structure, under different entry
// points, stated sizes and placements.
inline std::vector<Seed> SmbiosSeeds() {
  // SMBIOS stores the first three UUID fields little-endian, so these bytes read as
  // 00112233-4455-6677-8899-AABBCCDDEEFF.
  std::vector<uint8_t> Uuid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // String fields hold 1-based numbers into the structure's string set, so these name its four
  // strings in order. The UUID follows, and the three bytes left up to length 0x1B are zero.
  std::vector<uint8_t> SystemFields = {1, 2, 3, 4};
  SystemFields.insert(SystemFields.end(), Uuid.begin(), Uuid.end());
  const std::vector<uint8_t> Firmware =
      SmbiosStructure(0, 0x18, {1, 2, 0, 0xE8, 3}, {"Example Firmware Co.", "1.2.3", "03/14/2026"});
  const std::vector<uint8_t> System =
      SmbiosStructure(1, 0x1B, SystemFields, {"Example Systems", "Board X1", "rev B", "SN-0042"});
  const std::vector<uint8_t> End = SmbiosStructure(127, 4, {}, {});
  std::vector<uint8_t> Table = Firmware;
  Table.insert(Table.end(), System.begin(), System.end());
  std::vector<uint8_t> Ended = Table;
  Ended.insert(Ended.end(), End.begin(), End.end());
  // Flags 1 and 2 publish the SMBIOS 3 and SMBIOS 2 entry points, 4 and 8 make them sound, and 16
  // places the table at the top. "broken-3-sound-2" therefore publishes both but leaves out 4.
  // Size bytes 7 and 9 state a table one byte shorter or longer than it is.
  return {
      {"sound-3", SmbiosSeed(1 | 4, 8, Ended)},
      {"sound-2", SmbiosSeed(2 | 8, 8, Ended)},
      {"both-sound", SmbiosSeed(1 | 2 | 4 | 8, 8, Ended)},
      {"broken-3-sound-2", SmbiosSeed(1 | 2 | 8, 8, Ended)},
      {"at-the-top", SmbiosSeed(1 | 4 | 16, 8, Ended)},
      {"one-short", SmbiosSeed(2 | 8, 7, Ended)},
      {"one-long-at-the-top", SmbiosSeed(1 | 4 | 16, 9, Ended)},
      {"no-end-3", SmbiosSeed(1 | 4, 8, Table)},
      {"no-end-2", SmbiosSeed(2 | 8, 8, Table)},
      {"raw-entry-points", SmbiosSeed(1 | 2, 8, Ended)},
      {"nothing-published", SmbiosSeed(0, 8, Ended)},
  };
}

}  // namespace fuzzcheck
