// How each check came to its verdict, read from the same window of the flash
// that the module read: the explanation library's walk over the window held in
// memory, and its text form for --explain.
#include <cstdio>
#include <memory>

#include "tools/romcheck/romcheck.h"

namespace romcheck {

namespace {

// Returns Value as 0x and Digits upper-case hexadecimal digits.
std::string Hex(uint32_t Value, int Digits) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "0x%0*X", Digits, Value);
  return Text;
}

// Returns what Write appends to a text buffer, as a string.
template <typename Writer>
std::string Written(Writer Write) {
  CHAR8 Data[EXPLAIN_REASON_CHARS];
  TEXT_BUFFER Text;
  TextStart(&Text, Data, sizeof(Data));
  Write(&Text);
  return Data;
}

// Returns the four signature bytes as text, each byte outside printable ASCII as '.'.
std::string SignatureText(uint32_t Signature) {
  return Written([Signature](TEXT_BUFFER *Text) { ExplainSignatureText(Signature, Text); });
}

// Returns the record's six address bytes as text, two digits each, joined by ':'.
std::string MacAddressText(const MacExplanation &Mac) {
  return Written([&Mac](TEXT_BUFFER *Text) { ExplainMacAddressText(&Mac, Text); });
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
  // The window's bytes are the flash's last ones; below the image the library reads erased flash.
  // The library asks for nothing below 0xFFE00000, so a flash larger than the window is read right too.
  FLASH_ACCESSOR Flash = {WindowByte, &Window, static_cast<UINT32>(ADDRESS_SPACE_BYTES - Window.TotalBytes())};
  Explanation Result;
  ExplainFlash(&Flash, &Result);
  return Result;
}

// Returns the explanation as text, one block per volume walked and one for the record.
std::string ExplanationText(const Explanation &Facts, const RunReport &Report) {
  std::string Text;
  size_t Walked = Facts.VolumeCount;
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
                  V.FileSystemGuid + (V.FileSystemName[0] == '\0' ? "" : " (" + std::string(V.FileSystemName) + ")"));
      if (V.StandardRuleApplies && V.HeaderLength != EXPLAIN_HEADER_BYTES) {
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
    Text += Row("Verdict", VerdictText(Report, 1, V.Code, Written([&V](TEXT_BUFFER *T) { ExplainVolumeReason(&V, T); })));
  }
  if (Facts.VolumesCode == 0) {
    Text += "All four volumes pass.\n";
  } else if (Walked < 4) {
    Text += "The walk stops at volume " + std::to_string(Walked) + ": nothing behind it is read.\n";
  }
  const MacExplanation &M = Facts.Mac;
  std::string Bytes = Written([&M](TEXT_BUFFER *T) { ExplainMacBytesText(&M, ' ', T); });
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
  Text += Row("Verdict", VerdictText(Report, 2, M.Code, Written([&M](TEXT_BUFFER *T) { ExplainMacReason(&M, T); })));
  return Text;
}

// Returns the explanation as one JSON object (no line feed at the end).
std::string ExplanationJson(const Explanation &Facts) {
  constexpr UINTN JSON_CHARS = 16384;
  std::unique_ptr<CHAR8[]> Data(new CHAR8[JSON_CHARS]);  // no need to clear what the text writes over
  TEXT_BUFFER Text;
  TextStart(&Text, Data.get(), JSON_CHARS);
  ExplainJson(&Facts, &Text);
  return Data.get();
}

}  // namespace romcheck
