// How each check came to its verdict, read from the same window of the flash
// that the module read: for each volume walked, its header's fields and sums,
// and for the MAC-address record its bytes and the fold. The walk follows the
// module's rules, so the verdicts agree with the module's codes; where the
// module's 64-byte rule and the standard's HeaderLength rule differ, the
// explanation says so.
#include <cstdio>

#include "module/bootrom.h"
#include "tools/romcheck/romcheck.h"

namespace romcheck {

namespace {

constexpr uint32_t HEADER_BYTES = 64;                   // the bytes the module sums
constexpr uint32_t LAST_HEADER_START = 0u - HEADER_BYTES;  // 0xFFFFFFC0: a header there ends at 4 GiB
constexpr uint32_t STANDARD_HEADER_MIN = 56;            // the header's fields before its block map
constexpr uint32_t MAC_RECORD_BYTES = 8;

// Each volume's name and its two codes, in walking order.
struct VolumeRole {
  const char *Name;
  UINT32 SignatureCode;
  UINT32 SumCode;
};
constexpr VolumeRole VOLUME_ROLES[4] = {
    {"main", BOOT_ROM_PRIMARY_SIGNATURE_NOT_FOUND, BOOT_ROM_MAIN_CHECKSUM_FAILED},
    {"recovery", BOOT_ROM_RECOVERY_SIGNATURE_NOT_FOUND, BOOT_ROM_RECOVERY_CHECKSUM_FAILED},
    {"configuration", BOOT_ROM_CONFIGURATION_SIGNATURE_NOT_FOUND, BOOT_ROM_CONFIGURATION_CHECKSUM_FAILED},
    {"FFFE0000", BOOT_ROM_FFFE0000_SIGNATURE_NOT_FOUND, BOOT_ROM_FFFE0000_CHECKSUM_FAILED},
};

// File-system GUIDs that the firmware volume standard and its users give, as text, with their names.
struct KnownFileSystem {
  const char *Guid;
  const char *Name;
};
constexpr KnownFileSystem KNOWN_FILE_SYSTEMS[] = {
    {"7A9354D9-0468-444A-81CE-0BF617D890DF", "firmware file system 1"},
    {"8C8CE578-8A3D-4F1C-9935-896185C32DD3", "firmware file system 2"},
    {"5473C07A-3DCB-4DCA-BD6F-1E9689E7349A", "firmware file system 3"},
    {"FFF12B8D-7696-4C8B-A985-2747075B4F50", "non-volatile variable store"},
};

// The flash as the module sees it: the window's bytes, and 0xFF (erased flash) below the image.
class FlashView {
 public:
  explicit FlashView(const FlashWindow &Window)
      : Bytes_(Window.Bytes), Start_(ADDRESS_SPACE_BYTES - Window.Bytes.size()) {}

  // Returns the byte at a physical address.
  UINT8 Byte(uint32_t Address) const {
    return Address >= Start_ ? Bytes_[static_cast<size_t>(Address - Start_)] : 0xFF;
  }
  // Returns the little-endian 16-bit value at a physical address.
  uint16_t Word(uint32_t Address) const {
    return static_cast<uint16_t>(Byte(Address) | Byte(Address + 1) << 8);
  }
  // Returns the little-endian 32-bit value at a physical address.
  uint32_t Long(uint32_t Address) const { return Word(Address) | static_cast<uint32_t>(Word(Address + 2)) << 16; }
  // Returns the 16-bit wrapping sum of Count bytes at Address, taken as little-endian words.
  uint16_t Sum(uint32_t Address, uint32_t Count) const {
    uint16_t Total = 0;
    for (uint32_t Offset = 0; Offset + 1 < Count; Offset += 2) {
      Total = static_cast<uint16_t>(Total + Word(Address + Offset));
    }
    return Total;
  }
  // Returns whether the address lies below the image's first byte.
  bool BelowImage(uint32_t Address) const { return Address < Start_; }

