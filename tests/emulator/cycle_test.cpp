// One cycle of the launcher on the fake firmware, with a stand-in for the module on the launcher's
// disk: the machine lines of the load, the entry, the protocols, the service, the variables, the
// unload and what is left, and what the run's record keeps of it.
#include "tests/support/disk_layout.h"
#include "tests/support/status_values.h"
#include "emulator/launcher/cycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/launcher/console.h"
#include "fake/fake_console.h"
#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"
#include "test_support.h"

namespace {

fake::FakeFirmware *gFirmware = nullptr;
EFI_STATUS gEntryStatus = EFI_SUCCESS;  // what the stand-in's entry point returns
bool gGivesUnload = true;               // whether the stand-in can be unloaded

CHAR16 gDriverName[] = u"BootROM";
CHAR8 gLanguages[] = "eng";

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *, CHAR8 *, CHAR16 **Name) {
  *Name = gDriverName;
  return EFI_SUCCESS;
}
EFI_COMPONENT_NAME_PROTOCOL gComponentName = {GetDriverName, nullptr, gLanguages};

EFI_STATUS EFIAPI UnloadStandIn(EFI_HANDLE Image) {
  return gFirmware->BootServices()->UninstallProtocolInterface(Image, &gEfiComponentNameProtocolGuid,
                                                               &gComponentName);
}

// The module's stand-in: its component name on its own handle, unloadable as gGivesUnload says.
EFI_STATUS EFIAPI StandInEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  if (EFI_ERROR(gEntryStatus)) {
    return gEntryStatus;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = gFirmware->LoadedImage(Image);
  Loaded->Unload = gGivesUnload ? UnloadStandIn : nullptr;
  EFI_HANDLE Handle = Image;
  return SystemTable->BootServices->InstallProtocolInterface(&Handle, &gEfiComponentNameProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &gComponentName);
}

CHAR16 gServicePath[] = u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi";

class LauncherCycle : public testing::Test {
 protected:
  LauncherCycle() {
    gFirmware = &fw;
    gEntryStatus = EFI_SUCCESS;
    gGivesUnload = true;
    Disk = fw.AddBootDevice(DiskDevicePath());
    Launcher = fw.AddImage(nullptr, Disk, u"\\EFI\\BOOT\\BOOTIA32.EFI", EfiLoaderCode);
    Record = std::make_unique<RUN_RECORD>();
    LineBind(Lines.Protocol());
  }
  ~LauncherCycle() override {
    LineBind(nullptr);
    gFirmware = nullptr;
  }

  // Puts the stand-in on the disk where the launcher loads the module from.
  void PutModule() {
    fake::FileSpec Module;
    Module.Entry = StandInEntry;
    fw.AddFile(Disk, ARCH_FOLDER + u"BootRom.efi", Module);
  }

  // Runs cycle 1 of 1.
  void Run() {
    const CYCLE_RUN Run = {fw.BootServices(), fw.RuntimeServices(), Launcher, Disk, 1, gServicePath, Record.get(),
                           FALSE};
    RunCycle(&Run, 1);
  }

  fake::FakeFirmware fw;
  fake::FakeConsole Lines;
  EFI_HANDLE Disk = nullptr;
  EFI_HANDLE Launcher = nullptr;
  std::unique_ptr<RUN_RECORD> Record;
};

