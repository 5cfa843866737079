/*
 * Calls the module's component name and driver binding protocols directly through their global
 * instances, with no firmware set up. Driver names depend on the language asked for, controller
 * names are always refused, and the binding reports success without needing a real controller.
 */
#include <string>

#include "module/bootrom.h"
#include "tests/support/fixtures.h"

namespace {

TEST(BootRomComponentName, DriverNameComesFromTheNameTable) {
  struct Case {
    const char *Language;
    EFI_STATUS Status;
  };
  const Case Cases[] = {{"eng", EFI_SUCCESS}, {"fra", EFI_UNSUPPORTED}, {"ENG", EFI_UNSUPPORTED},
                        {"en", EFI_UNSUPPORTED}, {"", EFI_UNSUPPORTED}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Language);
    // A failed call must leave this placeholder in Name; the check below compares the text.
    CHAR16 Untouched[] = u"-";
    CHAR16 *Name = Untouched;
    // A writable copy, because GetDriverName is handed a non-const string.
    std::string Language = C.Language;
    EXPECT_EQ(gBootRomComponentName.GetDriverName(&gBootRomComponentName, Language.data(), &Name), C.Status);
    EXPECT_EQ(std::u16string(Name), C.Status == EFI_SUCCESS ? u"BootROM" : u"-");
  }
  CHAR16 *Name = nullptr;
  EXPECT_EQ(gBootRomComponentName.GetDriverName(&gBootRomComponentName, nullptr, &Name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Name, nullptr);
}

TEST(BootRomComponentName, ControllerNamesAreUnsupported) {
  CHAR16 Untouched[] = u"-";
  CHAR16 *Name = Untouched;
  int Controller, Child;
  CHAR8 Eng[] = "eng";
  EXPECT_EQ(gBootRomComponentName.GetControllerName(&gBootRomComponentName, &Controller, &Child, Eng, &Name),
            EFI_UNSUPPORTED);
  // Even with every argument NULL the answer is the same, so none of them may be dereferenced.
  EXPECT_EQ(gBootRomComponentName.GetControllerName(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Name, Untouched);
}

TEST(BootRomDriverBinding, AcceptsEveryControllerAndDoesNothing) {
  int Controller;
  // The second child is NULL on purpose: Stop must succeed whatever the list holds.
  EFI_HANDLE Children[2] = {&Controller, nullptr};
  for (EFI_HANDLE Handle : {static_cast<EFI_HANDLE>(&Controller), static_cast<EFI_HANDLE>(nullptr)}) {
    EXPECT_EQ(gBootRomDriverBinding.Supported(&gBootRomDriverBinding, Handle, nullptr), EFI_SUCCESS);
    EXPECT_EQ(gBootRomDriverBinding.Start(&gBootRomDriverBinding, Handle, nullptr), EFI_SUCCESS);
    EXPECT_EQ(gBootRomDriverBinding.Stop(&gBootRomDriverBinding, Handle, 2, Children), EFI_SUCCESS);
  }
}

}  // namespace
