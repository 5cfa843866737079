// What the benchmark and the instruction-count driver share: the module's
// console messages with their arguments, a valid boot flash image, and a fake
// firmware with the test-support service running and the module loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "efi.h"
#include "fake/fake_firmware.h"
#include "host/module_host.h"
#include "test_support.h"

namespace bench {

// A message with its arguments: one of the module's console messages, or the long one.
constexpr UINTN MESSAGE_ARGS = 12;
struct Message {
  const char *Name;             // short name for tables
  const CHAR16 *Format;         // the module's format
  const wchar_t *GlibcFormat;   // the same output from vswprintf: %X for %x, %u for %d, CR LF for LF
  UINTN ArgCount;               // how many of Args the format reads
  UINT32 Args[MESSAGE_ARGS];
};
constexpr UINTN MESSAGE_COUNT = 8;
extern const Message gMessages[MESSAGE_COUNT];
// A long message beside the module's own: about 300 characters and a dozen directives.
extern const Message gLongMessage;

// Formats M through the module's engine into Line (Chars characters); returns FormatTextV's result.
UINTN FormatWithModule(const Message &M, CHAR16 *Line, UINTN Chars);
// Formats M through glibc's vswprintf into Line (Chars characters); returns vswprintf's result.
int FormatWithGlibc(const Message &M, wchar_t *Line, UINTN Chars);

// Returns a 2 MiB flash image whose four volume headers and MAC-address record all pass: the host
// tests' four-volume layout (FV_STARTS of host/flash_image.h) and a good record.
std::vector<UINT8> ValidFlashImage();

// The flash reads a passing run of test 1 makes: per volume the length, the signature, then 32 words.
std::vector<fake::FakeFirmware::FlashRead> ExpectedChecksumReads();
// The flash reads a passing run of test 2 makes: the eight record bytes in order.
std::vector<fake::FakeFirmware::FlashRead> ExpectedMacReads();
// Returns true when the recorded reads equal Expected, address and width, in order.
bool SameReads(const std::vector<fake::FakeFirmware::FlashRead> &Recorded,
               const std::vector<fake::FakeFirmware::FlashRead> &Expected);

// The host test bed with the service started, a valid flash mapped, and the module image added.
class ModuleBed {
 public:
  ModuleBed();

  // Runs the module's entry point as its image; returns its status.
  EFI_STATUS Load();
  // Runs the module's unload routine as its image; returns its status.
  EFI_STATUS Unload();
  // The registration record the service hands to the module's run routines, or nullptr.
  TEST_REGISTRATION *Record() const;
  // Forgets what the fake recorded (calls, flash reads, console text) so long runs stay small.
  void ForgetHistory();

  TestBed Bed;
  fake::FakeFirmware &Firmware = Bed.Firmware;
  EFI_HANDLE ServiceImage = nullptr;
  EFI_HANDLE ModuleImage = nullptr;
};

}  // namespace bench
