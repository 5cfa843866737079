// The libFuzzer entry shared by every harness: a checked run whose finding is
// printed and turned into a crash, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_input.h"

// Defines LLVMFuzzerTestOneInput for a check routine of the fuzzcheck namespace.
#define BOOTROM_FUZZ_TARGET(Check)                                             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {    \
    fuzzcheck::Finding Problem = fuzzcheck::Check(Data, Size);                 \
    if (!Problem.empty()) {                                                    \
      std::fprintf(stderr, "bootrom fuzz finding: %s\n", Problem.c_str());     \
      std::abort();                                                            \
    }                                                                          \
    return 0;                                                                  \
  }
