// The sample image and its safe writing. Layout of the 2 MiB image (offsets in
// the file; mapped, offset 0 is 0xFFE00000):
//   0x000000 main volume,          FvLength 0x100000
//   0x100000 recovery volume,      FvLength 0x080000
//   0x180000 configuration volume, FvLength 0x060000 (so the next one lands at 0x1E0000)
//   0x1E0000 the last volume,      FvLength 0x020000 (0xFFFE0000 to 4 GiB)
//   0x1FFF00 the MAC-address record (0xFFFFFF00)
// Every other byte is 0xFF, erased flash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/flash_image.h"
#include "tools/romcheck/romcheck.h"

namespace romcheck {

namespace {

constexpr uint32_t VOLUME_COUNT = 4;
constexpr UINT8 MAC_MAGIC = 0xEA;
// A locally administered address, the six bytes the record's checksum covers.
constexpr UINT8 MAC_ADDRESS[6] = {0x02, 0x42, 0x52, 0x4F, 0x4D, 0x01};

// The volumes are the test bed's four-volume layout.
static_assert(FV_STARTS.size() == VOLUME_COUNT && FLASH_IMAGE_SIZE == SAMPLE_IMAGE_BYTES, "the layout above");
static_assert(FV_STARTS[3] == 0xFFFE0000 && FV_STARTS[3] + FV_LENGTHS[3] == 0, "the last volume ends at 4 GiB");

// Each volume's signature and checksum break, in walking order.
constexpr SampleBreak SIGNATURE_BREAKS[VOLUME_COUNT] = {BREAK_MAIN_SIGNATURE, BREAK_RECOVERY_SIGNATURE,
                                                        BREAK_CONFIGURATION_SIGNATURE, BREAK_FFFE0000_SIGNATURE};
constexpr SampleBreak CHECKSUM_BREAKS[VOLUME_COUNT] = {BREAK_MAIN_CHECKSUM, BREAK_RECOVERY_CHECKSUM,
                                                       BREAK_CONFIGURATION_CHECKSUM, BREAK_FFFE0000_CHECKSUM};

// Returns the record's checksum for its six address bytes: the sum's high byte folded once into its
// low byte, plus one when the low byte is 0xFF or the sum is 0x2FE.
UINT8 MacChecksum(const UINT8 *Address) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < 6; ++I) {
    Sum += Address[I];
  }
  uint32_t Low = Sum & 0xFF;
  uint32_t High = Sum >> 8;
  uint32_t Carry = (Low == 0xFF || Sum == 0x2FE) ? 1 : 0;
  return static_cast<UINT8>(Low + High + Carry);
}

}  // namespace

const SampleBreakName SAMPLE_BREAKS[10] = {
    {"main-signature", BREAK_MAIN_SIGNATURE},
    {"main-checksum", BREAK_MAIN_CHECKSUM},
    {"recovery-signature", BREAK_RECOVERY_SIGNATURE},
    {"recovery-checksum", BREAK_RECOVERY_CHECKSUM},
    {"configuration-signature", BREAK_CONFIGURATION_SIGNATURE},
    {"configuration-checksum", BREAK_CONFIGURATION_CHECKSUM},
    {"fffe0000-signature", BREAK_FFFE0000_SIGNATURE},
    {"fffe0000-checksum", BREAK_FFFE0000_CHECKSUM},
    {"mac-magic", BREAK_MAC_MAGIC},
    {"mac-checksum", BREAK_MAC_CHECKSUM},
};

// Returns the bit of the --break name Name, or 0 for an unknown name.
uint32_t SampleBreakByName(const std::string &Name) {
  for (const SampleBreakName &Entry : SAMPLE_BREAKS) {
    if (Name == Entry.Name) {
      return Entry.Bit;
    }
  }
  return 0;
}

