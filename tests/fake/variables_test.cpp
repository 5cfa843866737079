// Tests of the fake firmware's variable store.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "fake/fake_firmware.h"

namespace {

using fake::FakeFirmware;

// Exercises the variable services through the runtime table, with the store set up and inspected
// directly through the firmware object. Writes through the table pass argument, attribute and size
// checks and are recorded when they succeed, while SetAsciiVariable fills the store without a
// record. A variable is identified by its name and vendor GUID together, which is why a second
// GUID is at hand.
EFI_GUID kVendor = {0xBCDE375E, 0x0999, 0x4EE4, {0x86, 0x91, 0xB5, 0x73, 0xFD, 0x1F, 0xFC, 0xB0}};
EFI_GUID kOther = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The services take non-const names, so this drops the const of a literal. It must not be used
// where the callee writes the name, as GetNextVariableName does.
CHAR16 *W(const char16_t *Text) { return const_cast<CHAR16 *>(Text); }

// Google Test makes a new fixture for each test, so the store starts empty. Fw must stay declared
// before Rt, whose initializer calls it.
struct VariableTest : ::testing::Test {
  FakeFirmware Fw;
  EFI_RUNTIME_SERVICES *Rt = Fw.RuntimeServices();
  // Calls SetVariable through the runtime table; empty Data passes a NULL buffer.
  EFI_STATUS Set(const char16_t *Name, UINT32 Attributes, std::vector<UINT8> Data, EFI_GUID *Guid = &kVendor) {
    return Rt->SetVariable(W(Name), Guid, Attributes, static_cast<UINTN>(Data.size()),
                           Data.empty() ? nullptr : Data.data());
  }
};

TEST_F(VariableTest, GetVariableArgumentsAndSizes) {
  Fw.SetVariable(u"v", kVendor, BS | EFI_VARIABLE_NON_VOLATILE, {1, 2, 3, 4});
  UINT8 Buffer[8];
  UINT32 Attributes = 0;
  UINTN Size = 8;
  EXPECT_EQ(Rt->GetVariable(nullptr, &kVendor, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(W(u"v"), nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(W(u"v"), &kVendor, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(W(u"w"), &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Rt->GetVariable(W(u"v"), &kOther, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Rt->GetVariable(W(u"v"), &kVendor, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);

  std::memset(Buffer, 0xEE, sizeof(Buffer));
  // One byte short of the 4 stored: Size changes to the length needed, while the buffer and
  // Attributes keep their old contents.
  Size = 3;
  EXPECT_EQ(Rt->GetVariable(W(u"v"), &kVendor, &Attributes, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Buffer[0], 0xEE);
  EXPECT_EQ(Attributes, 0u);
  Size = 8;
  ASSERT_EQ(Rt->GetVariable(W(u"v"), &kVendor, &Attributes, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Attributes, BS | EFI_VARIABLE_NON_VOLATILE);
  EXPECT_EQ(Buffer[3], 4);
  EXPECT_EQ(Buffer[4], 0xEE);
}

// With a fill byte set, a successful read fills the caller's buffer behind the value up to the size given, and
// nothing beyond it; a refused read and a cleared fill leave the buffer alone.
TEST_F(VariableTest, FillBehindReadValuesCoversTheGivenSizeOnly) {
  Fw.SetVariable(u"v", kVendor, BS, {'a', 'b'});
  struct Row {
    std::optional<UINT8> Fill;
    UINTN Size;
    EFI_STATUS Status;
    std::vector<UINT8> Buffer;
  };
  // In the first row, 2 value bytes are followed by 3 fill bytes up to the stated size of 5, and
  // the last 2 bytes of the 7-byte buffer stay untouched.
  const Row Rows[] = {
      {'Z', 5, EFI_SUCCESS, {'a', 'b', 'Z', 'Z', 'Z', '.', '.'}},
      {'Z', 1, EFI_BUFFER_TOO_SMALL, {'.', '.', '.', '.', '.', '.', '.'}},
      {std::nullopt, 5, EFI_SUCCESS, {'a', 'b', '.', '.', '.', '.', '.'}},
  };
  for (const Row &R : Rows) {
    Fw.FillBehindReadValues(R.Fill);
    std::vector<UINT8> Buffer(7, '.');
    UINTN Size = R.Size;
    EXPECT_EQ(Rt->GetVariable(W(u"v"), &kVendor, nullptr, &Size, Buffer.data()), R.Status);
    EXPECT_EQ(Buffer, R.Buffer) << "size " << R.Size;
  }
}

TEST_F(VariableTest, SetVariableRules) {
  struct Row {
    const char *What;
    const char16_t *Name;
    UINT32 Attributes;
    size_t Size;
    EFI_STATUS Expected;
  };
  // The rewrite row needs a variable that already exists with BS only; its value 7 is read again
  // at the end to show that the refusal changed nothing.
  ASSERT_EQ(Set(u"kept", BS, {7}), EFI_SUCCESS);
  // The variable limit covers the name with its terminator as well as the data: the name big takes
  // 4 x 2 = 8 bytes, so 32760 data bytes reach 32768 exactly and pass, while 32768 data bytes
  // exceed it.
  const Row Rows[] = {
      {"runtime without boot access", u"x", EFI_VARIABLE_RUNTIME_ACCESS, 1, EFI_INVALID_PARAMETER},
      {"empty name", u"", BS, 1, EFI_INVALID_PARAMETER},
      {"unknown attribute", u"x", BS | 0x100, 1, EFI_INVALID_PARAMETER},
      {"delete absent by size", u"absent", BS, 0, EFI_NOT_FOUND},
      {"delete absent by attributes", u"absent", 0, 1, EFI_NOT_FOUND},
      {"rewrite with other attributes", u"kept", BS | EFI_VARIABLE_RUNTIME_ACCESS, 1, EFI_INVALID_PARAMETER},
      {"data over the variable limit", u"big", BS, 32 * 1024, EFI_INVALID_PARAMETER},
      {"name and data at the variable limit", u"big", BS, 32 * 1024 - 8, EFI_SUCCESS},
  };
  for (const Row &R : Rows) {
    EXPECT_EQ(Set(R.Name, R.Attributes, std::vector<UINT8>(R.Size, 0x11)), R.Expected) << R.What;
  }
  EXPECT_EQ(Rt->SetVariable(nullptr, &kVendor, BS, 1, W(u"x")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetVariable(W(u"x"), nullptr, BS, 1, W(u"x")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetVariable(W(u"x"), &kVendor, BS, 1, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Fw.Variables().size(), 2u);
  EXPECT_EQ(Fw.GetVariable(u"kept", kVendor)->Data, std::vector<UINT8>{7});
  EXPECT_EQ(Fw.VariableWrites().size(), 2u);  // the setup write and the one at the limit
}

TEST_F(VariableTest, StoreLimitCountsEveryVariable) {
  ASSERT_EQ(Set(u"a", BS, std::vector<UINT8>(30000, 1)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"b", BS, std::vector<UINT8>(30000, 2)), EFI_SUCCESS);
  // 60000 data bytes are already stored; 6000 more exceed the store's limit although each variable
  // is under its own, while 5000 more fit.
  EXPECT_EQ(Set(u"c", BS, std::vector<UINT8>(6000, 3)), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Set(u"c", BS, std::vector<UINT8>(5000, 3)), EFI_SUCCESS);
  EXPECT_EQ(Set(u"c", BS, std::vector<UINT8>(5600, 3)), EFI_OUT_OF_RESOURCES);  // growing counts the new size
  EXPECT_EQ(Fw.GetVariable(u"c", kVendor)->Data.size(), 5000u);
  EXPECT_EQ(Set(u"b", BS, std::vector<UINT8>(10, 2)), EFI_SUCCESS);  // shrinking frees room
  EXPECT_EQ(Set(u"c", BS, std::vector<UINT8>(5600, 3)), EFI_SUCCESS);
}

TEST_F(VariableTest, DeletionBySizeOrAttributesIsRecorded) {
  ASSERT_EQ(Set(u"one", BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"two", BS, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"one", BS, {}), EFI_SUCCESS);
  // Zero attributes delete even though a data byte is passed; the byte is dropped, and the record
  // of this write has empty data.
  ASSERT_EQ(Set(u"two", 0, {9}), EFI_SUCCESS);
  EXPECT_TRUE(Fw.Variables().empty());
  UINTN Size = 4;
  UINT8 Buffer[4];
  EXPECT_EQ(Rt->GetVariable(W(u"one"), &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  ASSERT_EQ(Fw.VariableWrites().size(), 4u);
  EXPECT_EQ(Fw.VariableWrites()[2].Name, u"one");
  EXPECT_TRUE(Fw.VariableWrites()[2].Data.empty());
  EXPECT_TRUE(Fw.VariableWrites()[3].Data.empty());
}

TEST_F(VariableTest, DirectSettersAreNotRecorded) {
  Fw.SetAsciiVariable(u"bios-version", kVendor, "  1.2");
  auto Var = Fw.GetVariable(u"bios-version", kVendor);
  ASSERT_TRUE(Var.has_value());
  EXPECT_EQ(Var->Data, (std::vector<UINT8>{' ', ' ', '1', '.', '2', 0}));
  EXPECT_EQ(Var->Attributes, BS);
  EXPECT_TRUE(Fw.VariableWrites().empty());
}

TEST_F(VariableTest, GetNextVariableNameWalksTheStore) {
  Fw.SetVariable(u"first", kVendor, BS, {1});
  Fw.SetVariable(u"second", kOther, BS, {2});
  CHAR16 Name[16] = {0};
  EFI_GUID Guid{};
  // The empty name starts the walk. Size counts bytes: the name first plus its terminator needs 6
  // x 2 = 12, so 4 is refused and the need reported.
  UINTN Size = 4;
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  Size = sizeof(Name);
  ASSERT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"first");
  EXPECT_EQ(Size, 12u);
  // The last call left 12 in Size, but the name second needs 7 x 2 = 14 bytes, so it must be
  // reset. Name and Guid stay as they are, since they tell the service where to continue.
  Size = sizeof(Name);
  ASSERT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"second");
  EXPECT_EQ(Guid.Data1, kOther.Data1);
  Size = sizeof(Name);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_NOT_FOUND);
  // Name still holds second, which is stored under kOther. With kVendor the pair marks no position
  // in the store, so the answer differs from the one at the end of the walk.
  Guid = kVendor;
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_INVALID_PARAMETER);  // no such name and GUID
  EXPECT_EQ(Rt->GetNextVariableName(nullptr, Name, &Guid), EFI_INVALID_PARAMETER);
}

}  // namespace
