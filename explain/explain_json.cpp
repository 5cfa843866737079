// The explanation as JSON: one object with the image's start, the volumes
// walked and the MAC-address record, each number in decimal and each reason as
// its text; romcheck's --json and the launcher's report carry it as it stands.
#include "explain/explain.h"

namespace {

// Appends ", \"<Name>\": " and a decimal number.
VOID NumberField(TEXT_BUFFER *Text, const CHAR8 *Name, UINT32 Value) {
  // The leading comma means a field can never open an object; the caller must already have written
  // a first member. Name goes in unescaped, so it must be plain text that needs no JSON escaping.
  TextAscii(Text, ", \"");
  TextAscii(Text, Name);
  TextAscii(Text, "\": ");
  TextDecimal(Text, Value, 1);
}

// Appends ", \"<Name>\": " and true or false.
VOID FlagField(TEXT_BUFFER *Text, const CHAR8 *Name, BOOLEAN Value) {
  TextAscii(Text, ", \"");
  TextAscii(Text, Name);
  TextAscii(Text, Value ? "\": true" : "\": false");
}

// Appends ", \"<Name>\": " and Value as a JSON string.
VOID StringField(TEXT_BUFFER *Text, const CHAR8 *Name, const CHAR8 *Value) {
  TextAscii(Text, ", \"");
  TextAscii(Text, Name);
  TextAscii(Text, "\": ");
  // No quotes are written here, so TextJsonString has to supply them along with any escaping.
  TextJsonString(Text, Value);
}

// Appends one walked volume's object.
VOID VolumeJson(const VOLUME_EXPLANATION *Volume, UINT32 Number, TEXT_BUFFER *Text) {
  // One scratch buffer serves both the signature text and the reason, so each must be copied into
  // Text by StringField before TextStart reuses it.
  CHAR8 Piece[EXPLAIN_REASON_CHARS];
  TEXT_BUFFER Part;
  TextAscii(Text, "{\"number\": ");
  TextDecimal(Text, Number, 1);
  StringField(Text, "name", Volume->Name);
  NumberField(Text, "address", Volume->Address);
  NumberField(Text, "header_bytes", EXPLAIN_HEADER_BYTES);
  FlagField(Text, "inside_window", Volume->InsideWindow);
  FlagField(Text, "below_image", Volume->BelowImage);
  // Outside the window no header was read, so these members are left out; a reader of the JSON
  // must check inside_window before expecting them.
  if (Volume->InsideWindow) {
    NumberField(Text, "fv_length", Volume->FvLength);
    NumberField(Text, "next_address", Volume->NextAddress);
    NumberField(Text, "signature", Volume->Signature);
    TextStart(&Part, Piece, sizeof(Piece));
    ExplainSignatureText(Volume->Signature, &Part);
    // Printable bytes pass through unchanged, including a quote or backslash, so this text needs
    // the escaping of StringField too.
    StringField(Text, "signature_text", Piece);
    NumberField(Text, "header_length", Volume->HeaderLength);
    NumberField(Text, "checksum_field", Volume->ChecksumField);
    NumberField(Text, "header_sum", Volume->HeaderSum);
    NumberField(Text, "checksum_needed", Volume->ChecksumNeeded);
    if (Volume->StandardRuleApplies) {
      NumberField(Text, "standard_sum", Volume->StandardSum);
    } else {
      // The key stays present, and null keeps "the rule does not apply" apart from a real sum of
      // 0.
      TextAscii(Text, ", \"standard_sum\": null");
    }
    StringField(Text, "file_system_guid", Volume->FileSystemGuid);
    StringField(Text, "file_system", Volume->FileSystemName);
    FlagField(Text, "erased", Volume->Erased);
  }
  NumberField(Text, "code", Volume->Code);
  // A passing volume appends nothing, so its reason comes out empty only because Part is started
  // afresh over the signature text.
  TextStart(&Part, Piece, sizeof(Piece));
  ExplainVolumeReason(Volume, &Part);
  StringField(Text, "reason", Piece);
  TextAscii(Text, "}");
}

// Appends the record's object.
VOID MacJson(const MAC_EXPLANATION *Mac, TEXT_BUFFER *Text) {
  CHAR8 Piece[EXPLAIN_REASON_CHARS];
  TEXT_BUFFER Part;
  TextAscii(Text, "{\"address\": ");
  TextDecimal(Text, Mac->Address, 1);
  TextStart(&Part, Piece, sizeof(Piece));
  // With no separator the eight bytes become 16 digits in a row, while magic and checksum below
  // repeat bytes 0 and 7 in decimal: a last byte of 0x10 ends this string as "10" and gives
  // checksum 16.
  ExplainMacBytesText(Mac, '\0', &Part);
  StringField(Text, "bytes", Piece);
  FlagField(Text, "below_image", Mac->BelowImage);
  NumberField(Text, "magic", Mac->Bytes[0]);
  TextStart(&Part, Piece, sizeof(Piece));
  ExplainMacAddressText(Mac, &Part);
  StringField(Text, "mac_address", Piece);
  NumberField(Text, "byte_sum", Mac->ByteSum);
  NumberField(Text, "low", Mac->Low);
  NumberField(Text, "high", Mac->High);
  NumberField(Text, "carry", Mac->Carry);
  NumberField(Text, "expected_checksum", Mac->ExpectedChecksum);
  NumberField(Text, "checksum", Mac->Bytes[7]);
  NumberField(Text, "code", Mac->Code);
  TextStart(&Part, Piece, sizeof(Piece));
  ExplainMacReason(Mac, &Part);
  StringField(Text, "reason", Piece);
  TextAscii(Text, "}");
}

}  // namespace

// Appends {"image_start", "volumes": [...], "volumes_code", "mac_record": {...}}.
VOID ExplainJson(const FLASH_EXPLANATION *Facts, TEXT_BUFFER *Text) {
  TextAscii(Text, "{\"image_start\": ");
  TextDecimal(Text, Facts->ImageStart, 1);
  TextAscii(Text, ", \"volumes\": [");
  // VolumeCount must not exceed EXPLAIN_VOLUMES, the size of the array indexed here.
  for (UINTN Index = 0; Index < Facts->VolumeCount; ++Index) {
    // The comma goes before every element but the first, so none trails; with no volumes the array
    // is still valid JSON.
    TextAscii(Text, Index == 0 ? "\n   " : ",\n   ");
    VolumeJson(&Facts->Volumes[Index], static_cast<UINT32>(Index + 1), Text);
  }
  TextAscii(Text, "\n  ],\n  \"volumes_code\": ");
  TextDecimal(Text, Facts->VolumesCode, 1);
  TextAscii(Text, ",\n  \"mac_record\": ");
  MacJson(&Facts->Mac, Text);
  TextAscii(Text, "}");
}
