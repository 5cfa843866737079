// Showing the machine's identity in the reports and on the screen.
#include "emulator/launcher/machine.h"

namespace {

// Appends a text as a JSON string, or null when it is empty.
VOID JsonText(TEXT_BUFFER *Text, const CHAR8 *Value) {
  if (Value[0] == '\0') {
    TextAscii(Text, "null");
  } else {
    TextJsonString(Text, Value);
  }
}

// One member of a JSON object: its name and its text.
struct JSON_MEMBER {
  const CHAR8 *Name;
  const CHAR8 *Value;
};

// Appends an object of Count members, or null when the structure was not there.
VOID JsonObject(TEXT_BUFFER *Text, BOOLEAN Present, const JSON_MEMBER *Members, UINTN Count) {
  if (!Present) {
    TextAscii(Text, "null");
    return;
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    TextAscii(Text, Index == 0 ? "{\"" : ", \"");
    TextAscii(Text, Members[Index].Name);
    TextAscii(Text, "\": ");
    JsonText(Text, Members[Index].Value);
  }
  TextAscii(Text, "}");
}

// Appends the entry point's version as "MAJOR.MINOR".
VOID Version(const SMBIOS_MACHINE *Machine, TEXT_BUFFER *Text) {
  TextDecimal(Text, Machine->Major, 1);
  TextAscii(Text, ".");
  TextDecimal(Text, Machine->Minor, 1);
}

// Appends the non-empty ones of two texts with a blank between them, or "unknown".
VOID Pair(TEXT_BUFFER *Text, const CHAR8 *First, const CHAR8 *Second) {
  if (First[0] == '\0' && Second[0] == '\0') {
    TextAscii(Text, "unknown");
    return;
  }
  TextAscii(Text, First);
  TextAscii(Text, First[0] != '\0' && Second[0] != '\0' ? " " : "");
  TextAscii(Text, Second);
}

// Appends a line feed and Label padded to Columns.
VOID Label(TEXT_BUFFER *Text, const CHAR8 *Name, UINTN Columns) {
  TextAscii(Text, "\n");
  TextAscii(Text, Name);
  TextPadTo(Text, Columns);
}

}  // namespace

// Writes the "machine" object.
VOID MachineJson(const SMBIOS_MACHINE *Machine, TEXT_BUFFER *Text) {
  TextAscii(Text, "{\"smbios\": ");
  if (Machine->Found) {
    TextAscii(Text, "\"");
    Version(Machine, Text);
    TextAscii(Text, "\"");
  } else {
    TextAscii(Text, "null");
  }
  TextAscii(Text, ", \"problem\": ");
  JsonText(Text, Machine->Problem);
  const JSON_MEMBER Firmware[] = {
      {"vendor", Machine->Vendor}, {"version", Machine->FirmwareVersion}, {"release_date", Machine->ReleaseDate}};
  const JSON_MEMBER System[] = {{"manufacturer", Machine->Manufacturer},
                                {"product", Machine->Product},
                                {"version", Machine->SystemVersion},
                                {"serial", Machine->Serial},
                                {"uuid", Machine->Uuid}};
  TextAscii(Text, ",\n  \"firmware\": ");
  JsonObject(Text, Machine->HasFirmware, Firmware, ARRAY_SIZE(Firmware));
  TextAscii(Text, ",\n  \"system\": ");
  JsonObject(Text, Machine->HasSystem, System, ARRAY_SIZE(System));
  TextAscii(Text, "}");
}

// Writes who made the machine, what it is and its serial number.
VOID MachineSummary(const SMBIOS_MACHINE *Machine, TEXT_BUFFER *Text) {
  if (!Machine->HasSystem) {
    TextAscii(Text, "unknown");
    if (Machine->Problem[0] != '\0') {
      TextAscii(Text, " (");
      TextAscii(Text, Machine->Problem);
      TextAscii(Text, ")");
    }
    return;
  }
  Pair(Text, Machine->Manufacturer, Machine->Product);
  TextAscii(Text, " (serial ");
  TextAscii(Text, Machine->Serial[0] != '\0' ? Machine->Serial : "unknown");
  TextAscii(Text, ")");
}

// Writes who made the firmware, its version and its release date.
VOID MachineFirmwareSummary(const SMBIOS_MACHINE *Machine, TEXT_BUFFER *Text) {
  if (!Machine->HasFirmware) {
    TextAscii(Text, "unknown");
    return;
  }
  Pair(Text, Machine->Vendor, Machine->FirmwareVersion);
  TextAscii(Text, " (");
  TextAscii(Text, Machine->ReleaseDate[0] != '\0' ? Machine->ReleaseDate : "release date unknown");
  TextAscii(Text, ")");
}

// Writes the machine, its UUID, the firmware and the SMBIOS version; a problem found in a table
// that gave the system stands on the last line, since the machine line does not show it then.
VOID MachineTextLines(const SMBIOS_MACHINE *Machine, UINTN LabelColumns, TEXT_BUFFER *Text) {
  Label(Text, "machine:", LabelColumns);
  MachineSummary(Machine, Text);
  Label(Text, "machine uuid:", LabelColumns);
  TextAscii(Text, Machine->Uuid[0] != '\0' ? Machine->Uuid : "unknown");
  Label(Text, "firmware:", LabelColumns);
  MachineFirmwareSummary(Machine, Text);
  Label(Text, "smbios:", LabelColumns);
  if (Machine->Found) {
    Version(Machine, Text);
  } else {
    TextAscii(Text, "none");
  }
  if (Machine->HasSystem && Machine->Problem[0] != '\0') {
    TextAscii(Text, " (");
    TextAscii(Text, Machine->Problem);
    TextAscii(Text, ")");
  }
}
