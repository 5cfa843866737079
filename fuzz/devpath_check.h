// The device-path routines on arbitrary bytes. DevPathIsWellFormed sees the
// raw bytes; the walking routines see only a path that it accepts: the bytes
// themselves, or the bytes with an end node appended. Results are compared
// with a walk of this file, and the pool is checked for blocks left behind,
// also when an allocation fails.
//
// Input: a control byte (low nibble: which AllocatePool call fails, 0 for
// none), then the path bytes.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi.h"
#include "fake/fake_firmware.h"
#include "fuzz/fuzz_input.h"
#include "lib/devpath.h"
#include "lib/globals.h"

namespace fuzzcheck {

constexpr size_t DEVPATH_MAX_INSTANCES = 4096;

// Returns the Length field of the node at Bytes.
inline size_t NodeLengthAt(const uint8_t *Bytes) { return Bytes[2] + 256u * Bytes[3]; }

// Returns whether the node at Bytes ends the whole path (bit 7 of the type ignored).
inline bool IsEndOfPathAt(const uint8_t *Bytes) { return (Bytes[0] & 0x7F) == 0x7F && Bytes[1] == 0xFF; }

// Returns the offset of the end-of-path node when Bytes hold nodes of length 4 or more, each inside the
// bytes, up to an end-of-path node inside them; -1 otherwise.
inline long ReferenceEndOffset(const std::vector<uint8_t> &Bytes) {
  size_t Offset = 0;
  while (Bytes.size() - Offset >= 4) {
    if (IsEndOfPathAt(&Bytes[Offset])) {
      return static_cast<long>(Offset);
    }
    size_t Length = NodeLengthAt(&Bytes[Offset]);
    if (Length < 4 || Length > Bytes.size() - Offset) {
      return -1;
    }
    Offset += Length;
  }
  return -1;
}

// Returns the path bytes at Path through its end node, for a path of Size bytes.
inline std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Size) {
  const uint8_t *Start = reinterpret_cast<const uint8_t *>(Path);
  return std::vector<uint8_t>(Start, Start + Size);
}

// Copies Bytes into a pool-free heap block of exactly their size, so that a read past them is seen.
inline std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t> &Bytes) {
  std::unique_ptr<uint8_t[]> Copy(new uint8_t[Bytes.size()]);
  if (!Bytes.empty()) {
    std::memcpy(Copy.get(), Bytes.data(), Bytes.size());
  }
  return Copy;
}

// Runs the device-path routines on a path that DevPathIsWellFormed accepted; returns what broke.
inline Finding CheckWellFormedPath(const std::vector<uint8_t> &Bytes) {
  std::unique_ptr<uint8_t[]> Copy = ExactCopy(Bytes);
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy.get());
  const size_t Size = static_cast<size_t>(ReferenceEndOffset(Bytes)) + 4;
  const std::vector<uint8_t> Expected(Bytes.begin(), Bytes.begin() + Size);
  auto Free = [](VOID *Block) {
    if (Block != nullptr) {
      gBootServices->FreePool(Block);
    }
  };

  if (DevPathByteSize(Path) != Size) {
    return "DevPathByteSize: " + std::to_string(DevPathByteSize(Path)) + " for a path of " + std::to_string(Size);
  }
  EFI_DEVICE_PATH_PROTOCOL *Clone = DevPathClone(Path);
  if (Clone != nullptr && PathBytes(Clone, Size) != Expected) {
    return "DevPathClone: the copy differs from the path";
  }
  EFI_DEVICE_PATH_PROTOCOL *Joined = DevPathJoin(Path, Clone != nullptr ? Clone : Path);
  if (Joined != nullptr) {
    std::vector<uint8_t> Want(Expected.begin(), Expected.end() - 4);
    Want.insert(Want.end(), Expected.begin(), Expected.end());
    if (DevPathByteSize(Joined) != Want.size() || PathBytes(Joined, Want.size()) != Want) {
      return "DevPathJoin: the joined path is not the first without its end followed by the second";
    }
  }
  Free(Joined);
  if (!IsEndOfPathAt(Bytes.data())) {
    size_t NodeLength = NodeLengthAt(Bytes.data());
    EFI_DEVICE_PATH_PROTOCOL *WithNode = DevPathJoinNode(Path, Path);
    if (WithNode != nullptr) {
      std::vector<uint8_t> Want(Expected.begin(), Expected.end() - 4);
      Want.insert(Want.end(), Bytes.begin(), Bytes.begin() + NodeLength);
      Want.insert(Want.end(), {0x7F, 0xFF, 0x04, 0x00});
      if (DevPathByteSize(WithNode) != Want.size() || PathBytes(WithNode, Want.size()) != Want) {
        return "DevPathJoinNode: the path is not the first without its end, the node and an end node";
      }
    }
    Free(WithNode);
  }
  Free(DevPathJoin(nullptr, Path));
  Free(DevPathJoin(Path, nullptr));

  bool MultiInstance = false;
  for (size_t Offset = 0; Offset < Size - 4; Offset += NodeLengthAt(&Bytes[Offset])) {
    if ((Bytes[Offset] & 0x7F) == 0x7F && Bytes[Offset + 1] == 0x01) {
      MultiInstance = true;
      break;
    }
  }
  if ((DevPathIsMultiInstance(Path) != FALSE) != MultiInstance) {
    return "DevPathIsMultiInstance: answer differs from the path's nodes";
  }

  EFI_DEVICE_PATH_PROTOCOL *Both = DevPathAddInstance(Path, Clone != nullptr ? Clone : Path);
  if (Both != nullptr) {
    std::vector<uint8_t> Want = Expected;
    Want[Size - 3] = 0x01;
    Want.insert(Want.end(), Expected.begin(), Expected.end());
    if (PathBytes(Both, Want.size()) != Want) {
      return "DevPathAddInstance: the path is not the first, its end made an instance end, then the second";
    }
  }
  Free(Both);
  Free(Clone);

  // Instances are taken while what is left of the path is still one that the module would accept.
  EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
  for (size_t Taken = 0; Rest != nullptr && Taken < DEVPATH_MAX_INSTANCES; Taken++) {
    size_t RestOffset = reinterpret_cast<uint8_t *>(Rest) - Copy.get();
    std::vector<uint8_t> Remaining(Bytes.begin() + RestOffset, Bytes.end());
    if (!DevPathIsWellFormed(Remaining.data(), Remaining.size())) {
      break;
    }
    UINTN InstanceSize = 0;
    EFI_DEVICE_PATH_PROTOCOL *Instance = DevPathTakeInstance(&Rest, &InstanceSize);
    if (InstanceSize < 4 || InstanceSize > Remaining.size()) {
      Free(Instance);
      return "DevPathTakeInstance: instance size " + std::to_string(InstanceSize) + " outside the path";
    }
    if (Instance != nullptr) {
      std::vector<uint8_t> Want(Remaining.begin(), Remaining.begin() + InstanceSize);
      Want[InstanceSize - 3] = 0xFF;
      if (PathBytes(Instance, InstanceSize) != Want) {
        Free(Instance);
        return "DevPathTakeInstance: the copy is not the instance ended by an end-of-path node";
      }
    }
    Free(Instance);
  }
  if (std::memcmp(Copy.get(), Bytes.data(), Bytes.size()) != 0) {
    return "a device-path routine changed the path it was given";
  }
  return Finding();
}

