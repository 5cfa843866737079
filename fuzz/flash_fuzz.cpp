// libFuzzer harness: the two boot-flash tests on arbitrary flash images.
#include "fuzz/flash_check.h"
#include "fuzz/fuzz_target.h"

BOOTROM_FUZZ_TARGET(CheckFlashInput)
