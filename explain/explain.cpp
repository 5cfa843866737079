// The walk over the volumes and the read of the MAC-address record, by the
// module's rules, so that the verdicts agree with the module's codes; where the
// module's 64-byte rule and the standard's HeaderLength rule differ, the facts
// hold both sums.
#include "explain/explain.h"

#include "module/bootrom.h"

namespace {

constexpr UINT32 LAST_HEADER_START = 0u - EXPLAIN_HEADER_BYTES;  // 0xFFFFFFC0: a header there ends at 4 GiB
constexpr UINT32 STANDARD_HEADER_MIN = 56;                       // the header's fields before its block map
constexpr UINT64 ADDRESS_SPACE_BYTES = 0x100000000ull;

// Each volume's name and its two codes, in walking order.
struct VOLUME_ROLE {
  const CHAR8 *Name;
  UINT32 SignatureCode;
  UINT32 SumCode;
};
constexpr VOLUME_ROLE VOLUME_ROLES[EXPLAIN_VOLUMES] = {
    {"main", BOOT_ROM_PRIMARY_SIGNATURE_NOT_FOUND, BOOT_ROM_MAIN_CHECKSUM_FAILED},
    {"recovery", BOOT_ROM_RECOVERY_SIGNATURE_NOT_FOUND, BOOT_ROM_RECOVERY_CHECKSUM_FAILED},
    {"configuration", BOOT_ROM_CONFIGURATION_SIGNATURE_NOT_FOUND, BOOT_ROM_CONFIGURATION_CHECKSUM_FAILED},
    {"FFFE0000", BOOT_ROM_FFFE0000_SIGNATURE_NOT_FOUND, BOOT_ROM_FFFE0000_CHECKSUM_FAILED},
};

// File-system GUIDs that the firmware volume standard and its users give, as text, with their names.
struct KNOWN_FILE_SYSTEM {
  const CHAR8 *Guid;
  const CHAR8 *Name;
};
constexpr KNOWN_FILE_SYSTEM KNOWN_FILE_SYSTEMS[] = {
    {"7A9354D9-0468-444A-81CE-0BF617D890DF", "firmware file system 1"},
    {"8C8CE578-8A3D-4F1C-9935-896185C32DD3", "firmware file system 2"},
    {"5473C07A-3DCB-4DCA-BD6F-1E9689E7349A", "firmware file system 3"},
    {"FFF12B8D-7696-4C8B-A985-2747075B4F50", "non-volatile variable store"},
};

// Returns the byte at a physical address: through the accessor, or 0xFF (erased flash) below the image.
UINT8 Byte(const FLASH_ACCESSOR *Flash, UINT32 Address) {
  return Address >= Flash->ImageStart ? Flash->Read(Flash->Context, Address) : 0xFF;
}

// Returns the little-endian 16-bit value at a physical address.
UINT16 Word(const FLASH_ACCESSOR *Flash, UINT32 Address) {
  return static_cast<UINT16>(Byte(Flash, Address) | Byte(Flash, Address + 1) << 8);
}

// Returns the little-endian 32-bit value at a physical address.
UINT32 Long(const FLASH_ACCESSOR *Flash, UINT32 Address) {
  return Word(Flash, Address) | static_cast<UINT32>(Word(Flash, Address + 2)) << 16;
}

// Returns the 16-bit wrapping sum of Count bytes at Address, taken as little-endian words.
UINT16 Sum(const FLASH_ACCESSOR *Flash, UINT32 Address, UINT32 Count) {
  UINT16 Total = 0;
  for (UINT32 Offset = 0; Offset + 1 < Count; Offset += 2) {
    Total = static_cast<UINT16>(Total + Word(Flash, Address + Offset));
  }
  return Total;
}

// Returns TRUE when the two terminated texts are the same.
BOOLEAN SameText(const CHAR8 *One, const CHAR8 *Other) {
  for (; *One != '\0' && *One == *Other; ++One, ++Other) {
  }
  return *One == *Other;
}

// Writes the 16 GUID bytes at Address in the registry form, upper case, into Guid.
VOID GuidText(const FLASH_ACCESSOR *Flash, UINT32 Address, CHAR8 *Guid) {
  TEXT_BUFFER Text;
  TextStart(&Text, Guid, EXPLAIN_GUID_CHARS);
  TextHexDigits(&Text, Long(Flash, Address), 8);
  TextAscii(&Text, "-");
  TextHexDigits(&Text, Word(Flash, Address + 4), 4);
  TextAscii(&Text, "-");
  TextHexDigits(&Text, Word(Flash, Address + 6), 4);
  for (UINT32 Index = 8; Index < 16; ++Index) {
    TextAscii(&Text, Index == 8 || Index == 10 ? "-" : "");
    TextHexDigits(&Text, Byte(Flash, Address + Index), 2);
  }
}

// Returns the name of a well-known file-system GUID, or "".
const CHAR8 *FileSystemName(const CHAR8 *Guid) {
  for (const KNOWN_FILE_SYSTEM &Known : KNOWN_FILE_SYSTEMS) {
    if (SameText(Guid, Known.Guid)) {
      return Known.Name;
    }
  }
  return "";
}

// Appends 0x and Digits upper-case hexadecimal digits of Value.
VOID Hex(TEXT_BUFFER *Text, UINT32 Value, UINTN Digits) {
  TextAscii(Text, "0x");
  TextHexDigits(Text, Value, Digits);
}

// Fills in one volume's facts and verdict; returns whether the walk goes on behind it.
BOOLEAN ExplainVolume(const FLASH_ACCESSOR *Flash, UINT32 Start, const VOLUME_ROLE &Role,
                      VOLUME_EXPLANATION *Volume) {
  *Volume = {};
  Volume->Name = Role.Name;
  Volume->FileSystemName = "";
  Volume->Address = Start;
  Volume->InsideWindow = Start >= BOOT_ROM_BASE && Start <= LAST_HEADER_START;
  if (!Volume->InsideWindow) {
    Volume->Code = Role.SignatureCode;
    return FALSE;
  }
  Volume->BelowImage = Start < Flash->ImageStart;
  Volume->FvLength = Long(Flash, Start + 32);
  Volume->NextAddress = Start + Volume->FvLength;
  Volume->Signature = Long(Flash, Start + 40);
  Volume->HeaderLength = Word(Flash, Start + 48);
  Volume->ChecksumField = Word(Flash, Start + 50);
  Volume->HeaderSum = Sum(Flash, Start, EXPLAIN_HEADER_BYTES);
  GuidText(Flash, Start + 16, Volume->FileSystemGuid);
  Volume->FileSystemName = FileSystemName(Volume->FileSystemGuid);
  // The checksum field's value that brings the 64-byte sum to 0: the field counts once in the sum.
  Volume->ChecksumNeeded = static_cast<UINT16>(Volume->ChecksumField - Volume->HeaderSum);
  // The standard sums HeaderLength bytes; that rule is judged where the length is a usable one.
  UINT64 StandardEnd = static_cast<UINT64>(Start) + Volume->HeaderLength;
  Volume->StandardRuleApplies = Volume->HeaderLength >= STANDARD_HEADER_MIN && Volume->HeaderLength % 2 == 0 &&
                                StandardEnd <= ADDRESS_SPACE_BYTES;
  if (Volume->StandardRuleApplies) {
    Volume->StandardSum = Sum(Flash, Start, Volume->HeaderLength);
  }
  Volume->Erased = TRUE;
  for (UINT32 Offset = 0; Offset < EXPLAIN_HEADER_BYTES; ++Offset) {
    Volume->Erased = Volume->Erased && Byte(Flash, Start + Offset) == 0xFF;
  }
  Volume->SignatureRight = Volume->Signature == EFI_FVH_SIGNATURE;
  Volume->SumRight = Volume->HeaderSum == 0;
  if (!Volume->SignatureRight) {
    Volume->Code = Role.SignatureCode;
    return FALSE;
  }
  if (!Volume->SumRight) {
    Volume->Code = Role.SumCode;
    return FALSE;
  }
  return TRUE;
}

// Fills in the MAC-address record's facts and verdict, by the module's fold.
VOID ExplainMacRecord(const FLASH_ACCESSOR *Flash, MAC_EXPLANATION *Mac) {
  *Mac = {};
  Mac->Address = MAC_RECORD_ADDRESS;
  Mac->BelowImage = MAC_RECORD_ADDRESS < Flash->ImageStart;
  for (UINT32 Index = 0; Index < EXPLAIN_MAC_RECORD_BYTES; ++Index) {
    Mac->Bytes[Index] = Byte(Flash, MAC_RECORD_ADDRESS + Index);
  }
  for (UINT32 Index = 1; Index <= 6; ++Index) {
    Mac->ByteSum += Mac->Bytes[Index];
  }
  Mac->Low = Mac->ByteSum & 0xFF;
  Mac->High = Mac->ByteSum >> 8;
  Mac->Carry = (Mac->Low == 0xFF || Mac->ByteSum == 0x2FE) ? 1 : 0;
  Mac->ExpectedChecksum = static_cast<UINT8>(Mac->Low + Mac->High + Mac->Carry);
  Mac->MagicRight = Mac->Bytes[0] == MAC_RECORD_MAGIC;
  Mac->ChecksumRight = Mac->Bytes[7] == Mac->ExpectedChecksum;
  if (!Mac->MagicRight) {
    Mac->Code = BOOT_ROM_MAC_MAGIC_NOT_FOUND;
  } else if (!Mac->ChecksumRight) {
    Mac->Code = BOOT_ROM_MAC_CHECKSUM_FAILED;
  }
}

// Appends "<name> volume at 0xADDRESS: ".
VOID VolumePlace(const VOLUME_EXPLANATION *Volume, TEXT_BUFFER *Text) {
  TextAscii(Text, Volume->Name);
  TextAscii(Text, " volume at ");
  Hex(Text, Volume->Address, 8);
  TextAscii(Text, ": ");
}

// Appends the screen's short reason for a failed volume.
VOID ShortVolumeReason(const VOLUME_EXPLANATION *Volume, TEXT_BUFFER *Text) {
  if (!Volume->InsideWindow) {
    TextAscii(Text, "its header would pass 4 GiB");
  } else if (!Volume->SignatureRight && Volume->Erased) {
    TextAscii(Text, "erased flash (all 0xFF), no volume");
  } else if (!Volume->SignatureRight) {
    TextAscii(Text, "signature \"");
    ExplainSignatureText(Volume->Signature, Text);
    TextAscii(Text, "\", not \"_FVH\"");
  } else {
    TextAscii(Text, "sum ");
    Hex(Text, Volume->HeaderSum, 4);
    TextAscii(Text, ", checksum should be ");
    Hex(Text, Volume->ChecksumNeeded, 4);
  }
}

// Appends the screen's short reason for a failed record.
VOID ShortMacReason(const MAC_EXPLANATION *Mac, TEXT_BUFFER *Text) {
  if (!Mac->MagicRight) {
    TextAscii(Text, "magic byte ");
    Hex(Text, Mac->Bytes[0], 2);
    TextAscii(Text, ", not 0xEA");
    return;
  }
  TextAscii(Text, "fold ");
  Hex(Text, Mac->Low, 2);
  TextAscii(Text, "+");
  Hex(Text, Mac->High, 2);
  TextAscii(Text, "+");
  TextDecimal(Text, Mac->Carry, 1);
  TextAscii(Text, " = ");
  Hex(Text, Mac->ExpectedChecksum, 2);
  TextAscii(Text, ", not ");
  Hex(Text, Mac->Bytes[7], 2);
}

}  // namespace

