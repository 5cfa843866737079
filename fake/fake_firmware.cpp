// How the fake firmware is put together: the tables the module sees, whose
// entries are generated from the service list (fake/service_list.h) by one
// template, call accounting and failure injection. What each service does is
// in the file of its concern: handles.cpp, pool.cpp, images.cpp, variables.cpp,
// files.cpp (boot devices), system.cpp (TPL, memory, CRC, stall, configuration
// table, controllers, DXE dispatch, reset).
#include <cstdio>
#include <cstdlib>

#include "fake/fake_state.h"

namespace fake {

FakeFirmware::State *gLiveState = nullptr;

FakeFirmware::State &Live() {
  if (gLiveState == nullptr) {
    std::fprintf(stderr, "fake firmware: service called with no FakeFirmware alive\n");
    std::abort();
  }
  return *gLiveState;
}

namespace {

constexpr UINT32 EFI_1_10_REVISION = (1u << 16) | 10u;
constexpr UINT64 SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;    // "IBI SYST"
constexpr UINT64 BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ull;   // "BOOTSERV"
constexpr UINT64 RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ull;  // "RUNTSERV"

CHAR16 gFirmwareVendor[] = u"Fake Firmware";

#define FAKE_LIST(...) {__VA_ARGS__}

#define FAKE_NAME(Name, ...) #Name,
const char *const kServiceNames[] = {FAKE_SERVICES(FAKE_NAME)};
#undef FAKE_NAME
static_assert(sizeof(kServiceNames) / sizeof(kServiceNames[0]) == static_cast<size_t>(Service::Count),
              "one name per service");

// Returns whether S returns a status, so that a call of it can be failed.
constexpr bool ReturnsStatus(Service S) {
  switch (S) {
#define FAKE_RETURNS_NO_STATUS false
#define FAKE_RETURNS_SERVED true
#define FAKE_RETURNS_VARARGS true
#define FAKE_RETURNS_UNSUPPORTED true
#define FAKE_RETURNS(Name, Table, Kind, Errors, Warnings) \
  case Service::Name:                                    \
    return FAKE_RETURNS_##Kind;
    FAKE_SERVICES(FAKE_RETURNS)
#undef FAKE_RETURNS
#undef FAKE_RETURNS_UNSUPPORTED
#undef FAKE_RETURNS_VARARGS
#undef FAKE_RETURNS_SERVED
#undef FAKE_RETURNS_NO_STATUS
    case Service::Count:
      break;
  }
  return false;
}

// The entry of service S in its table: counts the call and returns an injected error instead of
// serving it; otherwise the State member Serve does the work, and an injected warning replaces its
// success. A service that returns no status is counted and served, never failed.
template <Service S, auto Serve>
struct Entry;
template <Service S, typename R, typename... A, R (FakeFirmware::State::*Serve)(A...)>
struct Entry<S, Serve> {
  // Runs one call of S on the live fake.
  static R EFIAPI Call(A... Args) {
    if constexpr (!ReturnsStatus(S)) {
      Live().EnterVoid(S);
      return (Live().*Serve)(Args...);
    } else {
      WarningScope Scope;
      FakeFirmware::State &St = Live();
      EFI_STATUS Injected;
      if (St.Enter(S, &Injected)) {
        if constexpr (S == Service::FreePool) St.KeepFailedFree(Args...);  // real firmware keeps the block
        return Injected;
      }
      return Scope.Finish((St.*Serve)(Args...));
    }
  }
};

// Points a table slot at the entry of an UNSUPPORTED service.
template <Service S, typename... A>
void SetUnsupported(EFI_STATUS(EFIAPI *&Slot)(A...)) {
  Slot = &Entry<S, &FakeFirmware::State::ServeUnsupported<A...>>::Call;
}

// Fills every slot of the boot and runtime service tables from the service list.
void FillServiceTables(FakeFirmware::State &St) {
#define FAKE_FILL_SERVED(Name, Table) St.Table.Name = &Entry<Service::Name, &FakeFirmware::State::Serve##Name>::Call;
#define FAKE_FILL_NO_STATUS(Name, Table) FAKE_FILL_SERVED(Name, Table)
#define FAKE_FILL_VARARGS(Name, Table) St.Table.Name = Name##Entry;
#define FAKE_FILL_UNSUPPORTED(Name, Table) SetUnsupported<Service::Name>(St.Table.Name);
#define FAKE_FILL(Name, Table, Kind, Errors, Warnings) FAKE_FILL_##Kind(Name, Table)
  FAKE_SERVICES(FAKE_FILL)
#undef FAKE_FILL
#undef FAKE_FILL_UNSUPPORTED
#undef FAKE_FILL_VARARGS
#undef FAKE_FILL_NO_STATUS
#undef FAKE_FILL_SERVED
  St.Boot.Reserved = nullptr;
}

}  // namespace

const char *ServiceName(Service S) {
  size_t Index = static_cast<size_t>(S);
  return Index < static_cast<size_t>(Service::Count) ? kServiceNames[Index] : "?";
}

std::vector<EFI_STATUS> ErrorStatusesOf(Service S) {
  switch (S) {
#define FAKE_ERRORS(Name, Table, Kind, Errors, Warnings) \
  case Service::Name:                                   \
    return FAKE_LIST Errors;
    FAKE_SERVICES(FAKE_ERRORS)
#undef FAKE_ERRORS
    case Service::Count:
      break;
  }
  return {};
}

std::vector<EFI_STATUS> WarningStatusesOf(Service S) {
  switch (S) {
#define FAKE_WARNINGS(Name, Table, Kind, Errors, Warnings) \
  case Service::Name:                                     \
    return FAKE_LIST Warnings;
    FAKE_SERVICES(FAKE_WARNINGS)
#undef FAKE_WARNINGS
    case Service::Count:
      break;
  }
  return {};
}

std::vector<EFI_STATUS> AllWarnings() { return {FAKE_ALL_WARNINGS}; }

std::vector<EFI_STATUS> SweepStatusesOf(Service S) {
  std::vector<EFI_STATUS> Statuses = ErrorStatusesOf(S);
  if (Statuses.empty()) return Statuses;  // a service with no status to return
  std::vector<EFI_STATUS> Warnings = WarningStatusesOf(S);
  if (Warnings.empty()) Warnings.push_back(EFI_WARN_UNKNOWN_GLYPH);
  Statuses.insert(Statuses.end(), Warnings.begin(), Warnings.end());
  return Statuses;
}

bool FakeFirmware::State::Enter(Service S, EFI_STATUS *Status) {
  ++Counts[static_cast<size_t>(S)];
  Log.push_back(S);
  WarningFrame *Frame = nullptr;
  if (!WarningFrames.empty() && !WarningFrames.back().Entered) {
    Frame = &WarningFrames.back();
    Frame->Entered = true;
  }
  bool Fired = false;
  EFI_STATUS Chosen = EFI_SUCCESS;
  for (size_t I = 0; I < Pending.size();) {
    PendingFailure &P = Pending[I];
    if (P.AnyService || P.Target == S) {
      if (--P.Remaining == 0) {
        if (!Fired) Chosen = P.Status;
        Fired = true;
        Pending.erase(Pending.begin() + static_cast<long>(I));
        continue;
      }
    }
    ++I;
  }
  if (!Fired) {
    auto It = Always.find(static_cast<int>(S));
    if (It != Always.end()) {
      Chosen = It->second;
      Fired = true;
    }
  }
  if (!Fired) return false;
  Hit = true;
  if (!EFI_ERROR(Chosen) && Frame != nullptr) {
    Frame->Warning = Chosen;  // the call goes ahead; its success becomes this warning
    return false;
  }
  *Status = Chosen;
  return true;
}

void FakeFirmware::State::EnterVoid(Service S) {
  EFI_STATUS Ignored;
  bool WasHit = Hit;
  Enter(S, &Ignored);
  Hit = WasHit;
}

void FakeFirmware::State::RefreshTables() {
  System.NumberOfTableEntries = static_cast<UINTN>(Config.size());
  System.ConfigurationTable = Config.empty() ? nullptr : Config.data();
  System.Hdr.CRC32 = 0;
  System.Hdr.CRC32 = Crc32(&System, sizeof(System));
}

// Fills the tables with entries into this instance and makes it the live one.
FakeFirmware::FakeFirmware() {
  if (gLiveState != nullptr) {
    std::fprintf(stderr, "fake firmware: a second FakeFirmware was created while one is alive\n");
    std::abort();
  }
  State_ = std::make_unique<State>();
  State &St = *State_;
  St.Owner = this;
  gLiveState = &St;

  St.Boot.Hdr = {BOOT_SERVICES_SIGNATURE, EFI_1_10_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  St.Runtime.Hdr = {RUNTIME_SERVICES_SIGNATURE, EFI_1_10_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  FillServiceTables(St);
  St.Boot.Hdr.CRC32 = Crc32(&St.Boot, sizeof(St.Boot));
  St.Runtime.Hdr.CRC32 = Crc32(&St.Runtime, sizeof(St.Runtime));

  EFI_SYSTEM_TABLE &Sys = St.System;
  Sys.Hdr = {SYSTEM_TABLE_SIGNATURE, EFI_1_10_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  Sys.FirmwareVendor = gFirmwareVendor;
  Sys.FirmwareRevision = 0x00010000;
  Sys.ConIn = nullptr;
  Sys.ConOut = St.ConOut.Protocol();
  Sys.StdErr = St.StdErr.Protocol();
  Sys.RuntimeServices = &St.Runtime;
  Sys.BootServices = &St.Boot;
  St.RefreshTables();
}

// Frees every pool block still allocated.
FakeFirmware::~FakeFirmware() {
  for (auto &Entry : State_->Pool) std::free(const_cast<void *>(Entry.first));
  State_->Pool.clear();
  gLiveState = nullptr;
}

FakeFirmware *FakeFirmware::Current() { return gLiveState == nullptr ? nullptr : gLiveState->Owner; }

EFI_SYSTEM_TABLE *FakeFirmware::SystemTable() { return &State_->System; }
EFI_BOOT_SERVICES *FakeFirmware::BootServices() { return &State_->Boot; }
EFI_RUNTIME_SERVICES *FakeFirmware::RuntimeServices() { return &State_->Runtime; }
FakeConsole &FakeFirmware::ConOut() { return State_->ConOut; }
FakeConsole &FakeFirmware::StdErr() { return State_->StdErr; }

void FakeFirmware::FailCall(Service S, UINTN Nth, EFI_STATUS Status) {
  if (Nth == 0) return;
  State_->Pending.push_back({false, S, Nth, Status});
}

void FakeFirmware::FailNthCall(UINTN Nth, EFI_STATUS Status) {
  if (Nth == 0) return;
  State_->Pending.push_back({true, Service::Count, Nth, Status});
}

void FakeFirmware::FailAlways(Service S, EFI_STATUS Status) { State_->Always[static_cast<int>(S)] = Status; }

void FakeFirmware::ClearFailures() {
  State_->Pending.clear();
  State_->Always.clear();
}

UINTN FakeFirmware::CallCount(Service S) const {
  size_t Index = static_cast<size_t>(S);
  return Index < State_->Counts.size() ? State_->Counts[Index] : 0;
}

UINTN FakeFirmware::TotalCalls() const { return static_cast<UINTN>(State_->Log.size()); }
const std::vector<Service> &FakeFirmware::CallLog() const { return State_->Log; }

void FakeFirmware::ResetCallCounts() {
  State_->Counts.fill(0);
  State_->Log.clear();
  State_->Hit = false;
}

bool FakeFirmware::InjectedFailureHit() const { return State_->Hit; }

}  // namespace fake
