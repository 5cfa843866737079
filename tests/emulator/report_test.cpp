// The report pair: its two texts for a fixed run, and saving them on an
// in-memory volume that behaves as the firmware's file protocol does (names
// compared without case, Delete closes, a full or read-only volume refuses,
// Read on a folder returns its entries one at a time).
#include "tests/support/status_values.h"
#include "emulator/launcher/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/launcher/flash_window.h"
#include "fake/fake_firmware.h"
#include "host/flash_image.h"

namespace {

// A volume of folders and files held in memory. Paths are upper-cased, with a leading '\'.
class Volume {
 public:
  struct Entry {
    bool Folder;
    std::string Bytes;
  };
  std::map<std::u16string, Entry> Entries;
  BOOLEAN ReadOnly = FALSE;
  UINT64 FreeSpace = 1 << 20;
  EFI_STATUS InfoStatus = EFI_SUCCESS;
  std::u16string FailCreateOf;  // a path whose creation fails with CreateStatus
  EFI_STATUS CreateStatus = EFI_SUCCESS;
  std::u16string FailOpenOf;  // a path whose every opening fails with OpenStatus, as a damaged entry's may
  EFI_STATUS OpenStatus = EFI_SUCCESS;
  std::u16string ShortWriteOf;  // a path whose Write takes only half the bytes, with WriteStatus
  EFI_STATUS WriteStatus = EFI_SUCCESS;
  EFI_STATUS ReadStatus = EFI_SUCCESS;  // a failure of every Read of a folder
  std::u16string UnlistedPath;  // a path that its folder's Read leaves out, as a damaged folder may
  std::u16string FailFlushOf;   // a path whose Flush fails with FlushStatus
  EFI_STATUS FlushStatus = EFI_SUCCESS;
  UINT32 BlockSize = 512;          // as the volume's information gives it
  std::u16string Label = u"DIAGS";  // the volume's label, which ends its information
  // Raised by Open and lowered by Close, which Delete goes through too; Save expects it back at 0
  // once the root is closed.
  int OpenHandles = 0;

  // The root's path is empty, so OpenAt turns the name "results" into "\results" with the same
  // joining it uses for deeper folders. The caller closes the handle.
  EFI_FILE_PROTOCOL *Root() { return Open(u""); }

  // Puts the entry in directly, past ReadOnly and the Fail settings, and replaces one of the same
  // folded name. Parent folders are not added: "\EFI\diags\launcher.cfg" can stand without an
  // entry for "\EFI".
  void AddFile(const std::u16string &Path, const std::string &Bytes) { Entries[Fold(Path)] = {false, Bytes}; }
  void AddFolder(const std::u16string &Path) { Entries[Fold(Path)] = {true, ""}; }
  // Returns null for a path with no entry. The pointer leads into the map and holds until that
  // entry is erased, so contents needed after a save have to be copied first.
  const Entry *Find(const std::u16string &Path) const {
    auto Found = Entries.find(Fold(Path));
    return Found == Entries.end() ? nullptr : &Found->second;
  }

 private:
  // The state behind one opening: allocated by Open, freed by Close, directly or through Delete.
  // Two openings of one path have separate Positions but share the entry's Bytes.
  struct Handle {
    EFI_FILE_PROTOCOL Protocol;  // first member: This points at the handle
    Volume *Owner;
    std::u16string Path;
    size_t Position;  // of a folder: the entries Read has returned
  };

  // Folds a to z only; other characters are compared as they are. A path from outside has to pass
  // through here before it is looked up in Entries or compared with a handle's Path.
  static std::u16string Fold(std::u16string Path) {
    for (CHAR16 &C : Path) {
      if (C >= u'a' && C <= u'z') C = static_cast<CHAR16>(C - u'a' + u'A');
    }
    return Path;
  }
  // The cast holds only while Protocol is the first member of Handle and the pointer came from
  // Open.
  static Handle *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<Handle *>(This); }

  // Makes a handle without looking the path up; OpenAt does its checks first, and Root needs none.
  // Path must be folded already. Handle{} starts Position at 0 and leaves the protocol members not
  // set below null, so code that calls one of those needs it added here.
  EFI_FILE_PROTOCOL *Open(const std::u16string &Path) {
    Handle *New = new Handle{};
    New->Owner = this;
    New->Path = Path;
    New->Protocol.Revision = 0x00010000;
    New->Protocol.Open = OpenAt;
    New->Protocol.Close = Close;
    New->Protocol.Delete = Delete;
    New->Protocol.Read = Read;
    New->Protocol.Write = Write;
    New->Protocol.Flush = Flush;
    New->Protocol.GetInfo = GetInfo;
    ++OpenHandles;
    return &New->Protocol;
  }