 private:
  const std::vector<UINT8> &Bytes_;
  uint64_t Start_;
};

// Returns the 16 GUID bytes at Address in the registry form, upper case.
std::string GuidText(const FlashView &Flash, uint32_t Address) {
  char Text[37];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Flash.Long(Address),
                Flash.Word(Address + 4), Flash.Word(Address + 6), Flash.Byte(Address + 8), Flash.Byte(Address + 9),
                Flash.Byte(Address + 10), Flash.Byte(Address + 11), Flash.Byte(Address + 12),
                Flash.Byte(Address + 13), Flash.Byte(Address + 14), Flash.Byte(Address + 15));
  return Text;
}

// Returns the four signature bytes as text, each byte outside printable ASCII as '.'.
std::string SignatureText(uint32_t Signature) {
  std::string Text;
  for (int Shift = 0; Shift < 32; Shift += 8) {
    char C = static_cast<char>((Signature >> Shift) & 0xFF);
    Text.push_back(C >= 0x20 && C <= 0x7E ? C : '.');
  }
  return Text;
}

// Returns the name of a well-known file-system GUID, or an empty text.
std::string FileSystemName(const std::string &Guid) {
  for (const KnownFileSystem &Known : KNOWN_FILE_SYSTEMS) {
    if (Guid == Known.Guid) {
      return Known.Name;
    }
  }
  return "";
}

// Returns Value as 0x and Digits upper-case hexadecimal digits.
std::string Hex(uint32_t Value, int Digits) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "0x%0*X", Digits, Value);
  return Text;
}

// Fills in one volume's facts and verdict; returns whether the walk goes on behind it.
bool ExplainVolume(const FlashView &Flash, uint32_t Start, const VolumeRole &Role, VolumeExplanation *Volume) {
  Volume->Name = Role.Name;
  Volume->Address = Start;
  Volume->InsideWindow = Start >= FLASH_WINDOW_START && Start <= LAST_HEADER_START;
  if (!Volume->InsideWindow) {
    Volume->Code = Role.SignatureCode;
    Volume->Reason = "its 64-byte header would not lie wholly inside the boot flash window (0xFFE00000 to "
                     "4 GiB), so the module reads nothing of it and reports its signature code";
    return false;
  }
  Volume->BelowImage = Flash.BelowImage(Start);
  Volume->FvLength = Flash.Long(Start + 32);
  Volume->NextAddress = Start + Volume->FvLength;
  Volume->Signature = Flash.Long(Start + 40);
  Volume->HeaderLength = Flash.Word(Start + 48);
  Volume->ChecksumField = Flash.Word(Start + 50);
  Volume->HeaderSum = Flash.Sum(Start, HEADER_BYTES);
  Volume->FileSystemGuid = GuidText(Flash, Start + 16);
  Volume->FileSystemName = FileSystemName(Volume->FileSystemGuid);
  // The checksum field's value that brings the 64-byte sum to 0: the field counts once in the sum.
  Volume->ChecksumNeeded = static_cast<uint16_t>(Volume->ChecksumField - Volume->HeaderSum);
  // The standard sums HeaderLength bytes; that rule is judged where the length is a usable one.
  uint64_t StandardEnd = static_cast<uint64_t>(Start) + Volume->HeaderLength;
  Volume->StandardRuleApplies = Volume->HeaderLength >= STANDARD_HEADER_MIN && Volume->HeaderLength % 2 == 0 &&
                                StandardEnd <= ADDRESS_SPACE_BYTES;
  if (Volume->StandardRuleApplies) {
    Volume->StandardSum = Flash.Sum(Start, Volume->HeaderLength);
  }
  Volume->Erased = true;
  for (uint32_t Offset = 0; Offset < HEADER_BYTES; ++Offset) {
    Volume->Erased = Volume->Erased && Flash.Byte(Start + Offset) == 0xFF;
  }
  Volume->SignatureRight = Volume->Signature == EFI_FVH_SIGNATURE;
  Volume->SumRight = Volume->HeaderSum == 0;
  if (!Volume->SignatureRight) {
    Volume->Code = Role.SignatureCode;
    Volume->Reason = "the signature at offset 40 reads " + Hex(Volume->Signature, 8) + " \"" +
                     SignatureText(Volume->Signature) + "\", not 0x4856465F \"_FVH\"" +
                     (Volume->Erased ? "; all 64 header bytes are 0xFF: erased or unused flash, no volume starts here"
                                     : "");
    return false;
  }
  if (!Volume->SumRight) {
    Volume->Code = Role.SumCode;
    Volume->Reason = "the 64 header bytes sum to " + Hex(Volume->HeaderSum, 4) + ", not 0 (off by " +
                     Hex(Volume->HeaderSum, 4) + " modulo 0x10000); the checksum field at offset 50 holds " +
                     Hex(Volume->ChecksumField, 4) + " and would have to hold " + Hex(Volume->ChecksumNeeded, 4) +
                     " for the sum to be 0";
    return false;
  }
  return true;
}

