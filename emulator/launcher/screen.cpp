// The screen a person reads. Every write ends its line, so that on a serial
// console, where the firmware copies the screen, no machine line is ever
// joined to a screen line.
#include "emulator/launcher/screen.h"

#include "emulator/launcher/machine.h"
#include "text_buffer/text_buffer.h"

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gScreen = nullptr;
CHAR8 gScreenLine[SCREEN_COLUMNS + 1];
// A warning or a reason, built whole before it is broken into lines that fit.
constexpr UINTN WRAPPED_TEXT_CHARS = 4 * SCREEN_COLUMNS;
// What begins each line after the first of a broken text.
const CHAR8 WRAP_INDENT[] = "   ";
CHAR16 gScreenWide[SCREEN_COLUMNS + 3];

constexpr UINTN PROGRESS_ROW = 2;
constexpr UINTN COLOUR_NORMAL = EfiTextAttribute(EFI_LIGHTGRAY, EFI_BLACK);
constexpr UINTN COLOUR_HEADING = EfiTextAttribute(EFI_WHITE, EFI_BLACK);
constexpr UINTN COLOUR_TITLE = EfiTextAttribute(EFI_WHITE, EFI_BLUE);
constexpr UINTN COLOUR_PASS = EfiTextAttribute(EFI_LIGHTGREEN, EFI_BLACK);
constexpr UINTN COLOUR_FAIL = EfiTextAttribute(EFI_WHITE, EFI_RED);
constexpr UINTN COLOUR_FAILED_TEXT = EfiTextAttribute(EFI_LIGHTRED, EFI_BLACK);
constexpr UINTN COLOUR_WARNING = EfiTextAttribute(EFI_YELLOW, EFI_BLACK);

// Writes a piece of a line in a colour; LineEnd adds CR LF. Returns nothing: a screen that
// cannot be written has nowhere to say so.
VOID PutPiece(const CHAR8 *Ascii, UINTN Attribute, BOOLEAN LineEnd) {
  if (gScreen == nullptr) {
    return;
  }
  UINTN Length = 0;
  for (; Ascii[Length] != '\0' && Length < SCREEN_COLUMNS; ++Length) {
    gScreenWide[Length] = static_cast<CHAR16>(static_cast<UINT8>(Ascii[Length]));
  }
  if (LineEnd) {
    gScreenWide[Length++] = u'\r';
    gScreenWide[Length++] = u'\n';
  }
  gScreenWide[Length] = u'\0';
  gScreen->SetAttribute(gScreen, Attribute);
  gScreen->OutputString(gScreen, gScreenWide);
}

// Writes a whole line in one colour.
VOID PutLine(const CHAR8 *Ascii, UINTN Attribute) { PutPiece(Ascii, Attribute, TRUE); }

// Starts building a line in gScreenLine.
TEXT_BUFFER StartLine() {
  TEXT_BUFFER Text;
  TextStart(&Text, gScreenLine, sizeof(gScreenLine));
  return Text;
}

// Writes Text in Attribute broken at blanks into lines that fit the screen: the first line begins with
// First, the lines after it with WRAP_INDENT. A text that fits is one line as it stands.
VOID PutWrapped(const CHAR8 *Text, const CHAR8 *First, UINTN Attribute) {
  const CHAR8 *Indent = First;
  const CHAR8 *Rest = Text;
  while (*Rest != '\0') {
    UINTN Room = SCREEN_COLUMNS;
    for (const CHAR8 *Blank = Indent; *Blank != '\0'; ++Blank) {
      --Room;
    }
    UINTN Length = 0;
    UINTN Break = 0;
    for (; Rest[Length] != '\0' && Length < Room; ++Length) {
      Break = Rest[Length] == ' ' ? Length : Break;
    }
    const UINTN Taken = Rest[Length] == '\0' || Break == 0 ? Length : Break;
    TEXT_BUFFER Line = StartLine();
    TextAscii(&Line, Indent);
    for (UINTN Index = 0; Index < Taken; ++Index) {
      const CHAR8 Character[2] = {Rest[Index], '\0'};
      TextAscii(&Line, Character);
    }
    PutLine(Line.Data, Attribute);
    Rest += Taken;
    while (*Rest == ' ') {
      ++Rest;
    }
    Indent = WRAP_INDENT;
  }
}

