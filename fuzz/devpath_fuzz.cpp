// libFuzzer harness: the device-path routines on arbitrary bytes.
#include "fuzz/devpath_check.h"
#include "fuzz/fuzz_target.h"

BOOTROM_FUZZ_TARGET(CheckDevPathInput)
