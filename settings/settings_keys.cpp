// Prints the launcher's table of settings keys, one tab-separated row per key (name, kind, most,
// off word, on word, default, user, for people, refusal; "-" for none), for the tests that hold the
// lists of keys to it. With --parse FILE ("-": standard input) it parses the file with the launcher's
// own parser, for the runner, which must know what a stick's settings make the launcher do, and
// prints "refused<TAB><line><TAB><reason>", or "read" and one "<key><TAB><value>" row per key that
// has a value.
#include <cstdio>
#include <cstring>
#include <string>

#include "settings/settings.h"

namespace {

const char *const KIND_NAMES[] = {"text", "folder", "words", "number", "url"};

// Returns Text, or "-" for none.
const char *OrNone(const char *Text) { return Text != nullptr ? Text : "-"; }

// Writes every row of SETTING_KEYS; returns 0.
int PrintTable() {
  for (const SETTING_KEY &Key : SETTING_KEYS) {
    std::printf("%s\t%s\t%u\t%s\t%s\t%s\t%s\t%s\t%s\n", Key.Name, KIND_NAMES[Key.Kind], static_cast<unsigned>(Key.Most),
                OrNone(Key.Off), OrNone(Key.On), OrNone(Key.Default),
                Key.User == SettingForModule ? "module" : "launcher", Key.ForPeople ? "yes" : "no", Key.Refusal);
  }
  return 0;
}

// Parses the file at Path ("-": standard input) and writes the outcome; returns 0, or 2 when the file
// cannot be read.
int PrintParsed(const char *Path) {
  std::FILE *File = std::strcmp(Path, "-") == 0 ? stdin : std::fopen(Path, "rb");
  if (File == nullptr) {
    std::fprintf(stderr, "settings_keys: cannot open %s\n", Path);
    return 2;
  }
  std::string Text;
  char Buffer[4096];
  size_t Got = 0;
  // One byte past the limit is as much as the launcher reads.
  while (Text.size() <= SETTINGS_FILE_MAX && (Got = std::fread(Buffer, 1, sizeof(Buffer), File)) != 0) {
    Text.append(Buffer, Got);
  }
  bool Failed = std::ferror(File) != 0;
  if (File != stdin) {
    std::fclose(File);
  }
  if (Failed) {
    std::fprintf(stderr, "settings_keys: cannot read %s\n", Path);
    return 2;
  }
  if (Text.size() > SETTINGS_FILE_MAX + 1) {
    Text.resize(SETTINGS_FILE_MAX + 1);
  }
  LAUNCHER_SETTINGS Settings;
  UINTN BadLine = 0;
  const CHAR8 *Reason = nullptr;
  if (SettingsParse(Text.data(), Text.size(), &Settings, &BadLine, &Reason) != EFI_SUCCESS) {
    std::printf("refused\t%u\t%s\n", static_cast<unsigned>(BadLine), Reason);
    return 0;
  }
  std::printf("read\n");
  for (const SETTING_KEY &Key : SETTING_KEYS) {
    if (Key.Kind == SettingWords) {
      std::printf("%s\t%s\n", Key.Name, Settings.*Key.Flag ? Key.On : Key.Off);
    } else if (Key.Kind == SettingNumber) {
      std::printf("%s\t%u\n", Key.Name, static_cast<unsigned>(Settings.*Key.Number));
    } else if (Settings.*Key.Given) {
      std::printf("%s\t%.*s\n", Key.Name, static_cast<int>(Settings.*Key.Length), Settings.*Key.Text);
    }
  }
  return 0;
}

}  // namespace

// Prints the table, or with --parse FILE the file's settings; returns 0, or 2 for a bad call.
int main(int Count, char **Arguments) {
  if (Count == 1) {
    return PrintTable();
  }
  if (Count == 3 && std::strcmp(Arguments[1], "--parse") == 0) {
    return PrintParsed(Arguments[2]);
  }
  std::fprintf(stderr, "usage: settings_keys [--parse FILE]\n");
  return 2;
}
