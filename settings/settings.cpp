// Settings file parsing. Every value is checked for its length and its
// characters before it is kept; the first bad line refuses the whole file.
#include "settings/settings.h"

namespace {

// One bit per key, to find a key given twice.
constexpr UINT32 KEY_BIOS_VERSION = 1;
constexpr UINT32 KEY_RUNTIME_FILES = 2;
constexpr UINT32 KEY_PRELOAD_SERVICE = 4;
constexpr UINT32 KEY_CYCLES = 8;
constexpr UINT32 KEY_WAIT_FOR_FLASH = 16;
constexpr UINT32 KEY_WHEN_DONE = 32;
constexpr UINT32 KEY_MACHINE_LINES = 64;
constexpr UINT32 KEY_SAVE_FLASH = 128;
constexpr UINT32 KEY_REPORT_URL = 256;

// Returns TRUE when Length bytes at Text equal the terminated Word.
BOOLEAN SameText(const CHAR8 *Text, UINTN Length, const CHAR8 *Word) {
  UINTN Index = 0;
  for (; Index < Length; ++Index) {
    if (Word[Index] == '\0' || Word[Index] != Text[Index]) {
      return FALSE;
    }
  }
  return Word[Index] == '\0';
}

// Returns TRUE for a character allowed in a directory name: letters, digits, '_', '-', '.', '/'.
BOOLEAN IsPathCharacter(CHAR8 Character) {
  return (Character >= 'a' && Character <= 'z') || (Character >= 'A' && Character <= 'Z') ||
         (Character >= '0' && Character <= '9') || Character == '_' || Character == '-' || Character == '.' ||
         Character == '/';
}

// Returns TRUE when Length bytes at Text equal the terminated upper-case Word, letters in either case.
BOOLEAN SameTextAnyCase(const CHAR8 *Text, UINTN Length, const CHAR8 *Word) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    CHAR8 Character = Text[Index] >= 'a' && Text[Index] <= 'z' ? static_cast<CHAR8>(Text[Index] - 'a' + 'A')
                                                                : Text[Index];
    if (Word[Index] == '\0' || Word[Index] != Character) {
      return FALSE;
    }
  }
  return Word[Length] == '\0';
}

// The device names of FAT that take no number; COM and LPT take one from 1 to 9.
constexpr const CHAR8 *DEVICE_NAMES[] = {"CON", "PRN", "AUX", "NUL"};

// Returns TRUE when a directory name is one that FAT file systems and their drivers take for a device
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9), in either case, with or without an extension.
BOOLEAN IsDeviceName(const CHAR8 *Name, UINTN Length) {
  UINTN Base = 0;
  while (Base < Length && Name[Base] != '.') {
    ++Base;
  }
  for (const CHAR8 *Device : DEVICE_NAMES) {
    if (SameTextAnyCase(Name, Base, Device)) {
      return TRUE;
    }
  }
  return Base == 4 && Name[3] >= '1' && Name[3] <= '9' &&
         (SameTextAnyCase(Name, 3, "COM") || SameTextAnyCase(Name, 3, "LPT"));
}

// Returns NULL when the directory names of a runtime-files value are all real ones, else the reason:
// no "." or ".." (the value must not leave or restate its directory), no empty name ("//") and no
// device name.
const CHAR8 *CheckDirectoryNames(const CHAR8 *Value, UINTN Length) {
  UINTN Start = 0;
  while (Start <= Length) {
    UINTN End = Start;
    while (End < Length && Value[End] != '/') {
      ++End;
    }
    UINTN NameLength = End - Start;
    if (SameText(Value + Start, NameLength, "..")) {
      return "runtime-files must not name a parent directory";
    }
    if (SameText(Value + Start, NameLength, ".")) {
      return "runtime-files must not hold '.' as a directory name";
    }
    // An empty name is allowed only as the leading '/' of an absolute value or behind a trailing '/'.
    if (NameLength == 0 && Start != 0 && End != Length) {
      return "runtime-files must not hold an empty directory name ('//')";
    }
    if (IsDeviceName(Value + Start, NameLength)) {
      return "runtime-files must not name a device of FAT (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9)";
    }
    Start = End + 1;
  }
  return nullptr;
}