// Fills in the MAC-address record's facts and verdict, by the module's fold.
void ExplainMacRecord(const FlashView &Flash, MacExplanation *Mac) {
  Mac->Address = MAC_RECORD_ADDRESS;
  Mac->BelowImage = Flash.BelowImage(MAC_RECORD_ADDRESS);
  for (uint32_t I = 0; I < MAC_RECORD_BYTES; ++I) {
    Mac->Bytes[I] = Flash.Byte(MAC_RECORD_ADDRESS + I);
  }
  Mac->ByteSum = 0;
  for (uint32_t I = 1; I <= 6; ++I) {
    Mac->ByteSum += Mac->Bytes[I];
  }
  Mac->Low = Mac->ByteSum & 0xFF;
  Mac->High = Mac->ByteSum >> 8;
  Mac->Carry = (Mac->Low == 0xFF || Mac->ByteSum == 0x2FE) ? 1 : 0;
  Mac->ExpectedChecksum = static_cast<UINT8>(Mac->Low + Mac->High + Mac->Carry);
  Mac->MagicRight = Mac->Bytes[0] == MAC_RECORD_MAGIC;
  Mac->ChecksumRight = Mac->Bytes[7] == Mac->ExpectedChecksum;
  if (!Mac->MagicRight) {
    Mac->Code = BOOT_ROM_MAC_MAGIC_NOT_FOUND;
    Mac->Reason = "the magic byte reads " + Hex(Mac->Bytes[0], 2) +
                  ", not 0xEA; the module reads nothing else of the record";
  } else if (!Mac->ChecksumRight) {
    Mac->Code = BOOT_ROM_MAC_CHECKSUM_FAILED;
    Mac->Reason = "the checksum byte reads " + Hex(Mac->Bytes[7], 2) + ", the fold of the address bytes is " +
                  Hex(Mac->ExpectedChecksum, 2) + "; byte 7 would have to hold " + Hex(Mac->ExpectedChecksum, 2);
  }
}

// Returns the record's six address bytes as text, two digits each, joined by ':'.
std::string MacAddressText(const MacExplanation &Mac) {
  std::string Text;
  for (uint32_t I = 1; I <= 6; ++I) {
    Text += (I == 1 ? "" : ":") + Hex(Mac.Bytes[I], 2).substr(2);
  }
  return Text;
}

// Returns the message the module's run gave for test Number when its code is Code, else an empty text.
std::string MessageFor(const RunReport &Report, UINT32 Number, UINT32 Code) {
  for (const TestOutcome &Test : Report.Tests) {
    if (Test.Number == Number && Test.Code == Code) {
      return Test.Message;
    }
  }
  return "";
}

// Returns one "  label  value" line of the text form.
std::string Row(const std::string &Label, const std::string &Value) {
  std::string Line = "  " + Label;
  Line.append(Label.size() < 34 ? 34 - Label.size() : 1, ' ');
  return Line + Value + "\n";
}

// Returns the verdict line's value for a code.
std::string VerdictText(const RunReport &Report, UINT32 Number, UINT32 Code, const std::string &Reason) {
  if (Code == 0) {
    return "passes";
  }
  std::string Message = MessageFor(Report, Number, Code);
  return "fails with " + Hex(Code, 8) + (Message.empty() ? "" : " \"" + Message + "\"") + ": " + Reason;
}

}  // namespace

// Walks the volumes and reads the MAC-address record of Window as the module does; returns the facts.
Explanation ExplainWindow(const FlashWindow &Window) {
  Explanation Result;
  FlashView Flash(Window);
  Result.ImageStart = ADDRESS_SPACE_BYTES - Window.TotalBytes;
  uint32_t Start = FLASH_WINDOW_START;
  for (const VolumeRole &Role : VOLUME_ROLES) {
    VolumeExplanation Volume;
    bool GoesOn = ExplainVolume(Flash, Start, Role, &Volume);
    Result.Volumes.push_back(Volume);
    if (!GoesOn) {
      Result.VolumesCode = Volume.Code;
      break;
    }
    Start = Volume.NextAddress;
  }
  ExplainMacRecord(Flash, &Result.Mac);
  return Result;
}

