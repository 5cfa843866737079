// The launcher's machine lines, one row per tag: the tag a line begins with and how many
// '|'-separated fields follow it (fewest and most). A line is written whole with MachineLine, its
// tag as the template argument and its fields as the arguments; a line whose number of fields
// leaves its row's range does not build. The runner's console reader has a row per tag as well;
// tests/emulator/machine_lines_test.py holds the two tables against each other.
#pragma once

#include "efi.h"
#include "emulator/launcher/console.h"

// A tag's name; each is the index of its row in MACHINE_LINES.
enum MACHINE_TAG : UINT8 {
  TAG_LAUNCHER,
  TAG_FAILED,
  TAG_DISK,
  TAG_SECUREBOOT,
  TAG_SETTINGS,
  TAG_FLASH,
  TAG_PRESET,
  TAG_PRELOAD,
  TAG_MEMORY,
  TAG_CYCLE,
  TAG_LOAD,
  TAG_ENTRY,
  TAG_IMAGE,
  TAG_INSTALLED,
  TAG_SERVICE,
  TAG_HOLDS,
  TAG_RUN,
  TAG_RESULT,
  TAG_REPORTED,
  TAG_ATTR,
  TAG_DRIVER,
  TAG_VAR,
  TAG_UNLOAD,
  TAG_AFTER,
  TAG_LEFTOVER,
  TAG_CLEAN,
  TAG_PROBE,
  TAG_REFUSED,
  TAG_REPORT,
  TAG_FLASHFILE,
  TAG_ABORT,
  TAG_WAIT,
  TAG_KEY,
  TAG_DONE,
  TAG_POWER_OFF,
  TAG_UPLOAD,
  MACHINE_TAG_COUNT
};

// One tag and the number of fields its lines carry after it.
struct MACHINE_LINE {
  MACHINE_TAG Tag;
  const CHAR8 *Text;
  UINT8 FewestFields;
  UINT8 MostFields;
};

inline constexpr MACHINE_LINE MACHINE_LINES[] = {
    {TAG_LAUNCHER, "LAUNCHER", 1, 1},      // start
    {TAG_FAILED, "FAILED", 2, 2},          // <call or slot>|<status>
    {TAG_DISK, "DISK", 1, 1},              // <device path in hex>
    {TAG_SECUREBOOT, "SECUREBOOT", 3, 3},  // <mode>|SecureBoot=<value>|SetupMode=<value>
    {TAG_SETTINGS, "SETTINGS", 3, 4},      // refused|line <n>|<reason>, or <source>|<setting>|<setting>|<setting>
    {TAG_FLASH, "FLASH", 2, 2},            // wait|<flag address> or laid-in|<bytes>
    {TAG_PRESET, "PRESET", 2, 2},          // <variable>|<status>
    {TAG_PRELOAD, "PRELOAD", 2, 2},        // load or entry|<status>
    {TAG_MEMORY, "MEMORY", 2, 2},          // <when>|<free pages>
    {TAG_CYCLE, "CYCLE", 1, 1},            // <number>
    {TAG_LOAD, "LOAD", 2, 2},              // <file>|<status>
    {TAG_ENTRY, "ENTRY", 2, 2},            // <file>|<status>
    {TAG_IMAGE, "IMAGE", 1, 1},            // loaded or released
    {TAG_INSTALLED, "INSTALLED", 0, 3},    // one field per watched protocol on the module's handle
    {TAG_SERVICE, "SERVICE", 1, 1},        // found, absent or unknown-signature
    {TAG_HOLDS, "HOLDS", 2, 2},            // <counter>|<n>
    {TAG_RUN, "RUN", 1, 1},                // <status>
    {TAG_RESULT, "RESULT", 5, 5},          // <id>|<name>|<code>|PASS or FAIL|<message>
    {TAG_REPORTED, "REPORTED", 5, 5},      // <id>|<count>|<value>|<kind>|<code>
    {TAG_ATTR, "ATTR", 2, 2},              // <name>|<value>
    {TAG_DRIVER, "DRIVER", 1, 2},          // none, or BootROM|<handle>
    {TAG_VAR, "VAR", 2, 3},                // <name>|<value>, <name>|absent or <name>|error|<status>
    {TAG_UNLOAD, "UNLOAD", 2, 2},          // <file>|<status>
    {TAG_AFTER, "AFTER", 2, 2},            // <counter>|<n>
    {TAG_LEFTOVER, "LEFTOVER", 2, 2},      // <protocol>|<handle>
    {TAG_CLEAN, "CLEAN", 0, 0},            //
    {TAG_PROBE, "PROBE", 1, 2},            // absent, or <loads>|<status>
    {TAG_REFUSED, "REFUSED", 3, 3},        // <role>|<status>|<path>
    {TAG_REPORT, "REPORT", 3, 4},          // written|<text>|<json> or failed|<step>|<status>|<why>
    {TAG_FLASHFILE, "FLASHFILE", 2, 2},    // saved|<file name> or failed|<why>
    {TAG_ABORT, "ABORT", 2, 2},            // <reason>|<status>
    {TAG_WAIT, "WAIT", 1, 1},              // key
    {TAG_KEY, "KEY", 1, 1},                // <status>
    {TAG_DONE, "DONE", 1, 1},              // return or power-off
    {TAG_POWER_OFF, "POWER-OFF", 1, 1},    // returned
    {TAG_UPLOAD, "UPLOAD", 2, 4},          // arrived|<name>|<code>, refused|<name>|<code>|<why>,
                                           // failed|<name>|<status>|<why> or skipped|<why>
};

