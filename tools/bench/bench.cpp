// Benchmarks of the module's code (built with the image's optimisation settings)
// side by side with glibc on the same work: the format engine against vswprintf
// on the module's messages and on a long one, the string routines against their
// nearest glibc counterparts, and the two tests and the entry point on the fake
// firmware. After the run it prints a table of time ratios, with the instruction
// ratios beside them when --instructions=FILE gives the counts of
// tools/bench/instructions.sh --counts FILE. The format engine's goal is a time
// ratio of at least 3 on each message, the module's eight and the long one; beside
// it each message's time is set against a plain copy loop over its formatted text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "module/bootrom.h"
#include "text/format.h"
#include "text/strings.h"
#include "tools/bench/bench_env.h"

namespace {

constexpr UINTN LINE_CHARS = CONSOLE_PRINT_CHARS;  // the console front-end's buffer
constexpr double FORMAT_GOAL = 3.0;  // on each message, the module's eight and the long one

CHAR16 gUcs2Line[LINE_CHARS];
wchar_t gWideLine[LINE_CHARS];

// Formats into the module's line buffer through the engine; returns its result.
__attribute__((noinline)) UINTN EFIAPI ModuleFormat(const CHAR16 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Result = FormatTextV(gUcs2Line, sizeof(gUcs2Line), Format, Args);
  VA_END(Args);
  return Result;
}

// Formats into a wchar_t line of the same length through glibc; returns vswprintf's result.
__attribute__((noinline)) int GlibcFormat(const wchar_t *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  int Result = vswprintf(gWideLine, LINE_CHARS, Format, Args);
  va_end(Args);
  return Result;
}

// Copies a terminated text character by character, the least any formatting of it could cost.
__attribute__((noinline)) void PlainCopy(CHAR16 *Out, const CHAR16 *Text) {
  while ((*Out++ = *Text++) != 0) {
  }
}

// Returns true when the module's line and glibc's line hold the same characters.
bool SameLine() {
  for (UINTN I = 0; I < LINE_CHARS; I++) {
    if (static_cast<UINT32>(gUcs2Line[I]) != static_cast<UINT32>(gWideLine[I])) {
      return false;
    }
    if (gUcs2Line[I] == 0) {
      return true;
    }
  }
  return true;
}

// An extra format case beyond the module's messages: numbers with widths, strings with padding.
// Widths are never below the digits, where the engine cuts and glibc does not.
struct ExtraCase {
  const char *Name;
  const CHAR16 *Format;
  const wchar_t *GlibcFormat;
  enum { Numbers, Strings } Kind;
  UINT32 A, B, C;
};
const CHAR16 gUcs2Name[] = u"TestSupport.efi";
const wchar_t gWideName[] = L"TestSupport.efi";
const CHAR16 gUcs2Short[] = u"efi";
const wchar_t gWideShort[] = L"efi";
const ExtraCase gExtras[] = {
    {"hex with widths", u"%08x %4x %x", L"%08X %4X %X", ExtraCase::Numbers, 0x1F, 0xBEEF, 0x80000005},
    {"decimal with widths", u"%10d|%d|%6d", L"%10u|%u|%6u", ExtraCase::Numbers, 31, 48879, 65536},
    {"strings with padding", u"[%-20s] [%8s]", L"[%-20ls] [%-8ls]", ExtraCase::Strings, 0, 0, 0},
};

// Formats extra case C through the engine or through glibc.
void FormatExtra(const ExtraCase &C, bool Module) {
  if (C.Kind == ExtraCase::Numbers) {
    if (Module) {
      ModuleFormat(C.Format, C.A, C.B, C.C);
    } else {
      GlibcFormat(C.GlibcFormat, C.A, C.B, C.C);
    }
  } else {
    if (Module) {
      ModuleFormat(C.Format, gUcs2Name, gUcs2Short);
    } else {
      GlibcFormat(C.GlibcFormat, gWideName, gWideShort);
    }
  }
}

// Formats message M through the engine or through glibc.
void FormatMessage(const bench::Message &M, bool Module) {
  if (Module) {
    bench::FormatWithModule(M, gUcs2Line, LINE_CHARS);
  } else {
    bench::FormatWithGlibc(M, gWideLine, LINE_CHARS);
  }
}

// Grouped decimal: compared only when a locale that groups by commas can be set.
bool gGroupingComparable = false;
// Formats one grouped decimal with the module's engine or with glibc.
void FormatGrouped(bool Module) {
  if (Module) {
    ModuleFormat(u"%,d bytes", 1234567u);
  } else {
    GlibcFormat(L"%'u bytes", 1234567u);
  }
}

// Sets a grouping locale for glibc when one is installed; returns true when %'u groups as %,d does.
bool PrepareGrouping() {
  for (const char *Name : {"en_US.UTF-8", "en_US.utf8", "en_GB.UTF-8", "C.UTF-8"}) {
    if (setlocale(LC_NUMERIC, Name) == nullptr) {
      continue;
    }
    FormatGrouped(true);
    FormatGrouped(false);
    if (SameLine()) {
      return true;
    }
  }
  setlocale(LC_NUMERIC, "C");
  return false;
}

// Checks that each pair formats the same text; returns the name of the first that differs, or nullptr.
const char *CheckSameOutput() {
  for (const bench::Message &M : bench::gMessages) {
    FormatMessage(M, true);
    FormatMessage(M, false);
    if (!SameLine()) return M.Name;
  }
  FormatMessage(bench::gLongMessage, true);
  FormatMessage(bench::gLongMessage, false);
  if (!SameLine()) return bench::gLongMessage.Name;
  for (const ExtraCase &C : gExtras) {
    FormatExtra(C, true);
    FormatExtra(C, false);
    if (!SameLine()) return C.Name;
  }
  return nullptr;
}

// --- String routines and their glibc counterparts -------------------------------------------

char gAsciiPath[] = "\\EFI\\diags\\tools\\Runtime_Files\\Drivers\\TestSupport.efi";
char gAsciiPathCopy[] = "\\EFI\\diags\\tools\\Runtime_Files\\Drivers\\TestSupport.efi";
char gAsciiPattern[] = "Drivers\\";
CHAR16 gUcs2Path[] = u"\\EFI\\diags\\tools\\Runtime_Files\\Drivers\\TestSupport.efi";
CHAR16 gUcs2PathCopy[] = u"\\EFI\\diags\\tools\\Runtime_Files\\Drivers\\TestSupport.efi";
wchar_t gWidePath[] = L"\\EFI\\diags\\tools\\Runtime_Files\\Drivers\\TestSupport.efi";
wchar_t gWidePathCopy[] = L"\\EFI\\diags\\tools\\Runtime_Files\\Drivers\\TestSupport.efi";
CHAR16 gUcs2Out[256];
wchar_t gWideOut[256];
char gAsciiOut[256];

// Hides a pointer's value from the optimiser so that no call is folded away.
template <typename T>
T *Opaque(T *Pointer) {
  benchmark::DoNotOptimize(Pointer);
  return Pointer;
}

struct StringPair {
  const char *Name;
  const char *ModuleName;
  const char *GlibcName;
  void (*Module)();
  void (*Glibc)();
};
const StringPair gStringPairs[] = {
    {"widen ASCII to 16 bits", "AsciiToUcs2", "mbstowcs",
     [] { benchmark::DoNotOptimize(AsciiToUcs2(Opaque(gAsciiPath), Opaque(gUcs2Out), 256)); },
     [] { benchmark::DoNotOptimize(mbstowcs(Opaque(gWideOut), Opaque(gAsciiPath), 256)); }},
    {"narrow 16 bits to ASCII", "Ucs2ToAscii", "wcstombs",
     [] { benchmark::DoNotOptimize(Ucs2ToAscii(Opaque(gUcs2Path), Opaque(gAsciiOut), 256)); },
     [] { benchmark::DoNotOptimize(wcstombs(Opaque(gAsciiOut), Opaque(gWidePath), 256)); }},
    {"UCS-2 length", "Ucs2Length", "wcslen",
     [] { benchmark::DoNotOptimize(Ucs2Length(Opaque(gUcs2Path))); },
     [] { benchmark::DoNotOptimize(wcslen(Opaque(gWidePath))); }},
    {"ASCII length", "AsciiLength", "strlen",
     [] { benchmark::DoNotOptimize(AsciiLength(Opaque(gAsciiPath))); },
     [] { benchmark::DoNotOptimize(strlen(Opaque(gAsciiPath))); }},
    {"find a substring", "AsciiFindString", "strstr",
     [] { benchmark::DoNotOptimize(AsciiFindString(Opaque(gAsciiPath), Opaque(gAsciiPattern))); },
     [] { benchmark::DoNotOptimize(strstr(Opaque(gAsciiPath), Opaque(gAsciiPattern))); }},
    {"find the last byte", "AsciiFindLast", "strrchr",
     [] { benchmark::DoNotOptimize(AsciiFindLast(Opaque(gAsciiPath), '\\')); },
     [] { benchmark::DoNotOptimize(strrchr(Opaque(gAsciiPath), '\\')); }},
    {"compare equal ASCII", "AsciiCompare", "strcmp",
     [] { benchmark::DoNotOptimize(AsciiCompare(Opaque(gAsciiPath), Opaque(gAsciiPathCopy))); },
     [] { benchmark::DoNotOptimize(strcmp(Opaque(gAsciiPath), Opaque(gAsciiPathCopy))); }},
    {"compare equal UCS-2", "Ucs2Compare", "wcscmp",
     [] { benchmark::DoNotOptimize(Ucs2Compare(Opaque(gUcs2Path), Opaque(gUcs2PathCopy))); },
     [] { benchmark::DoNotOptimize(wcscmp(Opaque(gWidePath), Opaque(gWidePathCopy))); }},
    {"copy UCS-2", "Ucs2Copy", "wcscpy",
     [] { Ucs2Copy(Opaque(gUcs2Out), Opaque(gUcs2Path)); benchmark::ClobberMemory(); },
     [] { benchmark::DoNotOptimize(wcscpy(Opaque(gWideOut), Opaque(gWidePath))); }},
    {"copy ASCII", "AsciiCopy", "strcpy",
     [] { AsciiCopy(Opaque(gAsciiOut), Opaque(gAsciiPath)); benchmark::ClobberMemory(); },
     [] { benchmark::DoNotOptimize(strcpy(Opaque(gAsciiOut), Opaque(gAsciiPath))); }},
};

// --- The tests and the entry point on the fake firmware -----------------------------------

bench::ModuleBed *gBed = nullptr;
constexpr UINTN HISTORY_PERIOD = 4096;  // iterations between clearing what the fake records

// Runs a test's Run routine against the bed's registration record.
void RunTest(benchmark::State &State, TEST_RUN_ROUTINE Run, UINT32 Expected) {
  TEST_REGISTRATION *Record = gBed->Record();
  if (Record == nullptr) {
    State.SkipWithError("the module is not registered");
    return;
  }
  UINTN Count = 0;
  for (auto _ : State) {
    UINT32 Code = Run(Record);
    benchmark::DoNotOptimize(Code);
    if (Code != Expected) {
      State.SkipWithError("the test did not pass");
      break;
    }
    if (++Count % HISTORY_PERIOD == 0) gBed->ForgetHistory();
  }
}

// Loads and unloads the module with the service running, once per iteration.
void LoadUnload(benchmark::State &State) {
  gBed->Unload();
  UINTN Count = 0;
  for (auto _ : State) {
    EFI_STATUS Loaded = gBed->Load();
    EFI_STATUS Unloaded = gBed->Unload();
    if (Loaded != EFI_SUCCESS || Unloaded != EFI_SUCCESS) {
      State.SkipWithError("load or unload failed");
      break;
    }
    if (++Count % HISTORY_PERIOD == 0) gBed->ForgetHistory();
  }
  gBed->Load();
  gBed->ForgetHistory();
}

// The goal's measurement: the eight messages through the engine and through glibc in
// alternating blocks, so that both see the same machine; the ratio is a counter.
void InterleavedMessages(benchmark::State &State) {
  constexpr int BLOCK = 32;  // passes over the eight messages per timed block
  double ModuleNs = 0, GlibcNs = 0;
  for (auto _ : State) {
    auto T0 = std::chrono::steady_clock::now();
    for (int I = 0; I < BLOCK; I++) {
      for (const bench::Message &M : bench::gMessages) FormatMessage(M, true);
    }
    auto T1 = std::chrono::steady_clock::now();
    for (int I = 0; I < BLOCK; I++) {
      for (const bench::Message &M : bench::gMessages) FormatMessage(M, false);
    }
    auto T2 = std::chrono::steady_clock::now();
    ModuleNs += std::chrono::duration<double, std::nano>(T1 - T0).count();
    GlibcNs += std::chrono::duration<double, std::nano>(T2 - T1).count();
  }
  const double Passes = static_cast<double>(State.iterations()) * BLOCK;
  State.counters["FormatTextV_ns"] = ModuleNs / Passes;
  State.counters["vswprintf_ns"] = GlibcNs / Passes;
  State.counters["ratio"] = GlibcNs / ModuleNs;
}

// --- Results and the ratio table -------------------------------------------------------------

// A console reporter that also keeps each benchmark's best time per iteration in nanoseconds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only a terminal's output: a file or a pipe gets the table without escape codes.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  // Keeps each run's best time and its ratio counters, then prints the runs as usual.
  void ReportRuns(const std::vector<Run> &Runs) override {
    for (const Run &R : Runs) {
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median" && !R.error_occurred) {
        Medians[R.run_name.str()] = R.GetAdjustedRealTime();
      }
      if (R.run_type != Run::RT_Iteration || R.error_occurred) continue;
      auto Ratio = R.counters.find("ratio");
      if (Ratio != R.counters.end()) {
        Interleaved.push_back({R.counters.at("FormatTextV_ns").value, R.counters.at("vswprintf_ns").value,
                               Ratio->second.value});
      }
      double Ns = R.GetAdjustedRealTime();
      auto Found = Times.find(R.benchmark_name());
      if (Found == Times.end() || Ns < Found->second) Times[R.benchmark_name()] = Ns;
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  // Returns a benchmark's time per iteration: the median of its repetitions when it had them, else its
  // best run; nullptr when it did not run.
  const double *TimeOf(const std::string &Name) const {
    auto Median = Medians.find(Name);
    if (Median != Medians.end()) return &Median->second;
    auto Best = Times.find(Name);
    return Best != Times.end() ? &Best->second : nullptr;
  }
  std::map<std::string, double> Times;    // best time per iteration
  std::map<std::string, double> Medians;  // median time per iteration, with --benchmark_repetitions
  struct Sample {
    double ModuleNs, GlibcNs, Ratio;
  };
  std::vector<Sample> Interleaved;  // one per repetition of the interleaved benchmark
};

struct Pair {
  std::string Label;
  std::string ModuleBench;
  std::string GlibcBench;
  std::string Counted;    // the name of its instruction counts, or empty
  std::string CopyBench;  // a plain copy of a message's formatted text, or empty for other pairs
};

// Instructions of one call through the engine and through glibc, by message name.
struct Counts {
  double Module, Glibc;
};
std::map<std::string, Counts> gCounts;

// Reads the counts of tools/bench/instructions.sh --counts: "name<TAB>module<TAB>glibc" lines.
bool ReadCounts(const char *Path) {
  std::ifstream File(Path);
  std::string Line;
  while (std::getline(File, Line)) {
    size_t First = Line.find('\t'), Second = Line.rfind('\t');
    if (First == std::string::npos || First == Second) continue;
    gCounts[Line.substr(0, First)] = {std::atof(Line.c_str() + First + 1), std::atof(Line.c_str() + Second + 1)};
  }
  return File.eof() && !gCounts.empty();
}

// Prints the side-by-side table; returns the ratio of the all-messages pair, or 0 if it did not run.
double PrintRatios(const RatioReporter &Reporter, const std::vector<Pair> &Pairs,
                   const std::vector<std::string> &Alone) {
  double Headline = 0;
  std::printf("\n%-56s %10s %10s %7s %12s %12s %7s\n", "comparison (module vs glibc)", "module ns", "glibc ns",
              "time", "module instr", "glibc instr", "instr");
  for (const Pair &P : Pairs) {
    const double *M = Reporter.TimeOf(P.ModuleBench);
    const double *G = Reporter.TimeOf(P.GlibcBench);
    if (M == nullptr || G == nullptr) continue;
    double Ratio = *G / *M;
    std::printf("%-56s %10.1f %10.1f %6.2fx", P.Label.c_str(), *M, *G, Ratio);
    auto C = gCounts.find(P.Counted);
    if (C != gCounts.end()) {
      std::printf(" %12.0f %12.0f %6.2fx", C->second.Module, C->second.Glibc, C->second.Glibc / C->second.Module);
    } else if (!P.CopyBench.empty()) {
      std::printf(" %12s %12s %7s", "", "", "");
    }
    const double *Copy = P.CopyBench.empty() ? nullptr : Reporter.TimeOf(P.CopyBench);
    if (Copy != nullptr) {
      std::printf("  %s, %.2fx a plain copy", Ratio >= FORMAT_GOAL ? "met" : "NOT met", *M / *Copy);
    }
    std::printf("\n");
  }
  std::printf("(messages: goal %.1fx each; \"a plain copy\": the engine's time over a character loop copying"
              " the same formatted text)\n", FORMAT_GOAL);
  std::printf("(times: the median of the repetitions with --benchmark_repetitions, else the best run)\n");
  std::printf("(ratios: glibc / module, of the time and of the instructions of one call; above 1 the module is"
              " ahead)\n\n");
  for (const std::string &Name : Alone) {
    const double *Found = Reporter.TimeOf(Name);
    if (Found != nullptr) std::printf("%-62s %12.1f\n", Name.c_str(), *Found);
  }
  if (!gGroupingComparable) {
    std::printf("\ngrouped decimal (%%,d) not compared: no installed locale makes glibc's %%'u group by commas\n");
  }
  if (!Reporter.Interleaved.empty()) {
    // The median repetition: a busy machine slows some of them.
    std::vector<RatioReporter::Sample> Sorted = Reporter.Interleaved;
    std::sort(Sorted.begin(), Sorted.end(), [](const auto &A, const auto &B) { return A.Ratio < B.Ratio; });
    const RatioReporter::Sample &Median = Sorted[Sorted.size() / 2];
    Headline = Median.Ratio;
    std::printf("\nFormatTextV vs vswprintf on the module's eight messages, interleaved: %.1f ns vs %.1f ns per pass,"
                " %.2fx (goal %.1fx: %s)\n",
                Median.ModuleNs, Median.GlibcNs, Headline, FORMAT_GOAL, Headline >= FORMAT_GOAL ? "met" : "NOT met");
  }
  const double *M = Reporter.TimeOf("format/long/FormatTextV");
  const double *G = Reporter.TimeOf("format/long/vswprintf");
  if (M != nullptr && G != nullptr) {
    const double Long = *G / *M;
    std::printf("FormatTextV vs vswprintf on the long message: %.1f ns vs %.1f ns, %.2fx (goal %.1fx: %s)\n",
                *M, *G, Long, FORMAT_GOAL, Long >= FORMAT_GOAL ? "met" : "NOT met");
  }
  return Headline;
}

}  // namespace

