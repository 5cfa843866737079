#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/globals.h"
#include "module/bootrom.h"
#include "service/test_support_service.h"
#include "testsupport/test_support_client.h"
#include "tests/support/fixtures.h"

namespace {

// Replaces one slot of the stand-in service's table for the scope's duration.
class SlotOverride {
 public:
  // The old pointer is saved in the initializer list, before the body overwrites the slot.
  SlotOverride(UINTN Slot, VOID *Routine) : Slot_(Slot), Saved_(TsServiceProtocol()->Slot[Slot]) {
    TsServiceProtocol()->Slot[Slot] = Routine;
  }
  // Looks the table up again instead of keeping its address, so the service must still be running
  // when the scope ends.
  ~SlotOverride() { TsServiceProtocol()->Slot[Slot_] = Saved_; }

 private:
  UINTN Slot_;
  VOID *Saved_;
};

// Status that the two failing and the two reporting substitutes return. It is an error for the
// first pair and a warning for the second.
EFI_STATUS gInjectedStatus;
// Copies of the two attributes as they stood when the registration was called. They are nullopt if
// the attribute was not set by then or if the registration was not reached.
std::optional<std::u16string> gClassAtRegistration;
std::optional<std::u16string> gVersionAtRegistration;

// Leaves the output pointer untouched, so the module has nothing but the status to act on.
EFI_STATUS EFIAPI FailingOpenContext(EFI_HANDLE *, TEST_CONTEXT **) { return gInjectedStatus; }

// Fails the registration after noting which attributes the module's context held by then.
EFI_STATUS EFIAPI FailingRegisterTests(EFI_HANDLE *ImageHandle, const TEST_RECORD *, UINTN, const ERROR_RECORD *,
                                       UINTN, TEST_REGISTRATION **) {
  // Copies the text because the context is gone by the time the test compares it: a failed start
  // closes it again.
  auto Read = [&](const CHAR16 *Name) -> std::optional<std::u16string> {
    const CHAR16 *Value = TsContextAttributeValue(*ImageHandle, Name);
    return Value ? std::optional<std::u16string>(Value) : std::nullopt;
  };
  gClassAtRegistration = Read(u"class");
  gVersionAtRegistration = Read(u"firmware-version");
  return gInjectedStatus;
}

// Slot contents read before an override goes in. Read afterwards they would be the substitutes
// themselves, which would then call themselves without end.
TS_OPEN_CONTEXT gRealOpenContext;
TS_REGISTER_TESTS gRealRegisterTests;

// Opens the context through the service's own slot but reports gInjectedStatus instead.
EFI_STATUS EFIAPI OpenContextReporting(EFI_HANDLE *ImageHandle, TEST_CONTEXT **Context) {
  // The real status is dropped, but the context really is opened, so the start can go on after a
  // warning with everything in place.
  gRealOpenContext(ImageHandle, Context);
  return gInjectedStatus;
}

// Registers through the service's own slot but reports gInjectedStatus instead.
EFI_STATUS EFIAPI RegisterTestsReporting(EFI_HANDLE *ImageHandle, const TEST_RECORD *Tests, UINTN TestCount,
                                         const ERROR_RECORD *Errors, UINTN ErrorCount,
                                         TEST_REGISTRATION **Registration) {
  gRealRegisterTests(ImageHandle, Tests, TestCount, Errors, ErrorCount, Registration);
  return gInjectedStatus;
}

// What the firmware and the service held for the module when the unload routine reached a slot.
struct UnloadStep {
  // Tells which of the two observed slots was reached.
  UINTN Slot;
  bool Context;
  bool Registered;
  // Covers the module's own protocol alone, unlike HasModuleProtocols, which is also true for the
  // binding or the component name.
  bool ModuleProtocol;
  bool Binding;
};
// Filled in call order, so the index of an entry gives the position of the step within the unload.
std::vector<UnloadStep> gUnloadSteps;
// A std::function, as the observer needs the fixture's image and firmware and so captures this.
// Calling it while empty throws, so it is set before the observing substitutes can be reached.
std::function<UnloadStep(UINTN)> gObserveUnload;
TS_CLOSE_CONTEXT gRealCloseContext;
TS_UNREGISTER_TESTS gRealUnregisterTests;

// Notes the module's state, then closes its context through the service's own slot.
EFI_STATUS EFIAPI CloseContextObserved(EFI_HANDLE ImageHandle) {
  // The state is taken before the call is passed on, so an entry shows the effect of the steps
  // before this one and not of this one.
  gUnloadSteps.push_back(gObserveUnload(TS_SLOT_CLOSE_CONTEXT));
  return gRealCloseContext(ImageHandle);
}

// Notes the module's state, then withdraws its registration through the service's own slot.
EFI_STATUS EFIAPI UnregisterTestsObserved(EFI_HANDLE ImageHandle) {
  gUnloadSteps.push_back(gObserveUnload(TS_SLOT_UNREGISTER_TESTS));
  return gRealUnregisterTests(ImageHandle);
}

// Adds queries about the service and the firmware to the loading fixture. They take the module's
// handle as a parameter because several tests load a fresh module for each row instead of using
// Image.
class EntryTest : public ModuleLoad {
 protected:
  // Whether the service holds a context of the module loaded as Module.
  static bool HasContext(EFI_HANDLE Module) {
    // The service lists its contexts by index, and a null module marks the end of the list.
    for (UINTN I = 0; TsContextModule(I) != nullptr; I++) {
      if (TsContextModule(I) == Module) {
        return true;
      }
    }
    return false;
  }
  // Whether the service holds a registration for Module.
  static bool IsRegistered(EFI_HANDLE Module) {
    // Info is filled for the call's sake and then dropped; the return value alone answers the
    // question.
    TS_REGISTRATION_INFO Info;
    return TsRegistrationOf(Module, &Info);
  }
  // Whether any of the module's three protocols is on Module's handle.
  bool HasModuleProtocols(EFI_HANDLE Module) const {
    // True as soon as one of the three is found, so an expected false proves that none of them is
    // left.
    return fw.HasProtocol(Module, gEfiDriverBindingProtocolGuid) ||
           fw.HasProtocol(Module, gEfiComponentNameProtocolGuid) || fw.HasProtocol(Module, gTestModuleProtocolGuid);
  }
  // Stores the raw bytes of the "bios-version" variable.
  void SetBiosVersion(const std::vector<UINT8> &Value) {
    // Stores the bytes as given and adds no NUL, which lets the version tests hold text that ends
    // without one.
    fw.SetVariable(u"bios-version", gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Value);
  }
  // Runs every test of the module through the service's front end.
  EFI_STATUS RunTests() {
    // The slot holds an untyped pointer and has to be cast to the routine's own type before the
    // call. Image must have been started, otherwise the service has no registration to run.
    return reinterpret_cast<TS_RUN_TESTS>(TsServiceProtocol()->Slot[TS_SLOT_RUN_TESTS])(Image);
  }
};

TEST_F(EntryTest, ALoadInstallsDescribesAndRegisters) {
  StartService();
  SetBiosVersion({' ', ' ', 'V', '1', '.', '2', ' ', 'b', 0});
  ASSERT_EQ(Start(), EFI_SUCCESS);

  EXPECT_EQ(fw.Interface(Image, gEfiDriverBindingProtocolGuid), &gBootRomDriverBinding);
  EXPECT_EQ(fw.Interface(Image, gEfiComponentNameProtocolGuid), &gBootRomComponentName);
  EXPECT_EQ(fw.Interface(Image, gTestModuleProtocolGuid), &gBootRomDescriptor.Protocol);
  EXPECT_EQ(gBootRomDriverBinding.ImageHandle, Image);
  EXPECT_EQ(gBootRomDriverBinding.DriverBindingHandle, Image);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = fw.LoadedImage(Image);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->Unload, BootRomUnload);
  EXPECT_EQ(gSystemTable, fw.SystemTable());
  EXPECT_EQ(gTestSupport, TsServiceProtocol());

