// Prints the launcher's table of machine lines, one "<tag> <fewest fields> <most fields>" row per
// tag, for machine_lines_test.py to hold against the runner's console reader.
#include <cstdio>

#include "emulator/launcher/machine_line.h"

// Writes every row of MACHINE_LINES on stdout; returns 0.
int main() {
  for (const MACHINE_LINE &Line : MACHINE_LINES) {
    std::printf("%s %u %u\n", Line.Text, static_cast<unsigned>(Line.FewestFields),
                static_cast<unsigned>(Line.MostFields));
  }
  return 0;
}
