// romcheck: runs the module's two boot flash tests on a ROM image file before
// it is flashed. The image is mapped on the host fake firmware so that it ends
// at 4 GiB, the module is loaded with the stand-in test-support service started
// first, both tests run through the service's front end, the module is
// unloaded, and the results are printed as the emulator run prints them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "efi.h"
#include "explain/explain.h"

namespace romcheck {

constexpr int EXIT_ALL_PASSED = 0;  // every test passed
constexpr int EXIT_TEST_FAILED = 1;  // at least one test failed
constexpr int EXIT_INCOMPLETE = 2;   // bad option, bad file, or the run could not complete

constexpr uint64_t ADDRESS_SPACE_BYTES = 0x100000000ull;  // a flash image cannot be larger than 4 GiB
constexpr uint32_t SAMPLE_IMAGE_BYTES = BOOT_ROM_WINDOW_BYTES;  // the sample fills the window

// --- Flash files --------------------------------------------------------------

// The part of the flash that the tests can reach (its last min(TotalBytes, 2 MiB) bytes), from one or
// more files laid out one behind the other so that the last file's last byte lies at 4 GiB. Only what
// the checks ask for is read: a block of the window at a time, when a check first reads in it, kept
// for the checks that follow. One window serves image after image; opening the next keeps its buffers.
class FlashWindow {
 public:
  FlashWindow() = default;
  ~FlashWindow();
  FlashWindow(const FlashWindow &) = delete;
  FlashWindow &operator=(const FlashWindow &) = delete;

  // Opens and checks Paths (lowest address first), closing the files of the window before: each must
  // be a non-empty regular file, the flash at most 4 GiB. Returns true, or false with a one-line reason
  // in *Error (and nothing open).
  bool Open(const std::vector<std::string> &Paths, std::string *Error);
  // Holds Bytes as the window instead of files: the last bytes of a flash of TotalBytes in all (of
  // Bytes.size() bytes when TotalBytes is 0).
  void Hold(std::vector<UINT8> Bytes, uint64_t TotalBytes = 0);
  // The size of the whole flash, every file together.
  uint64_t TotalBytes() const { return Total_; }
  // The size of the window: the flash's last bytes, at most 2 MiB.
  uint32_t Size() const { return Size_; }
  // Returns the byte at Address, one of the window's; a read that fails gives 0xFF and is kept for
  // ReadError.
  UINT8 ByteAt(UINT32 Address) const;
  // Returns why a read of a file failed since it was opened, or an empty text when none did.
  const std::string &ReadError() const { return ReadError_; }
  // The number of blocks read from the files since they were opened.
  uint32_t BlocksRead() const { return SlotsUsed_; }

 private:
  struct File {
    int Fd;
    uint64_t Start;  // the file's first byte, counted from the flash's first byte
    uint64_t Size;
    std::string Path;
  };
  // Closes the files and forgets the blocks read from them.
  void Close();
  // Reads block Block of the window into a free slot; returns the slot.
  uint32_t ReadBlock(uint32_t Block) const;

