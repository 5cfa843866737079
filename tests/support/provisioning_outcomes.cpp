// The outcomes of a provisioning run with one call given a status.
#include "tests/support/provisioning_outcomes.h"

// Derives from a good run's call log and variable writes what failing each call must leave, step by step.
std::vector<CallExpect> ExpectedOutcomes(const std::vector<fake::Service> &Log,
                                         const std::vector<fake::VariableWrite> &Writes) {
  using fake::Service;
  const Expect Done;  // the failure is absorbed: the run ends as the good one
  std::vector<CallExpect> Out(Log.size(), {Done, Done});
  bool Network = Writes.size() > 1 && Writes[1].Name == u"boot-device";
  size_t Sets = 0, Locates = 0, Reads = 0, Allocations = 0;
  bool Loaded = false, Started = false, Counted = false;
  for (size_t At = 0; At < Log.size(); At++) {
    Service S = Log[At];
    CallExpect &C = Out[At];
    const Expect Fails{Result::Injected, Reach::BothVariables};
    switch (S) {
      case Service::LocateProtocol:
        if (Locates++ > 0) {
          C = {{Result::Injected, Reach::Counted}, {Result::Injected, Reach::Counted}};
        }
        break;
      case Service::HandleProtocol:
        if (Sets == 0) {
          C = {{Result::Injected, Reach::Nothing}, {Result::Injected, Reach::Nothing}};
        } else if (Loaded && !Started) {
          Expect Unread{Result::Injected, Reach::BothVariables, "HandleProtocol Error: 0x"};
          C = {Unread, Unread};
        } else if (!Loaded) {
          C.OnError.Message = "HandleProtocol Error: 0x";  // the search reads every image; an error is printed
        }
        break;
      case Service::SetVariable:
        if (Started) {
          C.OnError = {Result::Injected, Reach::StartedUncounted, "ERROR Status: 0x"};
          Counted = true;
        } else if (Sets == 0) {
          C = {{Result::Injected, Reach::Nothing}, {Result::Injected, Reach::BootDevice, nullptr, false}};
        } else if (Network && Sets == 1) {
          C = {{Result::Injected, Reach::BootDevice, nullptr, false}, {Result::Injected, Reach::BootDevice}};
        } else {
          C = {{Result::Injected, Reach::BootDevice}, Fails};
        }
        Sets++;
        Reads = Allocations = 0;
        break;
      case Service::GetVariable:
        if (Sets == 1) {
          // The network test reads "boot-device" back: unread, the boot counts as one from the card itself.
          if (Network) C = {{Result::NotFound, Reach::BothVariables, nullptr, false},
                            {Result::NotFound, Reach::BothVariables, nullptr, false}};
        } else if (!Loaded && Reads == 1) {
          C.OnError = Fails;  // "boot-path"; "runtime-files" before it falls back to the default
        } else if (!Loaded && Reads == 2) {
          C = {Fails, Fails};  // "boot-device"
        }
        Reads++;
        break;
      case Service::AllocatePool:
        if (Sets == 1 && Allocations == 0) {
          if (Network) C.OnError = {Result::NotFound, Reach::BothVariables, nullptr, false};
        } else if (Sets == 1) {
          C.OnError = {Result::OutOfResources, Reach::BootDevice, nullptr, false};  // the network join
        } else if (!Loaded && !Counted) {
          C.OnError = {Result::OutOfResources, Reach::BothVariables};
        }
        Allocations++;
        break;
      case Service::LoadImage:
        C = {Fails, Fails};
        Loaded = true;
        break;
      case Service::StartImage: {
        Expect Refused{Result::Injected, Reach::BothVariables, "LoadDriver Image Start Failed: 0x"};
        C = {Refused, Refused};
        C.OnWarning.State = Reach::StartedUncounted;  // the entry point ran, and its warning is a failure
        Started = true;
        break;
      }
      default:
        break;
    }
    if (Started && !Counted && S != Service::StartImage) {
      C = {{Result::ServiceOwn}, {Result::ServiceOwn}};
    }
  }
  return Out;
}

EFI_STATUS ExpectedStatus(const Expect &E, EFI_STATUS Injected) {
  switch (E.Status) {
    case Result::Injected: return Injected;
    case Result::OutOfResources: return EFI_OUT_OF_RESOURCES;
    case Result::NotFound: return EFI_NOT_FOUND;
    default: return EFI_SUCCESS;
  }
}
