// The two boot-flash tests on arbitrary flash contents of up to 4 MiB, mapped
// so that they end at 4 GiB. Each result is compared with a walk of this file
// over the same bytes, and every read must stay inside the flash window and
// inside the headers and the record that the walk examines.
//
// Input: a mode byte. An even mode maps the rest of the input as it is. An odd
// mode builds an image: a size byte ((n % 64 + 1) * 64 KiB), filled with 0xFF
// (0x00 when mode bit 1 is set), then patches of a 24-bit offset, a flags byte,
// a length byte and that many bytes; flags bit 0 writes "_FVH" at offset 40,
// bit 1 a following 32-bit value as the length at offset 32, bit 2 makes the 64
// header bytes sum to 0 through the word at offset 50.
#pragma once

#include <string>
#include <vector>

#include "efi.h"
#include "fake/fake_firmware.h"
#include "fuzz/fuzz_input.h"
#include "lib/flash.h"
#include "module/bootrom.h"

namespace fuzzcheck {

constexpr size_t FLASH_MAX_BYTES = 4u << 20;
constexpr uint64_t FLASH_TOP = 0x100000000ull;
constexpr uint32_t FV_HEADER_SIZE = 64;
constexpr uint32_t FLASH_LAST_HEADER = 0xFFFFFFC0u;

// The flash image that an input describes.
inline std::vector<UINT8> DecodeFlashImage(const uint8_t *Data, size_t Size) {
  ByteReader Input(Data, Size);
  uint8_t Mode = Input.U8();
  if ((Mode & 1) == 0) {
    return Input.Bytes(FLASH_MAX_BYTES);
  }
  size_t ImageSize = (static_cast<size_t>(Input.U8() % 64) + 1) << 16;
  std::vector<UINT8> Image(ImageSize, (Mode & 2) ? 0x00 : 0xFF);
  auto Put32 = [&Image](size_t At, uint32_t Value) {
    for (size_t Byte = 0; Byte < 4 && At + Byte < Image.size(); Byte++) {
      Image[At + Byte] = static_cast<UINT8>(Value >> (8 * Byte));
    }
  };
  while (!Input.Empty()) {
    size_t Offset = (Input.U16() | (static_cast<size_t>(Input.U8()) << 16)) % ImageSize;
    uint8_t Flags = Input.U8();
    std::vector<uint8_t> Patch = Input.Bytes(Input.U8());
    for (size_t Index = 0; Index < Patch.size() && Offset + Index < ImageSize; Index++) {
      Image[Offset + Index] = Patch[Index];
    }
    if (Flags & 1) {
      Put32(Offset + 40, EFI_FVH_SIGNATURE);
    }
    if (Flags & 2) {
      Put32(Offset + 32, Input.U32());
    }
    if ((Flags & 4) && Offset + FV_HEADER_SIZE <= ImageSize) {
      Image[Offset + 50] = 0;
      Image[Offset + 51] = 0;
      uint16_t Sum = 0;
      for (size_t Word = 0; Word < FV_HEADER_SIZE; Word += 2) {
        Sum = static_cast<uint16_t>(Sum + (Image[Offset + Word] | (Image[Offset + Word + 1] << 8)));
      }
      uint16_t Fix = static_cast<uint16_t>(0u - Sum);
      Image[Offset + 50] = static_cast<UINT8>(Fix);
      Image[Offset + 51] = static_cast<UINT8>(Fix >> 8);
    }
  }
  return Image;
}

// Reads Width bytes at Address of Image mapped below 4 GiB; bytes not mapped read as 0xFF.
inline uint32_t ReferenceFlashRead(const std::vector<UINT8> &Image, uint64_t Address, int Width) {
  uint64_t Start = FLASH_TOP - Image.size();
  uint32_t Value = 0;
  for (int Byte = 0; Byte < Width; Byte++) {
    uint64_t At = Address + Byte;
    uint32_t Bits = (At >= Start && At < FLASH_TOP) ? Image[static_cast<size_t>(At - Start)] : 0xFF;
    Value |= Bits << (8 * Byte);
  }
  return Value;
}

// The walk over the four volumes: its code, the header starts it examined, and whether it left the window.
struct VolumeWalk {
  uint32_t Code = 0;
  std::vector<uint32_t> Headers;
  bool LeftWindow = false;
};

// Walks the volumes of Image as the checksum test is meant to.
inline VolumeWalk ReferenceVolumeWalk(const std::vector<UINT8> &Image) {
  static const uint32_t SignatureCodes[4] = {0x40000001, 0x40000002, 0x40000003, 0x40000006};
  static const uint32_t SumCodes[4] = {0x40000000, 0x40000004, 0x40000005, 0x40000007};
  VolumeWalk Walk;
  uint32_t Start = BOOT_ROM_BASE;
  for (int Volume = 0; Volume < 4; Volume++) {
    if (Start < BOOT_ROM_BASE || Start > FLASH_LAST_HEADER) {
      Walk.LeftWindow = true;
      Walk.Code = SignatureCodes[Volume];
      return Walk;
    }
    Walk.Headers.push_back(Start);
    uint32_t Length = ReferenceFlashRead(Image, Start + 32ull, 4);
    if (ReferenceFlashRead(Image, Start + 40ull, 4) != EFI_FVH_SIGNATURE) {
      Walk.Code = SignatureCodes[Volume];
      return Walk;
    }
    uint16_t Sum = 0;
    for (uint32_t Word = 0; Word < FV_HEADER_SIZE; Word += 2) {
      Sum = static_cast<uint16_t>(Sum + ReferenceFlashRead(Image, static_cast<uint64_t>(Start) + Word, 2));
    }
    if (Sum != 0) {
      Walk.Code = SumCodes[Volume];
      return Walk;
    }
    Start += Length;
  }
  return Walk;
}

// Returns the MAC record check's code for Image.
inline uint32_t ReferenceMacCode(const std::vector<UINT8> &Image) {
  if (ReferenceFlashRead(Image, MAC_RECORD_ADDRESS, 1) != MAC_RECORD_MAGIC) {
    return 0x40000008;
  }
  uint32_t Sum = 0;
  for (uint32_t Offset = 1; Offset <= 6; Offset++) {
    Sum += ReferenceFlashRead(Image, MAC_RECORD_ADDRESS + Offset, 1);
  }
  uint32_t Low = Sum % 256;
  uint32_t High = Sum / 256;
  uint32_t Carry = (Low == 0xFF || Sum == 0x2FE) ? 1 : 0;
  uint32_t Expected = (Low + High + Carry) % 256;
  return ReferenceFlashRead(Image, MAC_RECORD_ADDRESS + 7, 1) == Expected ? 0 : 0x40000009;
}

// Returns whether every recorded read lies inside one of the ranges [Start, Start + Size) in Starts.
inline bool ReadsInside(const std::vector<fake::FakeFirmware::FlashRead> &Reads, const std::vector<uint32_t> &Starts,
                        uint32_t Size) {
  for (const auto &Read : Reads) {
    bool Inside = false;
    for (uint32_t Start : Starts) {
      uint64_t From = Read.Address;
      if (From >= Start && From + Read.Width <= static_cast<uint64_t>(Start) + Size) {
        Inside = true;
        break;
      }
    }
    if (!Inside) {
      return false;
    }
  }
  return true;
}

// Runs both flash tests on the image an input describes; returns what broke, if anything.
inline Finding CheckFlashInput(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> Image = DecodeFlashImage(Data, Size);
  fake::FakeFirmware Firmware;
  Firmware.MapFlash(Image);

  VolumeWalk Walk = ReferenceVolumeWalk(Image);
  UINT32 Code = CheckBootRomVolumes();
  if (Firmware.FlashReadsOutsideWindow() != 0) {
    return "CheckBootRomVolumes read outside the flash window";
  }
  if (Walk.LeftWindow) {
    static const uint32_t Allowed[] = {0,          0x40000000, 0x40000001, 0x40000002, 0x40000003,
                                       0x40000004, 0x40000005, 0x40000006, 0x40000007};
    bool Known = false;
    for (uint32_t Value : Allowed) {
      Known = Known || Code == Value;
    }
    if (!Known) {
      return "CheckBootRomVolumes returned a code outside its table";
    }
  } else if (Code != Walk.Code) {
    return "CheckBootRomVolumes returned " + std::to_string(Code) + ", the walk gives " + std::to_string(Walk.Code);
  }
  if (!ReadsInside(Firmware.FlashReads(), Walk.Headers, FV_HEADER_SIZE)) {
    return "CheckBootRomVolumes read flash outside the headers it examined";
  }

  Firmware.ClearFlashReads();
  UINT32 MacCode = CheckMacAddressRecord();
  if (Firmware.FlashReadsOutsideWindow() != 0) {
    return "CheckMacAddressRecord read outside the flash window";
  }
  if (MacCode != ReferenceMacCode(Image)) {
    return "CheckMacAddressRecord returned " + std::to_string(MacCode) + " against the record's fold";
  }
  if (!ReadsInside(Firmware.FlashReads(), {MAC_RECORD_ADDRESS}, MacCode == 0x40000008 ? 1 : 8)) {
    return "CheckMacAddressRecord read flash outside the record";
  }
  return Finding();
}

}  // namespace fuzzcheck
