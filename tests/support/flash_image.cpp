// The tests' flash image, built byte by byte from the volume header's layout.
#include "tests/support/flash_image.h"

namespace flash_image {

namespace {

constexpr uint32_t FVH = 0x4856465F;  // "_FVH"
// The second firmware file system's GUID as it lies in the header (fields little-endian).
constexpr uint8_t FFS2_GUID[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                   0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};

// Writes Value little-endian in Count bytes at Offset.
void Put(std::vector<uint8_t> &Image, size_t Offset, uint32_t Value, size_t Count) {
  for (size_t I = 0; I < Count; ++I) {
    Image[Offset + I] = static_cast<uint8_t>(Value >> (8 * I));
  }
}

}  // namespace

std::vector<uint8_t> Valid() {
  std::vector<uint8_t> Image(IMAGE_BYTES, 0xFF);
  const uint32_t Lengths[4] = {0x100000, 0x80000, 0x60000, 0x20000};
  for (size_t V = 0; V < 4; ++V) {
    PutVolume(Image, VOLUME_OFFSETS[V], Lengths[V], FVH, 0);
  }
  // 02 42 52 4F 4D 01: the sum 0x133 folds to 0x33 + 0x01 = 0x34.
  PutMacRecord(Image, {0x02, 0x42, 0x52, 0x4F, 0x4D, 0x01}, 0x34);
  return Image;
}

void PutVolume(std::vector<uint8_t> &Image, size_t Offset, uint32_t Length, uint32_t Signature, uint16_t Skew) {
  for (size_t I = 0; I < 72; ++I) {
    Image[Offset + I] = 0;
  }
  for (size_t I = 0; I < 16; ++I) {
    Image[Offset + 16 + I] = FFS2_GUID[I];
  }
  Put(Image, Offset + 32, Length, 4);
  Put(Image, Offset + 40, Signature, 4);
  Put(Image, Offset + 48, 72, 2);
  Put(Image, Offset + 56, 1, 4);        // one block map entry: 1 block...
  Put(Image, Offset + 60, Length, 4);   // ...of the volume's length; bytes 64 to 71 end the map
  Put(Image, Offset + 50, static_cast<uint16_t>(0x10000 - HeaderSum(Image, Offset) + Skew), 2);
}

void PutMacRecord(std::vector<uint8_t> &Image, const uint8_t (&Address)[6], uint8_t Checksum) {
  Image[MAC_OFFSET] = 0xEA;
  for (size_t I = 0; I < 6; ++I) {
    Image[MAC_OFFSET + 1 + I] = Address[I];
  }
  Image[MAC_OFFSET + 7] = Checksum;
}

uint16_t HeaderSum(const std::vector<uint8_t> &Image, size_t Offset) {
  uint16_t Sum = 0;
  for (size_t I = 0; I < 64; I += 2) {
    Sum = static_cast<uint16_t>(Sum + Image[Offset + I] + 256 * Image[Offset + I + 1]);
  }
  return Sum;
}

}  // namespace flash_image
