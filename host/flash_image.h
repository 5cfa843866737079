// Boot-flash images built in code: 2 MiB of erased flash (0xFF) that the fake
// maps from BOOT_ROM_BASE to 4 GiB, with firmware-volume headers and the
// MAC-address record written where a test wants them.
#pragma once

#include <array>
#include <vector>

#include "fake/fake_firmware.h"
#include "lib/flash.h"

constexpr UINT32 FLASH_IMAGE_SIZE = BOOT_ROM_WINDOW_BYTES;
constexpr UINT32 FV_HEADER_LENGTH = 72;  // 56 bytes of fields, one block-map entry and its terminator

// Where the four volumes of FourVolumeFlash() start, and their lengths: the one synthetic layout of
// the project, which the host tests, romcheck's sample and the benchmarks all use.
constexpr std::array<UINT32, 4> FV_STARTS = {0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFE0000};
constexpr std::array<UINT32, 4> FV_LENGTHS = {0x100000, 0x80000, 0x60000, 0x20000};

// A 72-byte volume header whose first 32 words sum to 0:
//   0  ZeroVector (16 bytes of 0)       16 FileSystemGuid (16 bytes)
//   32 FvLength (UINT64)                40 Signature "_FVH"
//   44 Attributes                       48 HeaderLength (72)
//   50 Checksum (makes the words sum 0) 52 ExtHeaderOffset 0, 54 Reserved 0, 55 Revision 2
//   56 BlockMap[0] = {FvLength / 4096 blocks, 4096 bytes}, 64 terminator {0, 0}
std::vector<UINT8> FvHeader(UINT32 FvLength);
// Recomputes the checksum field at 50 so that the first 32 words of Header sum to 0.
void FixFvChecksum(std::vector<UINT8> &Header);

class FlashImage {
 public:
  FlashImage() : Bytes_(FLASH_IMAGE_SIZE, 0xFF) {}

  // The byte at physical Address (inside the window).
  UINT8 &At(UINT32 Address) { return Bytes_[Address - BOOT_ROM_BASE]; }
  void Put(UINT32 Address, const std::vector<UINT8> &Data);
  void Put32(UINT32 Address, UINT32 Value);
  // Writes FvHeader(FvLength) at Address.
  void PutVolume(UINT32 Address, UINT32 FvLength) { Put(Address, FvHeader(FvLength)); }
  // Writes the 8 bytes of the MAC-address record at 0xFFFFFF00.
  void PutMacRecord(const std::array<UINT8, 8> &Record);

  const std::vector<UINT8> &Bytes() const { return Bytes_; }
  // Maps the image into the fake and forgets the reads recorded so far.
  void MapInto(fake::FakeFirmware &Firmware) const;

 private:
  std::vector<UINT8> Bytes_;
};

// Four valid volumes at FV_STARTS with FV_LENGTHS; the last ends at 4 GiB.
FlashImage FourVolumeFlash();