  static EFI_STATUS EFIAPI OpenAt(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64 Mode,
                                  UINT64 Attributes) {
    Volume *Self = Of(This)->Owner;
    std::u16string Path = Name[0] == u'\\' ? std::u16string(Name) : Of(This)->Path + u"\\" + Name;
    Path = Fold(Path);
    bool Create = (Mode & EFI_FILE_MODE_CREATE) != 0;
    if (!Self->FailOpenOf.empty() && Path == Fold(Self->FailOpenOf)) return Self->OpenStatus;
    if (Self->Entries.count(Path) == 0) {
      if (!Create) return EFI_NOT_FOUND;
      if (Self->ReadOnly) return EFI_WRITE_PROTECTED;
      if (Path == Fold(Self->FailCreateOf)) return Self->CreateStatus;
      Self->Entries[Path] = {(Attributes & EFI_FILE_DIRECTORY) != 0, ""};
    } else if ((Mode & EFI_FILE_MODE_WRITE) != 0 && Self->ReadOnly) {
      return EFI_WRITE_PROTECTED;
    }
    *New = Self->Open(Path);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    --Of(This)->Owner->OpenHandles;
    delete Of(This);
    return EFI_SUCCESS;
  }
  // Deletes the file, or a folder that holds nothing, and closes the handle either way.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    Volume *Self = Of(This)->Owner;
    std::u16string Path = Of(This)->Path;
    bool Empty = true;
    for (const auto &Entry : Self->Entries) {
      if (Entry.first.compare(0, Path.size() + 1, Path + u"\\") == 0) Empty = false;
    }
    Close(This);
    if (!Empty) return EFI_WARN_DELETE_FAILURE;
    Self->Entries.erase(Path);
    return EFI_SUCCESS;
  }
  // Returns a folder's next entry as EFI_FILE_INFO (its name as stored, upper case), or a size of 0
  // after the last; a buffer too small for the entry gets its size and takes the entry next time.
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    Volume *Self = Of(This)->Owner;
    if (!Self->Entries.at(Of(This)->Path).Folder) return EFI_UNSUPPORTED;
    if (Self->ReadStatus != EFI_SUCCESS) return Self->ReadStatus;
    std::u16string Prefix = Of(This)->Path + u"\\";
    std::vector<std::u16string> Names;
    for (const auto &Entry : Self->Entries) {
      if (Entry.first.compare(0, Prefix.size(), Prefix) == 0 &&
          Entry.first.find(u'\\', Prefix.size()) == std::u16string::npos && Entry.first != Fold(Self->UnlistedPath)) {
        Names.push_back(Entry.first.substr(Prefix.size()));
      }
    }
    if (Of(This)->Position == Names.size()) {
      *Size = 0;
      return EFI_SUCCESS;
    }
    const std::u16string &Name = Names[Of(This)->Position];
    UINTN Needed = offsetof(EFI_FILE_INFO, FileName) + (Name.size() + 1) * sizeof(CHAR16);
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(Buffer);
    std::memset(Info, 0, Needed);
    Info->Size = Needed;
    Info->Attribute = Self->Entries.at(Prefix + Name).Folder ? EFI_FILE_DIRECTORY : 0;
    std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
    *Size = Needed;
    ++Of(This)->Position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    Volume *Self = Of(This)->Owner;
    Entry &Target = Self->Entries.at(Of(This)->Path);
    if (Target.Folder) return EFI_UNSUPPORTED;
    EFI_STATUS Status = EFI_SUCCESS;
    if (Of(This)->Path == Fold(Self->ShortWriteOf)) {
      *Size /= 2;
      Status = Self->WriteStatus;
    }
    Target.Bytes.append(static_cast<const char *>(Buffer), *Size);
    return Status;
  }
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
    Volume *Self = Of(This)->Owner;
    return Of(This)->Path == Fold(Self->FailFlushOf) ? Self->FlushStatus : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
    Volume *Self = Of(This)->Owner;
    if (Self->InfoStatus != EFI_SUCCESS) return Self->InfoStatus;
    if (std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    const UINTN Needed = 36 + 2 * (Self->Label.size() + 1);  // the fields, the label and its terminator
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
    std::memset(Bytes, 0, Needed);
    UINT64 Size64 = Needed;
    UINT64 VolumeSize = 64 << 20;
    UINT32 BlockSize = Self->BlockSize;
    std::memcpy(Bytes, &Size64, 8);
    Bytes[8] = Self->ReadOnly;
    std::memcpy(Bytes + 16, &VolumeSize, 8);
    std::memcpy(Bytes + 24, &Self->FreeSpace, 8);
    std::memcpy(Bytes + 32, &BlockSize, 4);
    std::memcpy(Bytes + 36, Self->Label.c_str(), 2 * (Self->Label.size() + 1));
    *Size = Needed;
    return EFI_SUCCESS;
  }
};

// A build of the diagnostics, as the launcher's record names it.
constexpr BUILD_IDENTITY BUILD = {"9.8.7", "0123456789ab", "modified", "9.8.7 (commit 0123456789ab, modified)", "X64"};

RUN_RECORD Record() {
  RUN_RECORD Result = {};
  Result.Build = &BUILD;
  std::strcpy(Result.FirmwareVendor, "Vendor \"X\"");
  Result.FirmwareRevision = 0x00010000;
  Result.TimeStatus = EFI_SUCCESS;
  Result.Time.Year = 2026;
  Result.Time.Month = 12;
  Result.Time.Day = 23;
  Result.Time.Hour = 9;
  Result.Time.Minute = 8;
  Result.Time.Second = 7;
  Result.Time.TimeZone = -60;
  Result.CyclesRun = 1;
  Result.CyclesWithResults = 1;
  Result.First.RowCount = 2;
  Result.First.Rows[0] = {1, 0x40000001, FALSE, "Boot ROM Checksum Test", "Primary Checksum Signature Not Found"};
  Result.First.Rows[1] = {2, 0, TRUE, "Boot ROM FW GUID MAC Addr Checksum Test", ""};
  std::strcpy(Result.First.FirmwareVersion, "1.02");
  Result.SecureBootKnown = TRUE;
  Result.SecureBoot = {EFI_SUCCESS, 1, EFI_SUCCESS, 0};
  Result.Machine.Found = TRUE;
  Result.Machine.Major = 2;
  Result.Machine.Minor = 8;
  Result.Machine.HasSystem = TRUE;
  std::strcpy(Result.Machine.Manufacturer, "Maker");
  std::strcpy(Result.Machine.Product, "Board");
  std::strcpy(Result.Machine.Serial, "S1");
  return Result;
}

// Builds one of the two reports in a buffer of REPORT_BYTES_MAX, the size that the room
// calculation for a volume also uses. An overflow fails the calling test without ending it.
// Returning Data copies the characters up to the terminator into a string before the array goes
// away.
std::string Text(const RUN_RECORD &Run, UINT32 Number, bool Json) {
  CHAR8 Data[REPORT_BYTES_MAX];
  TEXT_BUFFER Buffer;
  TextStart(&Buffer, Data, sizeof(Data));
  (Json ? ReportBuildJson : ReportBuildText)(&Run, Number, &Buffer);
  EXPECT_FALSE(Buffer.Overflow);
  return Data;
}

TEST(Report, TextReport) {
  EXPECT_EQ(Text(Record(), 7, false),
            "Boot ROM diagnostics report\n\n"
            "run:               0007\n"
            "diagnostics:       9.8.7 (commit 0123456789ab, modified)\n"
            "architecture:      X64\n"
            "time:              2026-12-23 09:08:07 (the machine's clock)\n"
            "firmware vendor:   Vendor \"X\"\n"
            "firmware revision: 0x00010000\n"
            "machine:           Maker Board (serial S1)\n"
            "machine uuid:      unknown\n"
            "firmware:          unknown\n"
            "smbios:            2.8\n"
            "secure boot:       enforcing (SecureBoot=1, SetupMode=0)\n"
            "firmware-version:  1.02\n"
            "cycles:            1\n\n"
            "No.  Test                                     Result  Code        Message\n"
            "---  ---------------------------------------  ------  ----------  -------\n"
            "1    Boot ROM Checksum Test                   FAIL    0x40000001  Primary Checksum Signature Not Found\n"
            "2    Boot ROM FW GUID MAC Addr Checksum Test  PASS    0x00000000\n\n"
            "verdict: 1 of 2 tests failed\n");
}

