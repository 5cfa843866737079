// Module contexts and their attributes: open, set, read back, close, and the
// bounds of the fixed tables.
#include "service/test_support_service.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"

namespace {

// Exercises the service's module contexts through its slot table: a context is opened for a module
// handle, given named text attributes, read back and closed. Opening and closing go through slots,
// whereas attributes are set through a function pointer held in the context itself. The tests then
// look at the service's tables through its Ts functions and the count slot. A context has to be
// open before attributes can be set, and closing it forgets them. Both tables are of fixed size,
// so the tests also cover full tables and overlong names and values.
class ServiceContextTest : public ServiceTest {
 protected:
  EFI_STATUS Open(EFI_HANDLE Module, TEST_CONTEXT **Context) {
    return Slot<TS_OPEN_CONTEXT>(TS_SLOT_OPEN_CONTEXT)(&Module, Context);
  }
  EFI_STATUS Close(EFI_HANDLE Module) { return Slot<TS_CLOSE_CONTEXT>(TS_SLOT_CLOSE_CONTEXT)(Module); }
  // Calls through the context's own pointer, so Context may not be null; the context is also
  // passed as the first argument, and the service checks it.
  static EFI_STATUS Set(TEST_CONTEXT *Context, const std::u16string &Name, const std::u16string &Value) {
    return Context->SetContextAttribute(Context, Name.c_str(), Value.c_str(), 0);
  }
  // Absence gets a visible text of its own, which keeps it apart from an attribute stored with an
  // empty value.
  std::u16string Stored(EFI_HANDLE Module, const CHAR16 *Name) {
    const CHAR16 *Value = TsContextAttributeValue(Module, Name);
    return Value == nullptr ? u"<none>" : Value;
  }
};

TEST_F(ServiceContextTest, AttributesAreStoredReplacedReadBackAndForgottenAtClose) {
  EFI_HANDLE Module = AddModule();
  TEST_CONTEXT *Context = nullptr;
  ASSERT_EQ(Open(Module, &Context), EFI_SUCCESS);
  ASSERT_NE(Context, nullptr);
  EXPECT_EQ(Set(Context, u"class", u"BootROM"), EFI_SUCCESS);
  EXPECT_EQ(Set(Context, u"firmware-version", u"1.0"), EFI_SUCCESS);
  EXPECT_EQ(Set(Context, u"firmware-version", u"2.5"), EFI_SUCCESS);
  // Three calls but two attributes: setting an existing name replaces its value instead of adding
  // an entry.
  EXPECT_EQ(TsContextAttributeCount(Module), 2u);
  EXPECT_EQ(Stored(Module, u"firmware-version"), u"2.5");
  EXPECT_EQ(Slot<TS_CONTEXT_COUNT>(TS_SLOT_CONTEXT_COUNT)(), 1u);

  auto Get = Slot<TS_GET_CONTEXT_ATTRIBUTE>(TS_SLOT_GET_CONTEXT_ATTRIBUTE);
  CHAR16 Buffer[16] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  // The size counts characters, not bytes. "BootROM" needs 7 and a NUL, so 7 is one short: the
  // call reports 8 through Chars and leaves the buffer alone.
  UINTN Chars = 7;
  EXPECT_EQ(Get(Module, u"class", Buffer, &Chars), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Chars, 8u);
  EXPECT_EQ(Buffer[0], u'x');
  Chars = 8;
  EXPECT_EQ(Get(Module, u"class", Buffer, &Chars), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"BootROM");
  EXPECT_EQ(Get(Module, u"missing", Buffer, &Chars), EFI_NOT_FOUND);
  // A module that never opened a context gets the same answer as a missing attribute.
  EXPECT_EQ(Get(AddModule(), u"class", Buffer, &Chars), EFI_NOT_FOUND);

  EXPECT_EQ(Close(Module), EFI_SUCCESS);
  EXPECT_EQ(Slot<TS_CONTEXT_COUNT>(TS_SLOT_CONTEXT_COUNT)(), 0u);
  EXPECT_EQ(Stored(Module, u"class"), u"<none>");
  EXPECT_EQ(Get(Module, u"class", Buffer, &Chars), EFI_NOT_FOUND);
  EXPECT_EQ(Close(Module), EFI_NOT_FOUND);
  // The closed context is no longer the module's to write.
  EXPECT_EQ(Set(Context, u"class", u"Other"), EFI_INVALID_PARAMETER);
}

TEST_F(ServiceContextTest, SecondOpenOfTheSameModuleReturnsItsContext) {
  EFI_HANDLE Module = AddModule();
  TEST_CONTEXT *First = nullptr;
  TEST_CONTEXT *Second = nullptr;
  ASSERT_EQ(Open(Module, &First), EFI_SUCCESS);
  ASSERT_EQ(Set(First, u"class", u"BootROM"), EFI_SUCCESS);
  ASSERT_EQ(Open(Module, &Second), EFI_SUCCESS);
  // Opening again neither adds a context nor clears the attributes already set.
  EXPECT_EQ(Second, First);
  EXPECT_EQ(Stored(Module, u"class"), u"BootROM");
  EXPECT_EQ(Slot<TS_CONTEXT_COUNT>(TS_SLOT_CONTEXT_COUNT)(), 1u);
}

TEST_F(ServiceContextTest, NamesAndValuesAreBounded) {
  struct Row {
    std::u16string Name;
    std::u16string Value;
    EFI_STATUS Expected;
    std::u16string Kept;  // what the service holds afterwards
  };
  const std::u16string Long127(127, u'v');
  // Names and values differ at their limits: a name of 32 characters is refused outright, while a
  // value of 129 is cut to 127 and kept with a warning. An empty value is valid, an empty name is
  // not.
  const Row Rows[] = {
      {std::u16string(31, u'n'), u"a", EFI_SUCCESS, u"a"},
      {std::u16string(32, u'm'), u"a", EFI_INVALID_PARAMETER, u"<none>"},
      {u"", u"a", EFI_INVALID_PARAMETER, u"<none>"},
      {u"exact", Long127, EFI_SUCCESS, Long127},
      {u"long", Long127 + u"XY", EFI_WARN_BUFFER_TOO_SMALL, Long127},
      {u"empty", u"", EFI_SUCCESS, u""},
  };
  EFI_HANDLE Module = AddModule();
  TEST_CONTEXT *Context = nullptr;
  ASSERT_EQ(Open(Module, &Context), EFI_SUCCESS);
  for (const Row &R : Rows) {
    SCOPED_TRACE(std::string(R.Name.begin(), R.Name.end()));
    EXPECT_EQ(Set(Context, R.Name, R.Value), R.Expected);
    EXPECT_EQ(Stored(Module, R.Name.c_str()), R.Kept);
  }
  // The names kept are the one of 31 characters, "exact", "long" and "empty"; the two refused
  // names take no entry.
  EXPECT_EQ(TsContextAttributeCount(Module), 4u);
}

TEST_F(ServiceContextTest, UnterminatedNameIsRefusedWithoutReadingPastTheLongestKept) {
  EFI_HANDLE Module = AddModule();
  TEST_CONTEXT *Context = nullptr;
  ASSERT_EQ(Open(Module, &Context), EFI_SUCCESS);
  // Exactly as many characters as a name may take with its terminator, and no terminator:
  // the block ends there, so a scan past it reads outside (the sanitizer build reports it).
  std::unique_ptr<CHAR16[]> Name(new CHAR16[TS_ATTRIBUTE_NAME_CHARS]);
  for (UINTN Index = 0; Index < TS_ATTRIBUTE_NAME_CHARS; ++Index) {
    Name[Index] = u'n';
  }
  EXPECT_EQ(Context->SetContextAttribute(Context, Name.get(), u"v", 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TsContextAttributeCount(Module), 0u);
}

TEST_F(ServiceContextTest, MissingArgumentsAreRefused) {
  EFI_HANDLE Module = AddModule();
  EFI_HANDLE NoHandle = nullptr;
  TEST_CONTEXT *Context = nullptr;
  auto OpenSlot = Slot<TS_OPEN_CONTEXT>(TS_SLOT_OPEN_CONTEXT);
  EXPECT_EQ(OpenSlot(nullptr, &Context), EFI_INVALID_PARAMETER);
  // A valid pointer to a null handle is refused just like a null pointer.
  EXPECT_EQ(OpenSlot(&NoHandle, &Context), EFI_INVALID_PARAMETER);
  EXPECT_EQ(OpenSlot(&Module, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Slot<TS_CONTEXT_COUNT>(TS_SLOT_CONTEXT_COUNT)(), 0u);

  ASSERT_EQ(Open(Module, &Context), EFI_SUCCESS);
  EXPECT_EQ(Context->SetContextAttribute(Context, nullptr, u"v", 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Context->SetContextAttribute(Context, u"n", nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Context->SetContextAttribute(nullptr, u"n", u"v", 0), EFI_INVALID_PARAMETER);
  // A copy with the same contents at another address is refused, so contents alone do not make a
  // context valid.
  TEST_CONTEXT Forged = *Context;
  EXPECT_EQ(Context->SetContextAttribute(&Forged, u"n", u"v", 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TsContextAttributeCount(Module), 0u);
}

TEST_F(ServiceContextTest, FullTablesAnswerOutOfResources) {
  EFI_HANDLE Module = AddModule();
  TEST_CONTEXT *Context = nullptr;
  ASSERT_EQ(Open(Module, &Context), EFI_SUCCESS);
  for (UINTN Index = 0; Index < TS_MAX_ATTRIBUTES; ++Index) {
    // Counting up from '0' gives each attribute a different one-character suffix, so every call
    // takes a new entry.
    ASSERT_EQ(Set(Context, u"a" + std::u16string(1, static_cast<CHAR16>(u'0' + Index)), u"v"), EFI_SUCCESS);
  }
  EXPECT_EQ(Set(Context, u"one-more", u"v"), EFI_OUT_OF_RESOURCES);
  // A full table refuses only new names; replacing the value of a stored one needs no free entry.
  EXPECT_EQ(Set(Context, u"a0", u"replaced"), EFI_SUCCESS);
  EXPECT_EQ(Stored(Module, u"a0"), u"replaced");

  std::vector<EFI_HANDLE> Modules{Module};
  // Starts at 1 because the first module already holds a context.
  for (UINTN Index = 1; Index < TS_MAX_CONTEXTS; ++Index) {
    Modules.push_back(AddModule());
    ASSERT_EQ(Open(Modules.back(), &Context), EFI_SUCCESS);
  }
  EFI_HANDLE Late = AddModule();
  TEST_CONTEXT *Untouched = nullptr;
  EXPECT_EQ(Open(Late, &Untouched), EFI_OUT_OF_RESOURCES);
  // A refused open leaves the caller's pointer as it was.
  EXPECT_EQ(Untouched, nullptr);
  // Closing a context in the middle makes room for the late module, whose own context starts
  // empty; the first module's attributes must not be disturbed.
  ASSERT_EQ(Close(Modules[3]), EFI_SUCCESS);
  ASSERT_EQ(Open(Late, &Context), EFI_SUCCESS);
  EXPECT_EQ(TsContextAttributeCount(Late), 0u);
  EXPECT_EQ(Stored(Module, u"a0"), u"replaced");
}

}  // namespace