// Writes the title bar across the top of a cleared screen.
VOID DrawTitle() {
  gScreen->SetAttribute(gScreen, COLOUR_NORMAL);
  gScreen->ClearScreen(gScreen);
  TEXT_BUFFER Text = StartLine();
  TextAscii(&Text, " Boot ROM diagnostics");
  TextPadTo(&Text, SCREEN_COLUMNS);
  PutLine(Text.Data, COLOUR_TITLE);
  PutLine("", COLOUR_NORMAL);
}

// Writes "<Label><Value>" in the normal colour.
VOID PutField(const CHAR8 *Label, const CHAR8 *Value) {
  TEXT_BUFFER Text = StartLine();
  TextAscii(&Text, Label);
  TextAscii(&Text, Value);
  PutLine(Text.Data, COLOUR_NORMAL);
}

// Writes the machine, its firmware, the time, the build of the diagnostics and its architecture, and
// the module's version. Each value is put together in a buffer of its own, since PutField builds the
// line in gScreenLine.
VOID DrawMachine(const RUN_RECORD *Record) {
  CHAR8 Value[SCREEN_COLUMNS + 1];
  TEXT_BUFFER Text;
  TextStart(&Text, Value, sizeof(Value));
  MachineSummary(&Record->Machine, &Text);
  PutField(" Machine:                  ", Value);
  TextStart(&Text, Value, sizeof(Value));
  TextAscii(&Text, Record->FirmwareVendor);
  TextAscii(&Text, ", revision ");
  TextHex32(&Text, Record->FirmwareRevision);
  PutField(" Machine firmware:         ", Value);
  TextStart(&Text, Value, sizeof(Value));
  if (Record->TimeStatus == EFI_SUCCESS) {
    TextTime(&Text, &Record->Time, ' ');
  } else {
    TextAscii(&Text, "unknown (the clock gave ");
    TextStatus(&Text, Record->TimeStatus);
    TextAscii(&Text, ")");
  }
  PutField(" Date and time:            ", Value);
  if (Record->Build != nullptr) {
    TextStart(&Text, Value, sizeof(Value));
    TextAscii(&Text, Record->Build->Text);
    TextAscii(&Text, ", ");
    TextAscii(&Text, Record->Build->Architecture);
    PutField(" Diagnostics:              ", Value);
  }
  if (Record->CyclesWithResults != 0) {
    PutField(" Module firmware-version:  ", Record->First.FirmwareVersion);
  }
  if (Record->CyclesRun > 1) {
    TextStart(&Text, Value, sizeof(Value));
    TextDecimal(&Text, Record->CyclesRun, 1);
    TextAscii(&Text, " load/run/unload cycles, ");
    TextDecimal(&Text, Record->CyclesDiffering, 1);
    TextAscii(&Text, " with results that differ from the first");
    PutField(" Cycles:                   ", Value);
  }
  if (Record->SecureBootKnown) {
    PutField(" ", SecureBootModeText(SecureBootModeOf(Record->SecureBoot)));
  }
  PutLine("", COLOUR_NORMAL);
}

