// Tests of the fake network card: the HTTP child's life (made, configured, destroyed), a PUT that the
// server stores and one it refuses, the order the firmware insists on, the card's address by DHCP,
// and injected failures of its members. Status codes are HTTP's (RFC 9110); the protocol's values
// and statuses those of the UEFI specification.
#include "fake/fake_network.h"

#include <gtest/gtest.h>

namespace {

using fake::FakeFirmware;
using fake::FakeHttpCard;
using Member = FakeHttpCard::Member;

constexpr EFI_TPL TPL_CALLBACK = 8;
// EFI_HTTP_STATUS_CODE values as the UEFI specification numbers them.
constexpr UINT32 HTTP_STATUS_201_CREATED = 4;
constexpr UINT32 HTTP_STATUS_409_CONFLICT = 26;

class FakeCardTest : public testing::Test {
 protected:
  FakeCardTest() {
    EXPECT_EQ(Bs->HandleProtocol(Card.Handle(), &gEfiHttpServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
              EFI_SUCCESS);
  }

  // Makes a child and returns its HTTP protocol, configured when Configure is true.
  EFI_HTTP_PROTOCOL *Child(bool Configure = true) {
    EXPECT_EQ(Binding->CreateChild(Binding, &ChildHandle), EFI_SUCCESS);
    EFI_HTTP_PROTOCOL *Http = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(ChildHandle, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Http)), EFI_SUCCESS);
    if (Configure) EXPECT_EQ(Http->Configure(Http, &Config), EFI_SUCCESS);
    return Http;
  }

  // Sends a PUT of Body to Url and reads the answer's protocol value; returns the response token's status.
  EFI_STATUS Put(EFI_HTTP_PROTOCOL *Http, const char16_t *Url, std::string Body, UINT32 *Value) {
    std::string Length = std::to_string(Body.size());
    EFI_HTTP_HEADER Headers[] = {{const_cast<CHAR8 *>("Host"), const_cast<CHAR8 *>("10.0.2.2")},
                                 {const_cast<CHAR8 *>("Content-Length"), const_cast<CHAR8 *>(Length.c_str())}};
    EFI_HTTP_REQUEST_DATA Request = {HttpMethodPut, const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(Url))};
    EFI_HTTP_MESSAGE Message = {};
    Message.Data.Request = &Request;
    Message.HeaderCount = 2;
    Message.Headers = Headers;
    Message.BodyLength = Body.size();
    Message.Body = Body.data();
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_SUCCESS);
    EFI_HTTP_TOKEN Token = {Event, EFI_NOT_READY, &Message};
    EXPECT_EQ(Http->Request(Http, &Token), EFI_SUCCESS);
    EXPECT_EQ(Bs->CheckEvent(Event), EFI_NOT_READY) << "a request completes on a Poll";
    EXPECT_EQ(Http->Poll(Http), EFI_SUCCESS);
    EXPECT_EQ(Bs->CheckEvent(Event), EFI_SUCCESS);
    EXPECT_EQ(Token.Status, EFI_SUCCESS);
    EFI_HTTP_RESPONSE_DATA ResponseData = {};
    EFI_HTTP_MESSAGE Response = {};
    Response.Data.Response = &ResponseData;
    Token = {Event, EFI_NOT_READY, &Response};
    EXPECT_EQ(Http->Response(Http, &Token), EFI_SUCCESS);
    EXPECT_EQ(Http->Poll(Http), EFI_SUCCESS);
    EXPECT_EQ(Bs->CheckEvent(Event), EFI_SUCCESS);
    *Value = ResponseData.StatusCode;
    EXPECT_EQ(Response.HeaderCount, 1u);
    EXPECT_TRUE(Fw.Block(Response.Headers).has_value()) << "the headers are firmware pool the caller frees";
    Bs->FreePool(Response.Headers);
    Bs->CloseEvent(Event);
    return Token.Status;
  }

  FakeFirmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  FakeHttpCard Card{Fw, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, true};
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE ChildHandle = nullptr;
  EFI_HTTPv4_ACCESS_POINT Access = {TRUE, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, 0};
  EFI_HTTP_CONFIG_DATA Config = {HttpVersion11, 5000, FALSE, {&Access}};
};

