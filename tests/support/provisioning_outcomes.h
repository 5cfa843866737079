// What a provisioning run of the support service must leave when one of its firmware calls gives a status,
// derived step by step from a good run's calls; shared by the sweeps of the acquisition and of the entry point.
#pragma once

#include <vector>

#include "fake/fake_firmware.h"

// How far a provisioning run got, as the firmware holds it afterwards.
enum class Reach {
  Nothing,           // no variable written
  BootDevice,        // "boot-device" alone
  BothVariables,     // "boot-device" and "boot-path"; the driver not started, not counted
  StartedUncounted,  // the driver started, its count not written
  Counted,           // the driver started and counted at 1
};

// What a run's status must be.
enum class Result {
  Injected,        // the status the call was given
  OutOfResources,  // a pool helper's NULL
  NotFound,        // the load from the card itself, which holds no driver file
  Success,
  ServiceOwn,      // a call of the support driver's own entry point: its outcome is the driver's
};

// The one outcome of a run in which one call gave a status.
struct Expect {
  Result Status = Result::Success;
  Reach State = Reach::Counted;
  const char *Message = nullptr;  // printed with the given status in hexadecimal, or nothing
  bool JoinedBootDevice = true;   // "boot-device" holds its last value (network: the joined path)
};

// The outcome for an error and for a warning of one call.
struct CallExpect {
  Expect OnError;
  Expect OnWarning;
};

// Derives from a good run's call log and variable writes what failing each call must leave, step by step.
std::vector<CallExpect> ExpectedOutcomes(const std::vector<fake::Service> &Log,
                                         const std::vector<fake::VariableWrite> &Writes);
// The status a run must end with under E when its call was given Injected (E not ServiceOwn).
EFI_STATUS ExpectedStatus(const Expect &E, EFI_STATUS Injected);
