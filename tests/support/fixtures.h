// Fixtures shared by the host tests: a fake firmware behind the library
// globals, a fresh load of the module, and builders of device-path bytes and
// boot-flash images.
#pragma once

#include "tests/support/devpath_bytes.h"
#include "tests/support/firmware_test.h"
#include "tests/support/flash_image.h"
#include "tests/support/module_load.h"
#include "tests/support/report_recorder.h"
