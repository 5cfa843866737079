// The fake network card: HTTP service binding, HTTP children, the IPv4
// configuration and the web server behind them (see fake/fake_network.h).
#include <cstring>

#include "fake/fake_network.h"
#include "fake/fake_state.h"

namespace fake {

namespace {

// The status codes in the order EFI_HTTP_STATUS_CODE numbers them, as the firmware maps a server's
// status line onto the protocol's values (308 came last).
constexpr UINT32 STATUS_ORDER[] = {0,   100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303,
                                   304, 305, 307, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410,
                                   411, 412, 413, 414, 415, 416, 417, 500, 501, 502, 503, 504, 505, 308};

// Returns the protocol's value for a status code (0, unsupported, for one it does not name).
UINT32 StatusValue(UINT32 Code) {
  for (UINT32 Index = 1; Index < sizeof(STATUS_ORDER) / sizeof(STATUS_ORDER[0]); ++Index) {
    if (STATUS_ORDER[Index] == Code) return Index;
  }
  return 0;
}

// Returns an ASCII text as a string, "" for none.
std::string Ascii(const CHAR8 *Text) { return Text != nullptr ? std::string(Text) : std::string(); }

// Returns a UCS-2 text as a string, each character beyond ASCII as '?', "" for none.
std::string Narrow(const CHAR16 *Text) {
  std::string Result;
  for (; Text != nullptr && *Text != 0; ++Text) Result.push_back(*Text < 0x80 ? static_cast<char>(*Text) : '?');
  return Result;
}

// Returns the path of an http:// URL with a host ("/reports/a.txt"), or "" for another URL.
std::string PathOf(const std::string &Url) {
  const std::string Scheme = "http://";
  if (Url.compare(0, Scheme.size(), Scheme) != 0) return "";
  size_t Slash = Url.find('/', Scheme.size());
  if (Slash == std::string::npos || Slash == Scheme.size()) return "";
  return Url.substr(Slash);
}

}  // namespace

// A token the firmware holds until a Poll completes it.
struct PendingToken {
  EFI_HTTP_TOKEN *Token;
  bool IsResponse;
};

struct HttpChild;

struct FakeHttpCard::State {
  FakeFirmware *Firmware;
  EFI_HANDLE Handle = nullptr;
  std::array<UINT8, 6> Mac;
  bool WithIp4Config;
  bool HasAddress;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN DhcpLooks = 1;
  UINTN LooksSinceDhcp = 0;

  struct BindingObject {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    State *Owner;
  } Binding;
  struct ConfigObject {
    EFI_IP4_CONFIG2_PROTOCOL Protocol;
    State *Owner;
  } Config;
  std::vector<std::unique_ptr<HttpChild>> Children;  // every child made, destroyed ones included

  // The server.
  std::vector<UINT32> InTurn;
  bool IsDown = false;
  EFI_STATUS DownStatus = EFI_SUCCESS;
  bool IsSilent = false;
  std::map<std::string, std::string> Files;
  std::vector<HttpRequest> Requests;

  // Failures of the members.
  struct Failure {
    Member Target;
    UINTN Remaining;  // 0: every call
    EFI_STATUS Status;
  };
  std::vector<Failure> Failures;
  std::array<UINTN, static_cast<size_t>(Member::Count)> Counts{};

  // Counts a call of M; returns whether an injected failure replaces it (then *Status holds it).
  bool Enter(Member M, EFI_STATUS *Status) {
    ++Counts[static_cast<size_t>(M)];
    for (size_t I = 0; I < Failures.size(); ++I) {
      Failure &F = Failures[I];
      if (F.Target != M) continue;
      if (F.Remaining == 0) {
        *Status = F.Status;
        return true;
      }
      if (--F.Remaining == 0) {
        *Status = F.Status;
        Failures.erase(Failures.begin() + static_cast<long>(I));
        return true;
      }
    }
    return false;
  }