// Returns whether every row sits at the index of its tag.
constexpr bool MachineLinesInOrder() {
  for (UINTN Index = 0; Index < MACHINE_TAG_COUNT; ++Index) {
    if (MACHINE_LINES[Index].Tag != Index || MACHINE_LINES[Index].FewestFields > MACHINE_LINES[Index].MostFields) {
      return false;
    }
  }
  return true;
}
static_assert(ARRAY_SIZE(MACHINE_LINES) == MACHINE_TAG_COUNT, "one row per tag");
static_assert(MachineLinesInOrder(), "each row at its tag's index, its fewest fields not above its most");

// Begins a machine line with Tag's text; MachineLine writes the fields that follow.
inline VOID LineTag(MACHINE_TAG Tag) { LineAscii(MACHINE_LINES[Tag].Text); }

// The kinds of a field beside a plain ASCII text (a const CHAR8 *), each made by its Field routine.
struct LINE_STATUS {
  EFI_STATUS Value;  // written whole: 0x and 8 hexadecimal digits on IA32, 16 on x86-64
};
struct LINE_CODE {
  UINT32 Value;  // a test's 32-bit result code, written as 0x and eight hexadecimal digits
};
struct LINE_ADDRESS {
  UINTN Value;  // written whole, as a status is
};
struct LINE_DECIMAL {
  UINTN Value;
};
struct LINE_HEX_BYTES {
  const UINT8 *Bytes;  // written as two hexadecimal digits each
  UINTN Count;
};
struct LINE_DATA {
  const CHAR8 *Text;  // written escaped (LineAsciiData)
  UINTN Length;
};
struct LINE_UCS2 {
  const CHAR16 *Text;  // written escaped (LineUcs2Data)
};
// One field of several pieces, written one after the other.
template <typename WRITE>
struct LINE_JOINED {
  WRITE Write;
};
// A field that is written only when Present; it counts as one of the line's optional fields.
template <typename FIELD>
struct LINE_OPTIONAL {
  BOOLEAN Present;
  FIELD Field;
};