// Walks the volumes from 0xFFE00000 up to the first that fails and reads the record; fills *Facts.
VOID ExplainFlash(const FLASH_ACCESSOR *Flash, FLASH_EXPLANATION *Facts) {
  Facts->ImageStart = Flash->ImageStart;
  Facts->VolumeCount = 0;
  Facts->VolumesCode = 0;
  UINT32 Start = BOOT_ROM_BASE;
  for (const VOLUME_ROLE &Role : VOLUME_ROLES) {
    VOLUME_EXPLANATION *Volume = &Facts->Volumes[Facts->VolumeCount++];
    if (!ExplainVolume(Flash, Start, Role, Volume)) {
      Facts->VolumesCode = Volume->Code;
      break;
    }
    Start = Volume->NextAddress;
  }
  ExplainMacRecord(Flash, &Facts->Mac);
}

// Appends the reason of a failed volume: the header outside the window, its signature, or its sum.
VOID ExplainVolumeReason(const VOLUME_EXPLANATION *Volume, TEXT_BUFFER *Text) {
  if (Volume->Code == 0) {
    return;
  }
  if (!Volume->InsideWindow) {
    TextAscii(Text, "its 64-byte header would not lie wholly inside the boot flash window (0xFFE00000 to "
                    "4 GiB), so the module reads nothing of it and reports its signature code");
  } else if (!Volume->SignatureRight) {
    TextAscii(Text, "the signature at offset 40 reads ");
    Hex(Text, Volume->Signature, 8);
    TextAscii(Text, " \"");
    ExplainSignatureText(Volume->Signature, Text);
    TextAscii(Text, "\", not 0x4856465F \"_FVH\"");
    if (Volume->Erased) {
      TextAscii(Text, "; all 64 header bytes are 0xFF: erased or unused flash, no volume starts here");
    }
  } else {
    TextAscii(Text, "the 64 header bytes sum to ");
    Hex(Text, Volume->HeaderSum, 4);
    TextAscii(Text, ", not 0 (off by ");
    Hex(Text, Volume->HeaderSum, 4);
    TextAscii(Text, " modulo 0x10000); the checksum field at offset 50 holds ");
    Hex(Text, Volume->ChecksumField, 4);
    TextAscii(Text, " and would have to hold ");
    Hex(Text, Volume->ChecksumNeeded, 4);
    TextAscii(Text, " for the sum to be 0");
  }
}