// Runs the device-path checks on one input; returns what broke, if anything.
inline Finding CheckDevPathInput(const uint8_t *Data, size_t Size) {
  ByteReader Input(Data, Size);
  uint8_t Control = Input.U8();
  std::vector<uint8_t> Bytes = Input.Rest();

  fake::FakeFirmware Firmware;
  InitFirmwareGlobals(nullptr, Firmware.SystemTable());
  EFI_HANDLE Caller = Firmware.AddImage(nullptr, nullptr, u"");
  Finding Problem;
  {
    fake::FakeFirmware::RunAs As(Firmware, Caller);
    if (Control & 0x0F) {
      Firmware.FailCall(fake::Service::AllocatePool, Control & 0x0F, EFI_OUT_OF_RESOURCES);
    }
    std::unique_ptr<uint8_t[]> Raw = ExactCopy(Bytes);
    bool WellFormed = DevPathIsWellFormed(Raw.get(), Bytes.size()) != FALSE;
    if (WellFormed != (ReferenceEndOffset(Bytes) >= 0)) {
      Problem = "DevPathIsWellFormed: answered " + std::to_string(WellFormed) + " against the node walk";
    }
    if (DevPathIsWellFormed(nullptr, Bytes.size()) != FALSE) {
      Problem = "DevPathIsWellFormed: accepted NULL";
    }
    std::vector<uint8_t> Candidate = Bytes;
    if (Problem.empty() && !WellFormed) {
      Candidate.insert(Candidate.end(), {0x7F, 0xFF, 0x04, 0x00});
      std::unique_ptr<uint8_t[]> Extended = ExactCopy(Candidate);
      WellFormed = DevPathIsWellFormed(Extended.get(), Candidate.size()) != FALSE;
    }
    if (Problem.empty() && WellFormed) {
      Problem = CheckWellFormedPath(Candidate);
    }

    // A file-path node for a name made of the bytes, read as UCS-2 up to a 0 character.
    std::u16string Name;
    for (size_t Index = 0; Index + 1 < Bytes.size(); Index += 2) {
      CHAR16 Character = static_cast<CHAR16>(Bytes[Index] | (Bytes[Index + 1] << 8));
      if (Character == 0) {
        break;
      }
      Name.push_back(Character);
    }
    EFI_DEVICE_PATH_PROTOCOL *File = DevPathForFile(nullptr, Name.c_str());
    if (Problem.empty() && File != nullptr) {
      size_t NodeLength = 4 + 2 * Name.size() + 2;
      std::vector<uint8_t> Want = {0x04, 0x04, static_cast<uint8_t>(NodeLength), static_cast<uint8_t>(NodeLength >> 8)};
      for (CHAR16 Character : Name) {
        Want.push_back(static_cast<uint8_t>(Character));
        Want.push_back(static_cast<uint8_t>(Character >> 8));
      }
      Want.insert(Want.end(), {0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00});
      if (PathBytes(File, Want.size()) != Want) {
        Problem = "DevPathForFile: the bytes are not one file-path node and an end node";
      }
    }
    if (File != nullptr) {
      gBootServices->FreePool(File);
    }
  }
  if (Problem.empty() && !Firmware.LeakedBlocks(Caller).empty()) {
    Problem = "device-path routines left pool blocks behind:\n" + Firmware.LeakReport();
  }
  if (Problem.empty() && Firmware.BadFrees() != 0) {
    Problem = "FreePool of an address that is not a live block";
  }
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
  return Problem;
}

}  // namespace fuzzcheck
