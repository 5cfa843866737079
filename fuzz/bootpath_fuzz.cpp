// libFuzzer harness: the boot-location derivation from an arbitrary module file path.
#include "fuzz/bootpath_check.h"
#include "fuzz/fuzz_target.h"

BOOTROM_FUZZ_TARGET(CheckBootPathInput)