TEST(Report, JsonReportHasRomchecksFieldsAndTheMachines) {
  EXPECT_EQ(Text(Record(), 7, true),
            "{\"tests\": [\n"
            "  {\"number\": 1, \"name\": \"Boot ROM Checksum Test\", \"code\": 1073741825, "
            "\"message\": \"Primary Checksum Signature Not Found\", \"pass\": false},\n"
            "  {\"number\": 2, \"name\": \"Boot ROM FW GUID MAC Addr Checksum Test\", \"code\": 0, "
            "\"message\": \"\", \"pass\": true}\n"
            " ],\n"
            " \"firmware_version\": \"1.02\",\n"
            " \"image_bytes\": null,\n"
            " \"reads_outside_image\": null,\n"
            " \"explanation\": null,\n"
            " \"flash_file\": null,\n"
            " \"flash_problem\": null,\n"
            " \"diagnostics\": {\"version\": \"9.8.7\", \"commit\": \"0123456789ab\", \"tree\": \"modified\", "
            "\"architecture\": \"X64\"},\n"
            " \"firmware_vendor\": \"Vendor \\\"X\\\"\",\n"
            " \"firmware_revision\": 65536,\n"
            " \"machine\": {\"smbios\": \"2.8\", \"problem\": null,\n"
            "  \"firmware\": null,\n"
            "  \"system\": {\"manufacturer\": \"Maker\", \"product\": \"Board\", \"version\": null, "
            "\"serial\": \"S1\", \"uuid\": null}},\n"
            " \"secure_boot\": {\"mode\": \"enforcing\", \"SecureBoot\": 1, \"SetupMode\": 0},\n"
            " \"refused_file\": null,\n"
            " \"time\": \"2026-12-23T09:08:07\",\n"
            " \"time_zone_minutes\": -60,\n"
            " \"run\": 7,\n"
            " \"cycles\": 1,\n"
            " \"cycles_differing\": 0,\n"
            " \"problem\": null}\n");
}

TEST(Report, BothReportsNameTheBuildOfTheDiagnosticsAndItsArchitecture) {
  const BUILD_IDENTITY Clean = {"1.0.0", "fedcba987654", "clean", "1.0.0 (commit fedcba987654, clean)", "IA32"};
  const BUILD_IDENTITY Unknown = {"1.2.3", "", "", "1.2.3 (commit unknown)", "X64"};
  const struct {
    const BUILD_IDENTITY *Build;
    const char *Lines;
    const char *Json;
  } Rows[] = {
      {&Clean, "\ndiagnostics:       1.0.0 (commit fedcba987654, clean)\narchitecture:      IA32\n",
       "\n \"diagnostics\": {\"version\": \"1.0.0\", \"commit\": \"fedcba987654\", \"tree\": \"clean\", "
       "\"architecture\": \"IA32\"},\n"},
      {&Unknown, "\ndiagnostics:       1.2.3 (commit unknown)\narchitecture:      X64\n",
       "\n \"diagnostics\": {\"version\": \"1.2.3\", \"commit\": null, \"tree\": null, \"architecture\": \"X64\"},\n"},
      {nullptr, "\ndiagnostics:       unknown\narchitecture:      unknown\n", "\n \"diagnostics\": null,\n"},
  };
  for (const auto &Row : Rows) {
    RUN_RECORD Run = Record();
    Run.Build = Row.Build;
    EXPECT_NE(Text(Run, 3, false).find(Row.Lines), std::string::npos) << Row.Lines;
    EXPECT_NE(Text(Run, 3, true).find(Row.Json), std::string::npos) << Row.Json;
  }
}

// Gives the machine every text at its longest, of characters that JSON escapes.
void LongestMachine(SMBIOS_MACHINE &M) {
  // Without these flags the firmware's and the system's texts would be left out of the reports and
  // their length would not be tested.
  M.HasFirmware = M.HasSystem = TRUE;
  for (CHAR8 *Text : {M.Vendor, M.FirmwareVersion, M.ReleaseDate, M.Manufacturer, M.Product, M.SystemVersion,
                      M.Serial}) {
    // A quote takes two bytes in JSON, so this is about twice the room that plain letters of the
    // same length would need.
    std::memset(Text, '"', SMBIOS_TEXT_CHARS - 1);
    Text[SMBIOS_TEXT_CHARS - 1] = '\0';
  }
  // A UUID's text has a fixed form of 36 characters, so it is given as it would look instead of
  // being filled.
  std::strcpy(M.Uuid, "01020304-0506-0708-090A-0B0C0D0E0F10");
  std::memset(M.Problem, '\\', SMBIOS_PROBLEM_CHARS - 1);
  M.Problem[SMBIOS_PROBLEM_CHARS - 1] = '\0';
}

TEST(Report, AMachineWhoseTextsAreAllAtTheirLongestFitsBothReports) {
  RUN_RECORD Run = Record();
  LongestMachine(Run.Machine);
  // Text() fails on a report cut short; the JSON one ends as a whole object.
  const std::string Json = Text(Run, 9999, true);
  // The last field with its closing brace: an object cut short anywhere would not end this way.
  const std::string End = "\n \"problem\": null}\n";
  EXPECT_EQ(Json.substr(Json.size() - End.size()), End);
  EXPECT_NE(Text(Run, 9999, false).find("verdict: 1 of 2 tests failed\n"), std::string::npos);
}

TEST(Report, NoResultsNoClockAndManyCycles) {
  RUN_RECORD Run = Record();
  Run.CyclesWithResults = 0;
  Run.CyclesRun = 3;
  Run.TimeStatus = EFI_DEVICE_ERROR;
  std::strcpy(Run.Problem, ("the module's entry point returned " + ErrorHex(0x0E)).c_str());
  std::string Json = Text(Run, 1, true);
  EXPECT_NE(Json.find("{\"tests\": [\n ],\n \"firmware_version\": null,"), std::string::npos) << Json;
  EXPECT_NE(Json.find("\"time\": null,\n \"time_zone_minutes\": null,"), std::string::npos) << Json;
  EXPECT_NE(Json.find(("\"problem\": \"the module's entry point returned " + ErrorHex(0x0E) + "\"}")), std::string::npos);
  std::string Report = Text(Run, 1, false);
  EXPECT_NE(Report.find(("time:              unknown (GetTime returned " + ErrorHex(0x07) + ")\n")), std::string::npos);
  EXPECT_NE(Report.find("cycles:            3 (0 with results that differ from the first)\n"), std::string::npos);
  EXPECT_NE(Report.find(("no results: the module's entry point returned " + ErrorHex(0x0E) + "\n")), std::string::npos);
  // An unspecified time zone is null too.
  Run.TimeStatus = EFI_SUCCESS;
  Run.Time.TimeZone = 0x07FF;
  EXPECT_NE(Text(Run, 1, true).find("\"time_zone_minutes\": null,"), std::string::npos);
}

