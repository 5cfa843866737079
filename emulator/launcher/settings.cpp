// Settings file parsing. Every value is checked for its length and its
// characters before it is kept; the first bad line refuses the whole file.
#include "emulator/launcher/settings.h"

namespace {

// Returns TRUE when Length bytes at Text equal the terminated Word.
BOOLEAN _SameText(const CHAR8 *Text, UINTN Length, const CHAR8 *Word) {
  UINTN Index = 0;
  for (; Index < Length; ++Index) {
    if (Word[Index] == '\0' || Word[Index] != Text[Index]) {
      return FALSE;
    }
  }
  return Word[Index] == '\0';
}

// Returns TRUE for a character allowed in a directory name: letters, digits, '_', '-', '.', '/'.
BOOLEAN _IsPathCharacter(CHAR8 Character) {
  return (Character >= 'a' && Character <= 'z') || (Character >= 'A' && Character <= 'Z') ||
         (Character >= '0' && Character <= '9') || Character == '_' || Character == '-' || Character == '.' ||
         Character == '/';
}

// Copies Length bytes and a NUL into Destination.
VOID _CopyText(CHAR8 *Destination, const CHAR8 *Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    Destination[Index] = Source[Index];
  }
  Destination[Length] = '\0';
}

// Checks one key=value line and stores its value; returns NULL or the reason for refusing it.
const CHAR8 *_ParseLine(const CHAR8 *Line, UINTN Length, LAUNCHER_SETTINGS *Settings, UINT32 *Seen) {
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

  UINT32 Key;
  if (_SameText(Line, KeyLength, "bios-version")) {
    Key = 1;
    if (ValueLength > BIOS_VERSION_MAX) {
      return "bios-version longer than 255 characters";
    }
    _CopyText(Settings->BiosVersion, Value, ValueLength);
    Settings->BiosVersionLength = ValueLength;
    Settings->HasBiosVersion = TRUE;
  } else if (_SameText(Line, KeyLength, "runtime-files")) {
    Key = 2;
    if (ValueLength == 0 || ValueLength > RUNTIME_FILES_MAX) {
      return "runtime-files must have 1 to 127 characters";
    }
    for (UINTN Index = 0; Index < ValueLength; ++Index) {
      if (!_IsPathCharacter(Value[Index])) {
        return "runtime-files may hold only letters, digits and _ - . /";
      }
    }
    _CopyText(Settings->RuntimeFiles, Value, ValueLength);
    Settings->RuntimeFilesLength = ValueLength;
    Settings->HasRuntimeFiles = TRUE;
  } else if (_SameText(Line, KeyLength, "preload-service")) {
    Key = 4;
    if (_SameText(Value, ValueLength, "yes")) {
      Settings->PreloadService = TRUE;
    } else if (_SameText(Value, ValueLength, "no")) {
      Settings->PreloadService = FALSE;
    } else {
      return "preload-service must be yes or no";
    }
  } else if (_SameText(Line, KeyLength, "cycles")) {
    Key = 8;
    if (ValueLength == 0 || ValueLength > 2 || Value[0] == '0') {
      return "cycles must be a number from 1 to 20";
    }
    UINT32 Cycles = 0;
    for (UINTN Index = 0; Index < ValueLength; ++Index) {
      if (Value[Index] < '0' || Value[Index] > '9') {
        return "cycles must be a number from 1 to 20";
      }
      Cycles = Cycles * 10 + static_cast<UINT32>(Value[Index] - '0');
    }
    if (Cycles > CYCLES_MAX) {
      return "cycles must be a number from 1 to 20";
    }
    Settings->Cycles = Cycles;
  } else {
    return "unknown key";
  }
  if ((*Seen & Key) != 0) {
    return "key given twice";
  }
  *Seen |= Key;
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
}

// Parses the settings text line by line; returns EFI_SUCCESS or EFI_INVALID_PARAMETER for the first bad line.
EFI_STATUS SettingsParse(const CHAR8 *Text, UINTN Size, LAUNCHER_SETTINGS *Settings, UINTN *BadLine,
                         const CHAR8 **Reason) {
  SettingsDefaults(Settings);
  *BadLine = 0;
  *Reason = nullptr;
  if (Size > SETTINGS_FILE_MAX) {
    *Reason = "settings file larger than 4096 bytes";
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Seen = 0;
  UINTN LineNumber = 0;
  UINTN Start = 0;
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
      const CHAR8 *Refusal = _ParseLine(Text + Start, Length, Settings, &Seen);
      if (Refusal != nullptr) {
        *BadLine = LineNumber;
        *Reason = Refusal;
        return EFI_INVALID_PARAMETER;
      }
    }
    Start = End + 1;
  }
  return EFI_SUCCESS;
}