  // The server's answer to one request, which it stores when it takes it.
  UINT32 Answer(const HttpRequest &Request) {
    if (!InTurn.empty()) {
      UINT32 Code = InTurn.front();
      InTurn.erase(InTurn.begin());
      return Code;
    }
    std::string Host, Length;
    for (const auto &Header : Request.Headers) {
      if (Header.first == "Host") Host = Header.second;
      if (Header.first == "Content-Length") Length = Header.second;
    }
    if (Host.empty() || Length != std::to_string(Request.Body.size())) return 400;
    if (Request.Method != HttpMethodPut) return 405;
    std::string Path = PathOf(Request.Url);
    if (Files.count(Path) != 0) return 409;
    Files[Path] = Request.Body;
    return 201;
  }
};

// One child of the HTTP service: its handle, its protocol, its configuration and its tokens.
struct HttpChild {
  EFI_HTTP_PROTOCOL Protocol;
  FakeHttpCard::State *Card;
  EFI_HANDLE Handle = nullptr;
  bool Live = true;
  bool Configured = false;
  std::vector<PendingToken> Pending;
  bool HasAnswer = false;  // a request was answered and its response not yet read
  UINT32 AnswerCode = 0;
};
static_assert(offsetof(HttpChild, Protocol) == 0, "This of an HTTP call is its HttpChild");

namespace {

using Member = FakeHttpCard::Member;

// Returns the child whose protocol This is.
HttpChild &ChildOf(EFI_HTTP_PROTOCOL *This) { return *reinterpret_cast<HttpChild *>(This); }

// Begins a call of M on This; returns whether it ends at once with *Status: no protocol, or an
// injected failure.
bool Refused(EFI_HTTP_PROTOCOL *This, Member M, EFI_STATUS *Status) {
  if (This == nullptr) {
    *Status = EFI_INVALID_PARAMETER;
    return true;
  }
  return ChildOf(This).Card->Enter(M, Status);
}

// Ends a pending token with Status and signals its event.
void Complete(HttpChild &Child, EFI_HTTP_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  Child.Card->Firmware->SignalEvent(Token->Event);
}

// Completes a request: the server answers it (or is down), and the answer waits for Response.
void CompleteRequest(HttpChild &Child, EFI_HTTP_TOKEN *Token) {
  FakeHttpCard::State &Card = *Child.Card;
  if (Card.IsDown) {
    Complete(Child, Token, Card.DownStatus);
    return;
  }
  const EFI_HTTP_MESSAGE &Message = *Token->Message;
  HttpRequest Request;
  Request.Method = Message.Data.Request->Method;
  Request.Url = Narrow(Message.Data.Request->Url);
  for (UINTN I = 0; I < Message.HeaderCount; ++I) {
    Request.Headers.emplace_back(Ascii(Message.Headers[I].FieldName), Ascii(Message.Headers[I].FieldValue));
  }
  if (Message.BodyLength != 0 && Message.Body != nullptr) {
    Request.Body.assign(static_cast<const char *>(Message.Body), Message.BodyLength);
  }
  Card.Requests.push_back(Request);
  Child.AnswerCode = Card.Answer(Card.Requests.back());
  Child.HasAnswer = true;
  Complete(Child, Token, EFI_SUCCESS);
}

// Completes a response: the status, and one header in firmware pool that the caller frees.
void CompleteResponse(HttpChild &Child, EFI_HTTP_TOKEN *Token) {
  EFI_HTTP_MESSAGE &Message = *Token->Message;
  Message.Data.Response->StatusCode = static_cast<EFI_HTTP_STATUS_CODE>(StatusValue(Child.AnswerCode));
  static const char NAME[] = "Content-Length";
  static const char VALUE[] = "0";
  void *Block = nullptr;
  FakeFirmware::State &Firmware = Live();
  if (Firmware.Allocate(EfiBootServicesData, sizeof(EFI_HTTP_HEADER) + sizeof(NAME) + sizeof(VALUE), &Block,
                        Firmware.CurrentImage()) == EFI_SUCCESS) {
    auto *Header = static_cast<EFI_HTTP_HEADER *>(Block);
    auto *Strings = static_cast<CHAR8 *>(Block) + sizeof(EFI_HTTP_HEADER);
    std::memcpy(Strings, NAME, sizeof(NAME));
    std::memcpy(Strings + sizeof(NAME), VALUE, sizeof(VALUE));
    Header->FieldName = Strings;
    Header->FieldValue = Strings + sizeof(NAME);
    Message.HeaderCount = 1;
    Message.Headers = Header;
  }
  Message.BodyLength = 0;
  Child.HasAnswer = false;
  Complete(Child, Token, Child.AnswerCode >= 400 ? EFI_HTTP_ERROR : EFI_SUCCESS);
}

// GetModeData: no configuration is handed out; EFI_UNSUPPORTED once configured, else EFI_NOT_STARTED.
EFI_STATUS EFIAPI HttpGetModeData(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *Data) {
  if (This == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  return ChildOf(This).Configured ? EFI_UNSUPPORTED : EFI_NOT_STARTED;
}

// Configure: configures the child for IPv4 once; NULL resets it, aborting its pending tokens.
EFI_STATUS EFIAPI HttpConfigure(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *Data) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Refused(This, Member::Configure, &Status)) return Status;
  HttpChild &Child = ChildOf(This);
  if (Data == nullptr) {
    for (const PendingToken &Pending : Child.Pending) Complete(Child, Pending.Token, EFI_ABORTED);
    Child.Pending.clear();
    Child.Configured = false;
    return EFI_SUCCESS;
  }
  if (Child.Configured) return EFI_ALREADY_STARTED;
  if (Data->HttpVersion >= HttpVersionUnsupported || Data->LocalAddressIsIPv6 || Data->AccessPoint.IPv4Node == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Child.Configured = true;
  return EFI_SUCCESS;
}

// Request: queues a request to an http:// URL on a configured child until Poll; EFI_NO_MAPPING without an address.
EFI_STATUS EFIAPI HttpSendRequest(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Refused(This, Member::Request, &Status)) return Status;
  HttpChild &Child = ChildOf(This);
  if (Token == nullptr || Token->Event == nullptr || Token->Message == nullptr ||
      Token->Message->Data.Request == nullptr || Token->Message->Data.Request->Url == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Child.Configured) return EFI_NOT_STARTED;
  if (Token->Message->Data.Request->Method >= HttpMethodMax) return EFI_UNSUPPORTED;
  if (PathOf(Narrow(Token->Message->Data.Request->Url)).empty()) return EFI_INVALID_PARAMETER;
  for (const PendingToken &Pending : Child.Pending) {
    if (Pending.Token == Token) return EFI_ACCESS_DENIED;
  }
  if (Child.Card->WithIp4Config && !Child.Card->HasAddress) return EFI_NO_MAPPING;
  Child.Pending.push_back({Token, false});
  return EFI_SUCCESS;
}

// Cancel: aborts the pending Token (NULL: the first pending one); EFI_NOT_FOUND when none is.
EFI_STATUS EFIAPI HttpCancel(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Refused(This, Member::Cancel, &Status)) return Status;
  HttpChild &Child = ChildOf(This);
  if (!Child.Configured) return EFI_NOT_STARTED;
  for (size_t I = 0; I < Child.Pending.size(); ++I) {
    if (Token != nullptr && Child.Pending[I].Token != Token) continue;
    EFI_HTTP_TOKEN *Ended = Child.Pending[I].Token;
    Child.Pending.erase(Child.Pending.begin() + static_cast<long>(I));
    Complete(Child, Ended, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Response: queues the reading of an answered request's response, until Poll.
EFI_STATUS EFIAPI HttpResponse(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Refused(This, Member::Response, &Status)) return Status;
  HttpChild &Child = ChildOf(This);
  if (Token == nullptr || Token->Event == nullptr || Token->Message == nullptr ||
      Token->Message->Data.Response == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Child.Configured) return EFI_NOT_STARTED;
  if (!Child.HasAnswer) return EFI_ACCESS_DENIED;
  Child.Pending.push_back({Token, true});
  return EFI_SUCCESS;
}

// Poll: completes the oldest pending token, unless the card is silent.
EFI_STATUS EFIAPI HttpPoll(EFI_HTTP_PROTOCOL *This) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Refused(This, Member::Poll, &Status)) return Status;
  HttpChild &Child = ChildOf(This);
  if (!Child.Configured) return EFI_NOT_STARTED;
  if (Child.Card->IsSilent || Child.Pending.empty()) return EFI_SUCCESS;
  PendingToken Next = Child.Pending.front();
  Child.Pending.erase(Child.Pending.begin());
  if (Next.IsResponse) {
    CompleteResponse(Child, Next.Token);
  } else {
    CompleteRequest(Child, Next.Token);
  }
  return EFI_SUCCESS;
}

