// Runs exactly one chosen operation of the module inside BenchMeasured, after
// setup and one warm-up run, so that callgrind --toggle-collect=BenchMeasured
// counts that call alone. The test runs also check, through the fake's record
// of flash reads, that each run read exactly the expected addresses.
// Usage: bootrom_instructions OPERATION   (--list prints the operations)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "module/bootrom.h"
#include "text/format.h"
#include "tools/bench/bench_env.h"

namespace {

bench::ModuleBed *gBed = nullptr;
TEST_REGISTRATION *gRecord = nullptr;
const bench::Message *gMessage = nullptr;
UINT32 gCode = 0;
CHAR16 gUcs2Line[CONSOLE_PRINT_CHARS];
wchar_t gWideLine[CONSOLE_PRINT_CHARS];

void OpLoad() { gCode = gBed->Load(); }
void OpUnload() { gCode = gBed->Unload(); }
void OpChecksumTest() { gCode = RunBootRomChecksumTest(gRecord); }
void OpMacTest() { gCode = RunMacAddressChecksumTest(gRecord); }
void OpPrint() { ConOutPrint(gMessage->Format, gMessage->Args[0], gMessage->Args[1]); }
void OpFormat() { bench::FormatWithModule(*gMessage, gUcs2Line, CONSOLE_PRINT_CHARS); }
void OpGlibc() { bench::FormatWithGlibc(*gMessage, gWideLine, CONSOLE_PRINT_CHARS); }

// The messages that format-N and vswprintf-N name: the module's eight, then the long one as 9.
constexpr UINTN FORMATTED_COUNT = bench::MESSAGE_COUNT + 1;
// Returns formatted message N (1 to FORMATTED_COUNT).
const bench::Message *FormattedMessage(UINTN N) {
  return N <= bench::MESSAGE_COUNT ? &bench::gMessages[N - 1] : &bench::gLongMessage;
}

}  // namespace

// The marker: callgrind collects from entering this routine to leaving it.
extern "C" __attribute__((noinline)) void BenchMeasured(void (*Operation)()) {
  Operation();
  __asm__ volatile("" ::: "memory");
}

// Prints the operations this driver knows.
static void List() {
  std::printf("entry\nunload\nchecksum-test\nmac-test\n");
  for (UINTN I = 1; I <= bench::MESSAGE_COUNT; I++) {
    std::printf("print-%u\tConOutPrint of \"%s\"\n", I, bench::gMessages[I - 1].Name);
  }
  for (UINTN I = 1; I <= FORMATTED_COUNT; I++) {
    std::printf("format-%u\t%s\nvswprintf-%u\n", I, FormattedMessage(I)->Name, I);
  }
}

// Returns the message of an operation named Prefix-N (N at most Count), or nullptr.
static const bench::Message *MessageOf(const std::string &Operation, const std::string &Prefix, UINTN Count) {
  if (Operation.compare(0, Prefix.size(), Prefix) != 0) return nullptr;
  int N = std::atoi(Operation.c_str() + Prefix.size());
  return (N >= 1 && N <= static_cast<int>(Count)) ? FormattedMessage(N) : nullptr;
}

// Sets up, warms up, runs the operation once inside the marker and checks what it did.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OPERATION | --list\n", argv[0]);
    return 2;
  }
  const std::string Operation = argv[1];
  if (Operation == "--list") {
    List();
    return 0;
  }
  bench::ModuleBed Bed;
  gBed = &Bed;
  if (Bed.Load() != EFI_SUCCESS || (gRecord = Bed.Record()) == nullptr) {
    std::fprintf(stderr, "the module did not load and register\n");
    return 1;
  }

  void (*Run)() = nullptr;
  UINT32 Expected = 0;
  const std::vector<fake::FakeFirmware::FlashRead> *Reads = nullptr;
  std::vector<fake::FakeFirmware::FlashRead> ChecksumReads = bench::ExpectedChecksumReads();
  std::vector<fake::FakeFirmware::FlashRead> MacReads = bench::ExpectedMacReads();
  if (Operation == "entry") {
    Bed.Unload();
    Run = OpLoad;
  } else if (Operation == "unload") {
    Run = OpUnload;
  } else if (Operation == "checksum-test") {
    Run = OpChecksumTest;
    Reads = &ChecksumReads;
  } else if (Operation == "mac-test") {
    Run = OpMacTest;
    Reads = &MacReads;
  } else if ((gMessage = MessageOf(Operation, "print-", bench::MESSAGE_COUNT)) != nullptr) {
    Run = OpPrint;
  } else if ((gMessage = MessageOf(Operation, "format-", FORMATTED_COUNT)) != nullptr) {
    Run = OpFormat;
  } else if ((gMessage = MessageOf(Operation, "vswprintf-", FORMATTED_COUNT)) != nullptr) {
    Run = OpGlibc;
  } else {
    std::fprintf(stderr, "unknown operation %s (--list prints them)\n", Operation.c_str());
    return 2;
  }

  // Warm-up: the first call binds library symbols and grows the fake's containers.
  Run();
  if (Run == OpLoad) Bed.Unload();
  if (Run == OpUnload) Bed.Load();
  Bed.ForgetHistory();

  BenchMeasured(Run);

  if (gCode != Expected) {
    std::fprintf(stderr, "%s: result 0x%x, expected 0x%x\n", Operation.c_str(), gCode, Expected);
    return 1;
  }
  if (Reads != nullptr) {
    const std::vector<fake::FakeFirmware::FlashRead> &Recorded = Bed.Firmware.FlashReads();
    if (!bench::SameReads(Recorded, *Reads)) {
      std::fprintf(stderr, "%s: %zu flash reads, not the %zu expected:", Operation.c_str(), Recorded.size(),
                   Reads->size());
      for (const fake::FakeFirmware::FlashRead &R : Recorded) std::fprintf(stderr, " %08X/%u", R.Address, R.Width);
      std::fprintf(stderr, "\n");
      return 1;
    }
    std::printf("flash reads: %zu, as expected\n", Recorded.size());
  }
  if (Run == OpPrint) {
    std::u16string Text = Bed.Firmware.ConOut().Text();
    if (Text.empty()) {
      std::fprintf(stderr, "%s: nothing reached the console\n", Operation.c_str());
      return 1;
    }
  }
  return 0;
}
