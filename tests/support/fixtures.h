// Fixtures shared by the host tests: a fake firmware behind the library
// globals, a fresh load of the module on the host test bed, and the test bed's
// builders of device-path bytes and boot-flash images.
#pragma once

#include "host/devpath_bytes.h"
#include "host/flash_image.h"
#include "tests/support/firmware_test.h"
#include "tests/support/module_load.h"
#include "tests/support/report_recorder.h"
