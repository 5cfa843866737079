// Variable presets: a file in the launcher's settings format (key=value lines,
// '#' comments, blank lines, LF or CR LF), such as a stick's own launcher.cfg.
// The launcher's own parser checks every line, so a file that romcheck accepts is
// one the launcher accepts too; of its keys only the two variables the module
// reads are used, the launcher's boot settings are checked and then left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings/settings.h"
#include "tools/romcheck/romcheck.h"

namespace romcheck {

namespace {

// Returns the settings file's keys for a person: the module's, then "and the launcher's" own, each
// group in the table's order.
std::string AllowedKeys() {
  std::string Module;
  std::string Launcher;
  for (const SETTING_KEY &Key : SETTING_KEYS) {
    std::string &Group = Key.User == SettingForModule ? Module : Launcher;
    Group += (Group.empty() ? "" : ", ") + std::string(Key.Name);
  }
  return Module + " and the launcher's " + Launcher;
}

}  // namespace

// Checks the text with the launcher's parser and keeps the two variables; returns true, or false with
// the refused line and the reason in *Error.
bool ParsePresets(const std::string &Text, VariablePresets *Presets, std::string *Error) {
  if (Text.size() > SETTINGS_FILE_MAX) {
    *Error = "larger than " + std::to_string(SETTINGS_FILE_MAX) + " bytes";
    return false;
  }
  LAUNCHER_SETTINGS Settings;
  UINTN BadLine = 0;
  const CHAR8 *Reason = nullptr;
  if (SettingsParse(Text.data(), Text.size(), &Settings, &BadLine, &Reason) != EFI_SUCCESS) {
    *Error = (BadLine != 0 ? "line " + std::to_string(BadLine) + ": " : std::string()) +
             (Reason != nullptr ? Reason : "refused");
    if (Reason != nullptr && std::strcmp(Reason, "unknown key") == 0) {
      *Error += " (allowed: " + AllowedKeys() + ")";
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
