// A console text output double: a real EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL whose
// OutputString and SetAttribute record what they were given.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "efi.h"

namespace fake {

class FakeConsole {
 public:
  // One recorded call, in order: either a text written or an attribute set.
  struct Event {
    bool IsAttribute;
    std::u16string Text;  // the string as OutputString saw it, up to its terminator
    UINTN Attribute;
  };

  FakeConsole();
  FakeConsole(const FakeConsole &) = delete;
  FakeConsole &operator=(const FakeConsole &) = delete;

  // The protocol instance to hang into a system table.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &Protocol_; }

  // Everything written so far, concatenated.
  std::u16string Text() const;
  // The same text narrowed to 8 bits (characters above 0xFF become '?'), for assertions.
  std::string Ascii() const;
  // Every attribute set so far, in order.
  std::vector<UINTN> Attributes() const;
  const std::vector<Event> &Events() const { return Events_; }
  // Forgets everything recorded.
  void Clear() { Events_.clear(); }

  // Makes OutputString return Status from now on (the text is still recorded).
  void SetOutputStatus(EFI_STATUS Status) { OutputStatus_ = Status; }

 private:
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol_;  // first member: This points at the console
  std::vector<Event> Events_;
  EFI_STATUS OutputStatus_ = EFI_SUCCESS;
};

}  // namespace fake