// Appends the reason of a failed record: its magic byte, or its checksum byte against the fold.
VOID ExplainMacReason(const MAC_EXPLANATION *Mac, TEXT_BUFFER *Text) {
  if (!Mac->MagicRight) {
    TextAscii(Text, "the magic byte reads ");
    Hex(Text, Mac->Bytes[0], 2);
    TextAscii(Text, ", not 0xEA; the module reads nothing else of the record");
  } else if (!Mac->ChecksumRight) {
    TextAscii(Text, "the checksum byte reads ");
    Hex(Text, Mac->Bytes[7], 2);
    TextAscii(Text, ", the fold of the address bytes is ");
    Hex(Text, Mac->ExpectedChecksum, 2);
    TextAscii(Text, "; byte 7 would have to hold ");
    Hex(Text, Mac->ExpectedChecksum, 2);
  }
}

// Appends the line of reason under a failed test: where, and what is wrong there.
BOOLEAN ExplainTestReason(const FLASH_EXPLANATION *Facts, UINT32 Number, UINT32 Code, BOOLEAN Short,
                          TEXT_BUFFER *Text) {
  if (Code == 0) {
    return FALSE;
  }
  if (Number == 1 && Facts->VolumesCode == Code && Facts->VolumeCount != 0) {
    const VOLUME_EXPLANATION *Volume = &Facts->Volumes[Facts->VolumeCount - 1];
    VolumePlace(Volume, Text);
    (Short ? ShortVolumeReason : ExplainVolumeReason)(Volume, Text);
    return TRUE;
  }
  if (Number == 2 && Facts->Mac.Code == Code) {
    TextAscii(Text, "MAC record ");
    ExplainMacBytesText(&Facts->Mac, ' ', Text);
    TextAscii(Text, ": ");
    (Short ? ShortMacReason : ExplainMacReason)(&Facts->Mac, Text);
    return TRUE;
  }
  return FALSE;
}

