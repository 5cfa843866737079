// A fresh load of the module on the fake firmware: the module's globals at
// their load-time values, a boot disk, and an image for the module loaded
// from \EFI\diags\Test.efi on that disk, not yet started.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake/fake_firmware.h"
#include "host/module_host.h"

// The file path the module's image is loaded from.
inline const std::u16string MODULE_FILE_PATH = u"\\EFI\\diags\\Test.efi";

// Each test starts from a fresh load and puts the globals and the service back when it ends.
class ModuleLoad : public ::testing::Test {
 protected:
  ModuleLoad();
  ~ModuleLoad() override;

  // Runs the module's entry point as StartImage does.
  EFI_STATUS Start() { return fw.Start(Image); }
  // Unloads the module's image as UnloadImage does.
  EFI_STATUS Unload() { return fw.Unload(Image); }
  // Loads and starts the stand-in service as a driver of its own; returns its image handle.
  EFI_HANDLE StartService();
  // The value the service holds for the module's context attribute Name, if it holds one.
  std::optional<std::u16string> ContextAttribute(const std::u16string &Name) const;

  fake::FakeFirmware fw;
  EFI_HANDLE BootDevice = nullptr;  // a disk with DiskDevicePath() and a file system
  EFI_HANDLE Image = nullptr;       // the module's image, loaded from MODULE_FILE_PATH
};