TEST(Report, TheCyclesLineSaysHowManyDifferedOnceThereAreSeveral) {
  const struct {
    UINT32 Run, Differing;
    const char *Line;
  } Rows[] = {
      {1, 0, "\ncycles:            1\n"},
      {2, 1, "\ncycles:            2 (1 with results that differ from the first)\n"},
      {2, 0, "\ncycles:            2 (0 with results that differ from the first)\n"},
      {1000, 999, "\ncycles:            1000 (999 with results that differ from the first)\n"},
  };
  for (const auto &Row : Rows) {
    RUN_RECORD Run = Record();
    Run.CyclesRun = Row.Run;
    Run.CyclesDiffering = Row.Differing;
    const std::string Report = Text(Run, 1, false);
    EXPECT_NE(Report.find(Row.Line), std::string::npos) << Row.Run << ": " << Report;
  }
}

TEST(Report, TheProblemIsWhyThereAreNoResultsAndNullOnceThereAreSome) {
  // A problem noted in a run that has results (a later cycle failed to load) is not why it has none.
  const struct {
    UINT32 CyclesWithResults;
    std::string Problem;
    std::string Json;
  } Rows[] = {
      {0, ("the module's entry point returned " + ErrorHex(0x0E)), ("\"the module's entry point returned " + ErrorHex(0x0E) + "\"")},
      {0, "", "null"},
      {1, ("cycle 2: LoadImage returned " + ErrorHex(0x0E)), "null"},
      {3, "", "null"},
  };
  for (const auto &Row : Rows) {
    RUN_RECORD Run = Record();
    Run.CyclesRun = 3;
    Run.CyclesWithResults = Row.CyclesWithResults;
    std::strcpy(Run.Problem, Row.Problem.c_str());
    const std::string Json = Text(Run, 1, true);
    const std::string End = std::string("\n \"problem\": ") + Row.Json + "}\n";
    ASSERT_GE(Json.size(), End.size()) << Row.Problem;
    EXPECT_EQ(Json.substr(Json.size() - End.size()), End) << Row.CyclesWithResults << " " << Row.Problem;
  }
}

TEST(Report, SecureBootStateAndARefusedFile) {
  RUN_RECORD Run = Record();
  Run.CyclesWithResults = 0;
  Run.SecureBoot = {EFI_SUCCESS, 0, EFI_NOT_FOUND, 0};
  std::strcpy(Run.RefusedFile, "\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi");
  Run.RefusedStatus = ErrorStatus(0x1A);
  std::string Report = Text(Run, 2, false);
  EXPECT_NE(Report.find("\nsecure boot:       off (SecureBoot=0, SetupMode=absent)\n"
                        "refused:           \\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi "
                        "(Security Violation): not signed with a key in the machine's db\n"),
            std::string::npos)
      << Report;
  std::string Json = Text(Run, 2, true);
  EXPECT_NE(Json.find("\"secure_boot\": {\"mode\": \"off\", \"SecureBoot\": 0, \"SetupMode\": null},\n"
                      " \"refused_file\": \"\\\\EFI\\\\diags\\\\Runtime_Files\\\\EFI\\\\Drivers\\\\TestSupport.efi\","),
            std::string::npos)
      << Json;
  // A run that stopped before the state was read says so.
  Run.SecureBootKnown = FALSE;
  EXPECT_NE(Text(Run, 2, false).find("\nsecure boot:       not read\n"), std::string::npos);
  EXPECT_NE(Text(Run, 2, true).find("\"secure_boot\": null,"), std::string::npos);
}

// What Save hands back: the returned status, the outcome that ReportSave filled in, and its
// changed copy of the record.
struct Saved {
  EFI_STATUS Status;
  REPORT_OUTCOME Outcome;
  RUN_RECORD Record;  // as the save left it: the flash file's name or why it was not saved
};

// Works on a copy of the record, since ReportSave writes the flash file's name or problem into it
// and one Run may serve several saves. ReportSave must leave the root open: it is closed here, and
// the count reaches 0 only if everything opened during the save was closed.
Saved Save(Volume *Disk, const RUN_RECORD &Run) {
  Saved Result = {};
  Result.Record = Run;
  EFI_FILE_PROTOCOL *Root = Disk->Root();
  Result.Status = ReportSave(Root, &Result.Record, &Result.Outcome);
  Root->Close(Root);
  EXPECT_EQ(Disk->OpenHandles, 0) << "a handle was left open";
  return Result;
}

