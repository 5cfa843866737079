// Variable presets: a file in the launcher's settings format (key=value lines,
// '#' comments, blank lines, LF or CR LF) that may set only the two variables
// the module reads. The launcher's own parser checks every value, so a file
// that romcheck accepts is one the emulator run accepts too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings/settings.h"
#include "tools/romcheck/romcheck.h"

namespace romcheck {

// Refuses the launcher's boot settings, then checks the rest with the launcher's parser; returns true,
// or false with the refused line and the reason in *Error.
bool ParsePresets(const std::string &Text, VariablePresets *Presets, std::string *Error) {
  if (Text.size() > SETTINGS_FILE_MAX) {
    *Error = "larger than " + std::to_string(SETTINGS_FILE_MAX) + " bytes";
    return false;
  }
  // The launcher's other settings drive its boot, not the variable store: refuse them here.
  size_t LineNumber = 0;
  for (size_t Start = 0; Start < Text.size();) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) {
      End = Text.size();
    }
    ++LineNumber;
    std::string Line = Text.substr(Start, End - Start);
    Start = End + 1;
    if (Line.empty() || Line[0] == '#' || Line == "\r") {
      continue;
    }
    std::string Key = Line.substr(0, Line.find('='));
    if (Key == "preload-service" || Key == "cycles" || Key == "wait-for-flash") {
      *Error = "line " + std::to_string(LineNumber) + ": " + Key +
               " is a launcher setting, not a variable preset (allowed: bios-version, runtime-files)";
      return false;
    }
  }
  LAUNCHER_SETTINGS Settings;
  UINTN BadLine = 0;
  const CHAR8 *Reason = nullptr;
  if (SettingsParse(Text.data(), Text.size(), &Settings, &BadLine, &Reason) != EFI_SUCCESS) {
    *Error = (BadLine != 0 ? "line " + std::to_string(BadLine) + ": " : std::string()) +
             (Reason != nullptr ? Reason : "refused");
    if (Reason != nullptr && std::strcmp(Reason, "unknown key") == 0) {
      *Error += " (allowed: bios-version, runtime-files)";
    }
    return false;
  }
  Presets->BiosVersion.reset();
  Presets->RuntimeFiles.reset();
  if (Settings.HasBiosVersion) {
    Presets->BiosVersion = std::string(Settings.BiosVersion, Settings.BiosVersionLength);
  }
  if (Settings.HasRuntimeFiles) {
    Presets->RuntimeFiles = std::string(Settings.RuntimeFiles, Settings.RuntimeFilesLength);
  }
  return true;
}

// Reads at most 4096 bytes of the regular file at Path and parses them; returns true, or false with
// the file's name and the reason in *Error.
bool ReadPresetsFile(const std::string &Path, VariablePresets *Presets, std::string *Error) {
  std::string Name = PrintablePath(Path);
  int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) {
    *Error = Name + ": " + (errno == ENOENT ? std::string("no such file") : std::strerror(errno));
    return false;
  }
  struct stat Info;
  bool Regular = fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode);
  std::string Text;
  bool TooLarge = false;
  bool ReadFailed = false;
  if (Regular) {
    // Read one byte past the limit, so that a file that grew since fstat is still caught.
    char Buffer[SETTINGS_FILE_MAX + 1];
    size_t Done = 0;
    while (Done < sizeof Buffer) {
      ssize_t Got = read(Fd, Buffer + Done, sizeof Buffer - Done);
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got < 0) {
        ReadFailed = true;
      }
      if (Got <= 0) {
        break;
      }
      Done += static_cast<size_t>(Got);
    }
    TooLarge = Done > SETTINGS_FILE_MAX;
    Text.assign(Buffer, Done);
  }
  close(Fd);
  if (!Regular) {
    *Error = Name + ": not a regular file";
    return false;
  }
  if (ReadFailed) {
    *Error = Name + ": read failed";
    return false;
  }
  if (TooLarge) {
    *Error = Name + ": larger than " + std::to_string(SETTINGS_FILE_MAX) + " bytes";
    return false;
  }
  if (!ParsePresets(Text, Presets, Error)) {
    *Error = Name + ": " + *Error;
    return false;
  }
  return true;
}

}  // namespace romcheck