  EXPECT_EQ(ContextAttribute(u"class"), u"BootROM");
  EXPECT_EQ(ContextAttribute(u"firmware-version"), u"V1.2 b");
  EXPECT_EQ(TsContextAttributeCount(Image), 2u);

  TS_REGISTRATION_INFO Info;
  ASSERT_TRUE(TsRegistrationOf(Image, &Info));
  EXPECT_EQ(Info.Tests, gBootRomTests);
  EXPECT_EQ(Info.TestCount, 2u);
  EXPECT_EQ(Info.Errors, gBootRomErrors);
  EXPECT_EQ(Info.ErrorCount, 10u);
  ASSERT_NE(Info.Record, nullptr);
  EXPECT_EQ(Info.Record->ModuleHandle, reinterpret_cast<UINTN>(Image));
  EXPECT_TRUE(fw.LeakedBlocks(Image).empty()) << fw.LeakReport();
}

TEST_F(EntryTest, TheServiceRunsBothTestsAndGetsTheirReports) {
  StartService();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const UINTN Module = reinterpret_cast<UINTN>(Image);
  FlashImage Good = FourVolumeFlash();
  Good.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00});
  FlashImage Bad = FourVolumeFlash();
  Bad.At(FV_STARTS[2] + 40) = 0;
  Bad.PutMacRecord({0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF});
  struct Case {
    const char *Name;
    const FlashImage *Flash;
    UINT32 Codes[2];
  };
  const Case Cases[] = {{"good flash", &Good, {0, 0}}, {"bad flash", &Bad, {0x40000003, 0x40000009}}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Flash->MapInto(fw);
    reinterpret_cast<TS_CLEAR_RESULTS>(TsServiceProtocol()->Slot[TS_SLOT_CLEAR_RESULTS])();
    ASSERT_EQ(RunTests(), EFI_SUCCESS);
    ASSERT_EQ(TsResultCount(), 2u);
    for (UINTN I = 0; I < 2; I++) {
      const TS_RESULT *R = TsResultAt(I);
      ASSERT_NE(R, nullptr);
      EXPECT_EQ(R->ModuleHandle, Module);
      EXPECT_EQ(R->TestId, I + 1);
      EXPECT_EQ(R->ReturnedCode, C.Codes[I]);
      EXPECT_EQ(R->ReportCount, 1u);
      EXPECT_EQ(R->ReportedValue, Module);
      EXPECT_EQ(R->ReportedKind, 1u);
      EXPECT_EQ(R->ReportedCode, C.Codes[I]);
    }
  }
}

