// How the two boot flash checks come to their verdicts, read from the flash by
// the module's rules: for each volume walked, its header's fields and sums, and
// for the MAC-address record its bytes and the fold. The same facts, the same
// reasons and the same JSON object serve romcheck (which reads a file) and the
// launcher (which reads the flash in place): the caller gives the accessor.
// Freestanding: no library calls, no allocation; texts go into a TEXT_BUFFER.
#pragma once

#include "boot_flash.h"
#include "efi.h"
#include "text_buffer/text_buffer.h"

constexpr UINTN EXPLAIN_VOLUMES = 4;          // the volumes the walk can reach
constexpr UINT32 EXPLAIN_HEADER_BYTES = 64;   // the header bytes the module sums
constexpr UINT32 EXPLAIN_MAC_RECORD_BYTES = 8;
constexpr UINTN EXPLAIN_GUID_CHARS = 37;      // a GUID in registry form and its terminator
constexpr UINTN EXPLAIN_REASON_CHARS = 320;   // the longest reason and its terminator

// Returns the flash byte at a physical address; Context is the caller's own.
typedef UINT8 (*FLASH_BYTE_READER)(const VOID *Context, UINT32 Address);

// Where the explanation reads the flash.
struct FLASH_ACCESSOR {
  FLASH_BYTE_READER Read;
  const VOID *Context;
  // The physical address of the flash's first byte (0xFFE00000 or lower when the whole window is
  // flash); a byte below it is erased flash, and Read is not asked for it.
  UINT32 ImageStart;
};

// What one volume of the walk holds, and its verdict by the module's rules.
struct VOLUME_EXPLANATION {
  const CHAR8 *Name;             // main, recovery, configuration, FFFE0000
  UINT32 Address;                // where the walk put it
  BOOLEAN InsideWindow;          // its 64-byte header lies wholly inside 0xFFE00000..4 GiB; else nothing is read
  BOOLEAN BelowImage;            // it lies below the image's first byte, so reads as erased flash
  UINT32 FvLength;               // the low half of FvLength (offset 32)
  UINT32 NextAddress;            // Address + FvLength, modulo 4 GiB: where the next volume is looked for
  UINT32 Signature;              // offset 40
  UINT16 HeaderLength;           // offset 48
  UINT16 ChecksumField;          // offset 50
  UINT16 HeaderSum;              // the 16-bit sum of the 64 header bytes
  UINT16 ChecksumNeeded;         // what the checksum field would have to hold for that sum to be 0
  BOOLEAN StandardRuleApplies;   // HeaderLength is a usable length for the standard's sum
  UINT16 StandardSum;            // the 16-bit sum of HeaderLength bytes
  CHAR8 FileSystemGuid[EXPLAIN_GUID_CHARS];  // offset 16, in registry form
  const CHAR8 *FileSystemName;   // its name when it is a well-known one, else ""
  BOOLEAN Erased;                // all 64 header bytes are 0xFF
  BOOLEAN SignatureRight;
  BOOLEAN SumRight;
  UINT32 Code;                   // 0, or the code the module gives for this volume
};

// What the MAC-address record holds, and its verdict by the module's fold.
struct MAC_EXPLANATION {
  UINT32 Address;
  BOOLEAN BelowImage;
  UINT8 Bytes[EXPLAIN_MAC_RECORD_BYTES];
  UINT32 ByteSum;  // of the six address bytes
  UINT32 Low;
  UINT32 High;
  UINT32 Carry;
  UINT8 ExpectedChecksum;
  BOOLEAN MagicRight;
  BOOLEAN ChecksumRight;
  UINT32 Code;
};

// How both checks came to their verdicts.
struct FLASH_EXPLANATION {
  UINT32 ImageStart;                               // the physical address of the flash's first byte
  UINTN VolumeCount;                               // the volumes walked, up to the first that fails
  VOLUME_EXPLANATION Volumes[EXPLAIN_VOLUMES];
  UINT32 VolumesCode;                              // the walk's code
  MAC_EXPLANATION Mac;
};

// Walks the volumes and reads the MAC-address record through Flash as the module does, into *Facts.
VOID ExplainFlash(const FLASH_ACCESSOR *Flash, FLASH_EXPLANATION *Facts);

// Appends why Volume fails, nothing for a pass.
VOID ExplainVolumeReason(const VOLUME_EXPLANATION *Volume, TEXT_BUFFER *Text);
// Appends why the record fails, nothing for a pass.
VOID ExplainMacReason(const MAC_EXPLANATION *Mac, TEXT_BUFFER *Text);
// When the explanation fails test Number (1, the volumes; 2, the record) with Code, as the module
// did, appends one line (no line feed) of reason: what failed, where, and the value that would make
// it right; Short keeps it within 73 characters, for the screen, else the whole reason follows.
// Returns whether it did; for a pass, or a code the explanation does not give, it appends nothing.
BOOLEAN ExplainTestReason(const FLASH_EXPLANATION *Facts, UINT32 Number, UINT32 Code, BOOLEAN Short,
                          TEXT_BUFFER *Text);

// Appends the four signature bytes as text, each byte outside printable ASCII as '.'.
VOID ExplainSignatureText(UINT32 Signature, TEXT_BUFFER *Text);
// Appends the record's six address bytes, two digits each, joined by ':'.
VOID ExplainMacAddressText(const MAC_EXPLANATION *Mac, TEXT_BUFFER *Text);
// Appends the record's eight bytes, two digits each, joined by Separator (none when it is '\0').
VOID ExplainMacBytesText(const MAC_EXPLANATION *Mac, CHAR8 Separator, TEXT_BUFFER *Text);

// Appends the explanation as one JSON object (no line feed at the end), the form romcheck's --json
// gives under "explanation".
VOID ExplainJson(const FLASH_EXPLANATION *Facts, TEXT_BUFFER *Text);
