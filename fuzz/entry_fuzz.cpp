// libFuzzer harness: the entry point with arbitrary values in the variables it reads.
#include "fuzz/entry_check.h"
#include "fuzz/fuzz_target.h"

BOOTROM_FUZZ_TARGET(CheckEntryInput)
