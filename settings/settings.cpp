// Settings file parsing. Every value is checked for its length and its
// characters before it is kept; the first bad line refuses the whole file.
#include "settings/settings.h"

namespace {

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

// Copies Length bytes and a NUL into Destination.
VOID CopyText(CHAR8 *Destination, const CHAR8 *Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    Destination[Index] = Source[Index];
  }
  Destination[Length] = '\0';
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

// Checks Length bytes of Value against Key's rules and stores it in Settings; returns NULL or the
// reason for refusing it.
const CHAR8 *StoreValue(const SETTING_KEY &Key, const CHAR8 *Value, UINTN ValueLength, LAUNCHER_SETTINGS *Settings) {
  if (Key.Kind == SettingWords) {
    if (SameText(Value, ValueLength, Key.Off)) {
      Settings->*Key.Flag = FALSE;
    } else if (SameText(Value, ValueLength, Key.On)) {
      Settings->*Key.Flag = TRUE;
    } else {
      return Key.Refusal;
    }
    return nullptr;
  }
  if (Key.Kind == SettingNumber) {
    // At most four digits, no leading zero: the value cannot overflow before it is compared.
    if (ValueLength == 0 || ValueLength > 4 || Value[0] == '0') {
      return Key.Refusal;
    }
    UINT32 Number = 0;
    for (UINTN Index = 0; Index < ValueLength; ++Index) {
      if (Value[Index] < '0' || Value[Index] > '9') {
        return Key.Refusal;
      }
      Number = Number * 10 + static_cast<UINT32>(Value[Index] - '0');
    }
    if (Number > Key.Most) {
      return Key.Refusal;
    }
    Settings->*Key.Number = Number;
    return nullptr;
  }
  if ((Key.Kind == SettingText && ValueLength > Key.Most) ||
      (Key.Kind == SettingUrl && (ValueLength == 0 || ValueLength > Key.Most))) {
    return Key.Refusal;
  }
  if (Key.Kind == SettingUrl) {
    const CHAR8 *Refusal = CheckReportUrl(Value, ValueLength);
    if (Refusal != nullptr) {
      return Refusal;
    }
  }
  if (Key.Kind == SettingFolder) {
    if (ValueLength == 0 || ValueLength > Key.Most) {
      return Key.Refusal;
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
  }
  CopyText(Settings->*Key.Text, Value, ValueLength);
  Settings->*Key.Length = ValueLength;
  Settings->*Key.Given = TRUE;
  return nullptr;
}

// Returns the length of a terminated text.
UINTN TextLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') {
    ++Length;
  }
  return Length;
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
  for (UINTN Index = 0; Index < SETTING_KEY_COUNT; ++Index) {
    if (SameText(Line, KeyLength, SETTING_KEYS[Index].Name)) {
      // One bit per key, to find a key given twice.
      UINT32 Key = 1u << Index;
      if ((*Seen & Key) != 0) {
        return "key given twice";
      }
      *Seen |= Key;
      return StoreValue(SETTING_KEYS[Index], Line + KeyLength + 1, Length - KeyLength - 1, Settings);
    }
  }
  return "unknown key";
}

}  // namespace

// Resets Settings to each key's default, a text to none; returns nothing.
VOID SettingsDefaults(LAUNCHER_SETTINGS *Settings) {
  for (const SETTING_KEY &Key : SETTING_KEYS) {
    if (Key.Default != nullptr) {
      StoreValue(Key, Key.Default, TextLength(Key.Default), Settings);
    } else if (Key.Text != nullptr) {
      (Settings->*Key.Text)[0] = '\0';
      Settings->*Key.Length = 0;
      Settings->*Key.Given = FALSE;
    }
  }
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