// Writes the results table: a row per test, the message of a failure below its row and, when the
// flash was explained (Facts not NULL), a line of reason below that.
VOID DrawTable(const RECORD_CYCLE *Cycle, const FLASH_EXPLANATION *Facts) {
  PutLine(" No.  Test                                     Result  Code", COLOUR_HEADING);
  PutLine(" ---  ---------------------------------------  ------  ----------", COLOUR_HEADING);
  for (UINTN Index = 0; Index < Cycle->RowCount; ++Index) {
    const RECORD_ROW *Row = &Cycle->Rows[Index];
    TEXT_BUFFER Text = StartLine();
    TextAscii(&Text, " ");
    TextDecimal(&Text, Row->Number, 1);
    TextPadTo(&Text, 6);
    TextAscii(&Text, Row->Name);
    TextPadTo(&Text, 47);
    PutPiece(Text.Data, COLOUR_NORMAL, FALSE);
    PutPiece(Row->Pass ? "PASS" : "FAIL", Row->Pass ? COLOUR_PASS : COLOUR_FAIL, FALSE);
    Text = StartLine();
    TextAscii(&Text, "    ");
    TextHex32(&Text, Row->Code);
    PutLine(Text.Data, COLOUR_NORMAL);
    if (!Row->Pass) {
      Text = StartLine();
      TextAscii(&Text, "      ");
      TextAscii(&Text, Row->Message);
      PutLine(Text.Data, COLOUR_FAILED_TEXT);
      Text = StartLine();
      TextAscii(&Text, "      ");
      if (Facts != nullptr && ExplainTestReason(Facts, Row->Number, Row->Code, TRUE, &Text)) {
        PutLine(Text.Data, COLOUR_NORMAL);
      }
    }
  }
  PutLine("", COLOUR_NORMAL);
  UINTN Failures = RecordFailures(Cycle);
  TEXT_BUFFER Text = StartLine();
  if (Failures == 0) {
    TextAscii(&Text, " Verdict: all ");
    TextDecimal(&Text, static_cast<UINT32>(Cycle->RowCount), 1);
    TextAscii(&Text, " tests passed.");
    PutLine(Text.Data, COLOUR_PASS);
  } else {
    TextAscii(&Text, " Verdict: ");
    TextDecimal(&Text, static_cast<UINT32>(Failures), 1);
    TextAscii(&Text, " of ");
    TextDecimal(&Text, static_cast<UINT32>(Cycle->RowCount), 1);
    TextAscii(&Text, " tests FAILED.");
    PutLine(Text.Data, COLOUR_FAILED_TEXT);
  }
}

// Writes which file Secure Boot refused and what to do about it, when one was refused.
VOID DrawRefusal(const RUN_RECORD *Record) {
  if (Record->RefusedFile[0] == '\0') {
    return;
  }
  PutLine("", COLOUR_NORMAL);
  TEXT_BUFFER Text = StartLine();
  TextAscii(&Text, " The firmware refused to load this file (");
  TextAscii(&Text, SecureBootRefusalName(Record->RefusedStatus));
  TextAscii(&Text, "):");
  PutLine(Text.Data, COLOUR_WARNING);
  Text = StartLine();
  TextAscii(&Text, "   ");
  TextAscii(&Text, Record->RefusedFile);
  PutLine(Text.Data, COLOUR_WARNING);
  for (const CHAR8 *Advice : SECURE_BOOT_ADVICE) {
    Text = StartLine();
    TextAscii(&Text, " ");
    TextAscii(&Text, Advice);
    PutLine(Text.Data, COLOUR_NORMAL);
  }
}

}  // namespace

// Binds the screen to a text output.
VOID ScreenBind(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) { gScreen = ConOut; }

// Clears the screen and writes the title and the first progress line.
VOID ScreenStart() {
  if (gScreen == nullptr) {
    return;
  }
  DrawTitle();
  PutLine(" Starting.", COLOUR_NORMAL);
}

// Writes "cycle N of M: <Text>" (or only Text for a single cycle) on the progress row.
VOID ScreenProgress(const CHAR8 *Text, UINT32 Cycle, UINT32 Cycles) {
  if (gScreen == nullptr) {
    return;
  }
  TEXT_BUFFER Line = StartLine();
  TextAscii(&Line, " ");
  if (Cycles > 1) {
    TextAscii(&Line, "Cycle ");
    TextDecimal(&Line, Cycle, 1);
    TextAscii(&Line, " of ");
    TextDecimal(&Line, Cycles, 1);
    TextAscii(&Line, ": ");
  }
  TextAscii(&Line, Text);
  TextPadTo(&Line, SCREEN_COLUMNS);
  gScreen->SetCursorPosition(gScreen, 0, PROGRESS_ROW);
  PutLine(Line.Data, COLOUR_NORMAL);
}

// Writes "Running test N of M: <Name>" on the progress row, behind the cycle as ScreenProgress does;
// the name as printable ASCII, cut where the row ends.
VOID ScreenTestProgress(UINTN Number, UINTN Count, const CHAR16 *Name, UINT32 Cycle, UINT32 Cycles) {
  CHAR8 NameText[RECORD_TEXT_CHARS];
  RecordText(NameText, sizeof(NameText), Name);
  CHAR8 Progress[SCREEN_COLUMNS + 1];
  TEXT_BUFFER Text;
  TextStart(&Text, Progress, sizeof(Progress));
  TextAscii(&Text, "Running test ");
  TextDecimal(&Text, static_cast<UINT32>(Number), 1);
  TextAscii(&Text, " of ");
  TextDecimal(&Text, static_cast<UINT32>(Count), 1);
  TextAscii(&Text, ": ");
  TextAscii(&Text, NameText);
  ScreenProgress(Progress, Cycle, Cycles);
}