// Returns TRUE for a letter or a digit.
BOOLEAN IsAlphanumeric(CHAR8 Character) {
  return (Character >= 'a' && Character <= 'z') || (Character >= 'A' && Character <= 'Z') ||
         (Character >= '0' && Character <= '9');
}

// Returns NULL when a report-url value is http://HOST[:PORT]/PATH/ (a host of letters, digits, '.' and
// '-'; a port from 1 to 65535; a path of letters, digits and . _ ~ - / that ends with '/' and names no
// empty, "." or ".." folder), else the reason.
const CHAR8 *CheckReportUrl(const CHAR8 *Value, UINTN Length) {
  if (Length == 0 || Length > REPORT_URL_MAX) {
    return "report-url must have 1 to 200 characters";
  }
  constexpr CHAR8 SCHEME[] = "http://";
  constexpr UINTN SCHEME_LENGTH = sizeof(SCHEME) - 1;
  if (Length < SCHEME_LENGTH || !SameText(Value, SCHEME_LENGTH, SCHEME)) {
    return "report-url must begin with http:// (the firmware's HTTP protocol sends no https)";
  }
  UINTN Index = SCHEME_LENGTH;
  UINTN HostStart = Index;
  while (Index < Length && (IsAlphanumeric(Value[Index]) || Value[Index] == '.' || Value[Index] == '-')) {
    ++Index;
  }
  if (Index == HostStart || (Index < Length && Value[Index] != ':' && Value[Index] != '/')) {
    return "report-url must name a host of letters, digits, '.' and '-'";
  }
  if (Index < Length && Value[Index] == ':') {
    ++Index;
    UINTN DigitsStart = Index;
    UINT32 Port = 0;
    while (Index < Length && Value[Index] >= '0' && Value[Index] <= '9' && Index - DigitsStart < 5) {
      Port = Port * 10 + static_cast<UINT32>(Value[Index] - '0');
      ++Index;
    }
    if (Index == DigitsStart || Value[DigitsStart] == '0' || Port > 65535 || (Index < Length && Value[Index] != '/')) {
      return "report-url's port must be a number from 1 to 65535";
    }
  }
  if (Index == Length || Value[Length - 1] != '/') {
    return "report-url must end with '/': the folder the reports go in";
  }
  UINTN FolderStart = Index + 1;
  for (UINTN Char = Index + 1; Char < Length; ++Char) {
    CHAR8 C = Value[Char];
    if (C == '/') {
      UINTN FolderLength = Char - FolderStart;
      if (FolderLength == 0 || SameText(Value + FolderStart, FolderLength, ".") ||
          SameText(Value + FolderStart, FolderLength, "..")) {
        return "report-url's path must not name an empty, '.' or '..' folder";
      }
      FolderStart = Char + 1;
    } else if (!IsAlphanumeric(C) && C != '.' && C != '_' && C != '~' && C != '-') {
      return "report-url's path may hold only letters, digits and . _ ~ - /";
    }
  }
  return nullptr;
}

// Stores a yes/no value in *Flag; returns FALSE when the value is neither.
BOOLEAN ParseYesNo(const CHAR8 *Value, UINTN Length, BOOLEAN *Flag) {
  if (SameText(Value, Length, "yes")) {
    *Flag = TRUE;
  } else if (SameText(Value, Length, "no")) {
    *Flag = FALSE;
  } else {
    return FALSE;
  }
  return TRUE;
}

// Copies Length bytes and a NUL into Destination.
VOID CopyText(CHAR8 *Destination, const CHAR8 *Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    Destination[Index] = Source[Index];
  }
  Destination[Length] = '\0';
}

