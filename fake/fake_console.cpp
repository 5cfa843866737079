// The console text output double.
#include "fake/fake_console.h"

#include <cstddef>

namespace fake {

namespace {

// Reset: nothing to reset; always EFI_SUCCESS.
EFI_STATUS EFIAPI ConsoleReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// TestString: not modelled; EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ConsoleTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

// QueryMode: not modelled; EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ConsoleQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN *, UINTN *) {
  return EFI_UNSUPPORTED;
}

// SetMode: not modelled; EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ConsoleSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_UNSUPPORTED; }

// ClearScreen: not modelled; EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ConsoleClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_UNSUPPORTED; }

// SetCursorPosition: not modelled; EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ConsoleSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) {
  return EFI_UNSUPPORTED;
}

// EnableCursor: not modelled; EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ConsoleEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_UNSUPPORTED; }

}  // namespace

static_assert(std::is_standard_layout<FakeConsole>::value, "This must convert back to the console");

// Fills the protocol's table with this console's trampolines.
FakeConsole::FakeConsole() {
  static_assert(offsetof(FakeConsole, Protocol_) == 0, "the protocol is the console's first member");
  Protocol_.Reset = ConsoleReset;
  Protocol_.OutputString = OutputString;
  Protocol_.TestString = ConsoleTestString;
  Protocol_.QueryMode = ConsoleQueryMode;
  Protocol_.SetMode = ConsoleSetMode;
  Protocol_.SetAttribute = SetAttribute;
  Protocol_.ClearScreen = ConsoleClearScreen;
  Protocol_.SetCursorPosition = ConsoleSetCursorPosition;
  Protocol_.EnableCursor = ConsoleEnableCursor;
  Protocol_.Mode = nullptr;
}

// Returns every written text, concatenated.
std::u16string FakeConsole::Text() const {
  std::u16string All;
  for (const Event &E : Events_) {
    if (!E.IsAttribute) {
      All += E.Text;
    }
  }
  return All;
}

// Returns the written text narrowed to 8 bits, '?' for characters above 0xFF.
std::string FakeConsole::Ascii() const {
  std::string Narrow;
  for (char16_t C : Text()) {
    Narrow += C > 0xFF ? '?' : static_cast<char>(C);
  }
  return Narrow;
}

// Returns every attribute set, in order.
std::vector<UINTN> FakeConsole::Attributes() const {
  std::vector<UINTN> All;
  for (const Event &E : Events_) {
    if (E.IsAttribute) {
      All.push_back(E.Attribute);
    }
  }
  return All;
}

// Records String up to its terminator; returns the configured output status
// (EFI_INVALID_PARAMETER for a NULL String, which records nothing).
EFI_STATUS EFIAPI FakeConsole::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  FakeConsole *Console = reinterpret_cast<FakeConsole *>(This);
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Console->Events_.push_back(Event{false, std::u16string(String), 0});
  return Console->OutputStatus_;
}

// Records Attribute; always EFI_SUCCESS.
EFI_STATUS EFIAPI FakeConsole::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  FakeConsole *Console = reinterpret_cast<FakeConsole *>(This);
  Console->Events_.push_back(Event{true, std::u16string(), Attribute});
  return EFI_SUCCESS;
}

}  // namespace fake
