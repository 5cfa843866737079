#include "testsupport/test_support_client.h"

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/status_values.h"

namespace {

// One call that reached a slot, with its six pointer-sized argument words (fewer are meaningful for most slots).
struct SlotCall {
  UINTN Slot;
  UINTN Args[6];
  std::u16string Text;        // slot 37: the text it was given
  std::vector<UINTN> Listed;  // slots 38 and 149: the first two words of the argument list
};

// Global because a slot is a plain function pointer with no place for a context. The fixture
// clears it, and OnlyCall clears it again before each run.
std::vector<SlotCall> gCalls;

constexpr UINTN Result(UINTN Slot) { return ErrorStatus(Slot << 8); }

// The stubs take plain words whatever the slot's declared type; the C calling convention makes that safe,
// so the sanitizer's function-type check is left out for them.
template <UINTN N>
__attribute__((no_sanitize("function"))) UINTN EFIAPI RecordingSlot(UINTN A, UINTN B, UINTN C, UINTN D, UINTN E, UINTN F) {
  SlotCall Call{N, {A, B, C, D, E, F}, {}, {}};
  // The copy keeps the text readable after the forwarder has returned. E is dereferenced here, so
  // this slot needs a real terminated text and not the made-up words of the generic test.
  if constexpr (N == TS_SLOT_WRITE_FORMATTED) {
    Call.Text = reinterpret_cast<const CHAR16 *>(E);
  }
  gCalls.push_back(Call);
  return Result(N);
}

// Slots 38 and 149 get an argument list as their last argument.
template <UINTN N, UINTN Fixed>
__attribute__((no_sanitize("function"))) UINTN EFIAPI RecordingListSlot(UINTN A, UINTN B, UINTN C, VA_LIST Arguments) {
  UINTN Words[3] = {A, B, C};
  SlotCall Call{N, {}, {}, {}};
  for (UINTN I = 0; I < Fixed; I++) {
    Call.Args[I] = Words[I];
  }
  Call.Listed.push_back(VA_ARG(Arguments, UINTN));
  Call.Listed.push_back(VA_ARG(Arguments, UINTN));
  gCalls.push_back(Call);
  return Result(N);
}
__attribute__((no_sanitize("function"))) UINTN EFIAPI RecordingWriteV(UINTN W, UINTN Format, VA_LIST Arguments) {
  return RecordingListSlot<TS_SLOT_WRITE_V, 2>(W, Format, 0, Arguments);
}

template <size_t... I>
TEST_SUPPORT_PROTOCOL MakeRecordingTable(std::index_sequence<I...>) {
  TEST_SUPPORT_PROTOCOL Table = {{reinterpret_cast<VOID *>(&RecordingSlot<I>)...}};
  // Must follow the initialisation, which put the plain stub in every slot. The plain stub would
  // record the list itself as a word and leave Listed empty.
  Table.Slot[TS_SLOT_WRITE_TAGGED_V] = reinterpret_cast<VOID *>(&RecordingListSlot<TS_SLOT_WRITE_TAGGED_V, 3>);
  Table.Slot[TS_SLOT_WRITE_V] = reinterpret_cast<VOID *>(&RecordingWriteV);
  return Table;
}

class ForwarderTest : public ::testing::Test {
 protected:
  ForwarderTest() : Table(MakeRecordingTable(std::make_index_sequence<TEST_SUPPORT_SLOT_COUNT>())) {
    gTestSupport = &Table;
    gCalls.clear();
  }
  ~ForwarderTest() override { gTestSupport = nullptr; }

  // The one call that Run made; fails the test unless exactly one slot was reached.
  SlotCall OnlyCall(const std::function<UINTN()> &Run, UINTN *Returned) {
    gCalls.clear();
    *Returned = Run();
    EXPECT_EQ(gCalls.size(), 1u);
    // The check above is an EXPECT because gtest's ASSERT needs a void function, so the run goes
    // on after a failure and an empty record stands in when no slot was reached.
    return gCalls.empty() ? SlotCall{} : gCalls[0];
  }

