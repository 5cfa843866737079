// The launcher's power-off on the fake firmware, whose ResetSystem returns to
// its caller as a firmware that keeps the machine on does: what the screen says
// before the call and after it, and the lines the runner reads.
#include "emulator/launcher/power_off.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/launcher/console.h"
#include "emulator/launcher/screen.h"
#include "fake/fake_console.h"
#include "fake/fake_firmware.h"

namespace {

// What the screen and the lines held when the firmware was asked to power off.
struct AtTheCall {
  std::string Screen;
  std::string Lines;
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
};
std::vector<AtTheCall> gCalls;
fake::FakeConsole *gScreenSeen = nullptr;
fake::FakeConsole *gLinesSeen = nullptr;
EFI_RESET_SYSTEM gFirmwareReset = nullptr;

// Notes the state at the call and passes it on to the fake's ResetSystem, which returns.
VOID EFIAPI NotingReset(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN Size, VOID *Data) {
  gCalls.push_back({gScreenSeen->Ascii(), gLinesSeen->Ascii(), Type, Status});
  gFirmwareReset(Type, Status, Size, Data);
}

class PowerOffTest : public ::testing::Test {
 protected:
  PowerOffTest() {
    gCalls.clear();
    gScreenSeen = &Firmware.ConOut();
    gLinesSeen = &Lines;
    gFirmwareReset = Firmware.RuntimeServices()->ResetSystem;
    Firmware.RuntimeServices()->ResetSystem = NotingReset;
    ScreenBind(Firmware.ConOut().Protocol());
    LineBind(Lines.Protocol());
  }
  ~PowerOffTest() override {
    ScreenBind(nullptr);
    LineBind(nullptr);
  }

  fake::FakeFirmware Firmware;
  fake::FakeConsole Lines;
};

TEST_F(PowerOffTest, TheScreenSaysWhatToDoBeforeTheCallAndThatTheMachineStayedOnAfterIt) {
  struct Row {
    BOOLEAN ReportSaved;
    const char *Advice;
  };
  const Row Rows[] = {
      {TRUE, "Should it stay on, switch it off: the report is saved."},
      {FALSE, "Should it stay on, switch it off: the results above are the only record."},
  };
  size_t Asked = 0;
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Advice);
    gCalls.clear();
    Firmware.ConOut().Clear();
    Lines.Clear();
    PowerOff(Firmware.RuntimeServices(), EFI_VOLUME_FULL, Case.ReportSaved);
    // One call, a shutdown: never a reset, which would boot the disk again.
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].Type, EfiResetShutdown);
    EXPECT_EQ(gCalls[0].Status, EFI_VOLUME_FULL);
    EXPECT_NE(gCalls[0].Screen.find("The machine powers off now."), std::string::npos) << gCalls[0].Screen;
    EXPECT_NE(gCalls[0].Screen.find(Case.Advice), std::string::npos) << gCalls[0].Screen;
    EXPECT_EQ(gCalls[0].Screen.find("did not power"), std::string::npos) << gCalls[0].Screen;
    EXPECT_EQ(gCalls[0].Lines, "DONE|power-off\r\n");
    // The firmware returned: the screen and the lines say so.
    EXPECT_NE(Firmware.ConOut().Ascii().find("The firmware did not power the machine off."), std::string::npos)
        << Firmware.ConOut().Ascii();
    EXPECT_EQ(Lines.Ascii(), "DONE|power-off\r\nPOWER-OFF|returned\r\n");
    ++Asked;
    EXPECT_EQ(Firmware.Resets(), std::vector<EFI_RESET_TYPE>(Asked, EfiResetShutdown));
  }
}

}  // namespace
