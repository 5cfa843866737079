// Reading ROM image files: each is opened once and checked through its open
// descriptor (no check-then-open race), must be a non-empty regular file, and
// only the blocks of the tests' window that a check reads in are read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/romcheck/romcheck.h"

namespace romcheck {

namespace {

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

constexpr uint32_t BLOCK_BYTES = 4096;  // what one read of a file brings into the window
constexpr uint32_t NO_SLOT = UINT32_MAX;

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

FlashWindow::~FlashWindow() { Close(); }

// Closes every file of the window; the buffers stay for the next.
void FlashWindow::Close() {
  for (const File &Opened : Files_) {
    close(Opened.Fd);
  }
  Files_.clear();
  Held_.clear();
  Holding_ = false;
  Total_ = 0;
  Size_ = 0;
  SlotsUsed_ = 0;
  SlotOf_.clear();
  ReadError_.clear();
}

// Opens and checks every file; returns true, or false with the first file's problem in *Error.
bool FlashWindow::Open(const std::vector<std::string> &Paths, std::string *Error) {
  static_assert(sizeof(off_t) == 8, "large-file offsets are needed for images near 4 GiB");
  Close();
  auto Fail = [this, Error](const std::string &Reason) {
    *Error = Reason;
    Close();
    return false;
  };
  uint64_t Total = 0;
  for (const std::string &Path : Paths) {
    std::string Name = PrintablePath(Path);
    if (Path.empty()) {
      return Fail("empty file name");
    }
    // Non-blocking, so that a FIFO cannot stall the open; no controlling terminal from a device.
    int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (Fd < 0) {
      return Fail(Name + ": " + OpenFailure(errno));
    }
    Files_.push_back({Fd, Total, 0, Path});
    struct stat Info;
    if (fstat(Fd, &Info) != 0) {
      return Fail(Name + ": " + OpenFailure(errno));
    }
    if (!S_ISREG(Info.st_mode)) {
      return Fail(Name + ": " + KindOfFile(Info.st_mode) + ", not a ROM image file");
    }
    uint64_t Size = static_cast<uint64_t>(Info.st_size);
    if (Size == 0) {
      return Fail(Name + ": the file is empty");
    }
    if (Size > ADDRESS_SPACE_BYTES) {
      return Fail(Name + ": " + std::to_string(Size) + " bytes, larger than 4 GiB, the whole 32-bit address space");
    }
    Total += Size;
    if (Total > ADDRESS_SPACE_BYTES) {
      return Fail("the files together are " + std::to_string(Total) +
                  " bytes, larger than 4 GiB, the whole 32-bit address space");
    }
    Files_.back().Size = Size;
  }
  if (Files_.empty()) {
    return Fail("no image file given");
  }
  Total_ = Total;
  Size_ = static_cast<uint32_t>(Total < BOOT_ROM_WINDOW_BYTES ? Total : BOOT_ROM_WINDOW_BYTES);
  SlotOf_.assign((Size_ + BLOCK_BYTES - 1) / BLOCK_BYTES, NO_SLOT);
  return true;
}

// Holds the bytes in place of files.
void FlashWindow::Hold(std::vector<UINT8> Bytes, uint64_t TotalBytes) {
  Close();
  Held_ = std::move(Bytes);
  Holding_ = true;
  Size_ = static_cast<uint32_t>(Held_.size());
  Total_ = TotalBytes != 0 ? TotalBytes : Held_.size();
}

// Reads the block from the files that it falls in, erased flash (0xFF) where a read fails; returns its slot.
uint32_t FlashWindow::ReadBlock(uint32_t Block) const {
  const uint32_t Slot = SlotsUsed_++;
  if (Blocks_.size() < static_cast<size_t>(SlotsUsed_) * BLOCK_BYTES) {
    Blocks_.resize(static_cast<size_t>(SlotsUsed_) * BLOCK_BYTES);
  }
  UINT8 *Data = Blocks_.data() + static_cast<size_t>(Slot) * BLOCK_BYTES;
  // The block's first byte and its end, counted from the flash's first byte.
  const uint64_t From = Total_ - Size_ + static_cast<uint64_t>(Block) * BLOCK_BYTES;
  const uint64_t To = From + BLOCK_BYTES;  // each file's end bounds what is read of it
  std::memset(Data, 0xFF, BLOCK_BYTES);
  for (const File &Opened : Files_) {
    const uint64_t Start = std::max(From, Opened.Start);
    const uint64_t End = std::min(To, Opened.Start + Opened.Size);
    if (Start < End &&
        !ReadAt(Opened.Fd, Start - Opened.Start, Data + (Start - From), static_cast<size_t>(End - Start))) {
      ReadError_ = PrintablePath(Opened.Path) + ": read failed or the file shrank while it was read";
    }
  }
  SlotOf_[Block] = Slot;
  return Slot;
}

// Returns the byte at Address, reading its block first when no check has read in it yet.
UINT8 FlashWindow::ByteAt(UINT32 Address) const {
  const uint32_t Offset = static_cast<uint32_t>(Address - (ADDRESS_SPACE_BYTES - Size_));
  if (Holding_) {
    return Held_[Offset];
  }
  uint32_t Slot = SlotOf_[Offset / BLOCK_BYTES];
  if (Slot == NO_SLOT) {
    Slot = ReadBlock(Offset / BLOCK_BYTES);
  }
  return Blocks_[static_cast<size_t>(Slot) * BLOCK_BYTES + Offset % BLOCK_BYTES];
}

// Returns the byte of the window that Context points at.
UINT8 WindowByte(const VOID *Context, UINT32 Address) {
  return static_cast<const FlashWindow *>(Context)->ByteAt(Address);
}

}  // namespace romcheck