TEST(Report, NumberedAfterTheHighestNumberWithoutReplacingAnything) {
  Volume Disk;
  Saved First = Save(&Disk, Record());
  ASSERT_EQ(First.Status, EFI_SUCCESS);
  EXPECT_STREQ(First.Outcome.TextPath, "\\results\\run-0001.txt");
  EXPECT_STREQ(First.Outcome.JsonPath, "\\results\\run-0001.json");
  ASSERT_NE(Disk.Find(u"\\results"), nullptr);
  EXPECT_TRUE(Disk.Find(u"\\results")->Folder);
  EXPECT_EQ(Disk.Find(u"\\results\\run-0001.txt")->Bytes, Text(Record(), 1, false));
  EXPECT_EQ(Disk.Find(u"\\results\\run-0001.json")->Bytes, Text(Record(), 1, true));

  // Half of pair 2 and half of pair 3 are there (in another case): the next run takes number 4.
  Disk.AddFile(u"\\RESULTS\\RUN-0002.TXT", "kept 2");
  Disk.AddFile(u"\\results\\run-0003.json", "kept 3");
  Saved Next = Save(&Disk, Record());
  ASSERT_EQ(Next.Status, EFI_SUCCESS);
  EXPECT_EQ(Next.Outcome.Number, 4u);
  EXPECT_STREQ(Next.Outcome.JsonPath, "\\results\\run-0004.json");
  EXPECT_EQ(Disk.Find(u"\\results\\run-0002.txt")->Bytes, "kept 2");
  EXPECT_EQ(Disk.Find(u"\\results\\run-0003.json")->Bytes, "kept 3");
  EXPECT_EQ(Disk.Find(u"\\results\\run-0001.txt")->Bytes, Text(Record(), 1, false));
  EXPECT_EQ(Disk.Entries.size(), 7u);  // the folder, pairs 1 and 4, and the two halves

  // Numbers below the highest that are free are not taken again: the numbers keep the order of the
  // runs. Names that only look like a report's do not count.
  struct Case {
    std::vector<const char16_t *> There;
    UINT32 Number;
  };
  const Case Cases[] = {
      {{u"run-0002.txt", u"run-0002.json", u"run-0007.txt", u"run-0007.json"}, 8},
      {{u"run-0005.json"}, 6},
      {{u"Run-0009.Json", u"run-0003.txt"}, 10},
      {{u"run-9998.txt", u"run-9998.json"}, 9999},
      {{u"run-0001.txt", u"run-9999.txt.old", u"run-999.txt", u"run-99999.txt", u"run-12a4.txt", u"notes.txt",
        u"run-0003.jsonx", u"xrun-0005.txt", u"run-0004"},
       2},
      {{u"run-0000.txt"}, 1},
      {{u"run_0042.txt", u"runX0042.json", u"flash_0042.rom", u"flashX0042.rom"}, 1},
  };
  for (const Case &Row : Cases) {
    Volume Pairs;
    Pairs.AddFolder(u"\\results");
    for (const char16_t *Name : Row.There) Pairs.AddFile(std::u16string(u"\\results\\") + Name, "kept");
    auto Before = Pairs.Entries;
    Saved Result = Save(&Pairs, Record());
    std::string Names;
    for (const char16_t *Name : Row.There) Names += std::string(Name, Name + std::char_traits<char16_t>::length(Name)) + " ";
    ASSERT_EQ(Result.Status, EFI_SUCCESS) << Names;
    EXPECT_EQ(Result.Outcome.Number, Row.Number) << Names;
    EXPECT_EQ(Pairs.Entries.size(), Before.size() + 2) << Names;
    for (const auto &Entry : Before) EXPECT_EQ(Pairs.Entries.at(Entry.first).Bytes, Entry.second.Bytes) << Names;
  }
}

TEST(Report, NothingIsWrittenPastTheLastNumber) {
  // run-9999 is there, whatever else is free: the run says so and writes nothing.
  for (const char16_t *Last : {u"\\results\\run-9999.txt", u"\\results\\RUN-9999.JSON"}) {
    Volume Disk;
    Disk.AddFolder(u"\\results");
    Disk.AddFile(u"\\results\\run-0002.txt", "kept");
    Disk.AddFile(Last, "last");
    auto Before = Disk.Entries;
    Saved Result = Save(&Disk, Record());
    EXPECT_EQ(Result.Status, EFI_OUT_OF_RESOURCES);
    EXPECT_STREQ(Result.Outcome.Step, "numbering the report: move \\results off this disk");
    // The outcome carries a reason of its own here. The same status without one gives just
    // "error", as StatusTexts shows.
    EXPECT_STREQ(ReportFailureText(&Result.Outcome), "no number is left after run-9999");
    EXPECT_STREQ(Result.Outcome.TextPath, "");
    EXPECT_EQ(Disk.Entries.size(), Before.size());
    for (const auto &Entry : Before) EXPECT_EQ(Disk.Entries.at(Entry.first).Bytes, Entry.second.Bytes);
  }
}

TEST(Report, FailuresLeaveTheVolumeAsItWas) {
  struct Case {
    const char *What;
    void (*Arrange)(Volume *);
    bool FolderBefore;
    EFI_STATUS Status;
    const char *Step;
  };
  const Case Cases[] = {
      {"read-only volume", [](Volume *V) { V->ReadOnly = TRUE; }, false, EFI_WRITE_PROTECTED,
       "checking the volume"},
      {"full volume", [](Volume *V) { V->FreeSpace = 4096; }, false, EFI_VOLUME_FULL,
       "checking the volume"},
      {"full volume, folder there", [](Volume *V) { V->FreeSpace = 0; }, true, EFI_VOLUME_FULL,
       "checking the volume"},
      {"read-only, no volume information",
       [](Volume *V) {
         V->ReadOnly = TRUE;
         V->InfoStatus = EFI_UNSUPPORTED;
       },
       false, EFI_WRITE_PROTECTED, "creating the folder \\results"},
      {"text report's creation refused",
       [](Volume *V) {
         V->FailCreateOf = u"\\results\\run-0001.txt";
         V->CreateStatus = EFI_ACCESS_DENIED;
       },
       false, EFI_ACCESS_DENIED, "writing the text report"},
      {"JSON report runs out of room",
       [](Volume *V) {
         V->ShortWriteOf = u"\\results\\run-0001.json";
         V->WriteStatus = EFI_VOLUME_FULL;
       },
       false, EFI_VOLUME_FULL, "writing the JSON report"},
      {"JSON report cut short without an error, folder there",
       [](Volume *V) { V->ShortWriteOf = u"\\results\\run-0001.json"; }, true, EFI_VOLUME_FULL,
       "writing the JSON report"},
      {"full volume without a label", [](Volume *V) { V->Label = u"", V->FreeSpace = 4096; }, false,
       EFI_VOLUME_FULL, "checking the volume"},
      {"full volume that gives a block size of 0", [](Volume *V) { V->BlockSize = 0, V->FreeSpace = 4096; }, false,
       EFI_VOLUME_FULL, "checking the volume"},
      {"the text report's flush fails",
       [](Volume *V) { V->FailFlushOf = u"\\results\\run-0001.txt", V->FlushStatus = EFI_DEVICE_ERROR; }, false,
       EFI_DEVICE_ERROR, "writing the text report"},
      {"the JSON report's flush fails, folder there",
       [](Volume *V) { V->FailFlushOf = u"\\results\\run-0001.json", V->FlushStatus = EFI_VOLUME_FULL; }, true,
       EFI_VOLUME_FULL, "writing the JSON report"},
      {"the folder cannot be read", [](Volume *V) { V->ReadStatus = EFI_DEVICE_ERROR; }, true, EFI_DEVICE_ERROR,
       "reading the folder \\results"},
      {"the folder cannot be read, folder made for the pair", [](Volume *V) { V->ReadStatus = EFI_DEVICE_ERROR; },
       false, EFI_DEVICE_ERROR, "reading the folder \\results"},
  };
  for (const Case &Row : Cases) {
    Volume Disk;
    Disk.AddFile(u"\\EFI\\diags\\launcher.cfg", "cycles=1\n");
    if (Row.FolderBefore) Disk.AddFolder(u"\\results");
    Row.Arrange(&Disk);
    auto Before = Disk.Entries;
    Saved Result = Save(&Disk, Record());
    EXPECT_EQ(Result.Status, Row.Status) << Row.What;
    EXPECT_EQ(Result.Outcome.Status, Row.Status) << Row.What;
    EXPECT_STREQ(Result.Outcome.Step, Row.Step) << Row.What;
    EXPECT_STREQ(Result.Outcome.TextPath, "") << Row.What;
    EXPECT_EQ(Disk.Entries.size(), Before.size()) << Row.What;
    for (const auto &Entry : Before) {
      ASSERT_EQ(Disk.Entries.count(Entry.first), 1u) << Row.What;
      EXPECT_EQ(Disk.Entries.at(Entry.first).Bytes, Entry.second.Bytes) << Row.What;
    }
  }
}