// Writes a warning, with a detail behind it when there is one.
VOID ScreenWarning(const CHAR8 *Text, const CHAR8 *Detail) {
  CHAR8 Whole[WRAPPED_TEXT_CHARS];
  TEXT_BUFFER Line;
  TextStart(&Line, Whole, sizeof(Whole));
  TextAscii(&Line, " ");
  TextAscii(&Line, Text);
  if (Detail != nullptr) {
    TextAscii(&Line, Detail);
  }
  PutWrapped(Whole, "", COLOUR_WARNING);
}

// Writes one line in the normal colour.
VOID ScreenNote(const CHAR8 *Text) { PutLine(Text, COLOUR_NORMAL); }
// Clears the screen and writes the machine, the results table and the verdict.
VOID ScreenResults(const RUN_RECORD *Record) {
  if (gScreen == nullptr) {
    return;
  }
  DrawTitle();
  DrawMachine(Record);
  if (Record->CyclesWithResults == 0) {
    ScreenWarning("The module gave no results: ", Record->Problem[0] != '\0' ? Record->Problem : "none reported");
    DrawRefusal(Record);
    return;
  }
  DrawTable(&Record->First, Record->Explained ? &Record->Explanation : nullptr);
}

// Writes where the report pair went, or the failed step and its status.
VOID ScreenReport(const REPORT_OUTCOME *Outcome) {
  PutLine("", COLOUR_NORMAL);
  if (Outcome->Status == EFI_SUCCESS) {
    TEXT_BUFFER Line = StartLine();
    TextAscii(&Line, " Report saved on this disk: ");
    TextAscii(&Line, Outcome->TextPath);
    PutLine(Line.Data, COLOUR_NORMAL);
    Line = StartLine();
    TextAscii(&Line, "                     and ");
    TextAscii(&Line, Outcome->JsonPath);
    PutLine(Line.Data, COLOUR_NORMAL);
    return;
  }
  CHAR8 Whole[WRAPPED_TEXT_CHARS];
  TEXT_BUFFER Line;
  TextStart(&Line, Whole, sizeof(Whole));
  TextAscii(&Line, " The report could not be saved: ");
  TextAscii(&Line, ReportFailureText(Outcome));
  TextAscii(&Line, " (");
  TextStatus(&Line, Outcome->Status);
  TextAscii(&Line, ")");
  PutWrapped(Whole, "", COLOUR_WARNING);
  ScreenWarning("while ", Outcome->Step);
  ScreenWarning("Nothing was written; the results above are this run's only record.", nullptr);
}

// Writes where the flash window was saved, or why not, when the settings asked for it.
VOID ScreenFlashFile(const RUN_RECORD *Record) {
  if (!Record->SaveFlash) {
    return;
  }
  TEXT_BUFFER Line = StartLine();
  if (Record->FlashFile[0] != '\0') {
    TextAscii(&Line, " Flash saved on this disk:  \\results\\");
    TextAscii(&Line, Record->FlashFile);
    PutLine(Line.Data, COLOUR_NORMAL);
    return;
  }
  ScreenWarning("The flash could not be saved:", nullptr);
  PutWrapped(Record->FlashProblem, WRAP_INDENT, COLOUR_WARNING);
}

// Writes what happens now that the run is over.
VOID ScreenNext(BOOLEAN WaitForKey) {
  PutLine("", COLOUR_NORMAL);
  PutLine(WaitForKey ? " Press any key to return to the firmware." : " The machine powers off now.", COLOUR_HEADING);
  if (gScreen != nullptr) {
    gScreen->SetAttribute(gScreen, COLOUR_NORMAL);
  }
}

// Writes the advice for a machine that stays on.
VOID ScreenPowerOffAdvice(BOOLEAN ReportSaved) {
  PutLine(ReportSaved ? " Should it stay on, switch it off: the report is saved."
                      : " Should it stay on, switch it off: the results above are the only record.",
          COLOUR_NORMAL);
}

// Writes the warning for a firmware that returned from the power-off.
VOID ScreenPowerOffFailed() { ScreenWarning("The firmware did not power the machine off.", nullptr); }