// Returns the card whose service binding This is.
FakeHttpCard::State &CardOfBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return *reinterpret_cast<FakeHttpCard::State::BindingObject *>(This)->Owner;
}

// CreateChild: makes an HTTP child and installs its protocol on *ChildHandle (a new handle for NULL).
EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FakeHttpCard::State &Card = CardOfBinding(This);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Card.Enter(Member::CreateChild, &Status)) return Status;
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Card.Children.push_back(std::make_unique<HttpChild>());
  HttpChild &Child = *Card.Children.back();
  Child.Protocol = {HttpGetModeData, HttpConfigure, HttpSendRequest, HttpCancel, HttpResponse, HttpPoll};
  Child.Card = &Card;
  EFI_HANDLE Handle = *ChildHandle;
  Status = Card.Firmware->Install(&Handle, gEfiHttpProtocolGuid, &Child.Protocol);
  if (Status != EFI_SUCCESS) {
    Child.Live = false;
    return Status;
  }
  Child.Handle = Handle;
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

// DestroyChild: aborts a live child's pending tokens and uninstalls its protocol.
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FakeHttpCard::State &Card = CardOfBinding(This);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Card.Enter(Member::DestroyChild, &Status)) return Status;
  for (auto &Child : Card.Children) {
    if (!Child->Live || Child->Handle != ChildHandle) continue;
    for (const PendingToken &Pending : Child->Pending) Complete(*Child, Pending.Token, EFI_ABORTED);
    Child->Pending.clear();
    Child->Live = false;
    Child->Configured = false;
    return Card.Firmware->BootServices()->UninstallProtocolInterface(ChildHandle, &gEfiHttpProtocolGuid,
                                                                     &Child->Protocol);
  }
  return EFI_INVALID_PARAMETER;
}