// Checks one key=value line and stores its value; returns NULL or the reason for refusing it.
const CHAR8 *ParseLine(const CHAR8 *Line, UINTN Length, LAUNCHER_SETTINGS *Settings, UINT32 *Seen) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (static_cast<UINT8>(Line[Index]) < 0x20 || static_cast<UINT8>(Line[Index]) > 0x7E) {
      return "character outside printable ASCII";
    }
  }
  UINTN KeyLength = 0;
  while (KeyLength < Length && Line[KeyLength] != '=') {
    ++KeyLength;
  }
  if (KeyLength == Length) {
    return "no '=' in line";
  }
  const CHAR8 *Value = Line + KeyLength + 1;
  UINTN ValueLength = Length - KeyLength - 1;

  UINT32 Key = 0;
  if (SameText(Line, KeyLength, "bios-version")) {
    Key = KEY_BIOS_VERSION;
  } else if (SameText(Line, KeyLength, "runtime-files")) {
    Key = KEY_RUNTIME_FILES;
  } else if (SameText(Line, KeyLength, "preload-service")) {
    Key = KEY_PRELOAD_SERVICE;
  } else if (SameText(Line, KeyLength, "cycles")) {
    Key = KEY_CYCLES;
  } else if (SameText(Line, KeyLength, "wait-for-flash")) {
    Key = KEY_WAIT_FOR_FLASH;
  } else if (SameText(Line, KeyLength, "when-done")) {
    Key = KEY_WHEN_DONE;
  } else if (SameText(Line, KeyLength, "machine-lines")) {
    Key = KEY_MACHINE_LINES;
  } else if (SameText(Line, KeyLength, "save-flash")) {
    Key = KEY_SAVE_FLASH;
  } else if (SameText(Line, KeyLength, "report-url")) {
    Key = KEY_REPORT_URL;
  } else {
    return "unknown key";
  }
  if ((*Seen & Key) != 0) {
    return "key given twice";
  }
  *Seen |= Key;

  if (Key == KEY_BIOS_VERSION) {
    if (ValueLength > BIOS_VERSION_MAX) {
      return "bios-version longer than 127 characters (the module reads at most 127)";
    }
    CopyText(Settings->BiosVersion, Value, ValueLength);
    Settings->BiosVersionLength = ValueLength;
    Settings->HasBiosVersion = TRUE;
  } else if (Key == KEY_RUNTIME_FILES) {
    if (ValueLength == 0 || ValueLength > RUNTIME_FILES_MAX) {
      return "runtime-files must have 1 to 127 characters";
    }
    for (UINTN Index = 0; Index < ValueLength; ++Index) {
      if (!IsPathCharacter(Value[Index])) {
        return "runtime-files may hold only letters, digits and _ - . /";
      }
    }
    const CHAR8 *Refusal = CheckDirectoryNames(Value, ValueLength);
    if (Refusal != nullptr) {
      return Refusal;
    }
    CopyText(Settings->RuntimeFiles, Value, ValueLength);
    Settings->RuntimeFilesLength = ValueLength;
    Settings->HasRuntimeFiles = TRUE;
  } else if (Key == KEY_PRELOAD_SERVICE) {
    if (!ParseYesNo(Value, ValueLength, &Settings->PreloadService)) {
      return "preload-service must be yes or no";
    }
  } else if (Key == KEY_WAIT_FOR_FLASH) {
    if (!ParseYesNo(Value, ValueLength, &Settings->WaitForFlash)) {
      return "wait-for-flash must be yes or no";
    }
  } else if (Key == KEY_SAVE_FLASH) {
    if (!ParseYesNo(Value, ValueLength, &Settings->SaveFlash)) {
      return "save-flash must be yes or no";
    }
  } else if (Key == KEY_REPORT_URL) {
    const CHAR8 *Refusal = CheckReportUrl(Value, ValueLength);
    if (Refusal != nullptr) {
      return Refusal;
    }
    CopyText(Settings->ReportUrl, Value, ValueLength);
    Settings->HasReportUrl = TRUE;
  } else if (Key == KEY_WHEN_DONE) {
    if (SameText(Value, ValueLength, "wait-key")) {
      Settings->PowerOffWhenDone = FALSE;
    } else if (SameText(Value, ValueLength, "power-off")) {
      Settings->PowerOffWhenDone = TRUE;
    } else {
      return "when-done must be wait-key or power-off";
    }
  } else if (Key == KEY_MACHINE_LINES) {
    if (SameText(Value, ValueLength, "serial")) {
      Settings->MachineLinesOnConsole = FALSE;
    } else if (SameText(Value, ValueLength, "serial-or-console")) {
      Settings->MachineLinesOnConsole = TRUE;
    } else {
      return "machine-lines must be serial or serial-or-console";
    }
  } else {
    // At most four digits, no leading zero: the value cannot overflow before it is compared.
    if (ValueLength == 0 || ValueLength > 4 || Value[0] == '0') {
      return "cycles must be a number from 1 to 1000";
    }
    UINT32 Cycles = 0;
    for (UINTN Index = 0; Index < ValueLength; ++Index) {
      if (Value[Index] < '0' || Value[Index] > '9') {
        return "cycles must be a number from 1 to 1000";
      }
      Cycles = Cycles * 10 + static_cast<UINT32>(Value[Index] - '0');
    }
    if (Cycles > CYCLES_MAX) {
      return "cycles must be a number from 1 to 1000";
    }
    Settings->Cycles = Cycles;
  }
  return nullptr;
}

}  // namespace