// Returns a status field.
constexpr LINE_STATUS FieldStatus(EFI_STATUS Status) { return {Status}; }
// Returns a field of a test's result code.
constexpr LINE_CODE FieldCode(UINT32 Code) { return {Code}; }
// Returns a field of an address in the launcher's memory.
inline LINE_ADDRESS FieldAddress(const volatile VOID *Address) { return {reinterpret_cast<UINTN>(Address)}; }
// Returns a decimal field.
constexpr LINE_DECIMAL FieldDecimal(UINTN Value) { return {Value}; }
// Returns a field of Count bytes in hexadecimal.
constexpr LINE_HEX_BYTES FieldHexBytes(const UINT8 *Bytes, UINTN Count) { return {Bytes, Count}; }
// Returns a field of Length bytes of data, escaped.
constexpr LINE_DATA FieldData(const CHAR8 *Text, UINTN Length) { return {Text, Length}; }
// Returns a field of a UCS-2 text, escaped.
constexpr LINE_UCS2 FieldUcs2(const CHAR16 *Text) { return {Text}; }

// Writes one piece of a field: a text as it stands, or a value of one of the kinds above.
inline VOID LinePiece(const CHAR8 *Text) { LineAscii(Text); }
inline VOID LinePiece(LINE_STATUS Status) { LineStatus(Status.Value); }
inline VOID LinePiece(LINE_CODE Code) { LineHex32(Code.Value); }
inline VOID LinePiece(LINE_ADDRESS Address) { LineStatus(Address.Value); }
inline VOID LinePiece(LINE_DECIMAL Number) { LineDecimal(Number.Value); }
inline VOID LinePiece(LINE_HEX_BYTES Bytes) { LineHexBytes(Bytes.Bytes, Bytes.Count); }
inline VOID LinePiece(LINE_DATA Data) { LineAsciiData(Data.Text, Data.Length); }
inline VOID LinePiece(LINE_UCS2 Text) { LineUcs2Data(Text.Text); }
template <typename WRITE>
VOID LinePiece(const LINE_JOINED<WRITE> &Joined) {
  Joined.Write();
}

// Returns one field made of Pieces, written one after the other without a separator.
template <typename... PIECES>
constexpr auto FieldJoined(PIECES... Pieces) {
  auto Write = [=]() { (LinePiece(Pieces), ...); };
  return LINE_JOINED<decltype(Write)>{Write};
}
// Returns a field that the line holds only when Present.
template <typename FIELD>
constexpr LINE_OPTIONAL<FIELD> FieldIf(BOOLEAN Present, FIELD Field) {
  return {Present, Field};
}

// Writes '|' and one field (nothing for an optional field that is not present).
template <typename FIELD>
VOID LineField(const FIELD &Field) {
  LineAscii("|");
  LinePiece(Field);
}
template <typename FIELD>
VOID LineField(const LINE_OPTIONAL<FIELD> &Optional) {
  if (Optional.Present) {
    LineField(Optional.Field);
  }
}

// Returns 1 for an optional field's type, else 0.
template <typename FIELD>
constexpr UINTN OptionalField(const FIELD *) {
  return 0;
}
template <typename FIELD>
constexpr UINTN OptionalField(const LINE_OPTIONAL<FIELD> *) {
  return 1;
}

// Returns whether a line of TAG with Given fields, Optional of them optional, has a number of fields
// that its row takes however many of the optional ones are present.
constexpr bool FieldsFit(MACHINE_TAG Tag, UINTN Given, UINTN Optional) {
  return MACHINE_LINES[Tag].FewestFields <= Given - Optional && Given <= MACHINE_LINES[Tag].MostFields;
}

// Writes one machine line: TAG's text, each of Fields after a '|', and the line's end. A line whose
// number of fields leaves TAG's row of MACHINE_LINES does not build.
template <MACHINE_TAG TAG, typename... FIELDS>
VOID MachineLine(const FIELDS &...Fields) {
  static_assert(FieldsFit(TAG, sizeof...(FIELDS), (0 + ... + OptionalField(static_cast<const FIELDS *>(nullptr)))),
                "the line's number of fields leaves its row of MACHINE_LINES");
  LineTag(TAG);
  (LineField(Fields), ...);
  LineEnd();
}