// Returns the card whose IPv4 configuration This is.
FakeHttpCard::State &CardOfConfig(EFI_IP4_CONFIG2_PROTOCOL *This) {
  return *reinterpret_cast<FakeHttpCard::State::ConfigObject *>(This)->Owner;
}

// SetData: sets the policy, the one data type it takes; a static policy loses the address.
EFI_STATUS EFIAPI ConfigSetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size,
                                VOID *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FakeHttpCard::State &Card = CardOfConfig(This);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Card.Enter(Member::SetData, &Status)) return Status;
  if (Type != Ip4Config2DataTypePolicy) return Type < Ip4Config2DataTypeMaximum ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Size != sizeof(EFI_IP4_CONFIG2_POLICY)) return EFI_BAD_BUFFER_SIZE;
  EFI_IP4_CONFIG2_POLICY Policy;
  std::memcpy(&Policy, Data, sizeof(Policy));
  if (Policy >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  if (Policy != Card.Policy) {
    Card.Policy = Policy;
    Card.LooksSinceDhcp = 0;
    if (Policy == Ip4Config2PolicyStatic) Card.HasAddress = false;
  }
  return EFI_SUCCESS;
}

// GetData: the policy or the interface information, which holds an address once DHCP has given one.
EFI_STATUS EFIAPI ConfigGetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size,
                                VOID *Data) {
  if (This == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  FakeHttpCard::State &Card = CardOfConfig(This);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Card.Enter(Member::GetData, &Status)) return Status;
  if (Type == Ip4Config2DataTypePolicy) {
    if (*Size < sizeof(EFI_IP4_CONFIG2_POLICY)) {
      *Size = sizeof(EFI_IP4_CONFIG2_POLICY);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(Data, &Card.Policy, sizeof(Card.Policy));
    *Size = sizeof(EFI_IP4_CONFIG2_POLICY);
    return EFI_SUCCESS;
  }
  if (Type != Ip4Config2DataTypeInterfaceInfo) return Type < Ip4Config2DataTypeMaximum ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  if (*Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
    *Size = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Card.Policy == Ip4Config2PolicyDhcp && !Card.HasAddress && Card.DhcpLooks != 0 &&
      ++Card.LooksSinceDhcp >= Card.DhcpLooks) {
    Card.HasAddress = true;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info{};
  const char16_t Name[] = u"eth0";
  std::memcpy(Info.Name, Name, sizeof(Name));
  Info.IfType = 1;
  Info.HwAddressSize = 6;
  std::memcpy(Info.HwAddress.Addr, Card.Mac.data(), 6);
  if (Card.HasAddress) {
    Info.StationAddress = {{10, 0, 2, 15}};
    Info.SubnetMask = {{255, 255, 255, 0}};
  }
  std::memcpy(Data, &Info, sizeof(Info));
  *Size = sizeof(Info);
  return EFI_SUCCESS;
}

// RegisterDataNotify and UnregisterDataNotify: EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ConfigNotify(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
  return EFI_UNSUPPORTED;
}

}  // namespace

