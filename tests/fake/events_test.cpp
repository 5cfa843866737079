// Tests of the fake firmware's events: what CreateEvent makes and refuses, a checked event's signal
// taken once by CheckEvent, a notify-signal event's function called by SignalEvent, and a closed
// event refused by every event service. Event types and levels are the EFI specification's.
#include <gtest/gtest.h>

#include "fake/fake_firmware.h"

namespace {

using fake::FakeFirmware;

constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
constexpr EFI_TPL TPL_CALLBACK = 8;

VOID EFIAPI CountCall(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

TEST(FakeFirmwareEvents, ACheckedEventsSignalIsTakenOnce) {
  FakeFirmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_SUCCESS);
  EXPECT_EQ(Fw.LiveEvents(), 1u);
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_NOT_READY);
  EXPECT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_NOT_READY);
  EXPECT_TRUE(Fw.SignalEvent(Event));
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Fw.LiveEvents(), 0u);
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SignalEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Fw.SignalEvent(Event));
  EXPECT_EQ(Fw.CallCount(fake::Service::CheckEvent), 5u);
}

TEST(FakeFirmwareEvents, ANotifySignalEventCallsItsFunctionAndCannotBeChecked) {
  FakeFirmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  int Calls = 0;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCall, &Calls, &Event), EFI_SUCCESS);
  EXPECT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
}

TEST(FakeFirmwareEvents, WhatCreateEventRefuses) {
  FakeFirmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(0x00000400u, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, 4, CountCall, nullptr, &Event), EFI_INVALID_PARAMETER);
  // Real firmware makes these; the fake does not model timers or waits.
  EXPECT_EQ(Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, CountCall, nullptr, &Event), EFI_UNSUPPORTED);
  EXPECT_EQ(Fw.LiveEvents(), 0u);
  Fw.FailCall(fake::Service::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw.LiveEvents(), 0u);
}

TEST(FakeFirmwareTime, StallAddsWhatItWasAskedFor) {
  FakeFirmware Fw;
  EXPECT_EQ(Fw.BootServices()->Stall(1500), EFI_SUCCESS);
  EXPECT_EQ(Fw.BootServices()->Stall(10), EFI_SUCCESS);
  EXPECT_EQ(Fw.StalledMicroseconds(), 1510u);
}

}  // namespace
