// A fake firmware with the library globals pointed at it, as if the module's
// entry point had run; for tests that call library routines directly.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "fake/fake_firmware.h"
#include "lib/globals.h"

// Points gSystemTable, gBootServices and gRuntimeServices at a fresh fake; clears them afterwards.
class FirmwareTest : public ::testing::Test {
 protected:
  FirmwareTest();
  ~FirmwareTest() override;

  fake::FakeFirmware fw;
};

// Expects a ConnectController call, recursive, for every handle the firmware holds.
void ExpectEveryHandleConnectedRecursively(const fake::FakeFirmware &fw);