// Appends the signature's four bytes, lowest first.
VOID ExplainSignatureText(UINT32 Signature, TEXT_BUFFER *Text) {
  for (UINT32 Shift = 0; Shift < 32; Shift += 8) {
    CHAR8 Character[2] = {static_cast<CHAR8>((Signature >> Shift) & 0xFF), '\0'};
    if (Character[0] < 0x20 || Character[0] > 0x7E) {
      Character[0] = '.';
    }
    TextAscii(Text, Character);
  }
}

// Appends the address bytes 1 to 6 as XX:XX:XX:XX:XX:XX.
VOID ExplainMacAddressText(const MAC_EXPLANATION *Mac, TEXT_BUFFER *Text) {
  for (UINT32 Index = 1; Index <= 6; ++Index) {
    TextAscii(Text, Index == 1 ? "" : ":");
    TextHexDigits(Text, Mac->Bytes[Index], 2);
  }
}

// Appends the record's bytes 0 to 7.
VOID ExplainMacBytesText(const MAC_EXPLANATION *Mac, CHAR8 Separator, TEXT_BUFFER *Text) {
  const CHAR8 Between[2] = {Separator, '\0'};
  for (UINT32 Index = 0; Index < EXPLAIN_MAC_RECORD_BYTES; ++Index) {
    TextAscii(Text, Index == 0 ? "" : Between);
    TextHexDigits(Text, Mac->Bytes[Index], 2);
  }
}
