// The launcher's line writer, on a console double.
#include "tests/support/status_values.h"
#include "emulator/launcher/console.h"

#include <gtest/gtest.h>

#include <string>

#include "fake/fake_console.h"
#include "fake/fake_firmware.h"

namespace {

// Binds the line writer to a fake console for the length of one test. The binding belongs to no
// object here, so the destructor must drop it: its body runs while Console still exists, and a
// later test cannot write to a console that is gone.
class LineTest : public ::testing::Test {
 protected:
  LineTest() { LineBind(Console.Protocol()); }
  ~LineTest() override { LineBind(nullptr); }

  fake::FakeConsole Console;
};

TEST_F(LineTest, FieldsAreWrittenAsTheHostReadsThem) {
  const UINT8 Bytes[] = {0x7F, 0xFF, 0x04, 0x00};
  LineAscii("VAR|");
  // The length is passed because this call takes counted bytes: six, from 'a' to 0x80. The '|'
  // among them must come out as %7C, while a '|' written by LineAscii stays a field separator.
  LineAsciiData("a|b\tc\x80", 6);
  LineAscii("|");
  LineUcs2Data(u"Boot\u00E9|ROM");
  LineAscii("|");
  LineUcs2Data(nullptr);
  LineAscii("|");
  LineHex32(0x8000000E);
  LineAscii("|");
  LineHexBytes(Bytes, sizeof(Bytes));
  LineAscii("|");
  LineDecimal(0);
  LineAscii(",");
  LineDecimal(4294967295u);
  LineEnd();
  EXPECT_EQ(Console.Ascii(), "VAR|a%7Cb%09c%80|Boot%E9%7CROM|(null)|0x8000000E|7FFF0400|0,4294967295\r\n");
}

TEST_F(LineTest, DataIsEscapedSoThatTheHostGetsBackWhatWasGiven) {
  // Printable ASCII other than the separator and the escape character stands as it is.
  const std::pair<std::u16string, std::string> Rows[] = {
      {u"A|B", "A%7CB"},
      {u"100% sure", "100%25 sure"},
      {u"%7C", "%257C"},
      {u" ~", " ~"},
      {u"\x7F\x00", "%7F"},  // the text ends at the NUL
      {u"\u20AC\uFFFF", "%u20AC%uFFFF"},
  };
  // Each row must undo to its input: '%' itself becomes %25, so the text "%7C" is sent as %257C
  // and is not taken for an escaped '|'. An escaped character below 0x100 takes two hex digits, a
  // larger one %u and four.
  for (const auto &[Text, Wanted] : Rows) {
    LineUcs2Data(reinterpret_cast<const CHAR16 *>(Text.c_str()));
    LineEnd();
    EXPECT_EQ(Console.Ascii(), Wanted + "\r\n") << Wanted;
    Console.Clear();
  }
  // A counted field goes on past a NUL, which is sent as %00, and 0xFF must give %FF even where
  // CHAR8 is signed.
  const CHAR8 Bytes[] = {'|', '\0', '%', '\xFF'};
  LineAsciiData(Bytes, sizeof(Bytes));
  LineEnd();
  EXPECT_EQ(Console.Ascii(), "%7C%00%25%FF\r\n");
}

TEST_F(LineTest, AnEscapeThatDoesNotFitIsNotWrittenInPart) {
  // Fill the line so that exactly two characters are left before the cut mark's room.
  std::string Fill(LINE_CHARS - 4 - 3 - 2, 'x');
  LineAscii(Fill.c_str());
  // The escape %7C needs three characters and two are left, so none of it may appear. Fill has
  // kept back 4 characters for |CUT and 3 for CR, LF and the terminator.
  LineAsciiData("|", 1);
  LineEnd();
  EXPECT_EQ(Console.Ascii(), Fill + "|CUT\r\n");
}

TEST_F(LineTest, ALineThatDoesNotFitEndsWithTheCutMarkAndTheNextStartsClean) {
  std::string Long(LINE_CHARS * 2, 'x');
  LineAscii("HEAD|");
  LineAscii(Long.c_str());
  LineEnd();
  LineAscii("NEXT");
  LineEnd();
  const std::string Text = Console.Ascii();
  const size_t FirstEnd = Text.find("\r\n");
  ASSERT_NE(FirstEnd, std::string::npos);
  const std::string First = Text.substr(0, FirstEnd);
  EXPECT_EQ(First.rfind("HEAD|x", 0), 0u);
  EXPECT_EQ(First.substr(First.size() - 4), "|CUT");
  EXPECT_LE(First.size() + 3, static_cast<size_t>(LINE_CHARS));  // CR, LF and the terminator
  EXPECT_EQ(Text.substr(FirstEnd + 2), "NEXT\r\n");
}

// A serial port that keeps what it is sent, taking at most Chunk bytes a call.
struct FakeSerial {
  EFI_SERIAL_IO_PROTOCOL Protocol;  // first member: This points at the port
  std::string Sent;
  UINTN Chunk;
  // Acts as a port that times out: it takes what fits, puts that count in *Size and returns
  // EFI_TIMEOUT if bytes remain. With Chunk 6, 17 bytes handed over at once go as 6, 6 and 5 when
  // the caller resends the rest.
  static EFI_STATUS EFIAPI Write(EFI_SERIAL_IO_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    FakeSerial *Self = reinterpret_cast<FakeSerial *>(This);
    EFI_STATUS Status = *Size > Self->Chunk ? EFI_TIMEOUT : EFI_SUCCESS;
    *Size = *Size > Self->Chunk ? Self->Chunk : *Size;
    Self->Sent.append(static_cast<const char *>(Buffer), *Size);
    return Status;
  }
};

TEST_F(LineTest, ASerialPortTakesTheLinesInsteadOfTheScreen) {
  FakeSerial Serial = {};
  Serial.Protocol.Write = FakeSerial::Write;
  Serial.Chunk = 6;  // a slow port: each line needs several writes
  LineBindSerial(&Serial.Protocol);
  LineAscii("DONE|");
  LineHex32(0x8000000B);
  LineEnd();
  // Serial is local, so the writer must let go of it here; the fixture's console binding is still
  // in place and takes BACK.
  LineBindSerial(nullptr);
  EXPECT_EQ(Serial.Sent, "DONE|0x8000000B\r\n");
  EXPECT_EQ(Console.Ascii(), "");
  LineAscii("BACK");
  LineEnd();
  EXPECT_EQ(Console.Ascii(), "BACK\r\n");
}

TEST(LineBinding, TheFirmwaresSerialPortOrTheConsoleAsTheSettingsSay) {
  struct Row {
    const char *Name;
    bool SerialPort;
    BOOLEAN ConsoleWithoutSerial;
    const char *OnSerial;
    const char *OnConsole;
  };
  const Row Rows[] = {
      {"a serial port takes the lines", true, FALSE, "LINE\r\n", ""},
      {"a serial port takes them even when the console may", true, TRUE, "LINE\r\n", ""},
      {"without a port they go to the console when allowed", false, TRUE, "", "LINE\r\n"},
      {"without a port and without leave they are not written", false, FALSE, "", ""},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    fake::FakeFirmware Firmware;
    FakeSerial Serial = {};
    Serial.Protocol.Write = FakeSerial::Write;
    Serial.Chunk = 64;
    if (Case.SerialPort) {
      EFI_HANDLE Port = nullptr;
      ASSERT_EQ(Firmware.Install(&Port, gEfiSerialIoProtocolGuid, &Serial.Protocol), EFI_SUCCESS);
    }
    // Counted after Install, so that only a block left behind by the binding or the writing
    // changes the number.
    const size_t Blocks = Firmware.LiveBlocks().size();
    // Whatever an earlier binding left is replaced.
    LineBind(Firmware.StdErr().Protocol());
    EXPECT_EQ(LineBindMachine(Firmware.BootServices(), Firmware.ConOut().Protocol(), Case.ConsoleWithoutSerial),
              Case.SerialPort || Case.ConsoleWithoutSerial);
    LineAscii("LINE");
    LineEnd();
    EXPECT_EQ(Serial.Sent, Case.OnSerial);
    EXPECT_EQ(Firmware.ConOut().Ascii(), Case.OnConsole);
    EXPECT_EQ(Firmware.StdErr().Ascii(), "");
    EXPECT_EQ(Firmware.LiveBlocks().size(), Blocks) << Firmware.LeakReport();
    // Firmware and Serial end with each pass, so both bindings are dropped first.
    LineBindSerial(nullptr);
    LineBind(nullptr);
  }
}

TEST_F(LineTest, NothingIsWrittenWhenUnbound) {
  LineBind(nullptr);
  LineAscii("SILENT");
  LineEnd();
  EXPECT_EQ(Console.Ascii(), "");
}

}  // namespace