TEST_F(FakeCardTest, APutIsStoredOnceAndTheSameNameIsRefused) {
  EFI_HTTP_PROTOCOL *Http = Child();
  UINT32 Value = 0;
  EXPECT_EQ(Put(Http, u"http://10.0.2.2:8080/reports/a.txt", "first", &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, HTTP_STATUS_201_CREATED);
  EXPECT_EQ(Put(Http, u"http://10.0.2.2:8080/reports/a.txt", "second", &Value), EFI_HTTP_ERROR);
  EXPECT_EQ(Value, HTTP_STATUS_409_CONFLICT);
  std::map<std::string, std::string> Expected = {{"/reports/a.txt", "first"}};
  EXPECT_EQ(Card.Files(), Expected);
  ASSERT_EQ(Card.Requests().size(), 2u);
  EXPECT_EQ(Card.Requests()[1].Body, "second");
  EXPECT_EQ(Binding->DestroyChild(Binding, ChildHandle), EFI_SUCCESS);
  EXPECT_EQ(Card.LiveChildren(), 0u);
  EXPECT_FALSE(Fw.HasProtocol(ChildHandle, gEfiHttpProtocolGuid));
  EXPECT_EQ(Binding->DestroyChild(Binding, ChildHandle), EFI_INVALID_PARAMETER);
}

TEST_F(FakeCardTest, TheFirmwareInsistsOnItsOrder) {
  EFI_HTTP_PROTOCOL *Http = Child(false);
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_SUCCESS);
  EFI_HTTP_REQUEST_DATA Request = {HttpMethodPut, const_cast<CHAR16 *>(u"http://h/a.txt")};
  EFI_HTTP_MESSAGE Message = {};
  Message.Data.Request = &Request;
  EFI_HTTP_TOKEN Token = {Event, EFI_NOT_READY, &Message};
  EXPECT_EQ(Http->Request(Http, &Token), EFI_NOT_STARTED);
  EXPECT_EQ(Http->Poll(Http), EFI_NOT_STARTED);
  EFI_HTTP_CONFIG_DATA Six = Config;
  Six.LocalAddressIsIPv6 = TRUE;
  EXPECT_EQ(Http->Configure(Http, &Six), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Http->Configure(Http, &Config), EFI_SUCCESS);
  EXPECT_EQ(Http->Configure(Http, &Config), EFI_ALREADY_STARTED);
  EXPECT_EQ(Http->Response(Http, &Token), EFI_ACCESS_DENIED) << "no request was answered";
  EFI_HTTP_TOKEN NoEvent = {nullptr, EFI_NOT_READY, &Message};
  EXPECT_EQ(Http->Request(Http, &NoEvent), EFI_INVALID_PARAMETER);
  Request.Url = const_cast<CHAR16 *>(u"ftp://h/a.txt");
  EXPECT_EQ(Http->Request(Http, &Token), EFI_INVALID_PARAMETER);
  Request.Url = const_cast<CHAR16 *>(u"http://h/a.txt");
  EXPECT_EQ(Http->Request(Http, &Token), EFI_SUCCESS);
  EXPECT_EQ(Http->Request(Http, &Token), EFI_ACCESS_DENIED) << "the token is queued already";
  EXPECT_EQ(Card.PendingTokens(), 1u);
  EXPECT_EQ(Http->Cancel(Http, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Http->Cancel(Http, &Token), EFI_NOT_FOUND);
  EXPECT_TRUE(Card.Requests().empty());
  Bs->CloseEvent(Event);
}

TEST_F(FakeCardTest, TheCardsAddressComesByDhcpOnceAskedFor) {
  FakeHttpCard Bare(Fw, {2, 0, 0, 0, 0, 1}, false);
  Bare.DhcpAfter(2);
  EFI_IP4_CONFIG2_PROTOCOL *Ip = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Bare.Handle(), &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Ip)),
            EFI_SUCCESS);
  EFI_IP4_CONFIG2_INTERFACE_INFO Info = {};
  UINTN Size = 4;
  EXPECT_EQ(Ip->GetData(Ip, Ip4Config2DataTypeInterfaceInfo, &Size, &Info), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(Info));
  EXPECT_EQ(Ip->GetData(Ip, Ip4Config2DataTypeInterfaceInfo, &Size, &Info), EFI_SUCCESS);
  EXPECT_EQ(Info.HwAddressSize, 6u);
  EXPECT_EQ(Info.HwAddress.Addr[5], 1);
  EXPECT_EQ(Info.StationAddress.Addr[0], 0) << "no address while the policy is static";
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  EXPECT_EQ(Ip->SetData(Ip, Ip4Config2DataTypePolicy, 1, &Policy), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Ip->SetData(Ip, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);
  EXPECT_EQ(Ip->GetData(Ip, Ip4Config2DataTypeInterfaceInfo, &Size, &Info), EFI_SUCCESS);
  EXPECT_FALSE(Bare.HasAddress());
  EXPECT_EQ(Ip->GetData(Ip, Ip4Config2DataTypeInterfaceInfo, &Size, &Info), EFI_SUCCESS);
  EXPECT_TRUE(Bare.HasAddress());
  EXPECT_EQ(Info.StationAddress.Addr[0], 10);
}

TEST_F(FakeCardTest, AnInjectedFailureReplacesTheCallAndIsCounted) {
  Card.FailMember(Member::CreateChild, 2, EFI_OUT_OF_RESOURCES);
  EFI_HTTP_PROTOCOL *Http = Child(false);
  EFI_HANDLE Second = nullptr;
  EXPECT_EQ(Binding->CreateChild(Binding, &Second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Second, nullptr);
  EXPECT_EQ(Card.LiveChildren(), 1u);
  Card.FailMemberAlways(Member::Configure, EFI_DEVICE_ERROR);
  EXPECT_EQ(Http->Configure(Http, &Config), EFI_DEVICE_ERROR);
  EXPECT_EQ(Http->Configure(Http, &Config), EFI_DEVICE_ERROR);
  EXPECT_EQ(Card.ConfiguredChildren(), 0u);
  EXPECT_EQ(Card.Calls(Member::Configure), 2u);
  EXPECT_EQ(Card.Calls(Member::CreateChild), 2u);
}

}  // namespace