// Breaks the start at one step after another. Whatever was installed before that step must be gone
// again, and the error must come back to the caller.
TEST_F(EntryTest, FailedStartsTakeBackWhatTheyInstalled) {
  struct Case {
    const char *Name;
    bool Service;
    std::function<void(fake::FakeFirmware &)> Arrange;
    UINTN OverrideSlot;  // 0 for none
    EFI_STATUS Status;   // 0: any error
  };
  // The first installation is the driver binding and the second the component name. The third, the
  // module's own protocol, is absent here because its failure does not fail the start.
  const Case Cases[] = {
      {"service missing and its driver not on the disk", false, [](fake::FakeFirmware &) {}, 0, 0},
      {"binding not installed", true,
       [](fake::FakeFirmware &F) { F.FailCall(fake::Service::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES); },
       0, EFI_OUT_OF_RESOURCES},
      {"component name not installed", true,
       [](fake::FakeFirmware &F) { F.FailCall(fake::Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES); },
       0, EFI_OUT_OF_RESOURCES},
      {"no loaded image", true,
       [](fake::FakeFirmware &F) { F.FailCall(fake::Service::HandleProtocol, 1, EFI_UNSUPPORTED); }, 0,
       EFI_UNSUPPORTED},
      {"context refused", true, [](fake::FakeFirmware &) {}, TS_SLOT_OPEN_CONTEXT, EFI_OUT_OF_RESOURCES},
      {"registration refused", true, [](fake::FakeFirmware &) {}, TS_SLOT_REGISTER_TESTS, EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The module is linked into the test program, so its globals would otherwise carry values over
    // from the previous row.
    ResetModuleGlobals();
    EFI_HANDLE Service = C.Service ? StartService() : nullptr;
    EFI_HANDLE Module = Bed.LoadModule(BootDevice, MODULE_FILE_PATH);
    gInjectedStatus = C.Status;
    gClassAtRegistration.reset();
    gVersionAtRegistration.reset();
    // Optional because some rows override nothing, and because the override has to end before the
    // service is unloaded.
    std::optional<SlotOverride> Override;
    if (C.OverrideSlot == TS_SLOT_OPEN_CONTEXT) {
      Override.emplace(C.OverrideSlot, reinterpret_cast<VOID *>(&FailingOpenContext));
    } else if (C.OverrideSlot == TS_SLOT_REGISTER_TESTS) {
      Override.emplace(C.OverrideSlot, reinterpret_cast<VOID *>(&FailingRegisterTests));
    }
    // Armed after the service has started and the module is loaded, so that the calls of neither
    // can meet the failure.
    C.Arrange(fw);
    EFI_STATUS Status = fw.Start(Module);
    // Disarmed before the checks and the unload below, which have to run undisturbed.
    fw.ClearFailures();
    if (C.Status != 0) {
      EXPECT_EQ(Status, C.Status);
    } else {
      EXPECT_TRUE(EFI_ERROR(Status)) << Status;
    }
    // An error from the entry point makes the firmware drop the image, so an interface still on a
    // handle would point into a module that is gone.
    EXPECT_FALSE(fw.ImageLoaded(Module));
    EXPECT_TRUE(fw.DanglingInterfaces().empty());
    EXPECT_FALSE(HasModuleProtocols(Module));
    EXPECT_FALSE(HasContext(Module));
    EXPECT_FALSE(IsRegistered(Module));
    // Both attributes were set when the registration was called, so the context is complete before
    // the tests become known. The version is "?" because no "bios-version" is stored here.
    if (C.OverrideSlot == TS_SLOT_REGISTER_TESTS) {
      EXPECT_EQ(gClassAtRegistration, u"BootROM");
      EXPECT_EQ(gVersionAtRegistration, u"?");
    }
    // Puts the slot back while the service is still loaded; after the unload there would be no
    // table to write to.
    Override.reset();
    if (Service != nullptr) {
      EXPECT_EQ(fw.Unload(Service), EFI_SUCCESS);
    }
  }
}

// A handle takes one interface per protocol, so an interface already there makes the module's
// third installation fail. The start still succeeds, but it opens no context and registers
// nothing.
TEST_F(EntryTest, WithoutItsOwnProtocolTheModuleStaysLoadedUnregistered) {
  StartService();
  // Static because the handle may keep this address after the test body has ended.
  static int OtherInterface;
  ASSERT_EQ(fw.Install(&Image, gTestModuleProtocolGuid, &OtherInterface), EFI_SUCCESS);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(fw.ImageLoaded(Image));
  EXPECT_EQ(fw.Interface(Image, gEfiDriverBindingProtocolGuid), &gBootRomDriverBinding);
  EXPECT_EQ(fw.Interface(Image, gEfiComponentNameProtocolGuid), &gBootRomComponentName);
  EXPECT_EQ(fw.Interface(Image, gTestModuleProtocolGuid), &OtherInterface);
  EXPECT_FALSE(HasContext(Image));
  EXPECT_FALSE(IsRegistered(Image));

  // The unload copes with a module that got no further than its first two protocols. These are
  // checked one by one, since HasModuleProtocols also looks for the third GUID, which the test
  // installed itself.
  EXPECT_EQ(Unload(), EFI_SUCCESS);
  EXPECT_FALSE(fw.HasProtocol(Image, gEfiDriverBindingProtocolGuid));
  EXPECT_FALSE(fw.HasProtocol(Image, gEfiComponentNameProtocolGuid));
}

TEST_F(EntryTest, AFailedProtocolInstallationStillSucceeds) {
  StartService();
  // The third installation is the module's own protocol. This reaches the same state as the test
  // above, but through a failing call and not an occupied handle.
  fw.FailCall(fake::Service::InstallProtocolInterface, 3, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  fw.ClearFailures();
  EXPECT_TRUE(fw.ImageLoaded(Image));
  EXPECT_TRUE(fw.HasProtocol(Image, gEfiDriverBindingProtocolGuid));
  EXPECT_FALSE(fw.HasProtocol(Image, gTestModuleProtocolGuid));
  EXPECT_FALSE(HasContext(Image));
  EXPECT_FALSE(IsRegistered(Image));
  EXPECT_EQ(Unload(), EFI_SUCCESS);
  EXPECT_FALSE(HasModuleProtocols(Image));
}

TEST_F(EntryTest, AnUnloadLeavesNothingOfTheModule) {
  StartService();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Unload(), EFI_SUCCESS);
  EXPECT_FALSE(HasModuleProtocols(Image));
  EXPECT_FALSE(HasContext(Image));
  EXPECT_FALSE(IsRegistered(Image));
  EXPECT_TRUE(fw.DanglingInterfaces().empty());
  EXPECT_FALSE(fw.ImageLoaded(Image));
  // The unload does not clear the pointer to the service, so a set pointer is no sign of a loaded
  // module.
  EXPECT_EQ(gTestSupport, TsServiceProtocol());
}

// The text begins at the first byte that is not a blank and ends at a NUL, at the last returned
// byte or after 127 characters, whichever comes first. A failed read gives "?", while a readable
// value without text gives an empty string.
TEST_F(EntryTest, FirmwareVersionComesFromBiosVersion) {
  struct Case {
    const char *Name;
    std::optional<std::vector<UINT8>> Value;  // nullopt: the variable is missing
    std::u16string Expected;
    EFI_STATUS Given = EFI_SUCCESS;  // the status the read is given: an error, or success with a warning
    std::optional<UINT8> Fill = std::nullopt;  // what the firmware leaves in the buffer behind the value, if anything
  };
  // With its NUL this is exactly 128 bytes, the longest value that can be read, and no character
  // is lost.
  std::vector<UINT8> Long127(127, 'a');
  Long127.push_back(0);
  // Skipping the blank leaves 127 characters, so nothing is cut. Without a blank, 128 characters
  // lose their last one.
  std::vector<UINT8> Blanks127(1, ' ');
  Blanks127.insert(Blanks127.end(), 127, 'b');  // 128 bytes, no NUL
  // The limits lie close together: 128 bytes are read and cut to 127 characters, while 129 bytes
  // fail the read and give "?". Bytes are widened as signed values, so 0x80 becomes 0xFF80 and
  // 0xFF becomes 0xFFFF, while 0x41 stays 0x0041. With 'Z' behind the three bytes ' ', 'A', 'B'
  // the text must still be "AB" and not run on into the filling.
  const Case Cases[] = {
      {"missing", std::nullopt, u"?"},
      {"longer than 128 bytes", std::vector<UINT8>(129, 'x'), u"?"},
      {"plain", std::vector<UINT8>{'1', '.', '0', 0}, u"1.0"},
      {"leading blanks skipped, inner and trailing kept", std::vector<UINT8>{' ', ' ', 'A', ' ', 'B', ' ', 0},
       u"A B "},
      {"a tab is not skipped", std::vector<UINT8>{'\t', '1', 0}, u"\t1"},
      {"only blanks", std::vector<UINT8>{' ', ' ', ' ', 0}, u""},
      {"text ends at its NUL", std::vector<UINT8>{'A', 'B', 0, 'C', 'D', 0}, u"AB"},
      {"bytes from 0x80 are sign-extended", std::vector<UINT8>{0x80, 0xFF, 0x41, 0}, u"\xFF80\xFFFF\x41"},
      {"127 characters", Long127, std::u16string(127, u'a')},
      {"128 characters without NUL: cut at 127", std::vector<UINT8>(128, 'c'), std::u16string(127, u'c')},
      {"no NUL: ends at the returned bytes", std::vector<UINT8>{' ', 'A', 'B'}, u"AB"},
      {"no NUL, only blanks", std::vector<UINT8>{' ', ' '}, u""},
      {"no NUL, one blank and 127 characters", Blanks127, std::u16string(127, u'b')},
      {"read with a warning: only an error gives \"?\"", std::vector<UINT8>{'2', 0}, u"2", EFI_WARN_UNKNOWN_GLYPH},
      // The smallest values.
      {"one character", std::vector<UINT8>{'7', 0}, u"7"},
      {"one character without NUL", std::vector<UINT8>{'7'}, u"7"},
      {"one blank, one character", std::vector<UINT8>{' ', '7', 0}, u"7"},
      {"one blank without NUL", std::vector<UINT8>{' '}, u""},
      {"the empty text", std::vector<UINT8>{0}, u""},
      // The firmware owns the buffer behind the value for the call: the text comes from the returned bytes alone.
      {"text behind a value without NUL", std::vector<UINT8>{' ', 'A', 'B'}, u"AB", EFI_SUCCESS, 'Z'},
      {"blanks behind blanks without NUL", std::vector<UINT8>{' ', ' '}, u"", EFI_SUCCESS, ' '},
      {"blanks behind one character without NUL", std::vector<UINT8>{'7'}, u"7", EFI_SUCCESS, ' '},
      {"text behind a NUL", std::vector<UINT8>{'1', 0}, u"1", EFI_SUCCESS, 'Z'},
  };
  // Copied into a vector so that one row for each error status of the read can be added.
  std::vector<Case> Rows(std::begin(Cases), std::end(Cases));
  for (EFI_STATUS Error : fake::ErrorStatusesOf(fake::Service::GetVariable)) {
    // A good value is stored as well, so "?" can come from the error alone.
    Rows.push_back({"read fails", std::vector<UINT8>{'2', 0}, u"?", Error});
  }
  for (const Case &C : Rows) {
    // The added rows share one name, so the status is needed to tell them apart.
    SCOPED_TRACE(testing::Message() << C.Name << " 0x" << std::hex << C.Given);
    ResetLoadState();
    // Set for every row, also with nullopt, so that the filling of an earlier row does not stay in
    // force.
    fw.FillBehindReadValues(C.Fill);
    EFI_HANDLE Service = StartService();
    if (C.Value) {
      SetBiosVersion(*C.Value);
    }
    EFI_HANDLE Module = Bed.LoadModule(BootDevice, MODULE_FILE_PATH);
    if (C.Given != EFI_SUCCESS) {
      fw.FailCall(fake::Service::GetVariable, 1, C.Given);  // with the service running, the only read
    }
    // The start succeeds in every row: an unreadable version is described as "?" and is no reason
    // to refuse.
    ASSERT_EQ(fw.Start(Module), EFI_SUCCESS);
    const CHAR16 *Value = TsContextAttributeValue(Module, u"firmware-version");
    ASSERT_NE(Value, nullptr);
    EXPECT_EQ(std::u16string(Value), C.Expected);
    EXPECT_EQ(fw.Unload(Module), EFI_SUCCESS);
    EXPECT_EQ(fw.Unload(Service), EFI_SUCCESS);
    // A size of zero deletes the variable, so that a later row does not inherit this value.
    fw.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"bios-version"), &gDiagsVariableGuid, 0, 0, nullptr);
  }
}

