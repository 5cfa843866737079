// Boot-flash images built in code.
#include "host/flash_image.h"

// Builds a flash image in memory for the fake firmware: FvHeader fills a volume header,
// FixFvChecksum balances it, and Put copies it to its physical address. FixFvChecksum is separate
// so that a header can be balanced again after an edit; it needs at least 64 bytes. MapInto hands
// over the finished image.
void FixFvChecksum(std::vector<UINT8> &Header) {
  Header[50] = 0;
  Header[51] = 0;
  UINT16 Sum = 0;
  for (size_t I = 0; I < 64; I += 2) {
    Sum = static_cast<UINT16>(Sum + Header[I] + 256 * Header[I + 1]);
  }
  // The negated sum wraps to 16 bits: a sum of 0x1234 gives 0xEDCC, and a sum of 0 gives 0.
  UINT16 Checksum = static_cast<UINT16>(0x10000 - Sum);
  Header[50] = static_cast<UINT8>(Checksum & 0xFF);
  Header[51] = static_cast<UINT8>(Checksum >> 8);
}

std::vector<UINT8> FvHeader(UINT32 FvLength) {
  std::vector<UINT8> H(FV_HEADER_LENGTH, 0);
  auto Put32 = [&H](size_t At, UINT32 V) {
    for (int I = 0; I < 4; I++) {
      H[At + I] = static_cast<UINT8>(V >> (8 * I));
    }
  };
  const UINT8 FileSystemGuid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                    0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  for (int I = 0; I < 16; I++) {
    H[16 + I] = FileSystemGuid[I];
  }
  // Only the low half of the 64-bit length is written; the upper half stays 0 from the vector's
  // fill.
  Put32(32, FvLength);
  Put32(40, 0x4856465F);
  Put32(44, 0x0004FEFF);
  H[48] = FV_HEADER_LENGTH;
  H[55] = 2;
  Put32(56, FvLength / 4096);
  Put32(60, 4096);
  // This comes last because the checksum covers the fields set above.
  FixFvChecksum(H);
  return H;
}

void FlashImage::Put(UINT32 Address, const std::vector<UINT8> &Data) {
  for (size_t I = 0; I < Data.size(); I++) {
    At(static_cast<UINT32>(Address + I)) = Data[I];
  }
}

void FlashImage::Put32(UINT32 Address, UINT32 Value) {
  for (UINT32 I = 0; I < 4; I++) {
    At(Address + I) = static_cast<UINT8>(Value >> (8 * I));
  }
}

void FlashImage::PutMacRecord(const std::array<UINT8, 8> &Record) {
  Put(0xFFFFFF00, std::vector<UINT8>(Record.begin(), Record.end()));
}

void FlashImage::MapInto(fake::FakeFirmware &Firmware) const {
  Firmware.MapFlash(Bytes_);
  Firmware.ClearFlashReads();
}

FlashImage FourVolumeFlash() {
  FlashImage Flash;
  for (size_t V = 0; V < FV_STARTS.size(); V++) {
    Flash.PutVolume(FV_STARTS[V], FV_LENGTHS[V]);
  }
  return Flash;
}