// Returns the 2 MiB sample with the checks in Breaks made to fail: a broken signature reads "_FVX" with
// the sum still 0, so only the signature is wrong; a broken sum is one off.
std::vector<UINT8> MakeSample(uint32_t Breaks) {
  FlashImage Flash;
  for (uint32_t V = 0; V < VOLUME_COUNT; ++V) {
    std::vector<UINT8> Header = FvHeader(FV_LENGTHS[V]);
    if ((Breaks & SIGNATURE_BREAKS[V]) != 0) {
      Header[43] = 'X';
      FixFvChecksum(Header);
    }
    if ((Breaks & CHECKSUM_BREAKS[V]) != 0) {
      Header[50] = static_cast<UINT8>(Header[50] + 1);
    }
    Flash.Put(FV_STARTS[V], Header);
  }
  std::array<UINT8, 8> Record;
  Record[0] = (Breaks & BREAK_MAC_MAGIC) != 0 ? 0x00 : MAC_MAGIC;  // 0: Magic
  std::memcpy(&Record[1], MAC_ADDRESS, 6);                         // 1: Address
  Record[7] = MacChecksum(MAC_ADDRESS);                            // 7: Checksum
  if ((Breaks & BREAK_MAC_CHECKSUM) != 0) {
    Record[7] = static_cast<UINT8>(Record[7] + 1);
  }
  Flash.PutMacRecord(Record);
  return Flash.Bytes();
}

// Writes a temporary file beside Path and moves it into place; returns true, or false with the reason
// in *Error, leaving neither the temporary file nor a partial Path behind.
bool WriteFileSafely(const std::string &Path, const std::vector<UINT8> &Bytes, bool Replace, std::string *Error) {
  std::string Name = PrintablePath(Path);
  if (Path.empty() || Path.back() == '/') {
    *Error = Name + ": not a file name";
    return false;
  }
  size_t Slash = Path.rfind('/');
  std::string Directory = Slash == std::string::npos ? "." : Path.substr(0, Slash == 0 ? 1 : Slash);
  std::string Temporary = Directory + "/.romcheck-sample-XXXXXX";
  std::vector<char> Template(Temporary.begin(), Temporary.end());
  Template.push_back('\0');
  int Fd = mkstemp(Template.data());
  if (Fd < 0) {
    *Error = Name + ": cannot create a file in " + PrintablePath(Directory) + ": " + std::strerror(errno);
    return false;
  }
  Temporary = Template.data();
  bool Written = true;
  for (size_t Done = 0; Written && Done < Bytes.size();) {
    ssize_t Put = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (Put < 0 && errno == EINTR) {
      continue;
    }
    Written = Put > 0;
    Done += Written ? static_cast<size_t>(Put) : 0;
  }
  int WriteError = Written ? 0 : errno;
  // mkstemp makes the file 0600; give it the mode a new file would get.
  mode_t Mask = umask(0);
  umask(Mask);
  if (Written && (fchmod(Fd, 0666 & ~Mask) != 0 || fsync(Fd) != 0)) {
    Written = false;
    WriteError = errno;
  }
  if (close(Fd) != 0 && Written) {
    Written = false;
    WriteError = errno;
  }
  if (!Written) {
    unlink(Temporary.c_str());
    *Error = Name + ": write failed: " + std::strerror(WriteError != 0 ? WriteError : EIO);
    return false;
  }
  // Putting the finished file in place is one step: no one ever sees half a sample. Only a regular
  // file is ever replaced: a device, FIFO, socket, directory or symbolic link stays as it is, and
  // --force is not offered for it.
  int Placed;
  struct stat Existing;
  if (lstat(Path.c_str(), &Existing) == 0 && !S_ISREG(Existing.st_mode)) {
    unlink(Temporary.c_str());
    *Error = Name + ": " + (S_ISLNK(Existing.st_mode) ? "a symbolic link" : KindOfFile(Existing.st_mode)) +
             ", not a regular file: not replaced, --force or not";
    return false;
  }
  if (Replace) {
    Placed = rename(Temporary.c_str(), Path.c_str());
  } else {
    Placed = renameat2(AT_FDCWD, Temporary.c_str(), AT_FDCWD, Path.c_str(), RENAME_NOREPLACE);
    if (Placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link refuses an existing name too.
      Placed = link(Temporary.c_str(), Path.c_str());
      if (Placed == 0) {
        unlink(Temporary.c_str());
      }
    }
  }
  int PlaceError = errno;
  if (Placed != 0) {
    unlink(Temporary.c_str());
  }
  if (Placed != 0) {
    if (!Replace && PlaceError == EEXIST) {
      *Error = Name + ": already exists (give --force to replace it)";
    } else {
      *Error = Name + ": cannot be written: " + std::strerror(PlaceError);
    }
    return false;
  }
  return true;
}

}  // namespace romcheck