// Registers every benchmark, runs them and prints the ratio table.
int main(int argc, char **argv) {
  // --instructions=FILE is this program's own; the rest go to the benchmark library.
  const std::string CountsOption = "--instructions=";
  for (int I = 1; I < argc; I++) {
    if (std::string(argv[I]).compare(0, CountsOption.size(), CountsOption) != 0) continue;
    if (!ReadCounts(argv[I] + CountsOption.size())) {
      std::fprintf(stderr, "bench: no instruction counts in %s\n", argv[I] + CountsOption.size());
      return 1;
    }
    for (int J = I; J + 1 < argc; J++) argv[J] = argv[J + 1];
    argc--;
    I--;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  if (const char *Differs = CheckSameOutput()) {
    std::fprintf(stderr, "bench: the engine and vswprintf format \"%s\" differently; nothing compared\n", Differs);
    return 1;
  }
  gGroupingComparable = PrepareGrouping();

  std::vector<Pair> Pairs;
  std::vector<std::string> Alone;
  auto AddPair = [&](const std::string &Label, const std::string &Group, const std::string &ModuleName,
                     const std::string &GlibcName, auto Module, auto Glibc, const std::string &Counted) {
    std::string M = Group + "/" + ModuleName, G = Group + "/" + GlibcName;
    benchmark::RegisterBenchmark(M.c_str(), [Module](benchmark::State &S) {
      for (auto _ : S) Module();
    });
    benchmark::RegisterBenchmark(G.c_str(), [Glibc](benchmark::State &S) {
      for (auto _ : S) Glibc();
    });
    Pairs.push_back({Label, M, G, Counted, ""});
  };
  // A message's pair, and a plain copy of the text it formats to beside it.
  std::vector<std::u16string> CopiedTexts;
  CopiedTexts.reserve(bench::MESSAGE_COUNT + 1);
  auto AddMessage = [&](const bench::Message *M, const std::string &Group) {
    AddPair(std::string("format: ") + M->Name, Group, "FormatTextV", "vswprintf", [M] { FormatMessage(*M, true); },
            [M] { FormatMessage(*M, false); }, M->Name);
    FormatMessage(*M, true);
    CopiedTexts.emplace_back(gUcs2Line);
    const CHAR16 *Text = CopiedTexts.back().c_str();
    Pairs.back().CopyBench = Group + "/plain_copy";
    benchmark::RegisterBenchmark(Pairs.back().CopyBench.c_str(), [Text](benchmark::State &S) {
      for (auto _ : S) {
        PlainCopy(gUcs2Line, Opaque(Text));
        benchmark::ClobberMemory();
      }
    });
  };

  benchmark::RegisterBenchmark("format/interleaved_eight_messages", InterleavedMessages);
  AddPair("format: all eight messages", "format/all_messages", "FormatTextV", "vswprintf",
          [] { for (const bench::Message &M : bench::gMessages) FormatMessage(M, true); },
          [] { for (const bench::Message &M : bench::gMessages) FormatMessage(M, false); }, "");
  for (UINTN I = 0; I < bench::MESSAGE_COUNT; I++) {
    AddMessage(&bench::gMessages[I], "format/msg" + std::to_string(I + 1));
  }
  AddMessage(&bench::gLongMessage, "format/long");
  for (const ExtraCase &C : gExtras) {
    const ExtraCase *P = &C;
    std::string Group = std::string("format/") + C.Name;
    for (char &Ch : Group) if (Ch == ' ') Ch = '_';
    AddPair(std::string("format: ") + C.Name, Group, "FormatTextV", "vswprintf",
            [P] { FormatExtra(*P, true); }, [P] { FormatExtra(*P, false); }, "");
  }
  if (gGroupingComparable) {
    AddPair("format: grouped decimal", "format/grouped", "FormatTextV", "vswprintf",
            [] { FormatGrouped(true); }, [] { FormatGrouped(false); }, "");
  }
  for (const StringPair &S : gStringPairs) {
    AddPair(std::string("string: ") + S.Name + " (" + S.ModuleName + " vs " + S.GlibcName + ")",
            std::string("string/") + S.ModuleName, S.ModuleName, S.GlibcName, S.Module, S.Glibc, "");
  }

  bench::ModuleBed Bed;
  gBed = &Bed;
  if (Bed.Load() != EFI_SUCCESS || Bed.Record() == nullptr) {
    std::fprintf(stderr, "bench: the module did not load and register on the fake firmware\n");
    return 1;
  }
  Bed.ForgetHistory();
  benchmark::RegisterBenchmark("module/RunBootRomChecksumTest",
                               [](benchmark::State &S) { RunTest(S, RunBootRomChecksumTest, 0); });
  benchmark::RegisterBenchmark("module/RunMacAddressChecksumTest",
                               [](benchmark::State &S) { RunTest(S, RunMacAddressChecksumTest, 0); });
  benchmark::RegisterBenchmark("module/BootRomEntryPoint+BootRomUnload", LoadUnload);
  Alone = {"module/RunBootRomChecksumTest", "module/RunMacAddressChecksumTest",
           "module/BootRomEntryPoint+BootRomUnload"};

  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  PrintRatios(Reporter, Pairs, Alone);
  Bed.Unload();
  benchmark::Shutdown();
  return 0;
}
