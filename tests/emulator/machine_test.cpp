// How a run's machine is shown: the JSON report's "machine" object, the text
// report's lines and the summary the screen shows, for a table that gave
// everything, one that gave parts, and none.
#include "emulator/launcher/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The full sample that Parts and NoSystem cut down. Starting from {} leaves Problem an empty
// string, and an empty text stands for a value that was not given.
SMBIOS_MACHINE Everything() {
  SMBIOS_MACHINE M = {};
  M.Found = TRUE;
  M.Major = 3;
  M.Minor = 0;
  std::strcpy(M.Vendor, "Example Firmware Co.");
  std::strcpy(M.FirmwareVersion, "1.2.3");
  std::strcpy(M.ReleaseDate, "03/14/2026");
  M.HasFirmware = TRUE;
  std::strcpy(M.Manufacturer, "Example Systems");
  // The quotes check that the JSON writer escapes them with a backslash while the text lines print
  // them bare.
  std::strcpy(M.Product, "Board \"X1\"");
  std::strcpy(M.SystemVersion, "rev B");
  std::strcpy(M.Serial, "SN-0042");
  std::strcpy(M.Uuid, "00112233-4455-6677-8899-AABBCCDDEEFF");
  M.HasSystem = TRUE;
  return M;
}

// HasSystem and HasFirmware stay TRUE: the structures exist and single texts are missing, so the
// JSON keeps both objects and puts null in the empty fields.
SMBIOS_MACHINE Parts() {
  SMBIOS_MACHINE M = Everything();
  M.Major = 2;
  M.Minor = 8;
  M.Vendor[0] = M.ReleaseDate[0] = '\0';
  M.Manufacturer[0] = M.Serial[0] = M.Uuid[0] = '\0';
  std::strcpy(M.Problem, "SMBIOS structure 3 at offset 90 runs past the table's end");
  return M;
}

// Clearing HasSystem makes the JSON give null for the whole system object, where Parts gets null
// only in fields. Found stays TRUE, so the SMBIOS version is still shown.
SMBIOS_MACHINE NoSystem() {
  SMBIOS_MACHINE M = Everything();
  M.HasSystem = FALSE;
  M.Manufacturer[0] = M.Product[0] = M.SystemVersion[0] = M.Serial[0] = M.Uuid[0] = '\0';
  std::strcpy(M.Problem, "the SMBIOS table has no end structure (type 127) within its 52 bytes");
  return M;
}

SMBIOS_MACHINE Nothing() {
  SMBIOS_MACHINE M = {};
  std::strcpy(M.Problem, "the firmware publishes no SMBIOS table");
  return M;
}

// Runs one writer on a freshly started text buffer; the template parameter lets callers pass
// lambdas that capture the machine.
template <typename Writer>
std::string Written(Writer Write) {
  // The return statement copies the text up to its NUL into a std::string, so a later call may
  // overwrite this buffer without changing an earlier result.
  static char Buffer[2048];
  TEXT_BUFFER Text;
  TextStart(&Text, Buffer, sizeof(Buffer));
  Write(&Text);
  // An EXPECT, since gtest's fatal ASSERT macros work only in functions that return void.
  EXPECT_FALSE(Text.Overflow);
  return Buffer;
}