FakeHttpCard::FakeHttpCard(FakeFirmware &Firmware, const std::array<UINT8, 6> &Mac, bool HasAddress,
                           bool WithIp4Config)
    : State_(std::make_unique<State>()) {
  State_->Firmware = &Firmware;
  State_->Mac = Mac;
  State_->HasAddress = HasAddress;
  State_->WithIp4Config = WithIp4Config;
  State_->Binding = {{CreateChild, DestroyChild}, State_.get()};
  State_->Config = {{ConfigSetData, ConfigGetData, ConfigNotify, ConfigNotify}, State_.get()};
  Firmware.Install(&State_->Handle, gEfiHttpServiceBindingProtocolGuid, &State_->Binding.Protocol);
  if (WithIp4Config) Firmware.Install(&State_->Handle, gEfiIp4Config2ProtocolGuid, &State_->Config.Protocol);
}

FakeHttpCard::~FakeHttpCard() {
  if (gLiveState == nullptr) return;
  for (auto &Child : State_->Children) {
    if (Child->Live && Child->Handle != nullptr) gLiveState->RemoveInterface(Child->Handle, gEfiHttpProtocolGuid);
  }
  gLiveState->RemoveInterface(State_->Handle, gEfiHttpServiceBindingProtocolGuid);
  if (State_->WithIp4Config) gLiveState->RemoveInterface(State_->Handle, gEfiIp4Config2ProtocolGuid);
}

EFI_HANDLE FakeHttpCard::Handle() const { return State_->Handle; }
void FakeHttpCard::DhcpAfter(UINTN Looks) { State_->DhcpLooks = Looks; }
bool FakeHttpCard::HasAddress() const { return State_->HasAddress; }
EFI_IP4_CONFIG2_POLICY FakeHttpCard::Policy() const { return State_->Policy; }
void FakeHttpCard::AnswerInTurn(const std::vector<UINT32> &Codes) { State_->InTurn = Codes; }
void FakeHttpCard::Down(EFI_STATUS Status) {
  State_->IsDown = true;
  State_->DownStatus = Status;
}
void FakeHttpCard::Silent() { State_->IsSilent = true; }
const std::map<std::string, std::string> &FakeHttpCard::Files() const { return State_->Files; }
void FakeHttpCard::AddFile(const std::string &Path, const std::string &Body) { State_->Files[Path] = Body; }
const std::vector<HttpRequest> &FakeHttpCard::Requests() const { return State_->Requests; }
void FakeHttpCard::FailMember(Member M, UINTN Nth, EFI_STATUS Status) { State_->Failures.push_back({M, Nth, Status}); }
void FakeHttpCard::FailMemberAlways(Member M, EFI_STATUS Status) { State_->Failures.push_back({M, 0, Status}); }
UINTN FakeHttpCard::Calls(Member M) const { return State_->Counts[static_cast<size_t>(M)]; }

UINTN FakeHttpCard::LiveChildren() const {
  UINTN Count = 0;
  for (const auto &Child : State_->Children) Count += Child->Live ? 1 : 0;
  return Count;
}

UINTN FakeHttpCard::ConfiguredChildren() const {
  UINTN Count = 0;
  for (const auto &Child : State_->Children) Count += Child->Live && Child->Configured ? 1 : 0;
  return Count;
}

UINTN FakeHttpCard::PendingTokens() const {
  UINTN Count = 0;
  for (const auto &Child : State_->Children) Count += Child->Pending.size();
  return Count;
}

}  // namespace fake
