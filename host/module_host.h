// The host test bed: what every host run of the module shares, in tests, tools
// and fuzzers. A fake firmware with the load-time state of the module and of
// the stand-in service reset around it, boot devices, the stand-in service
// loaded and started, and the module loaded from a named file path.
#pragma once

#include <string>
#include <vector>

#include "fake/fake_firmware.h"
#include "test_support.h"

// Where the stand-in service's image is loaded from when it runs before the module.
inline const std::u16string SERVICE_FILE_PATH = u"\\EFI\\Drivers\\TestSupport.efi";

// Puts every global of the module (library, service binding, provisioning, binding instance) back to
// its value in a freshly loaded image. The host tests compare the writable globals of the module's
// library, read from its symbol table, with the list this routine serves (tests/host/module_host_test.cpp):
// a new one fails them until it is reset here or known never to be written.
void ResetModuleGlobals();
// Puts the module's globals and the service's tables back to their state right after the images are loaded.
void ResetLoadState();

// A file that holds the stand-in test-support driver, for LoadImage to resolve.
fake::FileSpec TestSupportDriverFile();

// A fresh fake firmware; the load state is reset when the bed is made and again when it goes.
class TestBed {
 public:
  TestBed() { ResetLoadState(); }
  ~TestBed() { ResetLoadState(); }
  TestBed(const TestBed &) = delete;
  TestBed &operator=(const TestBed &) = delete;

  // Loads the stand-in service from SERVICE_FILE_PATH on Device (nullptr: no device) and starts it;
  // returns its image handle, the start's status in *Status when asked for.
  EFI_HANDLE StartService(EFI_HANDLE Device, EFI_STATUS *Status = nullptr);
  // Returns the service's protocol on Image, or nullptr when it installed none.
  TEST_SUPPORT_PROTOCOL *ServiceProtocol(EFI_HANDLE Image);
  // Loads the module's image from Path on Device, not yet started; returns its handle.
  EFI_HANDLE LoadModule(EFI_HANDLE Device, const std::u16string &Path);
  // Loads the module's image with FilePath as its loaded image's file path, not yet started.
  EFI_HANDLE LoadModuleWithPath(EFI_HANDLE Device, const std::vector<UINT8> &FilePath);
  // Returns whether an interface of the module (one that points into its static data) is on any handle.
  bool ModuleInterfaceInstalled() const;

  fake::FakeFirmware Firmware;
};