// The record of a run on Image, explained from it as mapped, with the codes the module gives for it.
RUN_RECORD ExplainedRecord(const FlashImage &Image, UINT32 Code1, const char *Message1, UINT32 Code2,
                           const char *Message2) {
  RUN_RECORD Run = Record();
  // Lives only in this function: FlashWindowExplain takes no image and reads what MapInto has
  // mapped, so the explanation has to be filled in before the firmware goes out of scope.
  fake::FakeFirmware Firmware;
  Image.MapInto(Firmware);
  FlashWindowExplain(&Run.Explanation);
  Run.Explained = TRUE;
  // A code of 0 is what makes a test pass. The message is copied in separately because an array
  // cannot be initialised from a pointer.
  Run.First.Rows[0] = {1, Code1, Code1 == 0, "Boot ROM Checksum Test", ""};
  std::strcpy(Run.First.Rows[0].Message, Message1);
  Run.First.Rows[1] = {2, Code2, Code2 == 0, "Boot ROM FW GUID MAC Addr Checksum Test", ""};
  std::strcpy(Run.First.Rows[1].Message, Message2);
  return Run;
}

TEST(Report, AFailedTestHasItsReasonAndTheJsonReportTheExplanation) {
  FlashImage Image = FourVolumeFlash();
  Image.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00});
  // Adds one to the low byte of the recovery volume's checksum field. The header's sum, 0 while it
  // is valid, becomes 0x0001, which is the figure that the reason quotes.
  ++Image.At(FV_STARTS[1] + 50);
  RUN_RECORD Run = ExplainedRecord(Image, 0x40000004, "Recovery Checksum Failed", 0, "");
  std::string Report = Text(Run, 3, false);
  EXPECT_NE(Report.find("1    Boot ROM Checksum Test                   FAIL    0x40000004  Recovery Checksum Failed\n"
                        "     why: recovery volume at 0xFFF00000: the 64 header bytes sum to 0x0001, not 0 (off by "
                        "0x0001 modulo 0x10000); the checksum field at offset 50 holds 0x"),
            std::string::npos)
      << Report;
  // A test that passes has no reason under it, and without the setting no flash file is named.
  EXPECT_NE(Report.find("PASS    0x00000000\n\nverdict: 1 of 2 tests failed\n"), std::string::npos) << Report;
  EXPECT_EQ(Report.find("flash file:"), std::string::npos) << Report;
  std::string Json = Text(Run, 3, true);
  // JSON has no hex numbers: 4292870144 is 0xFFE00000, 4293918720 is 0xFFF00000 and 1073741828 is
  // the code 0x40000004.
  for (const char *Wanted : {" \"explanation\": {\"image_start\": 4292870144, \"volumes\": [\n   {\"number\": 1, "
                             "\"name\": \"main\", \"address\": 4292870144,",
                             "{\"number\": 2, \"name\": \"recovery\", \"address\": 4293918720,",
                             "\"header_sum\": 1,", "\n  ],\n  \"volumes_code\": 1073741828,\n  \"mac_record\": {",
                             "\"mac_address\": \"00:11:22:33:44:55\"", "\"code\": 0, \"reason\": \"\"}},\n"
                             " \"flash_file\": null,\n \"flash_problem\": null,\n"}) {
    EXPECT_NE(Json.find(Wanted), std::string::npos) << Wanted << "\n" << Json;
  }
  // A flash that reads otherwise than the module read it (here, all valid against a failed test) gives
  // no reason rather than another failure's.
  Image = FourVolumeFlash();
  Image.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00});
  Report = Text(ExplainedRecord(Image, 0x40000004, "Recovery Checksum Failed", 0, ""), 3, false);
  // The next row follows the failed one directly, so no reason line was put between them.
  EXPECT_NE(Report.find("Recovery Checksum Failed\n2    "), std::string::npos) << Report;
  EXPECT_EQ(Report.find("why:"), std::string::npos) << Report;
  // The MAC record's reason shows its bytes and the fold.
  Image = FourVolumeFlash();
  // Byte 7 is the checksum byte. It held 0x00 in the valid record above and is 0x01 here, while
  // the address in bytes 1 to 6 is the same.
  Image.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01});
  Run = ExplainedRecord(Image, 0, "", 0x40000009, "Boot ROM MAC Address Checksum Failed");
  Report = Text(Run, 3, false);
  EXPECT_NE(Report.find("Boot ROM MAC Address Checksum Failed\n     why: MAC record EA 00 11 22 33 44 55 01: the "
                        "checksum byte reads 0x01, the fold of the address bytes is 0x00; byte 7 would have to "
                        "hold 0x00\n"),
            std::string::npos)
      << Report;
}