TEST_F(EntryTest, ServiceWarningsCountAsSuccess) {
  struct Case {
    const char *Name;
    UINTN Slot;
  };
  const Case Cases[] = {{"context opened with a warning", TS_SLOT_OPEN_CONTEXT},
                        {"tests registered with a warning", TS_SLOT_REGISTER_TESTS}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetLoadState();
    EFI_HANDLE Service = StartService();
    EFI_HANDLE Module = Bed.LoadModule(BootDevice, MODULE_FILE_PATH);
    gInjectedStatus = EFI_WARN_UNKNOWN_GLYPH;
    gRealOpenContext = reinterpret_cast<TS_OPEN_CONTEXT>(TsServiceProtocol()->Slot[TS_SLOT_OPEN_CONTEXT]);
    gRealRegisterTests = reinterpret_cast<TS_REGISTER_TESTS>(TsServiceProtocol()->Slot[TS_SLOT_REGISTER_TESTS]);
    std::optional<SlotOverride> Override;
    if (C.Slot == TS_SLOT_OPEN_CONTEXT) {
      Override.emplace(C.Slot, reinterpret_cast<VOID *>(&OpenContextReporting));
    } else {
      Override.emplace(C.Slot, reinterpret_cast<VOID *>(&RegisterTestsReporting));
    }
    EXPECT_EQ(fw.Start(Module), EFI_SUCCESS);
    Override.reset();
    EXPECT_TRUE(fw.ImageLoaded(Module));
    EXPECT_TRUE(HasContext(Module));
    EXPECT_EQ(TsContextAttributeCount(Module), 2u);
    TS_REGISTRATION_INFO Info;
    ASSERT_TRUE(TsRegistrationOf(Module, &Info));
    ASSERT_NE(Info.Record, nullptr);
    EXPECT_EQ(Info.Record->ModuleHandle, reinterpret_cast<UINTN>(Module));
    EXPECT_EQ(fw.Unload(Module), EFI_SUCCESS);
    EXPECT_EQ(fw.Unload(Service), EFI_SUCCESS);
  }
}