TEST_F(LauncherCycle, AModuleThatLoadsAndUnloadsCleanlyWithoutTheService) {
  PutModule();
  fw.SetAsciiVariable(u"boot-path", gDiagsVariableGuid, "/EFI/diags/");
  fw.SetVariable(u"TestSupport", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  Run();
  EXPECT_EQ(Lines.Ascii(),
            "CYCLE|1\r\n"
            "LOAD|BootRom.efi|" + StatusText(0) + "\r\n"
            "ENTRY|BootRom.efi|" + StatusText(0) + "\r\n"
            "IMAGE|loaded\r\n"
            "INSTALLED|component-name\r\n"
            "SERVICE|absent\r\n"
            "DRIVER|BootROM|module-handle\r\n"
            "VAR|boot-device|absent\r\n"
            "VAR|boot-path|/EFI/diags/\r\n"
            "VAR|TestSupport|1\r\n"
            "UNLOAD|BootRom.efi|" + StatusText(0) + "\r\n"
            "CLEAN\r\n");
  EXPECT_EQ(Record->CyclesRun, 1u);
  EXPECT_EQ(Record->CyclesWithResults, 0u);
  EXPECT_EQ(std::string(Record->Problem), ("the test-support service is not running, status " + ErrorHex(0x0E)));
  EXPECT_EQ(fw.HandlesWith(gEfiComponentNameProtocolGuid).size(), 0u);
}

TEST_F(LauncherCycle, AModuleThatCannotBeUnloadedIsNamedWithWhatItLeft) {
  PutModule();
  gGivesUnload = false;
  Run();
  const std::string Text = Lines.Ascii();
  EXPECT_NE(Text.find(("UNLOAD|BootRom.efi|" + ErrorHex(0x03) + "\r\nLEFTOVER|component-name|module-handle\r\n")),
            std::string::npos)
      << Text;
  EXPECT_EQ(Text.find("CLEAN"), std::string::npos) << Text;
}

TEST_F(LauncherCycle, AModuleThatIsNotOnTheDiskEndsTheCycleAtItsLoad) {
  Run();
  EXPECT_EQ(Lines.Ascii(),
            "CYCLE|1\r\n" +
            ("LOAD|BootRom.efi|" + ErrorHex(0x0E) + "\r\n") +
            ("FAILED|LoadImage|" + ErrorHex(0x0E) + "\r\n"));
  EXPECT_EQ(Record->CyclesRun, 1u);
  EXPECT_EQ(std::string(Record->Problem), ("the firmware could not load BootRom.efi, status " + ErrorHex(0x0E)));
  EXPECT_STREQ(Record->RefusedFile, "");
}

TEST_F(LauncherCycle, AnEntryPointRefusedBySecureBootNamesTheServiceItStarts) {
  PutModule();
  gEntryStatus = EFI_SECURITY_VIOLATION;
  Run();
  const std::string Text = Lines.Ascii();
  EXPECT_EQ(Text.rfind(("CYCLE|1\r\nLOAD|BootRom.efi|" + StatusText(0) + "\r\nENTRY|BootRom.efi|" + ErrorHex(0x1A) + "\r\n") +
                       ("REFUSED|service|" + ErrorHex(0x1A) + "|\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi\r\n"),
                       0),
            0u)
      << Text;
  // The driver whose entry point failed is released: nothing to unload, nothing left.
  EXPECT_NE(Text.find("IMAGE|released\r\n"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("UNLOAD|"), std::string::npos) << Text;
  EXPECT_NE(Text.find("CLEAN\r\n"), std::string::npos) << Text;
  EXPECT_STREQ(Record->RefusedFile, "\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi");
  EXPECT_EQ(Record->RefusedStatus, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(std::string(Record->Problem), ("Secure Boot refused TestSupport.efi: " + ErrorHex(0x1A)));
}

TEST_F(LauncherCycle, TheImageThatDoesNothingIsLoadedFromTheArchitecturesOwnFolder) {
  // Where the other architecture keeps its image, this one finds none.
  const std::u16string Other = sizeof(void *) == 4 ? u"\\EFI\\diags\\X64\\" : u"\\EFI\\diags\\";
  fw.AddFile(Disk, Other + u"DoNothing.efi", fake::FileSpec{});
  const CYCLE_RUN Probe = {fw.BootServices(), fw.RuntimeServices(), Launcher, Disk, 2, gServicePath, Record.get(), FALSE};
  ProbeFirmwareLoader(&Probe);
  EXPECT_EQ(Lines.Ascii(), "PROBE|absent\r\n");
  fw.AddFile(Disk, ARCH_FOLDER + u"DoNothing.efi", fake::FileSpec{});
  ProbeFirmwareLoader(&Probe);
  EXPECT_NE(Lines.Ascii().find("PROBE|2|" + StatusText(0) + "\r\n"), std::string::npos) << Lines.Ascii();
}

TEST_F(LauncherCycle, TheRecordKeepsTheFirstRefusedFileAndItsProblem) {
  CHAR16 Module[] = u"\\EFI\\diags\\BootRom.efi";
  NoteRefusal(Record.get(), "service", "the test-support service", gServicePath, EFI_ACCESS_DENIED);
  NoteRefusal(Record.get(), "module", "the module", Module, EFI_SECURITY_VIOLATION);
  EXPECT_STREQ(Record->RefusedFile, "\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi");
  EXPECT_EQ(Record->RefusedStatus, EFI_ACCESS_DENIED);
  EXPECT_EQ(std::string(Record->Problem), ("Secure Boot refused TestSupport.efi: " + ErrorHex(0x0F)));
  // Both refusals are told on the lines.
  const std::string Text = Lines.Ascii();
  EXPECT_NE(Text.find(("REFUSED|service|" + ErrorHex(0x0F) + "|")), std::string::npos) << Text;
  EXPECT_NE(Text.find(("REFUSED|module|" + ErrorHex(0x1A) + "|\\EFI\\diags\\BootRom.efi")), std::string::npos) << Text;
}

}  // namespace
