// Building and saving the report pair.
#include "emulator/launcher/report.h"

#include "emulator/launcher/flash_window.h"
#include "emulator/launcher/machine.h"

namespace {

CHAR8 gReportText[REPORT_BYTES_MAX];
CHAR8 gReportJson[REPORT_BYTES_MAX];
alignas(8) UINT8 gVolumeInfo[512];  // EFI_FILE_SYSTEM_INFO with room for a long volume label
// One directory entry with room for the longest FAT name (255 characters and the terminator), and a
// terminator past the end for an entry that lacks its own.
alignas(8) UINT8 gEntry[offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(CHAR16) + sizeof(CHAR16)];
CHAR16 gResultsFolder[] = u"\\results";
constexpr CHAR8 RESULTS_FOLDER_ASCII[] = "\\results\\";

// Appends the text report's header: the run, the build of the diagnostics, the machine and the time.
VOID TextHeader(const RUN_RECORD *Record, UINT32 Number, TEXT_BUFFER *Text) {
  TextAscii(Text, "Boot ROM diagnostics report\n\nrun:               ");
  TextDecimal(Text, Number, 4);
  TextAscii(Text, "\ndiagnostics:       ");
  TextAscii(Text, Record->Build != nullptr ? Record->Build->Text : "unknown");
  TextAscii(Text, "\narchitecture:      ");
  TextAscii(Text, Record->Build != nullptr ? Record->Build->Architecture : "unknown");
  TextAscii(Text, "\ntime:              ");
  if (Record->TimeStatus == EFI_SUCCESS) {
    TextTime(Text, &Record->Time, ' ');
    TextAscii(Text, " (the machine's clock)");
  } else {
    TextAscii(Text, "unknown (GetTime returned ");
    TextStatus(Text, Record->TimeStatus);
    TextAscii(Text, ")");
  }
  TextAscii(Text, "\nfirmware vendor:   ");
  TextAscii(Text, Record->FirmwareVendor);
  TextAscii(Text, "\nfirmware revision: ");
  TextHex32(Text, Record->FirmwareRevision);
  MachineTextLines(&Record->Machine, 19, Text);
  TextAscii(Text, "\nsecure boot:       ");
  if (Record->SecureBootKnown) {
    SecureBootText(Text, Record->SecureBoot);
  } else {
    TextAscii(Text, "not read");
  }
  if (Record->RefusedFile[0] != '\0') {
    TextAscii(Text, "\nrefused:           ");
    TextAscii(Text, Record->RefusedFile);
    TextAscii(Text, " (");
    TextAscii(Text, SecureBootRefusalName(Record->RefusedStatus));
    TextAscii(Text, "): not signed with a key in the machine's db");
  }
  TextAscii(Text, "\nfirmware-version:  ");
  TextAscii(Text, Record->CyclesWithResults != 0 ? Record->First.FirmwareVersion : "(not reported)");
  TextAscii(Text, "\ncycles:            ");
  TextDecimal(Text, Record->CyclesRun, 1);
  if (Record->CyclesRun > 1) {
    TextAscii(Text, " (");
    TextDecimal(Text, Record->CyclesDiffering, 1);
    TextAscii(Text, " with results that differ from the first)");
  }
  if (Record->SaveFlash) {
    TextAscii(Text, "\nflash file:        ");
    if (Record->FlashFile[0] != '\0') {
      TextAscii(Text, RESULTS_FOLDER_ASCII);
      TextAscii(Text, Record->FlashFile);
      TextAscii(Text, " (the 2 MiB from 0xFFE00000 up to 4 GiB)");
    } else {
      TextAscii(Text, "not saved: ");
      TextAscii(Text, Record->FlashProblem);
    }
  }
  TextAscii(Text, "\n\n");
}

// Appends one Secure Boot variable as JSON: its number, or null when it could not be read.
VOID JsonFlag(TEXT_BUFFER *Text, EFI_STATUS Status, UINT8 Value) {
  if (Status == EFI_SUCCESS) {
    TextDecimal(Text, Value, 1);
  } else {
    TextAscii(Text, "null");
  }
}

// Appends Ascii as a JSON string, or null when it is empty.
VOID JsonTextOrNull(TEXT_BUFFER *Text, const CHAR8 *Ascii) {
  if (Ascii[0] != '\0') {
    TextJsonString(Text, Ascii);
  } else {
    TextAscii(Text, "null");
  }
}

// Appends the build of the diagnostics as a JSON object (an unknown commit and tree as null), or null
// when the record does not name it.
VOID JsonBuild(const BUILD_IDENTITY *Build, TEXT_BUFFER *Text) {
  if (Build == nullptr) {
    TextAscii(Text, "null");
    return;
  }
  TextAscii(Text, "{\"version\": ");
  TextJsonString(Text, Build->Version);
  TextAscii(Text, ", \"commit\": ");
  JsonTextOrNull(Text, Build->Commit);
  TextAscii(Text, ", \"tree\": ");
  JsonTextOrNull(Text, Build->Tree);
  TextAscii(Text, ", \"architecture\": ");
  TextJsonString(Text, Build->Architecture);
  TextAscii(Text, "}");
}

// Appends the Secure Boot state as a JSON object, or null when it was not read.
VOID JsonSecureBoot(const RUN_RECORD *Record, TEXT_BUFFER *Text) {
  if (!Record->SecureBootKnown) {
    TextAscii(Text, "null");
    return;
  }
  TextAscii(Text, "{\"mode\": ");
  TextJsonString(Text, SecureBootModeName(SecureBootModeOf(Record->SecureBoot)));
  TextAscii(Text, ", \"SecureBoot\": ");
  JsonFlag(Text, Record->SecureBoot.SecureBootStatus, Record->SecureBoot.SecureBoot);
  TextAscii(Text, ", \"SetupMode\": ");
  JsonFlag(Text, Record->SecureBoot.SetupModeStatus, Record->SecureBoot.SetupMode);
  TextAscii(Text, "}");
}

// Makes "<Prefix>-NNNN.<Extension>" in Name (UCS-2, for Open) and "\results\<Prefix>-NNNN.<Extension>"
// in Path.
VOID ReportFileName(const CHAR8 *Prefix, UINT32 Number, const CHAR8 *Extension, CHAR16 *Name, CHAR8 *Path) {
  CHAR8 Ascii[REPORT_NAME_CHARS];
  TEXT_BUFFER Text;
  TextStart(&Text, Ascii, sizeof(Ascii));
  TextAscii(&Text, Prefix);
  TextAscii(&Text, "-");
  TextDecimal(&Text, Number, 4);
  TextAscii(&Text, ".");
  TextAscii(&Text, Extension);
  UINTN Index = 0;
  for (; Ascii[Index] != '\0'; ++Index) {
    Name[Index] = static_cast<CHAR16>(Ascii[Index]);
  }
  Name[Index] = u'\0';
  TextStart(&Text, Path, REPORT_NAME_CHARS);
  TextAscii(&Text, RESULTS_FOLDER_ASCII);
  TextAscii(&Text, Ascii);
}

// Returns C with A-Z made lower case.
CHAR16 Lower(CHAR16 C) { return C >= u'A' && C <= u'Z' ? static_cast<CHAR16>(C - u'A' + u'a') : C; }

// Returns TRUE when Name spells Ascii, which is in lower case, with its letters in any case.
BOOLEAN SameWithoutCase(const CHAR16 *Name, const CHAR8 *Ascii) {
  for (; *Ascii != '\0'; ++Name, ++Ascii) {
    if (Lower(*Name) != static_cast<CHAR16>(*Ascii)) {
      return FALSE;
    }
  }
  return *Name == u'\0';
}

// Reads Folder's entries from its start and sets *Highest to the largest report number among their
// names, 0 when there is none. Returns the first failing Read's status.
EFI_STATUS HighestNumber(EFI_FILE_PROTOCOL *Folder, UINT32 *Highest) {
  *Highest = 0;
  constexpr UINTN ROOM = sizeof(gEntry) - sizeof(CHAR16);
  for (;;) {
    UINTN Size = ROOM;
    EFI_STATUS Status = Folder->Read(Folder, &Size, gEntry);
    if (Status != EFI_SUCCESS || Size == 0) {
      return Status;
    }
    const UINTN End = Size < ROOM ? Size : ROOM;
    gEntry[End] = 0;
    gEntry[End + 1] = 0;
    UINT32 Number = ReportNumberOf(reinterpret_cast<const EFI_FILE_INFO *>(gEntry)->FileName);
    if (Number > *Highest) {
      *Highest = Number;
    }
  }
}

// Creates Name in Folder, which must not hold it, and writes and flushes Size bytes of Data. A file
// that could not be written whole is deleted again. Returns the first failing call's status; on
// success *File is the open file (deleted by the caller should a later step fail).
EFI_STATUS WriteNewFile(EFI_FILE_PROTOCOL *Folder, CHAR16 *Name, const CHAR8 *Data, UINTN Size,
                     EFI_FILE_PROTOCOL **File) {
  *File = nullptr;
  EFI_STATUS Status =
      Folder->Open(Folder, File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (Status != EFI_SUCCESS) {
    *File = nullptr;
    return Status;
  }
  UINTN Written = Size;
  Status = (*File)->Write(*File, &Written, const_cast<CHAR8 *>(Data));
  if (Status == EFI_SUCCESS && Written != Size) {
    Status = EFI_VOLUME_FULL;
  }
  if (Status == EFI_SUCCESS) {
    Status = (*File)->Flush(*File);
  }
  if (Status != EFI_SUCCESS) {
    (*File)->Delete(*File);
    *File = nullptr;
  }
  return Status;
}

// Returns EFI_WRITE_PROTECTED for a read-only volume, EFI_VOLUME_FULL when it has too little room for
// the pair, a new folder and a file of ExtraBytes more, else EFI_SUCCESS, also when the volume cannot
// tell. Asking first keeps a full volume as it was: a file system that runs out of room halfway
// through making a folder may leave a broken entry behind.
EFI_STATUS CheckRoom(EFI_FILE_PROTOCOL *Root, UINT32 ExtraBytes) {
  UINTN Size = sizeof(gVolumeInfo);
  if (Root->GetInfo(Root, &gEfiFileSystemInfoGuid, &Size, &gVolumeInfo) != EFI_SUCCESS ||
      Size < offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel)) {
    return EFI_SUCCESS;
  }
  const EFI_FILE_SYSTEM_INFO *Info = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(gVolumeInfo);
  if (Info->ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  // Each file's largest size in whole blocks and one more, a block for a new folder and one for a
  // folder that needs room for more entries.
  UINT32 Block = Info->BlockSize != 0 ? Info->BlockSize : 512;
  UINTN FileBlocks = (REPORT_BYTES_MAX + Block - 1) / Block + 1;
  UINTN ExtraBlocks = ExtraBytes == 0 ? 0 : (ExtraBytes + Block - 1) / Block + 1;
  UINT64 Needed = static_cast<UINT64>(2 * FileBlocks + ExtraBlocks + 2) * Block;
  return Info->FreeSpace < Needed ? EFI_VOLUME_FULL : EFI_SUCCESS;
}

// Closes the results folder after a failure, deleting it when this run made it.
VOID LeaveFolder(EFI_FILE_PROTOCOL *Folder, BOOLEAN MadeFolder) {
  if (MadeFolder) {
    Folder->Delete(Folder);
  } else {
    Folder->Close(Folder);
  }
}

// Records a failed step in Outcome and returns its status.
EFI_STATUS SaveFailed(REPORT_OUTCOME *Outcome, const CHAR8 *Step, EFI_STATUS Status) {
  Outcome->Step = Step;
  Outcome->Status = Status;
  return Status;
}

// Notes in the record why the flash window was not saved as Name: What, and the status described.
VOID FlashNotSaved(RUN_RECORD *Record, const CHAR8 *Name, const CHAR8 *What, EFI_STATUS Status) {
  TEXT_BUFFER Text;
  TextStart(&Text, Record->FlashProblem, sizeof(Record->FlashProblem));
  TextAscii(&Text, Name);
  TextAscii(&Text, ": ");
  TextAscii(&Text, What);
  if (Status != EFI_SUCCESS) {
    const CHAR8 *Described = ReportStatusText(Status);
    TextAscii(&Text, ", ");
    TextAscii(&Text, Described != nullptr ? Described : "error");
    TextAscii(&Text, " (");
    TextStatus(&Text, Status);
    TextAscii(&Text, ")");
  }
}

// Saves the record's copy of the flash window as flash-<Number>.rom in Folder when the settings ask
// for it: after the volume has said it has the room, never over a file of that name, and deleted
// again when it cannot be written whole. Notes the file's name, or why it was not saved, in the
// record. Returns the open file, which the caller deletes should the pair fail, or NULL.
EFI_FILE_PROTOCOL *SaveFlashCopy(EFI_FILE_PROTOCOL *Root, EFI_FILE_PROTOCOL *Folder, UINT32 Number,
                                 RUN_RECORD *Record) {
  Record->FlashFile[0] = '\0';
  if (!Record->SaveFlash || Record->FlashProblem[0] != '\0') {
    return nullptr;
  }
  CHAR16 Name[REPORT_NAME_CHARS];
  CHAR8 Path[REPORT_NAME_CHARS];
  ReportFileName("flash", Number, "rom", Name, Path);
  const CHAR8 *Shown = Path + sizeof(RESULTS_FOLDER_ASCII) - 1;
  if (Record->FlashCopy == nullptr) {
    FlashNotSaved(Record, Shown, "no copy of the flash window was made", EFI_SUCCESS);
    return nullptr;
  }
  EFI_STATUS Status = CheckRoom(Root, BOOT_ROM_WINDOW_BYTES);
  if (Status != EFI_SUCCESS) {
    FlashNotSaved(Record, Shown, "no room for its 2 MiB on the volume", Status);
    return nullptr;
  }
  // The numbering passes over every flash file there, so a file of this name was put there by hand.
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Folder->Open(Folder, &File, Name, EFI_FILE_MODE_READ, 0);
  if (Status == EFI_SUCCESS) {
    File->Close(File);
    FlashNotSaved(Record, Shown, "a file of that name is there already and was kept", EFI_SUCCESS);
    return nullptr;
  }
  if (Status != EFI_NOT_FOUND) {
    FlashNotSaved(Record, Shown, "looking for a file of that name failed", Status);
    return nullptr;
  }
  Status = WriteNewFile(Folder, Name, reinterpret_cast<const CHAR8 *>(Record->FlashCopy), BOOT_ROM_WINDOW_BYTES, &File);
  if (Status != EFI_SUCCESS) {
    FlashNotSaved(Record, Shown, "writing it failed", Status);
    return nullptr;
  }
  TEXT_BUFFER Text;
  TextStart(&Text, Record->FlashFile, sizeof(Record->FlashFile));
  TextAscii(&Text, Shown);
  return File;
}

}  // namespace

// Builds the text report: the machine, the run, and the results table.
VOID ReportBuildText(const RUN_RECORD *Record, UINT32 Number, TEXT_BUFFER *Text) {
  TextHeader(Record, Number, Text);
  if (Record->CyclesWithResults == 0) {
    TextAscii(Text, "no results: ");
    TextAscii(Text, Record->Problem[0] != '\0' ? Record->Problem : "the module gave none");
    TextAscii(Text, "\n");
    return;
  }
  TextAscii(Text, "No.  Test                                     Result  Code        Message\n"
                  "---  ---------------------------------------  ------  ----------  -------\n");
  const RECORD_CYCLE *Cycle = &Record->First;
  for (UINTN Index = 0; Index < Cycle->RowCount; ++Index) {
    const RECORD_ROW *Row = &Cycle->Rows[Index];
    TextDecimal(Text, Row->Number, 1);
    TextPadTo(Text, 5);
    TextAscii(Text, Row->Name);
    TextPadTo(Text, 46);
    TextAscii(Text, Row->Pass ? "PASS" : "FAIL");
    TextPadTo(Text, 54);
    TextHex32(Text, Row->Code);
    if (!Row->Pass) {
      TextAscii(Text, "  ");
      TextAscii(Text, Row->Message);
    }
    TextAscii(Text, "\n");
    CHAR8 Reason[EXPLAIN_REASON_CHARS + 64];
    TEXT_BUFFER Why;
    TextStart(&Why, Reason, sizeof(Reason));
    if (!Row->Pass && Record->Explained && ExplainTestReason(&Record->Explanation, Row->Number, Row->Code, FALSE, &Why)) {
      TextAscii(Text, "     why: ");
      TextAscii(Text, Reason);
      TextAscii(Text, "\n");
    }
  }
  UINTN Failures = RecordFailures(Cycle);
  TextAscii(Text, "\nverdict: ");
  if (Failures == 0) {
    TextAscii(Text, "all tests passed\n");
  } else {
    TextDecimal(Text, static_cast<UINT32>(Failures), 1);
    TextAscii(Text, " of ");
    TextDecimal(Text, static_cast<UINT32>(Cycle->RowCount), 1);
    TextAscii(Text, " tests failed\n");
  }
}

// Builds the JSON report: romcheck's fields, then the build of the diagnostics, the machine's firmware,
// the time and the run.
VOID ReportBuildJson(const RUN_RECORD *Record, UINT32 Number, TEXT_BUFFER *Text) {
  BOOLEAN HaveResults = Record->CyclesWithResults != 0;
  TextAscii(Text, "{\"tests\": [");
  for (UINTN Index = 0; HaveResults && Index < Record->First.RowCount; ++Index) {
    const RECORD_ROW *Row = &Record->First.Rows[Index];
    TextAscii(Text, Index == 0 ? "\n  {\"number\": " : ",\n  {\"number\": ");
    TextDecimal(Text, Row->Number, 1);
    TextAscii(Text, ", \"name\": ");
    TextJsonString(Text, Row->Name);
    TextAscii(Text, ", \"code\": ");
    TextDecimal(Text, Row->Code, 1);
    TextAscii(Text, ", \"message\": ");
    TextJsonString(Text, Row->Pass ? "" : Row->Message);
    TextAscii(Text, Row->Pass ? ", \"pass\": true}" : ", \"pass\": false}");
  }
  TextAscii(Text, "\n ],\n \"firmware_version\": ");
  if (HaveResults) {
    TextJsonString(Text, Record->First.FirmwareVersion);
  } else {
    TextAscii(Text, "null");
  }
  // The flash is read in place, not from a file: there is no image size and nothing outside it.
  TextAscii(Text, ",\n \"image_bytes\": null,\n \"reads_outside_image\": null,\n \"explanation\": ");
  if (Record->Explained) {
    ExplainJson(&Record->Explanation, Text);
  } else {
    TextAscii(Text, "null");
  }
  TextAscii(Text, ",\n \"flash_file\": ");
  JsonTextOrNull(Text, Record->FlashFile);
  TextAscii(Text, ",\n \"flash_problem\": ");
  JsonTextOrNull(Text, Record->SaveFlash ? Record->FlashProblem : "");
  TextAscii(Text, ",\n \"diagnostics\": ");
  JsonBuild(Record->Build, Text);
  TextAscii(Text, ",\n \"firmware_vendor\": ");
  TextJsonString(Text, Record->FirmwareVendor);
  TextAscii(Text, ",\n \"firmware_revision\": ");
  TextDecimal(Text, Record->FirmwareRevision, 1);
  TextAscii(Text, ",\n \"machine\": ");
  MachineJson(&Record->Machine, Text);
  TextAscii(Text, ",\n \"secure_boot\": ");
  JsonSecureBoot(Record, Text);
  TextAscii(Text, ",\n \"refused_file\": ");
  JsonTextOrNull(Text, Record->RefusedFile);
  TextAscii(Text, ",\n \"time\": ");
  if (Record->TimeStatus == EFI_SUCCESS) {
    TextAscii(Text, "\"");
    TextTime(Text, &Record->Time, 'T');
    TextAscii(Text, "\"");
  } else {
    TextAscii(Text, "null");
  }
  TextAscii(Text, ",\n \"time_zone_minutes\": ");
  // 0x07FF is the firmware's "unspecified"; any other value is the clock's offset in minutes.
  if (Record->TimeStatus == EFI_SUCCESS && Record->Time.TimeZone != 0x07FF) {
    INT16 Zone = Record->Time.TimeZone;
    if (Zone < 0) {
      TextAscii(Text, "-");
    }
    TextDecimal(Text, static_cast<UINT32>(Zone < 0 ? -Zone : Zone), 1);
  } else {
    TextAscii(Text, "null");
  }
  TextAscii(Text, ",\n \"run\": ");
  TextDecimal(Text, Number, 1);
  TextAscii(Text, ",\n \"cycles\": ");
  TextDecimal(Text, Record->CyclesRun, 1);
  TextAscii(Text, ",\n \"cycles_differing\": ");
  TextDecimal(Text, Record->CyclesDiffering, 1);
  TextAscii(Text, ",\n \"problem\": ");
  if (HaveResults || Record->Problem[0] == '\0') {
    TextAscii(Text, "null");
  } else {
    TextJsonString(Text, Record->Problem);
  }
  TextAscii(Text, "}\n");
}

// Opens or makes the results folder, numbers the pair after the highest number in it, saves the flash
// window when asked, and writes the pair; undoes what it made when a step fails.
EFI_STATUS ReportSave(EFI_FILE_PROTOCOL *Root, RUN_RECORD *Record, REPORT_OUTCOME *Outcome) {
  Outcome->Status = EFI_SUCCESS;
  Outcome->Step = nullptr;
  Outcome->Number = 0;
  Outcome->TextPath[0] = '\0';
  Outcome->JsonPath[0] = '\0';
  Outcome->Reason = nullptr;

  // Nothing is opened for writing before the volume has said it takes writes and has the room.
  EFI_STATUS Status = CheckRoom(Root, 0);
  if (Status != EFI_SUCCESS) {
    return SaveFailed(Outcome, "checking the volume", Status);
  }
  EFI_FILE_PROTOCOL *Folder = nullptr;
  BOOLEAN MadeFolder = FALSE;
  Status = Root->Open(Root, &Folder, gResultsFolder, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (Status == EFI_NOT_FOUND) {
    MadeFolder = TRUE;
    Status = Root->Open(Root, &Folder, gResultsFolder,
                        EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
  }
  if (Status != EFI_SUCCESS) {
    return SaveFailed(Outcome, MadeFolder ? "creating the folder \\results" : "opening the folder \\results", Status);
  }

  // The new pair comes after the highest number there, so that the numbers keep the order of the
  // runs; none is ever taken twice, even when an earlier pair was removed.
  // At the last number nothing is written: a number taken again would break that order.
  UINT32 Highest = 0;
  const CHAR8 *Step = "reading the folder \\results";
  Status = HighestNumber(Folder, &Highest);
  if (Status == EFI_SUCCESS && Highest >= REPORT_NUMBER_MAX) {
    Status = EFI_OUT_OF_RESOURCES;
    Step = "numbering the report: move \\results off this disk";
    Outcome->Reason = "no number is left after run-9999";
  }
  if (Status != EFI_SUCCESS) {
    LeaveFolder(Folder, MadeFolder);
    return SaveFailed(Outcome, Step, Status);
  }
  UINT32 Number = Highest + 1;
  CHAR16 TextName[REPORT_NAME_CHARS];
  CHAR16 JsonName[REPORT_NAME_CHARS];
  ReportFileName("run", Number, "txt", TextName, Outcome->TextPath);
  ReportFileName("run", Number, "json", JsonName, Outcome->JsonPath);
  Outcome->Number = Number;
  // The flash file comes first, so that the report can name it or say why it is not there.
  EFI_FILE_PROTOCOL *FlashFile = SaveFlashCopy(Root, Folder, Number, Record);

  TEXT_BUFFER Text;
  TextStart(&Text, gReportText, sizeof(gReportText));
  ReportBuildText(Record, Number, &Text);
  TEXT_BUFFER Json;
  TextStart(&Json, gReportJson, sizeof(gReportJson));
  ReportBuildJson(Record, Number, &Json);

  EFI_FILE_PROTOCOL *TextFile = nullptr;
  EFI_FILE_PROTOCOL *JsonFile = nullptr;
  Step = "writing the text report";
  Status = WriteNewFile(Folder, TextName, Text.Data, Text.Length, &TextFile);
  if (Status == EFI_SUCCESS) {
    Step = "writing the JSON report";
    Status = WriteNewFile(Folder, JsonName, Json.Data, Json.Length, &JsonFile);
  }
  if (Status == EFI_SUCCESS) {
    TextFile->Close(TextFile);
    JsonFile->Close(JsonFile);
    if (FlashFile != nullptr) {
      FlashFile->Close(FlashFile);
    }
    Folder->Close(Folder);
    return EFI_SUCCESS;
  }
  // Half a pair is not kept: the text report goes when the JSON one cannot be written, and a flash
  // file that no report names goes with them.
  if (TextFile != nullptr) {
    TextFile->Delete(TextFile);
  }
  if (FlashFile != nullptr) {
    FlashFile->Delete(FlashFile);
    Record->FlashFile[0] = '\0';
  }
  LeaveFolder(Folder, MadeFolder);
  Outcome->TextPath[0] = '\0';
  Outcome->JsonPath[0] = '\0';
  return SaveFailed(Outcome, Step, Status);
}

// Describes the statuses a full, read-only or missing volume gives.
const CHAR8 *ReportStatusText(EFI_STATUS Status) {
  switch (Status) {
    case EFI_VOLUME_FULL:
      return "the volume is full";
    case EFI_WRITE_PROTECTED:
      return "the volume is write-protected";
    case EFI_ACCESS_DENIED:
      return "access denied";
    case EFI_MEDIA_CHANGED:
      return "the medium was changed";
    case EFI_NO_MEDIA:
      return "no medium";
    case EFI_DEVICE_ERROR:
      return "device error";
    case EFI_VOLUME_CORRUPTED:
      return "the file system is damaged";
    default:
      return nullptr;
  }
}

// Says why saving failed: the outcome's own reason, else its status described, else "error".
const CHAR8 *ReportFailureText(const REPORT_OUTCOME *Outcome) {
  if (Outcome->Reason != nullptr) {
    return Outcome->Reason;
  }
  const CHAR8 *Text = ReportStatusText(Outcome->Status);
  return Text != nullptr ? Text : "error";
}

// Reads the number of a report file's or a flash file's name, 0 for a name that is not one.
UINT32 ReportNumberOf(const CHAR16 *Name) {
  const BOOLEAN Report = Lower(Name[0]) == u'r' && Lower(Name[1]) == u'u' && Lower(Name[2]) == u'n' && Name[3] == u'-';
  const BOOLEAN Flash = Lower(Name[0]) == u'f' && Lower(Name[1]) == u'l' && Lower(Name[2]) == u'a' &&
                        Lower(Name[3]) == u's' && Lower(Name[4]) == u'h' && Name[5] == u'-';
  if (!Report && !Flash) {
    return 0;
  }
  const CHAR16 *Digits = Name + (Report ? 4 : 6);
  UINT32 Number = 0;
  for (UINTN Index = 0; Index < 4; ++Index) {
    if (Digits[Index] < u'0' || Digits[Index] > u'9') {
      return 0;
    }
    Number = Number * 10 + static_cast<UINT32>(Digits[Index] - u'0');
  }
  if (Report) {
    return SameWithoutCase(Digits + 4, ".txt") || SameWithoutCase(Digits + 4, ".json") ? Number : 0;
  }
  return SameWithoutCase(Digits + 4, ".rom") ? Number : 0;
}
