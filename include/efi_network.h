// The UEFI network protocols the launcher uploads its reports through: the HTTP
// protocol, reached through its service binding on a network card's handle, and
// the card's IPv4 configuration (to ask for an address by DHCP and to read the
// card's MAC address). Layouts as IA32 and x64 firmware lay them out.
#pragma once

#include "efi_types.h"

inline EFI_GUID gEfiHttpServiceBindingProtocolGuid = {0xBDC8E6AF, 0xD9BC, 0x4379,
                                                      {0xA7, 0x2A, 0xE0, 0xC4, 0xE7, 0x5D, 0xAE, 0x1C}};
inline EFI_GUID gEfiHttpProtocolGuid = {0x7A59B29B, 0x910B, 0x4171, {0x82, 0x42, 0xA8, 0x5A, 0x0D, 0xF2, 0x5B, 0x5B}};
inline EFI_GUID gEfiIp4Config2ProtocolGuid = {0x5B446ED1, 0xE30B, 0x4FAA,
                                              {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};

// The status of a failed HTTP exchange whose server answered with an error (UEFI 2.6 and later).
constexpr EFI_STATUS EFI_HTTP_ERROR = EfiError(35);

struct EFI_SERVICE_BINDING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE ChildHandle);
struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};

struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};

enum EFI_HTTP_VERSION : UINT32 { HttpVersion10, HttpVersion11, HttpVersionUnsupported };

enum EFI_HTTP_METHOD : UINT32 {
  HttpMethodGet,
  HttpMethodPost,
  HttpMethodPatch,
  HttpMethodOptions,
  HttpMethodConnect,
  HttpMethodHead,
  HttpMethodPut,
  HttpMethodDelete,
  HttpMethodTrace,
  HttpMethodMax
};

// The server's status, as the protocol numbers it: each value stands for one HTTP status code (the
// launcher's table in upload.cpp gives the code of each).
enum EFI_HTTP_STATUS_CODE : UINT32 { HTTP_STATUS_UNSUPPORTED_STATUS = 0 };

struct EFI_HTTPv4_ACCESS_POINT {
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS LocalAddress;
  EFI_IPv4_ADDRESS LocalSubnet;
  UINT16 LocalPort;
};

struct EFI_HTTP_CONFIG_DATA {
  EFI_HTTP_VERSION HttpVersion;
  UINT32 TimeOutMillisec;
  BOOLEAN LocalAddressIsIPv6;
  union {
    EFI_HTTPv4_ACCESS_POINT *IPv4Node;
    VOID *IPv6Node;
  } AccessPoint;
};

struct EFI_HTTP_REQUEST_DATA {
  EFI_HTTP_METHOD Method;
  CHAR16 *Url;
};

struct EFI_HTTP_RESPONSE_DATA {
  EFI_HTTP_STATUS_CODE StatusCode;
};

struct EFI_HTTP_HEADER {
  CHAR8 *FieldName;
  CHAR8 *FieldValue;
};

struct EFI_HTTP_MESSAGE {
  union {
    EFI_HTTP_REQUEST_DATA *Request;
    EFI_HTTP_RESPONSE_DATA *Response;
  } Data;
  UINTN HeaderCount;
  EFI_HTTP_HEADER *Headers;
  UINTN BodyLength;
  VOID *Body;
};

struct EFI_HTTP_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  EFI_HTTP_MESSAGE *Message;
};

struct EFI_HTTP_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HTTP_GET_MODE_DATA)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_CONFIGURE)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_REQUEST)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_CANCEL)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_RESPONSE)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_POLL)(EFI_HTTP_PROTOCOL *This);
struct EFI_HTTP_PROTOCOL {
  EFI_HTTP_GET_MODE_DATA GetModeData;
  EFI_HTTP_CONFIGURE Configure;
  EFI_HTTP_REQUEST Request;
  EFI_HTTP_CANCEL Cancel;
  EFI_HTTP_RESPONSE Response;
  EFI_HTTP_POLL Poll;
};

enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
};

enum EFI_IP4_CONFIG2_POLICY : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp, Ip4Config2PolicyMax };

struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[32];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  VOID *RouteTable;
};

struct EFI_IP4_CONFIG2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_SET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_GET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                   EFI_EVENT Event);
struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_NOTIFY UnregisterDataNotify;
};

// Layouts, as the firmware's compiler lays them out on IA32 (4-byte pointers) and x64 (8-byte).
static_assert(sizeof(EFI_HTTPv4_ACCESS_POINT) == 12, "HTTPv4 access point");
static_assert(offsetof(EFI_HTTPv4_ACCESS_POINT, LocalPort) == 10, "HTTPv4 access point's port");
static_assert(offsetof(EFI_HTTP_CONFIG_DATA, LocalAddressIsIPv6) == 8, "HTTP configuration");
static_assert(offsetof(EFI_HTTP_CONFIG_DATA, AccessPoint) == (sizeof(VOID *) == 4 ? 12 : 16), "HTTP configuration");
static_assert(offsetof(EFI_HTTP_MESSAGE, HeaderCount) == sizeof(VOID *), "HTTP message");
static_assert(offsetof(EFI_HTTP_MESSAGE, Body) == 4 * sizeof(VOID *), "HTTP message");
static_assert(offsetof(EFI_HTTP_TOKEN, Message) == 2 * sizeof(VOID *), "HTTP token");
static_assert(offsetof(EFI_HTTP_PROTOCOL, Poll) == 5 * sizeof(VOID *), "HTTP protocol");
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize) == 68, "IPv4 interface information");
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104, "IPv4 interface information");
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == (sizeof(VOID *) == 4 ? 116 : 120),
              "IPv4 interface information");
