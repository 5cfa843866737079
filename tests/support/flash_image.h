// A 2 MiB flash image for the tests that read the flash window: four firmware
// volumes one behind the other from its start (lengths 1 MiB, 512 KiB, 384 KiB
// and 128 KiB, so the last starts at 0xFFFE0000 once mapped) and a MAC-address
// record at offset 0x1FFF00, each made valid by the rules, bytes not changed later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flash_image {

constexpr size_t IMAGE_BYTES = 0x200000;
constexpr size_t VOLUME_OFFSETS[4] = {0x000000, 0x100000, 0x180000, 0x1E0000};
constexpr size_t MAC_OFFSET = 0x1FFF00;

// Returns the valid image.
std::vector<uint8_t> Valid();

// Writes a volume header at Offset: FvLength Length, signature Signature, HeaderLength 72, the file
// system GUID of the second firmware file system, and the checksum field that brings the 16-bit sum
// of the 64 header bytes to 0, plus Skew.
void PutVolume(std::vector<uint8_t> &Image, size_t Offset, uint32_t Length, uint32_t Signature, uint16_t Skew);

// Writes the record 0xEA, Address[6] and Checksum at MAC_OFFSET.
void PutMacRecord(std::vector<uint8_t> &Image, const uint8_t (&Address)[6], uint8_t Checksum);

// The 16-bit wrapping sum of the 64 header bytes at Offset, as little-endian words.
uint16_t HeaderSum(const std::vector<uint8_t> &Image, size_t Offset);

}  // namespace flash_image
