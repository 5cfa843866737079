// The two forms of a run's results: the table the emulator run prints (columns
// No., Test, Result, Code, Message, each as wide as its widest cell, two blanks
// between them, a rule of dashes under the heading, a message only for a
// failure) and one JSON object for machines.
#include <cstdio>

#include "tools/romcheck/romcheck.h"

namespace romcheck {

namespace {

// Returns the code as the results table writes it, 0x and eight hexadecimal digits.
std::string CodeText(UINT32 Code) {
  char Text[11];
  std::snprintf(Text, sizeof Text, "0x%08X", Code);
  return Text;
}

// Returns the bytes as two upper-case hexadecimal digits each, in order.
std::string HexText(const std::vector<UINT8> &Bytes) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string Text;
  for (UINT8 Byte : Bytes) {
    Text.push_back(DIGITS[Byte >> 4]);
    Text.push_back(DIGITS[Byte & 0xF]);
  }
  return Text;
}

}  // namespace

// Returns Text as a JSON string, quotes included.
std::string JsonString(const std::string &Text) {
  std::string Result = "\"";
  for (unsigned char C : Text) {
    switch (C) {
      case '"':
        Result += "\\\"";
        break;
      case '\\':
        Result += "\\\\";
        break;
      case '\n':
        Result += "\\n";
        break;
      case '\r':
        Result += "\\r";
        break;
      case '\t':
        Result += "\\t";
        break;
      default:
        if (C < 0x20 || C == 0x7F) {
          char Escape[7];
          std::snprintf(Escape, sizeof Escape, "\\u%04X", C);
          Result += Escape;
        } else {
          Result.push_back(static_cast<char>(C));
        }
    }
  }
  return Result + "\"";
}

// Returns the heading, the rule and one row per test, each line ending with a line feed.
std::string ResultsTable(const RunReport &Report) {
  constexpr size_t COLUMNS = 5;
  std::vector<std::vector<std::string>> Rows = {{"No.", "Test", "Result", "Code", "Message"}};
  for (const TestOutcome &Test : Report.Tests) {
    Rows.push_back({std::to_string(Test.Number), Test.Name, Test.Pass ? "PASS" : "FAIL", CodeText(Test.Code),
                    Test.Pass ? std::string() : Test.Message});
  }
  size_t Widths[COLUMNS] = {};
  for (const auto &Row : Rows) {
    for (size_t I = 0; I < COLUMNS; ++I) {
      Widths[I] = Row[I].size() > Widths[I] ? Row[I].size() : Widths[I];
    }
  }
  // Each line: the cells padded to their widths, two blanks apart, trailing blanks dropped.
  auto Line = [&Widths](const std::vector<std::string> &Cells) {
    std::string Text;
    for (size_t I = 0; I < COLUMNS; ++I) {
      if (I != 0) {
        Text += "  ";
      }
      Text += Cells[I];
      Text.append(Widths[I] - Cells[I].size(), ' ');
    }
    Text.erase(Text.find_last_not_of(' ') + 1);
    return Text + "\n";
  };
  std::vector<std::string> Rule;
  for (size_t Width : Widths) {
    Rule.push_back(std::string(Width, '-'));
  }
  std::string Table = Line(Rows[0]) + Line(Rule);
  for (size_t R = 1; R < Rows.size(); ++R) {
    Table += Line(Rows[R]);
  }
  return Table;
}

// Returns {"tests": [...], "firmware_version", "image_bytes", "reads_outside_image", "explanation",
// "flash_reads": [{"address", "bytes", "data"}, ...]} and a line feed.
std::string ResultsJson(const RunReport &Report, uint64_t ImageBytes, const Explanation &Facts) {
  std::string Json = "{\"tests\": [";
  for (size_t I = 0; I < Report.Tests.size(); ++I) {
    const TestOutcome &Test = Report.Tests[I];
    Json += I == 0 ? "\n  " : ",\n  ";
    Json += "{\"number\": " + std::to_string(Test.Number) + ", \"name\": " + JsonString(Test.Name) +
            ", \"code\": " + std::to_string(Test.Code) + ", \"message\": " + JsonString(Test.Message) +
            ", \"pass\": " + (Test.Pass ? "true" : "false") + "}";
  }
  Json += "\n ],\n \"firmware_version\": " + JsonString(Report.FirmwareVersion) +
          ",\n \"image_bytes\": " + std::to_string(ImageBytes) +
          ",\n \"reads_outside_image\": " + std::to_string(Report.ReadsOutsideImage) +
          ",\n \"explanation\": " + ExplanationJson(Facts) + ",\n \"flash_reads\": [";
  for (size_t I = 0; I < Report.FlashReads.size(); ++I) {
    const FlashRange &Range = Report.FlashReads[I];
    Json += std::string(I == 0 ? "\n  " : ",\n  ") + "{\"address\": " + std::to_string(Range.Address) +
            ", \"bytes\": " + std::to_string(Range.Data.size()) + ", \"data\": \"" + HexText(Range.Data) + "\"}";
  }
  Json += Report.FlashReads.empty() ? "]}\n" : "\n ]}\n";
  return Json;
}

}  // namespace romcheck
