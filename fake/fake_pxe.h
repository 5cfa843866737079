// Fakes of the network boot's firmware for the host tests: a card booted by PXE
// (its PXE base code, started, holding the DHCP answer that named the boot
// server and the boot file, and the TFTP server behind it with the files it
// serves) and the firmware's RAM disk protocol, modelled as state: the files
// the server holds and the names asked for, the disks registered and what
// they hold.
//
// The base code's MTFTP is as strict as the firmware's: a base code not
// started is EFI_NOT_STARTED, a missing size, server address or name
// EFI_INVALID_PARAMETER, as is a block size under 512 or a read without a
// buffer; a read into a buffer smaller than the file EFI_BUFFER_TOO_SMALL (the
// size needed in *BufferSize). A server that does not answer gives
// EFI_TIMEOUT, as does one asked at another address; a name it does not hold
// EFI_TFTP_ERROR with the server's error packet (code 1, "File not found") in
// the mode. Only the size query and the read are modelled; the other members
// answer EFI_UNSUPPORTED.
//
// Registering a RAM disk installs the disk's device path (the parent's path,
// a RAM disk node, the end) on a new handle and a partition behind it whose
// file system holds the files the test put there (the fake reads no file
// system out of the bytes; it keeps a copy of them for the test to compare);
// unregistering removes both. Either member can be made to fail with a chosen
// status, its Nth call from now on or every call; the failure replaces the call.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi.h"
#include "efi_pxe.h"
#include "fake/fake_firmware.h"

namespace fake {

class FakePxeCard {
 public:
  // Installs the base code and DevicePath (raw bytes, end node included) on a new handle: started, its
  // DHCP answer naming Server as the boot server and BootFile as the boot file.
  FakePxeCard(FakeFirmware &Firmware, const std::vector<UINT8> &DevicePath, const std::array<UINT8, 4> &Server,
              const std::string &BootFile);
  ~FakePxeCard();
  FakePxeCard(const FakePxeCard &) = delete;
  FakePxeCard &operator=(const FakePxeCard &) = delete;

  EFI_HANDLE Handle() const;
  // The base code's mode, for a test that changes what the firmware's DHCP left there.
  EFI_PXE_BASE_CODE_MODE &Mode();

  // --- The TFTP server ---------------------------------------------------------
  void AddFile(const std::string &Name, const std::vector<UINT8> &Bytes);
  // No server answers: every exchange ends with EFI_TIMEOUT.
  void NoServer();
  // A read stops answering after Bytes of the file have arrived (they are in the buffer): EFI_TIMEOUT.
  void TimeoutAfter(UINT64 Bytes);
  // The names asked for, in order (size queries and reads alike).
  const std::vector<std::string> &Asked() const;

  // --- The firmware's side -----------------------------------------------------
  void FailMtftp(UINTN Nth, EFI_STATUS Status);
  void FailMtftpAlways(EFI_STATUS Status);
  UINTN MtftpCalls() const;

  struct State;

 private:
  std::unique_ptr<State> State_;
};

// One RAM disk registered and not unregistered.
struct RamDisk {
  UINT64 Base;
  UINT64 Size;
  EFI_GUID Type;
  std::vector<UINT8> Bytes;  // what the memory held when it was registered
  std::vector<UINT8> Path;   // the device path Register returned, end node included
  EFI_HANDLE Disk;           // the handle with the disk's device path
  EFI_HANDLE Partition;      // the partition behind it, with its file system
};

class FakeRamDiskProtocol {
 public:
  enum class Member { Register, Unregister };

  // Installs the RAM disk protocol on a new handle.
  explicit FakeRamDiskProtocol(FakeFirmware &Firmware);
  ~FakeRamDiskProtocol();
  FakeRamDiskProtocol(const FakeRamDiskProtocol &) = delete;
  FakeRamDiskProtocol &operator=(const FakeRamDiskProtocol &) = delete;

  // A file that the file system of every disk registered from now on holds; Path with backslashes.
  void Holds(const std::u16string &Path, const FileSpec &File);
  const std::vector<RamDisk> &Disks() const;

  void FailMember(Member M, UINTN Nth, EFI_STATUS Status);
  void FailMemberAlways(Member M, EFI_STATUS Status);
  UINTN Calls(Member M) const;

  struct State;

 private:
  std::unique_ptr<State> State_;
};

}  // namespace fake
