// What every host run of the module shares, in tests, tools and fuzzers: the
// load-time state of the module's globals, and the file on a boot device that
// holds the stand-in test-support driver.
#pragma once

#include "fake/fake_firmware.h"

// Puts every global of the module (library, service binding, provisioning, binding instance) back to
// its value in a freshly loaded image.
void ResetModuleGlobals();

// A file that holds the stand-in test-support driver, for LoadImage to resolve.
fake::FileSpec TestSupportDriverFile();