TEST(Report, TheLargestReportFits) {
  // Every text at its longest, as many rows as are kept, each failing with a reason, and four volumes
  // explained, the last erased, and the machine's texts at their longest: nothing is cut (Text fails the test when its buffer overflowed).
  FlashImage Image = FourVolumeFlash();
  // Fills the fourth volume's 64-byte header with 0xFF, as erased flash reads.
  Image.Put(FV_STARTS[3], std::vector<UINT8>(64, 0xFF));
  // The first byte is 0x00 where the valid records above have 0xEA, so the second test has a
  // reason to print as well.
  Image.PutMacRecord({0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00});
  RUN_RECORD Run = ExplainedRecord(Image, 0x40000006, "", 0x40000008, "");
  // Filling stops one short of the size: the last byte is still zero from Record and ends the
  // string. The same holds for the fills below.
  std::memset(Run.FirmwareVendor, '"', RECORD_VENDOR_CHARS - 1);
  std::memset(Run.First.FirmwareVersion, '"', RECORD_VERSION_CHARS - 1);
  std::memset(Run.Problem, '"', RECORD_PROBLEM_CHARS - 1);
  std::memset(Run.RefusedFile, '"', RECORD_PROBLEM_CHARS - 1);
  std::memset(Run.FlashProblem, '"', RECORD_PROBLEM_CHARS - 1);
  for (UINTN Index = 0; Index < RECORD_ROWS_MAX; ++Index) {
    RECORD_ROW &Row = Run.First.Rows[Index];
    // Numbers alternate 1, 2, 1, 2, because a row's number picks the reason printed under it and
    // those two tests are the ones explained.
    Row.Number = 1 + Index % 2;
    std::memset(Row.Name, '"', RECORD_TEXT_CHARS - 1);
    std::memset(Row.Message, '"', RECORD_TEXT_CHARS - 1);
    Row.Pass = FALSE;
  }
  Run.First.RowCount = RECORD_ROWS_MAX;
  // Brings in the lines about the flash file; with no FlashFile set, they carry the long
  // FlashProblem.
  Run.SaveFlash = TRUE;
  LongestMachine(Run.Machine);
  // The returned text is not needed: Text itself fails the test when the buffer overflows. 9999 is
  // the highest run number.
  Text(Run, 9999, false);
  Text(Run, 9999, true);
}

// The room that a flash file and a pair need on the test volume, of 512-byte blocks: each file's
// largest size in whole blocks and one block more, and a block each for two folders.
constexpr UINT64 ROOM_FOR_FLASH_AND_PAIR =
    512 * ((BOOT_ROM_WINDOW_BYTES / 512 + 1) + 2 * (REPORT_BYTES_MAX / 512 + 1) + 2);

// A record that asks for Image saved as its flash file.
RUN_RECORD SavingRecord(const std::vector<uint8_t> &Image) {
  // The record keeps a pointer into Image and no copy, so the vector must outlive the record and
  // must not be resized while it is in use.
  RUN_RECORD Run = Record();
  Run.SaveFlash = TRUE;
  Run.FlashCopy = Image.data();
  return Run;
}

TEST(Report, TheFlashIsSavedBesideThePairUnderItsNumber) {
  std::vector<uint8_t> Image = FourVolumeFlash().Bytes();
  // Makes this image differ from a fresh FourVolumeFlash, so the comparison below shows that the
  // file holds the bytes of FlashCopy.
  Image[12345] = 0x5A;
  Volume Disk;
  // Exactly enough, which must be accepted; the next test takes one byte less and expects a
  // refusal.
  Disk.FreeSpace = ROOM_FOR_FLASH_AND_PAIR;
  Disk.AddFolder(u"\\results");
  Disk.AddFile(u"\\results\\run-0002.txt", "kept 2");
  // A flash file of an earlier run counts in the numbering, though its pair is gone.
  Disk.AddFile(u"\\results\\FLASH-0004.ROM", "kept 4");
  Saved Result = Save(&Disk, SavingRecord(Image));
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome.Number, 5u);
  EXPECT_STREQ(Result.Record.FlashFile, "flash-0005.rom");
  EXPECT_STREQ(Result.Record.FlashProblem, "");
  ASSERT_NE(Disk.Find(u"\\results\\flash-0005.rom"), nullptr);
  EXPECT_EQ(Disk.Find(u"\\results\\flash-0005.rom")->Bytes, std::string(Image.begin(), Image.end()));
  EXPECT_EQ(Disk.Find(u"\\results\\flash-0004.rom")->Bytes, "kept 4");
  // 1 folder + 2 kept files + 2 reports + 1 flash file = 6.
  EXPECT_EQ(Disk.Entries.size(), 6u);  // the folder, the two kept files, the pair and the flash file
  std::string Json = Disk.Find(u"\\results\\run-0005.json")->Bytes;
  EXPECT_NE(Json.find("\n \"flash_file\": \"flash-0005.rom\",\n \"flash_problem\": null,\n"), std::string::npos)
      << Json;
  std::string Report = Disk.Find(u"\\results\\run-0005.txt")->Bytes;
  // 4 GiB less 0xFFE00000 is 0x200000, the 2 MiB named in the line.
  EXPECT_NE(Report.find("\nflash file:        \\results\\flash-0005.rom (the 2 MiB from 0xFFE00000 up to 4 GiB)\n"),
            std::string::npos)
      << Report;
  // The numbers of flash files are read as the reports' are.
  EXPECT_EQ(ReportNumberOf(u"flash-0042.rom"), 42u);
  EXPECT_EQ(ReportNumberOf(u"Flash-0042.ROM"), 42u);
  // Each name breaks one part of the form: the extension, the count of digits, the dash, the
  // prefix that goes with the extension, or something after the end. The last two stop early, so
  // the reader must not look past their terminator.
  for (const char16_t *Name : {u"flash-0042.bin", u"flash-042.rom", u"flash-00042.rom", u"flash-0042.rom.old",
                               u"flash0042.rom", u"run-0042.rom", u"flash-0042.txt", u"flash-", u"f"}) {
    EXPECT_EQ(ReportNumberOf(reinterpret_cast<const CHAR16 *>(Name)), 0u);
  }
}

