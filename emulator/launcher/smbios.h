// Which machine the launcher runs on: the identity in the SMBIOS table that the
// firmware publishes in its configuration table. From structure type 0 it takes
// the firmware's vendor, version and release date, from type 1 the system's
// manufacturer, product name, version, serial number and UUID. The entry points
// and the table are untrusted input: the reader checks anchors, checksums and
// lengths, reads memory only through PhysicalRead8 and never outside an entry
// point's or the table's stated length.
#pragma once

#include "efi.h"

// The configuration-table GUIDs of the two entry points.
inline EFI_GUID gSmbiosTableGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline EFI_GUID gSmbios3TableGuid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

constexpr UINTN SMBIOS_TEXT_CHARS = 65;      // a string taken from the table, NUL included
constexpr UINTN SMBIOS_UUID_CHARS = 37;      // 8-4-4-4-12 hexadecimal digits and the NUL
constexpr UINTN SMBIOS_PROBLEM_CHARS = 128;  // why the table could not be read (whole), NUL included
// The most of a table that is walked: a 3.0 entry point states only an upper bound, and a table
// without its end structure is not followed through all of memory.
constexpr UINT32 SMBIOS_WALK_MAX = 0x100000;

// What the table says about the machine. A text that the table does not give (no such structure,
// a field beyond the structure's formatted area, string number 0 or past its strings, an empty
// string) is empty. Texts hold printable ASCII, other bytes as '?', cut to fit.
struct SMBIOS_MACHINE {
  BOOLEAN Found;  // an entry point was used; Major.Minor is the version it states
  UINT8 Major;
  UINT8 Minor;
  CHAR8 Problem[SMBIOS_PROBLEM_CHARS];  // the first fault found, or empty
  BOOLEAN HasFirmware;                  // a type 0 structure was read
  CHAR8 Vendor[SMBIOS_TEXT_CHARS];
  CHAR8 FirmwareVersion[SMBIOS_TEXT_CHARS];
  CHAR8 ReleaseDate[SMBIOS_TEXT_CHARS];
  BOOLEAN HasSystem;  // a type 1 structure was read
  CHAR8 Manufacturer[SMBIOS_TEXT_CHARS];
  CHAR8 Product[SMBIOS_TEXT_CHARS];
  CHAR8 SystemVersion[SMBIOS_TEXT_CHARS];
  CHAR8 Serial[SMBIOS_TEXT_CHARS];
  CHAR8 Uuid[SMBIOS_UUID_CHARS];  // upper case, first three fields little-endian; empty for all 00 or all FF
};

// Reads the machine's identity from the SMBIOS table that SystemTable's configuration table
// publishes: the 3.0 entry point when it is sound and its table lies below 4 GiB, else the 2.x
// one. What could be read before a fault stays in *Machine; Problem says what was wrong, or why
// nothing was found.
VOID SmbiosRead(const EFI_SYSTEM_TABLE *SystemTable, SMBIOS_MACHINE *Machine);
