// Tests of the host test bed: the load state it resets, the images it loads.
#include "host/module_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "host/devpath_bytes.h"
#include "lib/globals.h"
#include "module/bootrom.h"
#include "provisioning/acquire.h"
#include "provisioning/loader.h"
#include "service/test_support_service.h"
#include "testsupport/test_support_client.h"

namespace {

// Gives every global of the module a value that a fresh load does not have.
void DirtyModuleGlobals() {
  static EFI_SYSTEM_TABLE System{};
  static EFI_BOOT_SERVICES Boot{};
  static EFI_RUNTIME_SERVICES Runtime{};
  static TEST_SUPPORT_PROTOCOL Service{};
  static DXE_SERVICES Dxe{};
  static int Handle;
  gSystemTable = &System;
  gBootServices = &Boot;
  gRuntimeServices = &Runtime;
  gTestSupport = &Service;
  gSupportAgentHandle = &Handle;
  gSupportDriverHandle = &Handle;
  gDxeServices = &Dxe;
  gBootRomDriverBinding.ImageHandle = &Handle;
  gBootRomDriverBinding.DriverBindingHandle = &Handle;
}

// Expects every global of the module at its value in a freshly loaded image.
void ExpectFreshModuleGlobals() {
  EXPECT_EQ(gSystemTable, nullptr);
  EXPECT_EQ(gBootServices, nullptr);
  EXPECT_EQ(gRuntimeServices, nullptr);
  EXPECT_EQ(gTestSupport, nullptr);
  EXPECT_EQ(gSupportAgentHandle, nullptr);
  EXPECT_EQ(gSupportDriverHandle, nullptr);
  EXPECT_EQ(gDxeServices, nullptr);
  EXPECT_EQ(gBootRomDriverBinding.ImageHandle, nullptr);
  EXPECT_EQ(gBootRomDriverBinding.DriverBindingHandle, nullptr);
}

TEST(TestBed, ResetsTheLoadStateWhenMadeAndWhenGone) {
  DirtyModuleGlobals();
  {
    TestBed Bed;
    ExpectFreshModuleGlobals();
    Bed.StartService(nullptr);
    EXPECT_NE(TsServiceImageHandle(), nullptr);
    DirtyModuleGlobals();
  }
  ExpectFreshModuleGlobals();
  EXPECT_EQ(TsServiceImageHandle(), nullptr);
}

TEST(TestBed, StartsTheServiceAndLoadsTheModuleFromItsPath) {
  TestBed Bed;
  EFI_HANDLE Disk = Bed.Firmware.AddBootDevice(DiskDevicePath());
  EFI_STATUS Status = EFI_NOT_STARTED;
  EFI_HANDLE Service = Bed.StartService(Disk, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  ASSERT_NE(Bed.ServiceProtocol(Service), nullptr);
  EXPECT_EQ(BytesOfPath(Bed.Firmware.LoadedImage(Service)->FilePath),
            PathOf({FilePathNode(u"\\EFI\\Drivers\\TestSupport.efi")}));

  EFI_HANDLE Module = Bed.LoadModule(Disk, u"\\EFI\\diags\\BootRom.efi");
  EXPECT_EQ(Bed.Firmware.LoadedImage(Module)->DeviceHandle, Disk);
  EXPECT_EQ(BytesOfPath(Bed.Firmware.LoadedImage(Module)->FilePath),
            PathOf({FilePathNode(u"\\EFI\\diags\\BootRom.efi")}));
  EXPECT_FALSE(Bed.ModuleInterfaceInstalled());
  ASSERT_EQ(Bed.Firmware.Start(Module), EFI_SUCCESS);
  EXPECT_TRUE(Bed.ModuleInterfaceInstalled());
  ASSERT_EQ(Bed.Firmware.Unload(Module), EFI_SUCCESS);
  EXPECT_FALSE(Bed.ModuleInterfaceInstalled());
}

// What a fresh load holds in one writable global of the module, and who puts it back between runs.
enum class Fresh { ResetByTheBed, NeverWritten };
struct WritableGlobal {
  const char *Symbol;
  Fresh How;
};

// Every writable global of the module's host library. ResetByTheBed: ResetModuleGlobals puts it back
// (DirtyModuleGlobals and ExpectFreshModuleGlobals above cover it). NeverWritten: the firmware is handed
// non-const pointers to it, so it lies in writable data, but no routine of the module writes it.
const WritableGlobal kWritableGlobals[] = {
    {"gSystemTable", Fresh::ResetByTheBed},
    {"gBootServices", Fresh::ResetByTheBed},
    {"gRuntimeServices", Fresh::ResetByTheBed},
    {"gTestSupport", Fresh::ResetByTheBed},
    {"gSupportAgentHandle", Fresh::ResetByTheBed},
    {"gSupportDriverHandle", Fresh::ResetByTheBed},
    {"gDxeServices", Fresh::ResetByTheBed},
    {"gBootRomDriverBinding", Fresh::ResetByTheBed},  // its two handle fields; the rest is never written
    {"gBootRomComponentName", Fresh::NeverWritten},
    {"gBootRomLanguages", Fresh::NeverWritten},
    {"gBootRomDescriptor", Fresh::NeverWritten},
    {"gDiagsVariableGuid", Fresh::NeverWritten},
    {"gEfiComponentNameProtocolGuid", Fresh::NeverWritten},
    {"gEfiDevicePathProtocolGuid", Fresh::NeverWritten},
    {"gEfiDriverBindingProtocolGuid", Fresh::NeverWritten},
    {"gEfiDriverConfigurationProtocolGuid", Fresh::NeverWritten},
    {"gEfiDriverDiagnosticsProtocolGuid", Fresh::NeverWritten},
    {"gEfiDxeServicesTableGuid", Fresh::NeverWritten},
    {"gEfiLoadedImageProtocolGuid", Fresh::NeverWritten},
    {"gEfiSimpleFileSystemProtocolGuid", Fresh::NeverWritten},
    {"gTestModuleProtocolGuid", Fresh::NeverWritten},
    {"gTestSupportProtocolGuid", Fresh::NeverWritten},
};

// Returns Text between single quotes for the shell, each single quote in it kept.
std::string ShellQuoted(const std::string &Text) {
  std::string Quoted = "'";
  for (char C : Text) {
    Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
  }
  return Quoted + "'";
}

// Returns the names of the data objects in writable sections (.data and .bss, not .data.rel.ro) of the
// module's host library, as its symbol table lists them; the compiler's and the sanitizers' own
// objects (names starting with '.' or "__") left out. Fails the test when the table cannot be read.
std::set<std::string> WritableObjectsOfTheLibrary() {
  std::set<std::string> Names;
  const std::string Command =
      ShellQuoted(BOOTROM_OBJDUMP) + " -t -C " + ShellQuoted(BOOTROM_HOST_LIBRARY) + " </dev/null 2>/dev/null";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << Command;
    return Names;
  }
  char Line[1024];
  UINTN Lines = 0;
  while (fgets(Line, sizeof(Line), Pipe) != nullptr) {
    Lines++;
    // "<value> <flags> <section>\t<size> <name>", the name demangled: the flags hold 'O' for a data object.
    std::string Text(Line);
    const size_t Tab = Text.find('\t');
    if (Tab == std::string::npos) {
      continue;
    }
    std::istringstream Left(Text.substr(0, Tab));
    std::istringstream Right(Text.substr(Tab + 1));
    std::string Word, Section, Name;
    bool Object = false;
    while (Left >> Word) {
      Object = Object || Word == "O";
      Section = Word;
    }
    std::string Size;
    Right >> Size;
    std::getline(Right >> std::ws, Name);
    if (Name.rfind(".hidden ", 0) == 0) {
      Name = Name.substr(8);
    }
    const bool Writable = (Section.rfind(".data", 0) == 0 || Section.rfind(".bss", 0) == 0 ||
                           Section.rfind(".tdata", 0) == 0 || Section.rfind(".tbss", 0) == 0) &&
                          Section.rfind(".data.rel.ro", 0) != 0;
    if (Object && Writable && !Name.empty() && Name[0] != '.' && Name.rfind("__", 0) != 0) {
      Names.insert(Name);
    }
  }
  if (pclose(Pipe) != 0 || Lines == 0) {
    ADD_FAILURE() << "cannot read the symbol table: " << Command;
  }
  return Names;
}

// A writable global that nobody puts back carries one run's state into the next: every one in the
// library must be in the list above, and every one in the list must still be in the library.
TEST(TestBed, KnowsEveryWritableGlobalOfTheModule) {
  const std::set<std::string> Found = WritableObjectsOfTheLibrary();
  ASSERT_FALSE(Found.empty());
  std::set<std::string> Listed;
  for (const WritableGlobal &Global : kWritableGlobals) {
    Listed.insert(Global.Symbol);
  }
  for (const std::string &Name : Found) {
    EXPECT_EQ(Listed.count(Name), 1u) << Name
                                      << " is a writable global that the test bed does not know: reset it in "
                                         "ResetModuleGlobals (host/module_host.cpp) and list it here";
  }
  for (const std::string &Name : Listed) {
    EXPECT_EQ(Found.count(Name), 1u) << Name << " is listed but no longer a writable global of the module";
  }
}

}  // namespace
