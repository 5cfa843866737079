// A fresh load of the module on the host test bed: the load state reset, a
// boot disk, and an image for the module loaded from \EFI\diags\Test.efi on
// that disk, not yet started.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"
#include "host/module_host.h"

// The file path the module's image is loaded from.
inline const std::u16string MODULE_FILE_PATH = u"\\EFI\\diags\\Test.efi";

// Each test starts from a fresh load; the bed puts the load state back when it ends.
class ModuleLoad : public ::testing::Test {
 protected:
  // Runs the module's entry point as StartImage does.
  EFI_STATUS Start() { return fw.Start(Image); }
  // Unloads the module's image as UnloadImage does.
  EFI_STATUS Unload() { return fw.Unload(Image); }
  // Loads and starts the stand-in service as a driver of its own; returns its image handle.
  EFI_HANDLE StartService();
  // The value the service holds for the module's context attribute Name, if it holds one.
  std::optional<std::u16string> ContextAttribute(const std::u16string &Name) const;

  TestBed Bed;
  fake::FakeFirmware &fw = Bed.Firmware;
  EFI_HANDLE BootDevice = fw.AddBootDevice(DiskDevicePath());       // a disk with a file system
  EFI_HANDLE Image = Bed.LoadModule(BootDevice, MODULE_FILE_PATH);  // the module's image
};
