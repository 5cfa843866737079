// A fake network card for the host tests: the firmware's HTTP service on the
// card's handle (its service binding makes children that carry the HTTP
// protocol), the card's IPv4 configuration, and the web server the card
// reaches, modelled as state: what the firmware holds (children, pending
// tokens, the card's address and policy) and what the server stores.
//
// The firmware side is as strict as real firmware: a request before Configure
// is EFI_NOT_STARTED, a second Configure EFI_ALREADY_STARTED, a token without
// an event EFI_INVALID_PARAMETER, a request on a card without an address
// EFI_NO_MAPPING. A request or a response completes on the next Poll, which
// sets the token's status and signals its event; the response's headers are
// firmware pool that the caller frees. The server takes a PUT of a new path
// (201 Created), refuses one of a path it holds (409 Conflict, nothing
// changed), a request without Host or with a Content-Length that is not the
// body's length (400), and any other method (405), unless the test has it
// answer otherwise, or be down, or never answer.
//
// Any member of the HTTP, service-binding and IPv4-configuration protocols can
// be made to fail with a chosen status: its Nth call from now on, or every
// call. An injected failure replaces the call, which does nothing else.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "efi.h"
#include "efi_network.h"
#include "fake/fake_firmware.h"

namespace fake {

// One request the server received.
struct HttpRequest {
  EFI_HTTP_METHOD Method;
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

class FakeHttpCard {
 public:
  // The protocol members that can be made to fail.
  enum class Member { CreateChild, DestroyChild, Configure, Request, Response, Cancel, Poll, GetData, SetData, Count };

  // Installs the card on a new handle: the HTTP service binding and, unless WithIp4Config is false, the
  // IPv4 configuration, with the MAC address Mac; the card has an address when HasAddress is true, else
  // it gets one by DHCP once the policy asks for it (see DhcpAfter).
  FakeHttpCard(FakeFirmware &Firmware, const std::array<UINT8, 6> &Mac, bool HasAddress, bool WithIp4Config = true);
  ~FakeHttpCard();
  FakeHttpCard(const FakeHttpCard &) = delete;
  FakeHttpCard &operator=(const FakeHttpCard &) = delete;

  EFI_HANDLE Handle() const;

  // --- The card's address ------------------------------------------------------
  // After the DHCP policy is set, the address comes with the Looks-th reading of the interface
  // information (1 by default); 0: never.
  void DhcpAfter(UINTN Looks);
  bool HasAddress() const;
  EFI_IP4_CONFIG2_POLICY Policy() const;

  // --- The server -----------------------------------------------------------------
  // Answers the next requests with these codes in turn (storing nothing), then as usual.
  void AnswerInTurn(const std::vector<UINT32> &Codes);
  // The connection fails: each request's token ends with Status (no request reaches the server).
  void Down(EFI_STATUS Status);
  // No request is ever answered: its token never completes.
  void Silent();
  // Files the server stores, by the path of their URL.
  const std::map<std::string, std::string> &Files() const;
  // Puts a file on the server, as one stored by an earlier PUT.
  void AddFile(const std::string &Path, const std::string &Body);
  const std::vector<HttpRequest> &Requests() const;

  // --- The firmware's side ---------------------------------------------------------
  void FailMember(Member M, UINTN Nth, EFI_STATUS Status);
  void FailMemberAlways(Member M, EFI_STATUS Status);
  UINTN Calls(Member M) const;
  // Children made and not destroyed; those of them that are configured; tokens not completed.
  UINTN LiveChildren() const;
  UINTN ConfiguredChildren() const;
  UINTN PendingTokens() const;

  struct State;

 private:
  std::unique_ptr<State> State_;
};

}  // namespace fake