  std::vector<File> Files_;
  std::vector<UINT8> Held_;
  bool Holding_ = false;
  uint64_t Total_ = 0;
  uint32_t Size_ = 0;
  mutable std::vector<uint32_t> SlotOf_;  // per block of the window, its slot in Blocks_, or none
  mutable std::vector<UINT8> Blocks_;     // the blocks read, one slot each, kept from image to image
  mutable uint32_t SlotsUsed_ = 0;
  mutable std::string ReadError_;
};

// Returns the byte at Address of the FlashWindow that Context points at: the source of the fake
// firmware's mapped flash and the explanation's flash accessor alike.
UINT8 WindowByte(const VOID *Context, UINT32 Address);

// Returns Path fit for a message: bytes outside printable ASCII, and the backslash, as \xNN.
std::string PrintablePath(const std::string &Path);

// Returns "1 byte", "2 bytes": Number and the Unit, in the plural unless Number is 1.
std::string Counted(uint64_t Number, const std::string &Unit);

// Returns what a file of this mode is ("a directory", "a FIFO", ...) when it is not a regular file.
const char *KindOfFile(mode_t Mode);

// --- Variable presets -----------------------------------------------------------

// Firmware variables preset before the module is loaded; an absent value is left unset.
struct VariablePresets {
  std::optional<std::string> BiosVersion;
  std::optional<std::string> RuntimeFiles;
};

// Parses a presets file in the launcher's settings format, allowing only the keys bios-version and
// runtime-files. Returns true, or false with a reason naming the refused line in *Error.
bool ParsePresets(const std::string &Text, VariablePresets *Presets, std::string *Error);

// Reads and parses the presets file at Path; returns true, or false with a reason in *Error.
bool ReadPresetsFile(const std::string &Path, VariablePresets *Presets, std::string *Error);

// --- The run ---------------------------------------------------------------------

// The outcome of one test, as the service recorded it.
struct TestOutcome {
  UINT32 Number = 0;
  std::string Name;
  UINT32 Code = 0;
  std::string Message;  // the module's text for Code, empty for a pass
  bool Pass = false;
};

// A run of flash addresses that the tests read, each byte of it at least once, and what they read there.
struct FlashRange {
  uint32_t Address = 0;
  std::vector<UINT8> Data;
};

// What one load, run and unload of the module gave.
struct RunReport {
  std::vector<TestOutcome> Tests;      // in test-number order
  std::string FirmwareVersion;         // the module's "firmware-version" context attribute
  UINTN ReadsOutsideImage = 0;         // flash reads below the image's start, which read as erased flash
  std::vector<FlashRange> FlashReads;  // every byte the tests read, merged into ranges, lowest first
};

// Loads the module on a fresh fake firmware with Window mapped below 4 GiB and Presets stored, runs
// both tests, and unloads it. Returns true, or false with the reason the run could not complete.
bool RunModule(const FlashWindow &Window, const VariablePresets &Presets, RunReport *Report, std::string *Error);

// Returns the bytes that Ranges cover as ranges in address order, those that touch or overlap joined
// (where two overlap, the bytes of the lower one are kept).
std::vector<FlashRange> MergeFlashRanges(std::vector<FlashRange> Ranges);

// Returns the exit status that the report calls for: EXIT_ALL_PASSED or EXIT_TEST_FAILED.
int ExitStatusOf(const RunReport &Report);

// Returns the results table, as the emulator run prints it, ending with a line feed.
std::string ResultsTable(const RunReport &Report);

// Returns Text as a JSON string, quotes included.
std::string JsonString(const std::string &Text);

// --- The explanation -------------------------------------------------------------

// How both checks came to their verdicts, and the parts of it (the explanation library's facts).
using Explanation = FLASH_EXPLANATION;
using VolumeExplanation = VOLUME_EXPLANATION;
using MacExplanation = MAC_EXPLANATION;

// Reads the volumes and the MAC-address record from Window by the module's rules.
Explanation ExplainWindow(const FlashWindow &Window);

// Returns the explanation as text, naming the messages of Report's codes, ending with a line feed.
std::string ExplanationText(const Explanation &Facts, const RunReport &Report);

// Returns the explanation as one JSON object.
std::string ExplanationJson(const Explanation &Facts);

// Returns the report and the explanation as one JSON object, ending with a line feed.
std::string ResultsJson(const RunReport &Report, uint64_t ImageBytes, const Explanation &Facts);

// --- The sample image --------------------------------------------------------------

// The checks a sample can be made to fail, one bit each.
enum SampleBreak : uint32_t {
  BREAK_MAIN_SIGNATURE = 1u << 0,
  BREAK_MAIN_CHECKSUM = 1u << 1,
  BREAK_RECOVERY_SIGNATURE = 1u << 2,
  BREAK_RECOVERY_CHECKSUM = 1u << 3,
  BREAK_CONFIGURATION_SIGNATURE = 1u << 4,
  BREAK_CONFIGURATION_CHECKSUM = 1u << 5,
  BREAK_FFFE0000_SIGNATURE = 1u << 6,
  BREAK_FFFE0000_CHECKSUM = 1u << 7,
  BREAK_MAC_MAGIC = 1u << 8,
  BREAK_MAC_CHECKSUM = 1u << 9,
};

// The --break name of each bit, in bit order.
struct SampleBreakName {
  const char *Name;
  SampleBreak Bit;
};
extern const SampleBreakName SAMPLE_BREAKS[10];

// Returns the bit named Name, or 0 when there is none.
uint32_t SampleBreakByName(const std::string &Name);

// Returns the 2 MiB sample image: four valid volumes one behind the other from its start (the last
// at offset 0x1E0000, 0xFFFE0000 once mapped) and a valid MAC-address record at offset 0x1FFF00,
// with each check in Breaks made to fail.
std::vector<UINT8> MakeSample(uint32_t Breaks);

// Writes Bytes to Path through a temporary file in the same directory, so that a failed write leaves
// nothing behind; an existing Path is replaced only when Replace is set. Returns true, or false with
// a reason in *Error.
bool WriteFileSafely(const std::string &Path, const std::vector<UINT8> &Bytes, bool Replace, std::string *Error);

// --- The command ----------------------------------------------------------------------

// The whole command: parses Args (without the program name), writes results to Out and messages to
// Err, and returns the exit status.
int Main(const std::vector<std::string> &Args, std::ostream &Out, std::ostream &Err);

}  // namespace romcheck
