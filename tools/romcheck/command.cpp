// The romcheck command line: options, the checks of a ROM image, and the
// sample maker.
#include <algorithm>

#include "tools/romcheck/romcheck.h"

#include "identity/identity.h"

namespace romcheck {

namespace {

const char USAGE[] =
    "usage: romcheck [--json | --explain] [--vars FILE] [--vars-store FILE] IMAGE...\n"
    "       romcheck --make-sample OUT [--break CHECK]... [--force]\n"
    "\n"
    "Runs the Boot ROM module's two tests on a flash image before it is flashed: IMAGE is mapped\n"
    "so that its last byte lies at 4 GiB, as the machine maps its boot flash. Several images are\n"
    "checked one after the other, each on its own, with the same --vars and --vars-store.\n"
    "\n"
    "  --json              print the results as one JSON object instead of a table, with\n"
    "                      the facts that --explain gives under \"explanation\"; with several\n"
    "                      images, one object per line, each naming its image under \"image\"\n"
    "                      (one that cannot be checked: {\"image\": ..., \"problem\": REASON})\n"
    "  --explain           after the table, say how each check came to its verdict: each\n"
    "                      volume walked (address, FvLength, signature, the sums, the\n"
    "                      checksum field and what it would have to hold, HeaderLength, the\n"
    "                      file system) and the MAC-address record (its bytes and the fold)\n"
    "  --vars FILE         preset firmware variables from FILE: key=value lines, bios-version\n"
    "                      (up to 127 printable characters, as many as the module reads) and\n"
    "                      runtime-files (1 to 127 of letters, digits, _ - . /, no device name\n"
    "                      such as CON), '#' comments: the launcher's settings file, whose\n"
    "                      other keys are checked as the launcher checks them and not used\n"
    "  --vars-store FILE   a variable-store flash file that lies directly below IMAGE, as the\n"
    "                      emulator places OVMF32_VARS_4M.fd below OVMF32_CODE_4M.secboot.fd\n"
    "  --make-sample OUT   write a 2 MiB sample image that passes both tests to OUT\n"
    "  --break CHECK       make the sample fail one check (may be repeated): main-signature,\n"
    "                      main-checksum, recovery-signature, recovery-checksum,\n"
    "                      configuration-signature, configuration-checksum, fffe0000-signature,\n"
    "                      fffe0000-checksum, mac-magic, mac-checksum\n"
    "  --force             let --make-sample replace an existing OUT\n"
    "  --version           print which build this is: its release, commit and tree\n"
    "  -h, --help          print this text\n"
    "\n"
    "Exit status: 0 every test passed (or the sample was written), 1 a test failed,\n"
    "2 the run could not complete (bad option, bad file); with several images, the worst of them.\n";

// What the command line asks for.
struct Options {
  bool Help = false;
  bool Version = false;
  bool Json = false;
  bool Explain = false;
  std::optional<std::string> VarsFile;
  std::optional<std::string> VarsStore;
  std::vector<std::string> Images;
  std::optional<std::string> SampleOut;
  uint32_t Breaks = 0;
  bool BreakGiven = false;
  bool Force = false;
};

// Parses Args into *Parsed; returns true, or false with a reason in *Error.
bool ParseOptions(const std::vector<std::string> &Args, Options *Parsed, std::string *Error) {
  bool OptionsEnd = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    std::string Arg = Args[I];
    if (OptionsEnd || Arg.empty() || Arg[0] != '-' || Arg == "-") {
      Parsed->Images.push_back(Arg);
      continue;
    }
    if (Arg == "--") {
      OptionsEnd = true;
      continue;
    }
    std::string Name = Arg;
    std::optional<std::string> Inline;
    size_t Equals = Arg.find('=');
    if (Arg.compare(0, 2, "--") == 0 && Equals != std::string::npos) {
      Name = Arg.substr(0, Equals);
      Inline = Arg.substr(Equals + 1);
    }
    bool TakesValue = Name == "--vars" || Name == "--vars-store" || Name == "--make-sample" || Name == "--break";
    std::string Value;
    if (TakesValue) {
      if (Inline) {
        Value = *Inline;
      } else if (I + 1 < Args.size()) {
        Value = Args[++I];
      } else {
        *Error = Name + " needs a value";
        return false;
      }
    } else if (Inline) {
      *Error = Name + " takes no value";
      return false;
    }
    auto Once = [&](std::optional<std::string> &Slot) {
      if (Slot) {
        *Error = Name + " given twice";
        return false;
      }
      Slot = Value;
      return true;
    };
    if (Name == "-h" || Name == "--help") {
      Parsed->Help = true;
    } else if (Name == "--version") {
      Parsed->Version = true;
    } else if (Name == "--json") {
      Parsed->Json = true;
    } else if (Name == "--explain") {
      Parsed->Explain = true;
    } else if (Name == "--force") {
      Parsed->Force = true;
    } else if (Name == "--vars") {
      if (!Once(Parsed->VarsFile)) return false;
    } else if (Name == "--vars-store") {
      if (!Once(Parsed->VarsStore)) return false;
    } else if (Name == "--make-sample") {
      if (!Once(Parsed->SampleOut)) return false;
    } else if (Name == "--break") {
      uint32_t Bit = SampleBreakByName(Value);
      if (Bit == 0) {
        *Error = "--break: unknown check '" + PrintablePath(Value) + "'";
        return false;
      }
      Parsed->Breaks |= Bit;
      Parsed->BreakGiven = true;
    } else {
      *Error = "unknown option " + PrintablePath(Name);
      return false;
    }
  }
  if (Parsed->Help || Parsed->Version) {
    return true;
  }
  if (Parsed->SampleOut) {
    if (!Parsed->Images.empty() || Parsed->Json || Parsed->Explain || Parsed->VarsFile || Parsed->VarsStore) {
      *Error = "--make-sample takes no image, --json, --explain, --vars or --vars-store";
      return false;
    }
    return true;
  }
  if (Parsed->BreakGiven || Parsed->Force) {
    *Error = "--break and --force go with --make-sample";
    return false;
  }
  if (Parsed->Images.empty()) {
    *Error = "no image given";
    return false;
  }
  if (Parsed->Json && Parsed->Explain) {
    *Error = "--json already holds the explanation; give one of --json and --explain";
    return false;
  }
  return true;
}

// Writes the sample that *Parsed asks for; returns the exit status.
int MakeSampleCommand(const Options &Parsed, std::ostream &Out, std::ostream &Err) {
  std::string Error;
  if (!WriteFileSafely(*Parsed.SampleOut, MakeSample(Parsed.Breaks), Parsed.Force, &Error)) {
    Err << "romcheck: " << Error << "\n";
    return EXIT_INCOMPLETE;
  }
  std::string Broken;
  for (const SampleBreakName &Entry : SAMPLE_BREAKS) {
    if ((Parsed.Breaks & Entry.Bit) != 0) {
      Broken += (Broken.empty() ? "" : ", ") + std::string(Entry.Name);
    }
  }
  Out << "wrote " << PrintablePath(*Parsed.SampleOut) << ": " << SAMPLE_IMAGE_BYTES << " bytes, "
      << (Broken.empty() ? "every check passes" : "broken: " + Broken) << "\n";
  return EXIT_ALL_PASSED;
}

// Returns whether Text is UTF-8: no stray or missing continuation byte, no longer form than needed,
// no UTF-16 surrogate, nothing past U+10FFFF.
bool IsUtf8(const std::string &Text) {
  for (size_t At = 0; At < Text.size();) {
    unsigned char Lead = static_cast<unsigned char>(Text[At]);
    size_t More = Lead < 0x80 ? 0 : Lead >= 0xC2 && Lead <= 0xDF ? 1 : Lead >= 0xE0 && Lead <= 0xEF ? 2
                : Lead >= 0xF0 && Lead <= 0xF4 ? 3 : 4;
    if (More == 4) {
      return false;
    }
    uint32_t Point = More == 0 ? Lead : Lead & (0x3F >> More);
    // A sequence cut off at the end meets the string's terminating '\0', no continuation byte.
    for (size_t Index = 1; Index <= More; ++Index) {
      unsigned char Next = static_cast<unsigned char>(Text[At + Index]);
      if ((Next & 0xC0) != 0x80) {
        return false;
      }
      Point = Point << 6 | (Next & 0x3F);
    }
    const uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
    if (Point < Least[More] || Point > 0x10FFFF || (Point >= 0xD800 && Point <= 0xDFFF)) {
      return false;
    }
    At += More + 1;
  }
  return true;
}

// Returns the image's path as a JSON string: as it is when it is UTF-8 (as JSON must be) and holds no
// backslash, else in the printable form that the messages give (\xNN for each byte outside printable
// ASCII and for the backslash), so that a backslash in the string always starts such an escape.
std::string JsonImage(const std::string &Image) {
  return JsonString(IsUtf8(Image) && Image.find('\\') == std::string::npos ? Image : PrintablePath(Image));
}

// Returns a JSON object that spreads over several lines on one line, each line feed and the blanks
// that follow it made one blank, with "image": Image first; the line ends with a line feed.
std::string OneLineWithImage(const std::string &Object, const std::string &Image) {
  std::string Line = "{\"image\": " + JsonImage(Image) + ", ";
  // Inside a JSON string a line feed is always escaped: each one here lies between two tokens.
  size_t End = Object.find_last_not_of('\n') + 1;
  for (size_t At = 1; At < End; ++At) {
    if (Object[At] == '\n') {
      At = Object.find_first_not_of(' ', At + 1) - 1;
      Line += ' ';
    } else {
      Line += Object[At];
    }
  }
  return Line + "\n";
}

// Checks one image with Presets, as *Parsed asks; Several says that other images are checked in the
// same call, so that each result names its image. Returns the exit status.
int CheckImage(const Options &Parsed, const std::string &Image, const VariablePresets &Presets, bool Several,
               FlashWindow &Window, std::ostream &Out, std::ostream &Err) {
  std::string Error;
  const std::string Named = Several ? PrintablePath(Image) + ": " : "";
  auto Refuse = [&](const std::string &Reason) {
    Err << "romcheck: " << Reason << "\n";
    if (Parsed.Json && Several) {
      Out << "{\"image\": " << JsonImage(Image) << ", \"problem\": " << JsonString(Reason) << "}\n";
    }
    return EXIT_INCOMPLETE;
  };
  std::vector<std::string> Files;
  if (Parsed.VarsStore) {
    Files.push_back(*Parsed.VarsStore);
  }
  Files.push_back(Image);
  if (!Window.Open(Files, &Error)) {
    return Refuse(Error);
  }
  RunReport Report;
  const bool Ran = RunModule(Window, Presets, &Report, &Error);
  const Explanation Facts = ExplainWindow(Window);
  // A file that could not be read where a check read it gives no results.
  if (!Window.ReadError().empty()) {
    return Refuse(Window.ReadError());
  }
  if (!Ran) {
    return Refuse(Named + "the run could not complete: " + Error);
  }
  if (Parsed.Json) {
    std::string Object = ResultsJson(Report, Window.TotalBytes(), Facts);
    Out << (Several ? OneLineWithImage(Object, Image) : Object);
  } else {
    if (Several) {
      Out << "image: " << PrintablePath(Image) << "\n";
    }
    Out << ResultsTable(Report) << "\nmodule: firmware-version \"" << Report.FirmwareVersion << "\"\n";
    if (Parsed.Explain) {
      Out << "\n" << ExplanationText(Facts, Report);
    }
  }
  // The explanation follows the module's rules; a disagreement would make it worthless.
  if (Report.Tests.size() == 2 && (Facts.VolumesCode != Report.Tests[0].Code || Facts.Mac.Code != Report.Tests[1].Code)) {
    Err << "romcheck: " << Named << "the explanation does not agree with the module's results; trust the results\n";
    return EXIT_INCOMPLETE;
  }
  if (Report.ReadsOutsideImage != 0) {
    Err << "romcheck: note: " << Named << "the flash is " << Counted(Window.TotalBytes(), "byte") << ", less than the "
        << BOOT_ROM_WINDOW_BYTES << "-byte window from 0xFFE00000; " << Counted(Report.ReadsOutsideImage, "read")
        << " fell below its start and read as erased flash (0xFF)\n";
  }
  return ExitStatusOf(Report);
}

// Checks each image that *Parsed names, one after the other; returns the worst exit status.
int CheckCommand(const Options &Parsed, std::ostream &Out, std::ostream &Err) {
  std::string Error;
  VariablePresets Presets;
  if (Parsed.VarsFile && !ReadPresetsFile(*Parsed.VarsFile, &Presets, &Error)) {
    Err << "romcheck: --vars " << Error << "\n";
    return EXIT_INCOMPLETE;
  }
  bool Several = Parsed.Images.size() > 1;
  FlashWindow Window;
  int Worst = EXIT_ALL_PASSED;
  for (size_t Index = 0; Index < Parsed.Images.size(); ++Index) {
    if (Several && !Parsed.Json && Index != 0) {
      Out << "\n";
    }
    Worst = std::max(Worst, CheckImage(Parsed, Parsed.Images[Index], Presets, Several, Window, Out, Err));
  }
  return Worst;
}

}  // namespace

// Parses the options and runs the check or the sample maker; returns the exit status.
int Main(const std::vector<std::string> &Args, std::ostream &Out, std::ostream &Err) {
  Options Parsed;
  std::string Error;
  if (!ParseOptions(Args, &Parsed, &Error)) {
    Err << "romcheck: " << Error << "\n" << USAGE;
    return EXIT_INCOMPLETE;
  }
  if (Parsed.Help) {
    Out << USAGE;
    return EXIT_ALL_PASSED;
  }
  if (Parsed.Version) {
    Out << "romcheck " << gBuildIdentity.Text << "\n";
    return EXIT_ALL_PASSED;
  }
  if (Parsed.SampleOut) {
    return MakeSampleCommand(Parsed, Out, Err);
  }
  return CheckCommand(Parsed, Out, Err);
}

}  // namespace romcheck