// Returns the explanation as text, one block per volume walked and one for the record.
std::string ExplanationText(const Explanation &Facts, const RunReport &Report) {
  std::string Text;
  size_t Walked = Facts.Volumes.size();
  for (size_t I = 0; I < Walked; ++I) {
    const VolumeExplanation &V = Facts.Volumes[I];
    Text += "Volume " + std::to_string(I + 1) + " (" + V.Name + ") at " + Hex(V.Address, 8) +
            (V.BelowImage ? ", below the image's first byte: read as erased flash (0xFF)" : "") + "\n";
    if (V.InsideWindow) {
      std::string Next = ": the next volume starts at " + Hex(V.NextAddress, 8);
      if (V.FvLength == 0) {
        Next += ", the same address: the walk tests this same header again, as the module does (a real flash "
                "never holds a volume of length 0)";
      }
      Text += Row("FvLength, low half (offset 32)",
                  Hex(V.FvLength, 8) + (I + 1 < 4 ? Next : ": the last volume; it ends at " + Hex(V.NextAddress, 8)));
      Text += Row("Signature (offset 40)", Hex(V.Signature, 8) + " \"" + SignatureText(V.Signature) + "\"" +
                                                (V.SignatureRight ? ": right" : ": wrong, not \"_FVH\""));
      Text += Row("HeaderLength (offset 48)", Counted(V.HeaderLength, "byte"));
      Text += Row("Checksum field (offset 50)", Hex(V.ChecksumField, 4));
      Text += Row("Sum of the 64 header bytes",
                  Hex(V.HeaderSum, 4) + (V.SumRight ? ": right (0)" : ": not 0") +
                      (V.SignatureRight ? "" : " (not summed by the module: the signature ends its walk)"));
      Text += Row("File system GUID (offset 16)",
                  V.FileSystemGuid + (V.FileSystemName.empty() ? "" : " (" + V.FileSystemName + ")"));
      if (V.StandardRuleApplies && V.HeaderLength != HEADER_BYTES) {
        bool StandardRight = V.StandardSum == 0;
        std::string Value = Hex(V.StandardSum, 4) + " over all " + std::to_string(V.HeaderLength) + " bytes";
        if (StandardRight != V.SumRight) {
          Value += ": the standard's rule judges this header " + std::string(StandardRight ? "valid" : "invalid") +
                   " where the module, which sums 64 bytes whatever HeaderLength says, judges it " +
                   (V.SumRight ? "valid" : "invalid");
        } else {
          Value += ": the standard's rule agrees with the module's 64-byte rule";
        }
        Text += Row("Sum by HeaderLength (standard)", Value);
      } else if (!V.StandardRuleApplies) {
        Text += Row("Sum by HeaderLength (standard)",
                    "not judged: HeaderLength " + std::to_string(V.HeaderLength) +
                        " is not an even length of at least 56 bytes inside the address space");
      }
    }
    Text += Row("Verdict", VerdictText(Report, 1, V.Code, V.Reason));
  }
  if (Facts.VolumesCode == 0) {
    Text += "All four volumes pass.\n";
  } else if (Walked < 4) {
    Text += "The walk stops at volume " + std::to_string(Walked) + ": nothing behind it is read.\n";
  }
  const MacExplanation &M = Facts.Mac;
  std::string Bytes;
  for (uint32_t I = 0; I < MAC_RECORD_BYTES; ++I) {
    Bytes += (I == 0 ? "" : " ") + Hex(M.Bytes[I], 2).substr(2);
  }
  Text += "\nMAC-address record at " + Hex(M.Address, 8) +
          (M.BelowImage ? ", below the image's first byte: read as erased flash (0xFF)" : "") + "\n";
  Text += Row("Bytes", Bytes);
  Text += Row("Magic (byte 0)", Hex(M.Bytes[0], 2) + (M.MagicRight ? ": right" : ": wrong, not 0xEA"));
  Text += Row("Address (bytes 1 to 6)", MacAddressText(M));
  Text += Row("Byte sum of the address", Hex(M.ByteSum, 3) + " (" + std::to_string(M.ByteSum) + ")");
  Text += Row("Fold", "low " + Hex(M.Low, 2) + " + high " + Hex(M.High, 2) + " + carry " + std::to_string(M.Carry) +
                          " = " + Hex(M.ExpectedChecksum, 2) + " (carry 1 only for a low byte of 0xFF or a sum of 0x2FE)");
  Text += Row("Checksum (byte 7)", Hex(M.Bytes[7], 2) + (M.ChecksumRight ? ": right" : ": wrong, expected " +
                                                                                   Hex(M.ExpectedChecksum, 2)) +
                                       (M.MagicRight ? "" : " (not read by the module)"));
  Text += Row("Verdict", VerdictText(Report, 2, M.Code, M.Reason));
  return Text;
}