TEST(Report, AFlashThatCannotBeSavedLeavesNothingAndTheReportSaysWhy) {
  // The pair is saved either way; the flash file is not there, half or whole, and the reports say why.
  struct Case {
    const char *What;
    void (*Arrange)(Volume *, RUN_RECORD *);
    std::string Problem;
  };
  const Case Cases[] = {
      {"room for the pair, not for the flash", [](Volume *V, RUN_RECORD *) { V->FreeSpace = 256 << 10; },
       ("flash-0001.rom: no room for its 2 MiB on the volume, the volume is full (" + ErrorHex(0x0B) + ")")},
      {"room for the flash, not for the pair as well",
       [](Volume *V, RUN_RECORD *) { V->FreeSpace = BOOT_ROM_WINDOW_BYTES + 4096; },
       ("flash-0001.rom: no room for its 2 MiB on the volume, the volume is full (" + ErrorHex(0x0B) + ")")},
      {"a byte short of the room for the flash, the pair and two folders",
       [](Volume *V, RUN_RECORD *) { V->FreeSpace = ROOM_FOR_FLASH_AND_PAIR - 1; },
       ("flash-0001.rom: no room for its 2 MiB on the volume, the volume is full (" + ErrorHex(0x0B) + ")")},
      {"a write error halfway through",
       [](Volume *V, RUN_RECORD *) {
         V->ShortWriteOf = u"\\results\\flash-0001.rom";
         V->WriteStatus = EFI_DEVICE_ERROR;
       },
       ("flash-0001.rom: writing it failed, device error (" + ErrorHex(0x07) + ")")},
      {"a write cut short without an error",
       [](Volume *V, RUN_RECORD *) { V->ShortWriteOf = u"\\results\\flash-0001.rom"; },
       ("flash-0001.rom: writing it failed, the volume is full (" + ErrorHex(0x0B) + ")")},
      {"its creation refused",
       [](Volume *V, RUN_RECORD *) {
         V->FailCreateOf = u"\\results\\flash-0001.rom";
         V->CreateStatus = EFI_ACCESS_DENIED;
       },
       ("flash-0001.rom: writing it failed, access denied (" + ErrorHex(0x0F) + ")")},
      {"a file of its name there, left out of the folder's listing",
       [](Volume *V, RUN_RECORD *) {
         V->AddFolder(u"\\results");
         V->AddFile(u"\\results\\flash-0001.rom", "kept");
         V->UnlistedPath = u"\\results\\flash-0001.rom";
       },
       "flash-0001.rom: a file of that name is there already and was kept"},
      {"looking for a file of its name fails",
       [](Volume *V, RUN_RECORD *) {
         V->FailOpenOf = u"\\results\\flash-0001.rom";
         V->OpenStatus = EFI_DEVICE_ERROR;
       },
       ("flash-0001.rom: looking for a file of that name failed, device error (" + ErrorHex(0x07) + ")")},
      {"no copy of the window could be made",
       [](Volume *, RUN_RECORD *Run) {
         Run->FlashCopy = nullptr;
         std::strcpy(Run->FlashProblem, ("no memory for a copy of the flash window, status " + ErrorHex(0x09)).c_str());
       },
       ("no memory for a copy of the flash window, status " + ErrorHex(0x09))},
  };
  std::vector<uint8_t> Image = FourVolumeFlash().Bytes();
  for (const Case &Row : Cases) {
    Volume Disk;
    Disk.FreeSpace = 8 << 20;
    RUN_RECORD Run = SavingRecord(Image);
    Row.Arrange(&Disk, &Run);
    const Volume::Entry *There = Disk.Find(u"\\results\\flash-0001.rom");
    const std::string Before = There != nullptr ? There->Bytes : "";
    Saved Result = Save(&Disk, Run);
    ASSERT_EQ(Result.Status, EFI_SUCCESS) << Row.What;
    EXPECT_EQ(Result.Outcome.Number, 1u) << Row.What;
    EXPECT_STREQ(Result.Record.FlashFile, "") << Row.What;
    EXPECT_EQ(std::string(Result.Record.FlashProblem), Row.Problem) << Row.What;
    const Volume::Entry *After = Disk.Find(u"\\results\\flash-0001.rom");
    EXPECT_EQ(After != nullptr, There != nullptr) << Row.What;
    if (After != nullptr) {
      EXPECT_EQ(After->Bytes, Before) << Row.What;
    }
    std::string Json = Disk.Find(u"\\results\\run-0001.json")->Bytes;
    EXPECT_NE(Json.find(std::string("\n \"flash_file\": null,\n \"flash_problem\": \"") + Row.Problem + "\",\n"),
              std::string::npos)
        << Row.What << "\n" << Json;
    std::string Report = Disk.Find(u"\\results\\run-0001.txt")->Bytes;
    EXPECT_NE(Report.find(std::string("\nflash file:        not saved: ") + Row.Problem + "\n"), std::string::npos)
        << Row.What << "\n" << Report;
  }
}

TEST(Report, APairThatCannotBeSavedTakesItsFlashFileWithIt) {
  // A read-only volume takes nothing; a pair whose JSON report runs out of room leaves no flash file.
  std::vector<uint8_t> Image = FourVolumeFlash().Bytes();
  for (bool ReadOnly : {true, false}) {
    Volume Disk;
    Disk.FreeSpace = 8 << 20;
    Disk.ReadOnly = ReadOnly;
    // Set in both rounds, but on the read-only volume the save ends before any Write could meet
    // it.
    Disk.ShortWriteOf = u"\\results\\run-0001.json";
    Disk.WriteStatus = EFI_VOLUME_FULL;
    Saved Result = Save(&Disk, SavingRecord(Image));
    EXPECT_EQ(Result.Status, ReadOnly ? EFI_WRITE_PROTECTED : EFI_VOLUME_FULL) << ReadOnly;
    EXPECT_STREQ(Result.Record.FlashFile, "") << ReadOnly;
    // The flash file, the text report, the half JSON report and the folder made for them must all
    // be gone. The name is cleared from the record too, so nothing points at a file that does not
    // exist.
    EXPECT_TRUE(Disk.Entries.empty()) << ReadOnly << ": " << Disk.Entries.size();
  }
}

TEST(Report, StatusTexts) {
  const std::pair<EFI_STATUS, const char *> Rows[] = {
      {EFI_VOLUME_FULL, "the volume is full"},
      {EFI_WRITE_PROTECTED, "the volume is write-protected"},
      {EFI_ACCESS_DENIED, "access denied"},
      {EFI_MEDIA_CHANGED, "the medium was changed"},
      {EFI_NO_MEDIA, "no medium"},
      {EFI_DEVICE_ERROR, "device error"},
      {EFI_VOLUME_CORRUPTED, "the file system is damaged"},
  };
  for (const auto &[Status, Text] : Rows) EXPECT_STREQ(ReportStatusText(Status), Text) << std::hex << Status;
  EXPECT_EQ(ReportStatusText(EFI_SUCCESS), nullptr);
  // A failure without a reason of its own is told by its status, or as an error.
  REPORT_OUTCOME Failed = {EFI_WRITE_PROTECTED, "checking the volume", 0, "", "", nullptr};
  EXPECT_STREQ(ReportFailureText(&Failed), "the volume is write-protected");
  Failed.Status = EFI_OUT_OF_RESOURCES;
  EXPECT_STREQ(ReportFailureText(&Failed), "error");
}

}  // namespace
