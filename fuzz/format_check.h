// The format engine driven by arbitrary bytes: a UCS-2 format and argument
// words from the input (a word is a variadic argument slot: 32 bits on IA32,
// where a 64-bit argument takes two, and 64 bits on x86-64, where every
// argument takes one), every pointer argument replaced by a pointer
// into a buffer of this file (or NULL), and the text checked against the
// engine's own guarantees and against its front-ends.
//
// Input: a 16-bit buffer size (taken modulo 1100), a 16-bit format length
// (modulo 600), that many format bytes (0xFE escapes a following 16-bit
// character; a 0 character ends the format), then argument words (4 bytes
// each on IA32, 8 on x86-64).
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "efi.h"
#include "fake/fake_console.h"
#include "fuzz/fuzz_input.h"
#include "lib/globals.h"
#include "text/format.h"

namespace fuzzcheck {

constexpr size_t FORMAT_ARGUMENT_WORDS = 48;   // words passed to every call
constexpr size_t FORMAT_MAX_CHARS = 600;       // longest format taken from an input
constexpr size_t FORMAT_WIDE_BUFFER = 8192;    // bytes of the buffer that nothing fills
constexpr uint8_t FORMAT_WIDE_ESCAPE = 0xFE;   // the next two bytes are one 16-bit character

// What kind of argument a directive reads, as the engine's grammar decides it.
enum class FormatArgument { Word, Wide, Ucs2String, AsciiString, Guid, Time };

// A decoded input: the buffer size, the format (terminated) and the argument words.
struct FormatCase {
  UINTN BufferSize = 0;
  std::vector<CHAR16> Format;
  std::vector<UINTN> Words;
};

// The argument words a 64-bit argument takes: two 32-bit words on IA32, one slot on x86-64.
constexpr size_t FORMAT_WIDE_WORDS = 8 / sizeof(UINTN);

// Returns the case an input encodes; the format is not yet cut to the argument budget.
inline FormatCase DecodeFormatCase(const uint8_t *Data, size_t Size) {
  ByteReader Input(Data, Size);
  FormatCase Case;
  Case.BufferSize = Input.U16() % 1100;
  size_t Length = Input.U16() % FORMAT_MAX_CHARS;
  for (size_t Index = 0; Index < Length && !Input.Empty(); Index++) {
    uint8_t Byte = Input.U8();
    CHAR16 Character = Byte == FORMAT_WIDE_ESCAPE ? static_cast<CHAR16>(Input.U16()) : static_cast<CHAR16>(Byte);
    if (Character == 0) {
      break;
    }
    Case.Format.push_back(Character);
  }
  Case.Format.push_back(0);
  while (!Input.Empty() && Case.Words.size() < FORMAT_ARGUMENT_WORDS) {
    UINT64 Word = Input.U32();
    if (sizeof(UINTN) == 8) {
      Word |= static_cast<UINT64>(Input.U32()) << 32;
    }
    Case.Words.push_back(static_cast<UINTN>(Word));
  }
  Case.Words.resize(FORMAT_ARGUMENT_WORDS, 0);
  return Case;
}

// Walks Format as the engine reads directives and lists the argument each consumed word belongs to. The
// format is cut (a 0 stored) at the first directive whose arguments would pass the word budget.
inline std::vector<FormatArgument> PlanFormatArguments(std::vector<CHAR16> &Format) {
  std::vector<FormatArgument> Plan;
  size_t Index = 0;
  while (Format[Index] != 0) {
    if (Format[Index] != u'%') {
      Index++;
      continue;
    }
    size_t Start = Index;
    std::vector<FormatArgument> Directive;
    bool Wide = false;
    CHAR16 Character = 0;
    for (;;) {
      Character = Format[++Index];
      if (Character == u'*') {
        Directive.push_back(FormatArgument::Word);
      } else if (Character == u'l' || Character == u'L') {
        Wide = true;
      } else if (!(Character == u'-' || Character == u'+' || Character == u' ' || Character == u',' ||
                   (Character >= u'0' && Character <= u'9'))) {
        break;
      }
    }
    switch (Character) {
      case u'x':
      case u'X':
      case u'd':
        Directive.push_back(Wide ? FormatArgument::Wide : FormatArgument::Word);
        break;
      case u'c':
      case u'r':
        Directive.push_back(FormatArgument::Word);
        break;
      case u's':
      case u'S':
        Directive.push_back(FormatArgument::Ucs2String);
        break;
      case u'a':
        Directive.push_back(FormatArgument::AsciiString);
        break;
      case u'g':
        Directive.push_back(FormatArgument::Guid);
        break;
      case u't':
        Directive.push_back(FormatArgument::Time);
        break;
      default:
        break;
    }
    size_t Words = 0;
    for (FormatArgument Argument : Plan) {
      Words += Argument == FormatArgument::Wide ? FORMAT_WIDE_WORDS : 1;
    }
    for (FormatArgument Argument : Directive) {
      Words += Argument == FormatArgument::Wide ? FORMAT_WIDE_WORDS : 1;
    }
    if (Words > FORMAT_ARGUMENT_WORDS) {
      Format[Start] = 0;
      break;
    }
    Plan.insert(Plan.end(), Directive.begin(), Directive.end());
    if (Character == 0) {
      break;
    }
    Index++;
  }
  return Plan;
}

// The buffers that pointer arguments point into; they live as long as the checked run.
struct FormatPointees {
  std::vector<std::u16string> Strings;
  std::vector<std::string> AsciiStrings;
  std::deque<EFI_GUID> Guids;
  std::deque<EFI_TIME> Times;

