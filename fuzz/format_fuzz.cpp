// libFuzzer harness: the format engine and its console front-ends.
#include "fuzz/format_check.h"
#include "fuzz/fuzz_target.h"

BOOTROM_FUZZ_TARGET(CheckFormatInput)