// Each observed slot records what is still in place when it is reached, and the call log gives the
// uninstalls that follow. Together they fix the whole order.
TEST_F(EntryTest, UnloadClosesUnregistersThenUninstallsInThatOrder) {
  StartService();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The list is a global and could hold entries from an earlier unload.
  gUnloadSteps.clear();
  gObserveUnload = [this](UINTN Slot) {
    return UnloadStep{Slot, HasContext(Image), IsRegistered(Image), fw.HasProtocol(Image, gTestModuleProtocolGuid),
                      fw.HasProtocol(Image, gEfiDriverBindingProtocolGuid)};
  };
  gRealCloseContext = reinterpret_cast<TS_CLOSE_CONTEXT>(TsServiceProtocol()->Slot[TS_SLOT_CLOSE_CONTEXT]);
  gRealUnregisterTests = reinterpret_cast<TS_UNREGISTER_TESTS>(TsServiceProtocol()->Slot[TS_SLOT_UNREGISTER_TESTS]);
  SlotOverride Close(TS_SLOT_CLOSE_CONTEXT, reinterpret_cast<VOID *>(&CloseContextObserved));
  SlotOverride Unregister(TS_SLOT_UNREGISTER_TESTS, reinterpret_cast<VOID *>(&UnregisterTestsObserved));
  fw.ResetCallCounts();

  // Calls the routine directly, without the firmware's own unloading around it, so the image stays
  // loaded and its handle can still be queried below.
  EXPECT_EQ(BootRomUnload(Image), EFI_SUCCESS);

  ASSERT_EQ(gUnloadSteps.size(), 2u);
  EXPECT_EQ(gUnloadSteps[0].Slot, TS_SLOT_CLOSE_CONTEXT);
  // At the first step everything is still in place, so nothing was taken down before the context.
  EXPECT_TRUE(gUnloadSteps[0].Context);
  EXPECT_TRUE(gUnloadSteps[0].Registered);
  EXPECT_TRUE(gUnloadSteps[0].ModuleProtocol);
  EXPECT_TRUE(gUnloadSteps[0].Binding);
  EXPECT_EQ(gUnloadSteps[1].Slot, TS_SLOT_UNREGISTER_TESTS);
  // At the second step the context alone is gone; registration and protocols are still there, so
  // uninstalling comes last.
  EXPECT_FALSE(gUnloadSteps[1].Context);
  EXPECT_TRUE(gUnloadSteps[1].Registered);
  EXPECT_TRUE(gUnloadSteps[1].ModuleProtocol);
  EXPECT_TRUE(gUnloadSteps[1].Binding);
  std::vector<fake::Service> Uninstalls;
  for (fake::Service S : fw.CallLog()) {
    if (S == fake::Service::UninstallProtocolInterface || S == fake::Service::UninstallMultipleProtocolInterfaces) {
      Uninstalls.push_back(S);
    }
  }
  // Two calls take down three protocols: one is removed by a single uninstall, the others together
  // by the multiple one.
  EXPECT_EQ(Uninstalls, (std::vector<fake::Service>{fake::Service::UninstallProtocolInterface,
                                                     fake::Service::UninstallMultipleProtocolInterfaces}));
  EXPECT_FALSE(HasModuleProtocols(Image));
  EXPECT_FALSE(HasContext(Image));
  EXPECT_FALSE(IsRegistered(Image));
  // The observer holds a pointer to this fixture, which is destroyed after the test.
  gObserveUnload = nullptr;
}