  FormatPointees() {
    Strings = {u"", u"A", u"Hello, world", std::u16string(700, u'W'), std::u16string(u"\xD800\xFFFF\x0080z", 4)};
    AsciiStrings = {"", "a", "high \x80\xFF bytes", std::string(700, 'z')};
  }
};

// Replaces the words that the plan marks as pointers by pointers into Pointees, or NULL when the word's
// low three bits are all set.
inline void MapFormatPointers(const std::vector<FormatArgument> &Plan, std::vector<UINTN> &Words,
                              FormatPointees &Pointees) {
  size_t Word = 0;
  for (FormatArgument Argument : Plan) {
    UINTN &Slot = Words[Word];
    UINT32 Choice = static_cast<UINT32>(Slot);
    Word += Argument == FormatArgument::Wide ? FORMAT_WIDE_WORDS : 1;
    if (Argument == FormatArgument::Word || Argument == FormatArgument::Wide) {
      continue;
    }
    if ((Choice & 7) == 7) {
      Slot = 0;
      continue;
    }
    const void *Pointer = nullptr;
    switch (Argument) {
      case FormatArgument::Ucs2String:
        Pointer = Pointees.Strings[(Choice >> 3) % Pointees.Strings.size()].c_str();
        break;
      case FormatArgument::AsciiString:
        Pointer = Pointees.AsciiStrings[(Choice >> 3) % Pointees.AsciiStrings.size()].c_str();
        break;
      case FormatArgument::Guid: {
        EFI_GUID Guid;
        Guid.Data1 = Choice * 0x9E3779B1u;
        Guid.Data2 = static_cast<UINT16>(Choice);
        Guid.Data3 = static_cast<UINT16>(Choice >> 16);
        for (int Index = 0; Index < 8; Index++) {
          Guid.Data4[Index] = static_cast<UINT8>(Choice >> (4 * Index));
        }
        Pointees.Guids.push_back(Guid);
        Pointer = &Pointees.Guids.back();
        break;
      }
      case FormatArgument::Time: {
        EFI_TIME Time;
        std::memset(&Time, 0, sizeof(Time));
        Time.Year = static_cast<UINT16>(Choice >> 3);
        Time.Month = static_cast<UINT8>(Choice >> 8);
        Time.Day = static_cast<UINT8>(Choice >> 16);
        Time.Hour = static_cast<UINT8>(Choice >> 24);
        Time.Minute = static_cast<UINT8>(~Choice);
        Pointees.Times.push_back(Time);
        Pointer = &Pointees.Times.back();
        break;
      }
      default:
        break;
    }
    Slot = reinterpret_cast<UINTN>(Pointer);
  }
}

// Expands to the 48 argument words of W, for a variadic call.
#define FUZZ_FORMAT_WORDS(W)                                                                                     \
  W[0], W[1], W[2], W[3], W[4], W[5], W[6], W[7], W[8], W[9], W[10], W[11], W[12], W[13], W[14], W[15], W[16],   \
      W[17], W[18], W[19], W[20], W[21], W[22], W[23], W[24], W[25], W[26], W[27], W[28], W[29], W[30], W[31],   \
      W[32], W[33], W[34], W[35], W[36], W[37], W[38], W[39], W[40], W[41], W[42], W[43], W[44], W[45], W[46], W[47]
static_assert(FORMAT_ARGUMENT_WORDS == 48, "FUZZ_FORMAT_WORDS passes 48 words");

// Returns the text of a formatted buffer: the characters before the result's terminator.
inline std::u16string FormattedText(const CHAR16 *Buffer, UINTN Result) {
  return Result == 0 ? std::u16string() : std::u16string(Buffer, Result - 1);
}

// Returns a finding when Result and the buffer break the engine's guarantees for Capacity characters.
inline Finding CheckFormatResult(const char *What, const CHAR16 *Buffer, UINTN Capacity, UINTN Result) {
  if (Capacity == 0) {
    return Result == 0 ? Finding() : std::string(What) + ": a buffer with no room returned " + std::to_string(Result);
  }
  if (Result == 0 || Result > Capacity) {
    return std::string(What) + ": result " + std::to_string(Result) + " outside 1.." + std::to_string(Capacity);
  }
  if (Buffer[Result - 1] != 0) {
    return std::string(What) + ": no terminator at the result";
  }
  return Finding();
}

// Returns whether Short, the text cut by a smaller buffer, is what the larger buffer's Long begins with.
// A line feed that the smaller buffer stored without its carriage return may end Short.
inline bool IsCutOf(const std::u16string &Short, const std::u16string &Long) {
  if (Long.compare(0, Short.size(), Short) == 0) {
    return true;
  }
  if (!Short.empty() && Short.back() == u'\n') {
    std::u16string WithReturn = Short.substr(0, Short.size() - 1) + u"\r\n";
    return Long.compare(0, WithReturn.size(), WithReturn) == 0;
  }
  return false;
}

// Runs the engine and its front-ends on one input; returns what broke, if anything.
inline Finding CheckFormatInput(const uint8_t *Data, size_t Size) {
  FormatCase Case = DecodeFormatCase(Data, Size);
  std::vector<FormatArgument> Plan = PlanFormatArguments(Case.Format);
  FormatPointees Pointees;
  MapFormatPointers(Plan, Case.Words, Pointees);
  const std::vector<UINTN> &W = Case.Words;
  const CHAR16 *Format = Case.Format.data();

  // Exactly BufferSize bytes, so that a write past them is an overrun the sanitizer sees.
  std::unique_ptr<UINT8[]> Exact(new UINT8[Case.BufferSize]);
  std::memset(Exact.get(), 0xA5, Case.BufferSize);
  CHAR16 *Buffer = reinterpret_cast<CHAR16 *>(Exact.get());
  UINTN Capacity = Case.BufferSize / sizeof(CHAR16);
  UINTN Result = FormatText(Buffer, Case.BufferSize, Format, FUZZ_FORMAT_WORDS(W));
  Finding Problem = CheckFormatResult("FormatText", Buffer, Capacity, Result);
  if (!Problem.empty()) {
    return Problem;
  }

  std::vector<CHAR16> Wide(FORMAT_WIDE_BUFFER / sizeof(CHAR16));
  UINTN WideResult = FormatText(Wide.data(), FORMAT_WIDE_BUFFER, Format, FUZZ_FORMAT_WORDS(W));
  Problem = CheckFormatResult("FormatText (wide buffer)", Wide.data(), Wide.size(), WideResult);
  if (!Problem.empty()) {
    return Problem;
  }
  std::u16string Text = FormattedText(Buffer, Result);
  std::u16string WideText = FormattedText(Wide.data(), WideResult);
  if (!IsCutOf(Text, WideText)) {
    return "FormatText: the text in " + std::to_string(Case.BufferSize) +
           " bytes is not the start of the text in a larger buffer";
  }
  if (Plan.empty() && std::u16string(Format).find_first_of(u"%\n") == std::u16string::npos &&
      WideText != std::u16string(Format)) {
    return "FormatText: a format without directives or line feeds did not come out unchanged";
  }

  // The console front-ends format the same text into their 320-character line.
  fake::FakeConsole ConOut;
  fake::FakeConsole StdErr;
  EFI_SYSTEM_TABLE Table;
  std::memset(&Table, 0, sizeof(Table));
  Table.ConOut = ConOut.Protocol();
  Table.StdErr = StdErr.Protocol();
  EFI_SYSTEM_TABLE *SavedTable = gSystemTable;
  gSystemTable = &Table;
  std::vector<CHAR16> Line(CONSOLE_PRINT_CHARS);
  UINTN LineResult = FormatText(Line.data(), CONSOLE_PRINT_CHARS * sizeof(CHAR16), Format, FUZZ_FORMAT_WORDS(W));
  std::u16string LineText = FormattedText(Line.data(), LineResult);
  std::u16string Printed = LineText.substr(0, LineText.find(u'\0'));
  UINTN PrintResult = ConOutPrint(Format, FUZZ_FORMAT_WORDS(W));
  std::u16string ConsoleText = ConOut.Text();

  // The ASCII front-ends get the format's low bytes, whose directives need arguments of their own.
  std::string AsciiFormat;
  for (const CHAR16 *Character = Format; *Character != 0 && (*Character & 0xFF) != 0; Character++) {
    AsciiFormat.push_back(static_cast<char>(*Character & 0xFF));
  }
  std::vector<CHAR16> WidenedFormat(AsciiFormat.begin(), AsciiFormat.end());
  for (CHAR16 &Character : WidenedFormat) {
    Character = static_cast<UINT8>(Character);
  }
  WidenedFormat.push_back(0);
  std::vector<UINTN> A = DecodeFormatCase(Data, Size).Words;
  MapFormatPointers(PlanFormatArguments(WidenedFormat), A, Pointees);
  AsciiFormat.resize(std::u16string(WidenedFormat.data()).size());
  ConOut.Clear();
  UINTN AsciiResult = ConOutPrintAscii(AsciiFormat.c_str(), FUZZ_FORMAT_WORDS(A));
  std::u16string AsciiPrinted = ConOut.Text();
  UINTN ErrResult = StdErrPrintAscii(u"tag:", AsciiFormat.c_str(), FUZZ_FORMAT_WORDS(A));
  gSystemTable = SavedTable;

  if (PrintResult != LineResult) {
    return "ConOutPrint: result differs from FormatText into a console line";
  }
  if (ConsoleText != Printed) {
    return "ConOutPrint: console text differs from the formatted line";
  }
  if (AsciiFormat.size() > CONSOLE_PRINT_CHARS - 1) {
    if (AsciiResult != 0 || ErrResult != 0 || !AsciiPrinted.empty() || !StdErr.Events().empty()) {
      return "ConOutPrintAscii/StdErrPrintAscii: a format over 319 characters was printed";
    }
    return Finding();
  }
  std::vector<CHAR16> AsciiLine(CONSOLE_PRINT_CHARS);
  UINTN ExpectedAscii = FormatText(AsciiLine.data(), CONSOLE_PRINT_CHARS * sizeof(CHAR16), WidenedFormat.data(),
                                   FUZZ_FORMAT_WORDS(A));
  if (AsciiResult != ExpectedAscii || ErrResult != ExpectedAscii) {
    return "ConOutPrintAscii/StdErrPrintAscii: result differs from FormatText of the widened format";
  }
  std::u16string AsciiText = FormattedText(AsciiLine.data(), ExpectedAscii);
  if (AsciiPrinted != AsciiText.substr(0, AsciiText.find(u'\0'))) {
    return "ConOutPrintAscii: console text differs from the formatted line";
  }
  return Finding();
}

}  // namespace fuzzcheck
