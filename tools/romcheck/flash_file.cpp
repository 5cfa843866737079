// Reading ROM image files: each is opened once and checked through its open
// descriptor (no check-then-open race), must be a non-empty regular file, and
// only the bytes that fall inside the tests' window are read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/romcheck/romcheck.h"

namespace romcheck {

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int Fd) : Fd_(Fd) {}
  ~Descriptor() {
    if (Fd_ >= 0) {
      close(Fd_);
    }
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

 private:
  int Fd_;
};

// Returns the reason an open() with errno Error failed, as a user reads it.
std::string OpenFailure(int Error) {
  switch (Error) {
    case ENOENT:
      return "no such file";
    case EACCES:
    case EPERM:
      return "cannot be read (permission denied)";
    case ENOTDIR:
      return "a part of the path is not a directory";
    case ELOOP:
      return "too many symbolic links";
    case EOVERFLOW:
    case EFBIG:
      return "larger than 4 GiB, the whole 32-bit address space";
    default:
      return std::string("cannot be opened: ") + std::strerror(Error);
  }
}

// Reads Count bytes at Offset of Fd into Buffer; returns false on an error or a short file.
bool ReadAt(int Fd, uint64_t Offset, UINT8 *Buffer, size_t Count) {
  size_t Done = 0;
  while (Done < Count) {
    ssize_t Got = pread(Fd, Buffer + Done, Count - Done, static_cast<off_t>(Offset + Done));
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    if (Got <= 0) {
      return false;
    }
    Done += static_cast<size_t>(Got);
  }
  return true;
}

// One opened flash file and its size.
struct OpenedFile {
  int Fd;
  uint64_t Size;
};

}  // namespace

// Returns the kind of a file that is not a regular file, for a message.
const char *KindOfFile(mode_t Mode) {
  if (S_ISDIR(Mode)) return "a directory";
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISSOCK(Mode)) return "a socket";
  return "not a regular file";
}

// Returns Path with control bytes, bytes above 0x7E and the backslash written as \xNN.
std::string PrintablePath(const std::string &Path) {
  std::string Text;
  for (unsigned char C : Path) {
    if (C < 0x20 || C > 0x7E || C == '\\') {
      char Escape[5];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", C);
      Text += Escape;
    } else {
      Text.push_back(static_cast<char>(C));
    }
  }
  return Text;
}

// Returns Number and Unit, the plural made with an 's' unless Number is 1.
std::string Counted(uint64_t Number, const std::string &Unit) {
  return std::to_string(Number) + " " + Unit + (Number == 1 ? "" : "s");
}

// Opens and checks every file, then reads the part of each that falls inside the window; returns
// true, or false with the first file's problem in *Error.
bool ReadFlashWindow(const std::vector<std::string> &Paths, FlashWindow *Window, std::string *Error) {
  static_assert(sizeof(off_t) == 8, "large-file offsets are needed for images near 4 GiB");
  std::vector<std::unique_ptr<Descriptor>> Owners;
  std::vector<OpenedFile> Files;
  uint64_t Total = 0;
  for (const std::string &Path : Paths) {
    std::string Name = PrintablePath(Path);
    if (Path.empty()) {
      *Error = "empty file name";
      return false;
    }
    // Non-blocking, so that a FIFO cannot stall the open; no controlling terminal from a device.
    int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (Fd < 0) {
      *Error = Name + ": " + OpenFailure(errno);
      return false;
    }
    Owners.push_back(std::make_unique<Descriptor>(Fd));
    struct stat Info;
    if (fstat(Fd, &Info) != 0) {
      *Error = Name + ": " + OpenFailure(errno);
      return false;
    }
    if (!S_ISREG(Info.st_mode)) {
      *Error = Name + ": " + KindOfFile(Info.st_mode) + ", not a ROM image file";
      return false;
    }
    uint64_t Size = static_cast<uint64_t>(Info.st_size);
    if (Size == 0) {
      *Error = Name + ": the file is empty";
      return false;
    }
    if (Size > ADDRESS_SPACE_BYTES) {
      *Error = Name + ": " + std::to_string(Size) + " bytes, larger than 4 GiB, the whole 32-bit address space";
      return false;
    }
    Total += Size;
    if (Total > ADDRESS_SPACE_BYTES) {
      *Error = "the files together are " + std::to_string(Total) +
               " bytes, larger than 4 GiB, the whole 32-bit address space";
      return false;
    }
    Files.push_back({Fd, Size});
  }
  if (Files.empty()) {
    *Error = "no image file given";
    return false;
  }

  // The window is the end of the concatenation; copy each file's share of it.
  uint64_t WindowBytes = Total < BOOT_ROM_WINDOW_BYTES ? Total : BOOT_ROM_WINDOW_BYTES;
  uint64_t WindowStart = Total - WindowBytes;
  std::vector<UINT8> Bytes(static_cast<size_t>(WindowBytes));
  uint64_t FileStart = 0;
  for (size_t I = 0; I < Files.size(); ++I) {
    uint64_t FileEnd = FileStart + Files[I].Size;
    uint64_t From = FileStart > WindowStart ? FileStart : WindowStart;
    if (From < FileEnd) {
      size_t Count = static_cast<size_t>(FileEnd - From);
      if (!ReadAt(Files[I].Fd, From - FileStart, Bytes.data() + (From - WindowStart), Count)) {
        *Error = PrintablePath(Paths[I]) + ": read failed or the file shrank while it was read";
        return false;
      }
    }
    FileStart = FileEnd;
  }
  Window->Bytes = std::move(Bytes);
  Window->TotalBytes = Total;
  return true;
}

}  // namespace romcheck
