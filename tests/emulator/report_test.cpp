// The report pair: its two texts for a fixed run, and saving them on an
// in-memory volume that behaves as the firmware's file protocol does (names
// compared without case, Delete closes, a full or read-only volume refuses,
// Read on a folder returns its entries one at a time).
#include "emulator/launcher/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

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
  std::u16string ShortWriteOf;  // a path whose Write takes only half the bytes, with WriteStatus
  EFI_STATUS WriteStatus = EFI_SUCCESS;
  EFI_STATUS ReadStatus = EFI_SUCCESS;  // a failure of every Read of a folder
  int OpenHandles = 0;

  EFI_FILE_PROTOCOL *Root() { return Open(u""); }

  void AddFile(const std::u16string &Path, const std::string &Bytes) { Entries[Fold(Path)] = {false, Bytes}; }
  void AddFolder(const std::u16string &Path) { Entries[Fold(Path)] = {true, ""}; }
  const Entry *Find(const std::u16string &Path) const {
    auto Found = Entries.find(Fold(Path));
    return Found == Entries.end() ? nullptr : &Found->second;
  }

 private:
  struct Handle {
    EFI_FILE_PROTOCOL Protocol;  // first member: This points at the handle
    Volume *Owner;
    std::u16string Path;
    size_t Position;  // of a folder: the entries Read has returned
  };

  static std::u16string Fold(std::u16string Path) {
    for (CHAR16 &C : Path) {
      if (C >= u'a' && C <= u'z') C = static_cast<CHAR16>(C - u'a' + u'A');
    }
    return Path;
  }
  static Handle *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<Handle *>(This); }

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
      if (Entry.first.compare(0, Prefix.size(), Prefix) == 0 && Entry.first.find(u'\\', Prefix.size()) ==
                                                                     std::u16string::npos) {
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
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
    Volume *Self = Of(This)->Owner;
    if (Self->InfoStatus != EFI_SUCCESS) return Self->InfoStatus;
    if (std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    constexpr UINTN Needed = 36 + 2 * 6;  // the label "DIAGS" and its terminator
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
    std::memset(Bytes, 0, Needed);
    UINT64 Size64 = Needed;
    UINT64 VolumeSize = 64 << 20;
    UINT32 BlockSize = 512;
    std::memcpy(Bytes, &Size64, 8);
    Bytes[8] = Self->ReadOnly;
    std::memcpy(Bytes + 16, &VolumeSize, 8);
    std::memcpy(Bytes + 24, &Self->FreeSpace, 8);
    std::memcpy(Bytes + 32, &BlockSize, 4);
    const char16_t Label[] = u"DIAGS";
    std::memcpy(Bytes + 36, Label, sizeof(Label));
    *Size = Needed;
    return EFI_SUCCESS;
  }
};

RUN_RECORD Record() {
  RUN_RECORD Result = {};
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

TEST(Report, AMachineWhoseTextsAreAllAtTheirLongestFitsBothReports) {
  RUN_RECORD Run = Record();
  SMBIOS_MACHINE &M = Run.Machine;
  M.HasFirmware = M.HasSystem = TRUE;
  for (CHAR8 *Text : {M.Vendor, M.FirmwareVersion, M.ReleaseDate, M.Manufacturer, M.Product, M.SystemVersion,
                      M.Serial}) {
    std::memset(Text, '"', SMBIOS_TEXT_CHARS - 1);
    Text[SMBIOS_TEXT_CHARS - 1] = '\0';
  }
  std::strcpy(M.Uuid, "01020304-0506-0708-090A-0B0C0D0E0F10");
  std::memset(M.Problem, '\\', SMBIOS_PROBLEM_CHARS - 1);
  M.Problem[SMBIOS_PROBLEM_CHARS - 1] = '\0';
  // Text() fails on a report cut short; the JSON one ends as a whole object.
  const std::string Json = Text(Run, 9999, true);
  const std::string End = "\n \"problem\": null}\n";
  EXPECT_EQ(Json.substr(Json.size() - End.size()), End);
  EXPECT_NE(Text(Run, 9999, false).find("verdict: 1 of 2 tests failed\n"), std::string::npos);
}

TEST(Report, NoResultsNoClockAndManyCycles) {
  RUN_RECORD Run = Record();
  Run.CyclesWithResults = 0;
  Run.CyclesRun = 3;
  Run.TimeStatus = EFI_DEVICE_ERROR;
  std::strcpy(Run.Problem, "the module's entry point returned 0x8000000E");
  std::string Json = Text(Run, 1, true);
  EXPECT_NE(Json.find("{\"tests\": [\n ],\n \"firmware_version\": null,"), std::string::npos) << Json;
  EXPECT_NE(Json.find("\"time\": null,\n \"time_zone_minutes\": null,"), std::string::npos) << Json;
  EXPECT_NE(Json.find("\"problem\": \"the module's entry point returned 0x8000000E\"}"), std::string::npos);
  std::string Report = Text(Run, 1, false);
  EXPECT_NE(Report.find("time:              unknown (GetTime returned 0x80000007)\n"), std::string::npos);
  EXPECT_NE(Report.find("cycles:            3 (0 with results that differ from the first)\n"), std::string::npos);
  EXPECT_NE(Report.find("no results: the module's entry point returned 0x8000000E\n"), std::string::npos);
  // An unspecified time zone is null too.
  Run.TimeStatus = EFI_SUCCESS;
  Run.Time.TimeZone = 0x07FF;
  EXPECT_NE(Text(Run, 1, true).find("\"time_zone_minutes\": null,"), std::string::npos);
}

TEST(Report, SecureBootStateAndARefusedFile) {
  RUN_RECORD Run = Record();
  Run.CyclesWithResults = 0;
  Run.SecureBoot = {EFI_SUCCESS, 0, EFI_NOT_FOUND, 0};
  std::strcpy(Run.RefusedFile, "\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi");
  Run.RefusedStatus = 0x8000001A;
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

struct Saved {
  EFI_STATUS Status;
  REPORT_OUTCOME Outcome;
};

Saved Save(Volume *Disk, const RUN_RECORD &Run) {
  Saved Result = {};
  EFI_FILE_PROTOCOL *Root = Disk->Root();
  Result.Status = ReportSave(Root, &Run, &Result.Outcome);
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

TEST(Report, StatusTexts) {
  EXPECT_STREQ(ReportStatusText(EFI_VOLUME_FULL), "the volume is full");
  EXPECT_STREQ(ReportStatusText(EFI_WRITE_PROTECTED), "the volume is write-protected");
  EXPECT_EQ(ReportStatusText(EFI_SUCCESS), nullptr);
  // A failure without a reason of its own is told by its status, or as an error.
  REPORT_OUTCOME Failed = {EFI_WRITE_PROTECTED, "checking the volume", 0, "", "", nullptr};
  EXPECT_STREQ(ReportFailureText(&Failed), "the volume is write-protected");
  Failed.Status = EFI_OUT_OF_RESOURCES;
  EXPECT_STREQ(ReportFailureText(&Failed), "error");
}

}  // namespace