TEST_F(EntryTest, WarningsOfTheProvisioningLeaveAModuleThatUnloadsCleanly) {
  // The module provisions the service from its boot disk; the k-th call of a service ends in success with a
  // warning. A step that takes anything but EFI_SUCCESS as a failure stops there and the warning comes back;
  // the firmware keeps an image whose entry point returned a warning.
  const std::u16string Driver = u"\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi";
  using fake::Service;
  constexpr EFI_STATUS GLYPH = EFI_WARN_UNKNOWN_GLYPH;
  constexpr EFI_STATUS WRITE = EFI_WARN_WRITE_FAILURE;
  struct Case {
    const char *Name;
    Service Call;
    // Counted from the reset just before the start. It includes calls made by the driver that the
    // module starts: StartImage 1 is the module itself and 2 is the driver.
    UINTN Nth;
    EFI_STATUS Warning;
    // Either EFI_SUCCESS, when the step tolerates the warning, or the injected warning itself,
    // when the start stops there.
    EFI_STATUS Expected;
    bool BootDevice;     // "boot-device" stored afterwards
    bool BootPath;       // "boot-path" stored afterwards
    bool ServiceLoaded;  // the service's protocol installed afterwards
    const char *Console;
    bool Unloadable = true;  // the loaded image's Unload is the module's
  };
  // A warned call has still done its work: "boot-device" is stored although its write ends the
  // start, while "boot-path" is not written any more. The flags therefore show how far each start
  // came.
  const Case Cases[] = {
      {"the module's device path read with a warning", Service::HandleProtocol, 3, GLYPH, GLYPH, false, false,
       false, ""},
      {"the module's loaded image read with a warning", Service::HandleProtocol, 2, GLYPH, GLYPH, false, false,
       false, ""},
      {"boot-device written with a warning", Service::SetVariable, 1, WRITE, WRITE, true, false, false, ""},
      {"the network test reads boot-device with a warning", Service::GetVariable, 1, GLYPH, EFI_SUCCESS, true, true,
       true, ""},
      {"boot-path written with a warning", Service::SetVariable, 2, WRITE, WRITE, true, true, false, ""},
      {"boot-path read with a warning", Service::GetVariable, 3, GLYPH, EFI_SUCCESS, true, true, true, ""},
      {"boot-device read back with a warning", Service::GetVariable, 4, GLYPH, GLYPH, true, true, false, ""},
      {"the driver loaded with a warning", Service::LoadImage, 1, GLYPH, GLYPH, true, true, false, ""},
      {"the service's entry point ends with a warning", Service::StartImage, 2, GLYPH, GLYPH, true, true, true,
       "LoadDriver Image Start Failed: 0x1\r\n"},
      {"the count written with a warning", Service::SetVariable, 3, WRITE, EFI_SUCCESS, true, true, true, ""},
      // The second lookup is the service's own, in its entry point, for a copy of itself.
      {"the started service located with a warning", Service::LocateProtocol, 3, GLYPH, GLYPH, true, true, true, ""},
      // Before its unload routine is set: the image stays, with nothing of the module installed.
      {"the entry point's loaded image read with a warning", Service::HandleProtocol, 1, GLYPH, GLYPH, false, false,
       false, "", false},
  };
  // Added once, since the file stays on the disk for all the rows.
  fw.AddFile(BootDevice, Driver, TestSupportDriverFile());
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The module loaded the service by itself, so the test has no handle for it and finds the
    // image by its file path. A service left running would be found by the next module, which
    // would then skip the provisioning.
    for (EFI_HANDLE Handle : fw.HandlesWith(gEfiLoadedImageProtocolGuid)) {
      if (BytesOfPath(fw.LoadedImage(Handle)->FilePath) == PathOf({FilePathNode(Driver)})) {
        ASSERT_EQ(fw.Unload(Handle), EFI_SUCCESS);  // the service a previous case loaded
      }
    }
    ResetLoadState();
    for (const char16_t *Name : {u"boot-device", u"boot-path", u"TestSupport"}) {
      // An empty value deletes the variable, so every row starts without the traces of the one
      // before.
      fw.SetVariable(Name, gDiagsVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {});
    }
    fw.ConOut().Clear();
    EFI_HANDLE Module = Bed.LoadModule(BootDevice, MODULE_FILE_PATH);
    // Loading the module makes firmware calls too, so the counts start anew before the k-th call
    // is chosen.
    fw.ResetCallCounts();
    fw.FailCall(C.Call, C.Nth, C.Warning);
    EXPECT_EQ(fw.Start(Module), C.Expected);
    // Guards the rows that expect success: without it they would also pass if the chosen call were
    // never made.
    EXPECT_TRUE(fw.InjectedFailureHit());
    fw.ClearFailures();

    EXPECT_TRUE(fw.ImageLoaded(Module));
    EXPECT_EQ(fw.LoadedImage(Module)->Unload, C.Unloadable ? BootRomUnload : nullptr);
    EXPECT_EQ(fw.GetVariable(u"boot-device", gDiagsVariableGuid).has_value(), C.BootDevice);
    EXPECT_EQ(fw.GetVariable(u"boot-path", gDiagsVariableGuid).has_value(), C.BootPath);
    EXPECT_EQ(!fw.HandlesWith(gTestSupportProtocolGuid).empty(), C.ServiceLoaded);
    EXPECT_EQ(IsRegistered(Module), C.Expected == EFI_SUCCESS);
    // Needs more than a running service: when locating it gave a warning, its protocol is
    // installed but the module's pointer stays null.
    EXPECT_EQ(gTestSupport != nullptr, C.Expected == EFI_SUCCESS);
    EXPECT_EQ(fw.ConOut().Ascii(), C.Console);
    if (C.Expected != EFI_SUCCESS) {
      EXPECT_FALSE(HasModuleProtocols(Module));
    }

    // The firmware refuses to unload a started image that has no unload routine, so that image
    // stays loaded.
    EXPECT_EQ(fw.Unload(Module), C.Unloadable ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(fw.ImageLoaded(Module), !C.Unloadable);
    EXPECT_FALSE(HasModuleProtocols(Module));
    EXPECT_FALSE(HasContext(Module));
    EXPECT_FALSE(IsRegistered(Module));
    EXPECT_TRUE(fw.DanglingInterfaces().empty());
    EXPECT_TRUE(fw.LeakedBlocks(Module).empty()) << fw.LeakReport();
  }
}

}  // namespace