// Resets Settings to the defaults; returns nothing.
VOID SettingsDefaults(LAUNCHER_SETTINGS *Settings) {
  Settings->HasBiosVersion = FALSE;
  Settings->BiosVersion[0] = '\0';
  Settings->BiosVersionLength = 0;
  Settings->HasRuntimeFiles = FALSE;
  Settings->RuntimeFiles[0] = '\0';
  Settings->RuntimeFilesLength = 0;
  Settings->PreloadService = FALSE;
  Settings->Cycles = 1;
  Settings->WaitForFlash = FALSE;
  Settings->PowerOffWhenDone = FALSE;
  Settings->MachineLinesOnConsole = FALSE;
  Settings->SaveFlash = FALSE;
  Settings->HasReportUrl = FALSE;
  Settings->ReportUrl[0] = '\0';
}

// Parses the settings text line by line; returns EFI_SUCCESS, or EFI_INVALID_PARAMETER for the first
// bad line with Settings back at the defaults.
EFI_STATUS SettingsParse(const CHAR8 *Text, UINTN Size, LAUNCHER_SETTINGS *Settings, UINTN *BadLine,
                         const CHAR8 **Reason) {
  if (Settings == nullptr || BadLine == nullptr || Reason == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SettingsDefaults(Settings);
  *BadLine = 0;
  *Reason = nullptr;
  if (Text == nullptr && Size != 0) {
    *Reason = "no settings text";
    return EFI_INVALID_PARAMETER;
  }
  if (Size > SETTINGS_FILE_MAX) {
    *Reason = "settings file larger than 4096 bytes";
    return EFI_INVALID_PARAMETER;
  }
  // Editors that save UTF-16 put its byte-order mark first; such a file is no ASCII text at all.
  if (Size >= 2 && ((static_cast<UINT8>(Text[0]) == 0xFF && static_cast<UINT8>(Text[1]) == 0xFE) ||
                    (static_cast<UINT8>(Text[0]) == 0xFE && static_cast<UINT8>(Text[1]) == 0xFF))) {
    *BadLine = 1;
    *Reason = "the file is saved as UTF-16 text; save it as ASCII (or UTF-8)";
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Seen = 0;
  UINTN LineNumber = 0;
  UINTN Start = 0;
  // A UTF-8 byte-order mark says nothing about the ASCII lines that follow it.
  if (Size >= 3 && static_cast<UINT8>(Text[0]) == 0xEF && static_cast<UINT8>(Text[1]) == 0xBB &&
      static_cast<UINT8>(Text[2]) == 0xBF) {
    Start = 3;
  }
  while (Start < Size) {
    UINTN End = Start;
    while (End < Size && Text[End] != '\n') {
      ++End;
    }
    ++LineNumber;
    UINTN Length = End - Start;
    if (Length != 0 && Text[Start + Length - 1] == '\r') {
      --Length;
    }
    if (Length != 0 && Text[Start] != '#') {
      const CHAR8 *Refusal = ParseLine(Text + Start, Length, Settings, &Seen);
      if (Refusal != nullptr) {
        // Nothing of a refused file is kept: the lines before the bad one are undone too.
        SettingsDefaults(Settings);
        *BadLine = LineNumber;
        *Reason = Refusal;
        return EFI_INVALID_PARAMETER;
      }
    }
    Start = End + 1;
  }
  return EFI_SUCCESS;
}
