// libFuzzer harness: the launcher's SMBIOS reader on arbitrary entry points and tables.
#include "fuzz/fuzz_target.h"
#include "fuzz/smbios_check.h"

BOOTROM_FUZZ_TARGET(CheckSmbiosInput)