  TEST_SUPPORT_PROTOCOL Table;
};

TEST_F(ForwarderTest, EveryGenericForwarderReachesItsSlotWithItsArguments) {
  struct Forwarder {
    UINTN Slot;
    UINTN (*Call)(UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);
  };
#define FORWARDER_ROW(Digits, Slot) {Slot, TestSupportSlot##Digits},
  const Forwarder Forwarders[] = {TEST_SUPPORT_GENERIC_SLOTS(FORWARDER_ROW)};
#undef FORWARDER_ROW
  for (const Forwarder &F : Forwarders) {
    SCOPED_TRACE(F.Slot);
    // Gives each slot its own six words, so a mix-up of slots or of positions cannot match: slot 3
    // gets 0x31 to 0x36, slot 4 gets 0x41 to 0x46.
    const UINTN Base = F.Slot << 4;
    UINTN Returned = 0;
    SlotCall Call = OnlyCall([&] { return F.Call(Base + 1, Base + 2, Base + 3, Base + 4, Base + 5, Base + 6); },
                             &Returned);
    EXPECT_EQ(Call.Slot, F.Slot);
    for (UINTN I = 0; I < 6; I++) {
      EXPECT_EQ(Call.Args[I], Base + 1 + I) << "argument " << I;
    }
    EXPECT_EQ(Returned, Result(F.Slot));
  }
}

TEST_F(ForwarderTest, NamedForwardersPassTheirArgumentsInOrder) {
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(0x1234);
  TEST_CONTEXT *Context = nullptr;
  TEST_REGISTRATION *Registration = nullptr;
  const TEST_RECORD *Tests = reinterpret_cast<const TEST_RECORD *>(0x5000);
  const ERROR_RECORD *Errors = reinterpret_cast<const ERROR_RECORD *>(0x6000);
  auto Word = [](const void *P) { return reinterpret_cast<UINTN>(P); };
  // A module handle that needs every bit of a UINTN: above 4 GiB on x86-64.
  const UINTN WideHandle = sizeof(void *) == 8 ? static_cast<UINTN>(0x1CAFE0000CAFEull) : 0xCAFEu;
  struct Case {
    UINTN Slot;
    std::function<UINTN()> Run;
    std::vector<UINTN> Args;
  };
  const Case Cases[] = {
      {1, [] { return TestSupportSlot001(-2, 2, 3, 4, 5, 6); }, {~UINTN{0} - 1, 2, 3, 4, 5, 6}},
      {1, [] { return TestSupportSlot001(127, 2, 3, 4, 5, 6); }, {127, 2, 3, 4, 5, 6}},
      {2, [] { return TestSupportSlot002(-128, 2, 3, 4, 0xF0, 6); }, {~UINTN{0} - 127, 2, 3, 4, 0xF0, 6}},
      {8, [&] { return TestSupportOpenContext(&Handle, &Context); }, {Word(&Handle), Word(&Context)}},
      {9, [&] { return TestSupportCloseContext(Handle); }, {0x1234}},
      {14, [&] { return TestSupportRegisterTests(&Handle, Tests, 2, Errors, 10, &Registration); },
       {Word(&Handle), 0x5000, 2, 0x6000, 10, Word(&Registration)}},
      {15, [&] { return TestSupportUnregisterTests(Handle); }, {0x1234}},
      {36, [=] { return TestSupportReportResult(WideHandle, 1, 0x40000009); }, {WideHandle, 1, 0x40000009}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Slot);
    UINTN Returned = 0;
    SlotCall Call = OnlyCall(C.Run, &Returned);
    EXPECT_EQ(Call.Slot, C.Slot);
    for (UINTN I = 0; I < C.Args.size(); I++) {
      EXPECT_EQ(Call.Args[I], C.Args[I]) << "argument " << I;
    }
    EXPECT_EQ(Returned, Result(C.Slot));
  }
}

TEST_F(ForwarderTest, WriteFormattedPassesItsOwnTextOfAtMost127Characters) {
  UINTN Returned = 0;
  SlotCall Call = OnlyCall([] { return TestSupportWriteFormatted(1, 2, 3, 4, u"%d-%s", 42, u"ab"); }, &Returned);
  EXPECT_EQ(Call.Slot, TS_SLOT_WRITE_FORMATTED);
  EXPECT_EQ((std::vector<UINTN>(Call.Args, Call.Args + 4)), (std::vector<UINTN>{1, 2, 3, 4}));
  EXPECT_EQ(Call.Text, u"42-ab");
  EXPECT_EQ(Returned, Result(TS_SLOT_WRITE_FORMATTED));

  // The 200 characters must be cut to 127.
  std::u16string Long(200, u'x');
  Call = OnlyCall([&] { return TestSupportWriteFormatted(0, 0, 0, 0, u"%s", Long.c_str()); }, &Returned);
  EXPECT_EQ(Call.Text, std::u16string(127, u'x'));
}

TEST_F(ForwarderTest, ListForwardersPassTheArgumentsBehindTheFormat) {
  static const CHAR16 Format[] = u"%s=%s";
  static const CHAR16 Name[] = u"a";
  static const CHAR16 Value[] = u"b";
  auto Word = [](const void *P) { return reinterpret_cast<UINTN>(P); };
  UINTN Returned = 0;
  SlotCall Call =
      OnlyCall([] { return TestSupportWriteTagged(0x7463705F, 0x54585432, Format, Name, Value); }, &Returned);
  EXPECT_EQ(Call.Slot, TS_SLOT_WRITE_TAGGED_V);
  EXPECT_EQ((std::vector<UINTN>(Call.Args, Call.Args + 3)), (std::vector<UINTN>{0x7463705F, 0x54585432, Word(Format)}));
  EXPECT_EQ(Call.Listed, (std::vector<UINTN>{Word(Name), Word(Value)}));
  EXPECT_EQ(Returned, Result(TS_SLOT_WRITE_TAGGED_V));

  Call = OnlyCall([] { return TestSupportWrite(7, Format, 5u, 6u); }, &Returned);
  EXPECT_EQ(Call.Slot, TS_SLOT_WRITE_V);
  EXPECT_EQ((std::vector<UINTN>(Call.Args, Call.Args + 2)), (std::vector<UINTN>{7, Word(Format)}));
  EXPECT_EQ(Call.Listed, (std::vector<UINTN>{5, 6}));
  EXPECT_EQ(Returned, Result(TS_SLOT_WRITE_V));
}

TEST_F(ForwarderTest, ForwardersCoverEverySlotButTheUnusedOnes) {
  std::set<UINTN> Reached;
#define REACHED_ROW(Digits, Slot) Reached.insert(Slot);
  TEST_SUPPORT_GENERIC_SLOTS(REACHED_ROW)
#undef REACHED_ROW
  for (UINTN Slot : {1, 2, 8, 9, 14, 15, 36, 37, 38, 149}) {
    // insert reports false for a slot already in the set, so a forwarder listed here must not be a
    // generic one as well.
    EXPECT_TRUE(Reached.insert(Slot).second) << Slot;
  }
  const std::set<UINTN> Unused = {27, 28, 29, 31, 32, 52, 53, 126, 127, 138, 142, 143, 150, 153, 155, 166};
  std::set<UINTN> Expected;
  // 167 slots less the 16 unused ones leave 151 to be reached; slot 0 is outside the range.
  for (UINTN Slot = 1; Slot <= 167; Slot++) {
    if (Unused.count(Slot) == 0) {
      Expected.insert(Slot);
    }
  }
  EXPECT_EQ(Reached, Expected);
}

TEST_F(ForwarderTest, TheServiceIsReadAtCallTime) {
  TEST_SUPPORT_PROTOCOL Other = {};
  UINTN OtherCalls = 0;
  static UINTN *Counter;
  Counter = &OtherCalls;
  Other.Slot[TS_SLOT_CLOSE_CONTEXT] = reinterpret_cast<VOID *>(+[](EFI_HANDLE) EFIAPI -> EFI_STATUS {
    ++*Counter;
    return EFI_SUCCESS;
  });
  gTestSupport = &Other;
  EXPECT_EQ(TestSupportCloseContext(nullptr), EFI_SUCCESS);
  EXPECT_EQ(OtherCalls, 1u);
  EXPECT_TRUE(gCalls.empty());
  gTestSupport = &Table;
  EXPECT_EQ(TestSupportCloseContext(nullptr), Result(TS_SLOT_CLOSE_CONTEXT));
  EXPECT_EQ(OtherCalls, 1u);
}

}  // namespace
