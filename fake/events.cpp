// The fake firmware's events: CreateEvent, SignalEvent, CheckEvent and
// CloseEvent for events that are checked (type 0) or call a function when
// signalled (EVT_NOTIFY_SIGNAL). Timers are not modelled.
#include "fake/fake_state.h"

namespace fake {

namespace {

constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;
// The task priority levels a notification may run at.
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

}  // namespace

EventRecord *FakeFirmware::State::FindEvent(EFI_EVENT Event) const {
  for (const auto &Record : Events) {
    if (Record.get() == Event) return Record->Live ? Record.get() : nullptr;
  }
  return nullptr;
}

void FakeFirmware::State::Signal(EventRecord &Record) {
  if ((Record.Type & EVT_NOTIFY_SIGNAL) != 0) {
    Record.Notify(&Record, Record.Context);
    return;
  }
  Record.Signaled = true;
}

// CreateEvent: a checked event, or one whose function a signal calls.
EFI_STATUS FakeFirmware::State::ServeCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                 VOID *NotifyContext, EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Known[] = {0,
                          EVT_TIMER,
                          EVT_NOTIFY_WAIT,
                          EVT_NOTIFY_SIGNAL,
                          EVT_TIMER | EVT_NOTIFY_WAIT,
                          EVT_TIMER | EVT_NOTIFY_SIGNAL,
                          EVT_SIGNAL_EXIT_BOOT_SERVICES,
                          EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
                          EVT_RUNTIME | EVT_NOTIFY_SIGNAL};
  bool IsKnown = false;
  for (UINT32 Kind : Known) IsKnown = IsKnown || Kind == Type;
  if (!IsKnown) return EFI_INVALID_PARAMETER;
  bool Notifies = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  if (Notifies && (NotifyFunction == nullptr || (NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type != 0 && Type != EVT_NOTIFY_SIGNAL) return EFI_UNSUPPORTED;
  Events.push_back(std::make_unique<EventRecord>());
  EventRecord &Record = *Events.back();
  Record.Type = Type;
  Record.Notify = NotifyFunction;
  Record.Context = NotifyContext;
  *Event = &Record;
  return EFI_SUCCESS;
}

// SignalEvent: marks the event, or calls its function.
EFI_STATUS FakeFirmware::State::ServeSignalEvent(EFI_EVENT Event) {
  EventRecord *Record = FindEvent(Event);
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  Signal(*Record);
  return EFI_SUCCESS;
}

// CheckEvent: EFI_SUCCESS once for a signalled event, else EFI_NOT_READY.
EFI_STATUS FakeFirmware::State::ServeCheckEvent(EFI_EVENT Event) {
  EventRecord *Record = FindEvent(Event);
  if (Record == nullptr || (Record->Type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  if (!Record->Signaled) return EFI_NOT_READY;
  Record->Signaled = false;
  return EFI_SUCCESS;
}

// CloseEvent: the event is gone.
EFI_STATUS FakeFirmware::State::ServeCloseEvent(EFI_EVENT Event) {
  EventRecord *Record = FindEvent(Event);
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  Record->Live = false;
  return EFI_SUCCESS;
}

bool FakeFirmware::SignalEvent(EFI_EVENT Event) {
  EventRecord *Record = State_->FindEvent(Event);
  if (Record == nullptr) return false;
  State_->Signal(*Record);
  return true;
}

UINTN FakeFirmware::LiveEvents() const {
  UINTN Count = 0;
  for (const auto &Record : State_->Events) Count += Record->Live ? 1 : 0;
  return Count;
}

}  // namespace fake