TEST(Machine, JsonObjectTextLinesAndSummary) {
  struct Row {
    const char *Name;
    SMBIOS_MACHINE Machine;
    const char *Json;
    const char *Lines;
  };
  // In the text lines the problem appears once: with a system structure it follows the SMBIOS
  // version, without one it explains the unknown machine. A missing maker is dropped from its
  // line, but a missing serial, uuid or release date is written as unknown.
  const Row Rows[] = {
      {"everything", Everything(),
       "{\"smbios\": \"3.0\", \"problem\": null,\n"
       "  \"firmware\": {\"vendor\": \"Example Firmware Co.\", \"version\": \"1.2.3\", \"release_date\": \"03/14/2026\"},\n"
       "  \"system\": {\"manufacturer\": \"Example Systems\", \"product\": \"Board \\\"X1\\\"\", \"version\": \"rev B\", "
       "\"serial\": \"SN-0042\", \"uuid\": \"00112233-4455-6677-8899-AABBCCDDEEFF\"}}",
       "\nmachine:           Example Systems Board \"X1\" (serial SN-0042)"
       "\nmachine uuid:      00112233-4455-6677-8899-AABBCCDDEEFF"
       "\nfirmware:          Example Firmware Co. 1.2.3 (03/14/2026)"
       "\nsmbios:            3.0"},
      {"parts, and a problem found after them", Parts(),
       "{\"smbios\": \"2.8\", \"problem\": \"SMBIOS structure 3 at offset 90 runs past the table's end\",\n"
       "  \"firmware\": {\"vendor\": null, \"version\": \"1.2.3\", \"release_date\": null},\n"
       "  \"system\": {\"manufacturer\": null, \"product\": \"Board \\\"X1\\\"\", \"version\": \"rev B\", "
       "\"serial\": null, \"uuid\": null}}",
       "\nmachine:           Board \"X1\" (serial unknown)"
       "\nmachine uuid:      unknown"
       "\nfirmware:          1.2.3 (release date unknown)"
       "\nsmbios:            2.8 (SMBIOS structure 3 at offset 90 runs past the table's end)"},
      {"no system structure, and a problem: said once, on the machine's line", NoSystem(),
       "{\"smbios\": \"3.0\", \"problem\": \"the SMBIOS table has no end structure (type 127) within its 52 bytes\",\n"
       "  \"firmware\": {\"vendor\": \"Example Firmware Co.\", \"version\": \"1.2.3\", \"release_date\": \"03/14/2026\"},\n"
       "  \"system\": null}",
       "\nmachine:           unknown (the SMBIOS table has no end structure (type 127) within its 52 bytes)"
       "\nmachine uuid:      unknown"
       "\nfirmware:          Example Firmware Co. 1.2.3 (03/14/2026)"
       "\nsmbios:            3.0"},
      {"no table", Nothing(),
       "{\"smbios\": null, \"problem\": \"the firmware publishes no SMBIOS table\",\n"
       "  \"firmware\": null,\n  \"system\": null}",
       "\nmachine:           unknown (the firmware publishes no SMBIOS table)"
       "\nmachine uuid:      unknown"
       "\nfirmware:          unknown"
       "\nsmbios:            none"},
  };
  for (const Row &R : Rows) {
    EXPECT_EQ(Written([&](TEXT_BUFFER *T) { MachineJson(&R.Machine, T); }), R.Json) << R.Name;
    // 19 is the width of the label column: "machine uuid:" has 13 characters and gets 6 blanks,
    // "smbios:" has 7 and gets 12.
    EXPECT_EQ(Written([&](TEXT_BUFFER *T) { MachineTextLines(&R.Machine, 19, T); }), R.Lines) << R.Name;
  }
}

TEST(Machine, SummaryOfAMachineWithoutMakerOrProduct) {
  SMBIOS_MACHINE M = Everything();
  M.Manufacturer[0] = M.Product[0] = '\0';
  EXPECT_EQ(Written([&](TEXT_BUFFER *T) { MachineSummary(&M, T); }), "unknown (serial SN-0042)");
  // Starts from the full sample again, since the maker was emptied above; with only the product
  // gone, no second blank may remain before the bracket.
  M = Everything();
  M.Product[0] = '\0';
  EXPECT_EQ(Written([&](TEXT_BUFFER *T) { MachineSummary(&M, T); }), "Example Systems (serial SN-0042)");
  M.Vendor[0] = M.FirmwareVersion[0] = '\0';
  EXPECT_EQ(Written([&](TEXT_BUFFER *T) { MachineFirmwareSummary(&M, T); }), "unknown (03/14/2026)");
}

}  // namespace