// Returns the explanation as one JSON object (no line feed at the end).
std::string ExplanationJson(const Explanation &Facts) {
  std::string Json = "{\"image_start\": " + std::to_string(Facts.ImageStart) + ", \"volumes\": [";
  for (size_t I = 0; I < Facts.Volumes.size(); ++I) {
    const VolumeExplanation &V = Facts.Volumes[I];
    Json += (I == 0 ? "\n   " : ",\n   ");
    Json += "{\"number\": " + std::to_string(I + 1) + ", \"name\": " + JsonString(V.Name) +
            ", \"address\": " + std::to_string(V.Address) + ", \"header_bytes\": " + std::to_string(HEADER_BYTES) +
            ", \"inside_window\": " + (V.InsideWindow ? "true" : "false") +
            ", \"below_image\": " + (V.BelowImage ? "true" : "false");
    if (V.InsideWindow) {
      Json += ", \"fv_length\": " + std::to_string(V.FvLength) + ", \"next_address\": " +
              std::to_string(V.NextAddress) + ", \"signature\": " + std::to_string(V.Signature) +
              ", \"signature_text\": " + JsonString(SignatureText(V.Signature)) +
              ", \"header_length\": " + std::to_string(V.HeaderLength) +
              ", \"checksum_field\": " + std::to_string(V.ChecksumField) +
              ", \"header_sum\": " + std::to_string(V.HeaderSum) +
              ", \"checksum_needed\": " + std::to_string(V.ChecksumNeeded) +
              ", \"standard_sum\": " + (V.StandardRuleApplies ? std::to_string(V.StandardSum) : "null") +
              ", \"file_system_guid\": " + JsonString(V.FileSystemGuid) +
              ", \"file_system\": " + JsonString(V.FileSystemName) + ", \"erased\": " + (V.Erased ? "true" : "false");
    }
    Json += ", \"code\": " + std::to_string(V.Code) + ", \"reason\": " + JsonString(V.Reason) + "}";
  }
  const MacExplanation &M = Facts.Mac;
  std::string Bytes;
  for (uint32_t I = 0; I < MAC_RECORD_BYTES; ++I) {
    Bytes += Hex(M.Bytes[I], 2).substr(2);
  }
  Json += "\n  ],\n  \"volumes_code\": " + std::to_string(Facts.VolumesCode) +
          ",\n  \"mac_record\": {\"address\": " + std::to_string(M.Address) +
          ", \"bytes\": " + JsonString(Bytes) + ", \"below_image\": " + (M.BelowImage ? "true" : "false") +
          ", \"magic\": " + std::to_string(M.Bytes[0]) + ", \"mac_address\": " + JsonString(MacAddressText(M)) +
          ", \"byte_sum\": " + std::to_string(M.ByteSum) + ", \"low\": " + std::to_string(M.Low) +
          ", \"high\": " + std::to_string(M.High) + ", \"carry\": " + std::to_string(M.Carry) +
          ", \"expected_checksum\": " + std::to_string(M.ExpectedChecksum) +
          ", \"checksum\": " + std::to_string(M.Bytes[7]) + ", \"code\": " + std::to_string(M.Code) +
          ", \"reason\": " + JsonString(M.Reason) + "}}";
  return Json;
}

}  // namespace romcheck
