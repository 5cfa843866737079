// The network boot program's protocols: the PXE base code on the card the machine
// booted from (its MTFTP reads a file by TFTP) and the RAM disk protocol that makes a
// block device of memory. Layouts as IA32 and x64 firmware lay them out.
#pragma once

#include "efi_network.h"
#include "efi_protocols.h"

inline EFI_GUID gEfiPxeBaseCodeProtocolGuid = {0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline EFI_GUID gEfiRamDiskProtocolGuid = {0xAB38A0DF, 0x6873, 0x44A9, {0x87, 0xE6, 0xD4, 0xEB, 0x56, 0x14, 0x84, 0x49}};
// The type of a RAM disk that holds a disk image (a virtual disk).
inline EFI_GUID gEfiVirtualDiskGuid = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};

union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  UINT8 v6[16];
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16, "an IP address is 16 bytes");

enum EFI_PXE_BASE_CODE_TFTP_OPCODE : UINT32 {
  EFI_PXE_BASE_CODE_TFTP_FIRST,
  EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_TFTP_READ_FILE,
  EFI_PXE_BASE_CODE_TFTP_WRITE_FILE,
  EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_MTFTP_READ_FILE,
  EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_LAST
};

// A BOOTP/DHCPv4 packet as the base code keeps it: the fixed header, then the options.
struct EFI_PXE_BASE_CODE_DHCPV4_PACKET {
  UINT8 BootpOpcode;
  UINT8 BootpHwType;
  UINT8 BootpHwAddrLen;
  UINT8 BootpGateHops;
  UINT32 BootpIdent;
  UINT16 BootpSeconds;
  UINT16 BootpFlags;
  UINT8 BootpCiAddr[4];
  UINT8 BootpYiAddr[4];
  UINT8 BootpSiAddr[4];
  UINT8 BootpGiAddr[4];
  UINT8 BootpHwAddr[16];
  UINT8 BootpSrvName[64];
  UINT8 BootpBootFile[128];
  UINT32 DhcpMagik;
  UINT8 DhcpOptions[56];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_DHCPV4_PACKET) == 296, "a DHCPv4 packet's fixed part is 296 bytes");

union EFI_PXE_BASE_CODE_PACKET {
  UINT8 Raw[1472];
  EFI_PXE_BASE_CODE_DHCPV4_PACKET Dhcpv4;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PACKET) == 1472, "a packet is 1472 bytes");

constexpr UINTN EFI_PXE_BASE_CODE_MAX_IPCNT = 8;
constexpr UINTN EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES = 8;
constexpr UINTN EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES = 8;

struct EFI_PXE_BASE_CODE_IP_FILTER {
  UINT8 Filters;
  UINT8 IpCnt;
  UINT16 Reserved;
  EFI_IP_ADDRESS IpList[EFI_PXE_BASE_CODE_MAX_IPCNT];
};

struct EFI_PXE_BASE_CODE_ARP_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_MAC_ADDRESS MacAddr;
};

struct EFI_PXE_BASE_CODE_ROUTE_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_IP_ADDRESS SubnetMask;
  EFI_IP_ADDRESS GwAddr;
};

struct EFI_PXE_BASE_CODE_ICMP_ERROR {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  UINT32 Data;  // the message's identifier and sequence, or its reserved word
  UINT8 Rest[494];
};

struct EFI_PXE_BASE_CODE_TFTP_ERROR {
  UINT8 ErrorCode;
  CHAR8 ErrorString[127];
};

// The TFTP error code of a server that has no file of the name asked for.
constexpr UINT8 TFTP_ERROR_FILE_NOT_FOUND = 1;

struct EFI_PXE_BASE_CODE_MODE {
  BOOLEAN Started;
  BOOLEAN Ipv6Available;
  BOOLEAN Ipv6Supported;
  BOOLEAN UsingIpv6;
  BOOLEAN BisSupported;
  BOOLEAN BisDetected;
  BOOLEAN AutoArp;
  BOOLEAN SendGUID;
  BOOLEAN DhcpDiscoverValid;
  BOOLEAN DhcpAckReceived;
  BOOLEAN ProxyOfferReceived;
  BOOLEAN PxeDiscoverValid;
  BOOLEAN PxeReplyReceived;
  BOOLEAN PxeBisReplyReceived;
  BOOLEAN IcmpErrorReceived;
  BOOLEAN TftpErrorReceived;
  BOOLEAN MakeCallbacks;
  UINT8 TTL;
  UINT8 ToS;
  EFI_IP_ADDRESS StationIp;
  EFI_IP_ADDRESS SubnetMask;
  EFI_PXE_BASE_CODE_PACKET DhcpDiscover;
  EFI_PXE_BASE_CODE_PACKET DhcpAck;
  EFI_PXE_BASE_CODE_PACKET ProxyOffer;
  EFI_PXE_BASE_CODE_PACKET PxeDiscover;
  EFI_PXE_BASE_CODE_PACKET PxeReply;
  EFI_PXE_BASE_CODE_PACKET PxeBisReply;
  EFI_PXE_BASE_CODE_IP_FILTER IpFilter;
  UINT32 ArpCacheEntries;
  EFI_PXE_BASE_CODE_ARP_ENTRY ArpCache[EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES];
  UINT32 RouteTableEntries;
  EFI_PXE_BASE_CODE_ROUTE_ENTRY RouteTable[EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES];
  EFI_PXE_BASE_CODE_ICMP_ERROR IcmpError;
  EFI_PXE_BASE_CODE_TFTP_ERROR TftpError;
};
// The same on both architectures: the mode holds no pointer.
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, StationIp) == 20, "StationIp follows the flags");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, DhcpAck) == 52 + 1472, "DhcpAck follows DhcpDiscover");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, ProxyOffer) == 52 + 2 * 1472, "ProxyOffer follows DhcpAck");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, IpFilter) == 52 + 6 * 1472, "the filter follows the packets");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, ArpCacheEntries) == 52 + 6 * 1472 + 132, "the ARP cache");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, RouteTableEntries) == 9020 + 8 * 48, "the route table");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, IcmpError) == 9408 + 8 * 48, "the ICMP error");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, TftpError) == 9792 + 504, "the TFTP error");
static_assert(sizeof(EFI_PXE_BASE_CODE_MODE) == 10296 + 128, "the mode is 10424 bytes");

// What an MTFTP read listens on; unused by a plain TFTP read.
struct EFI_PXE_BASE_CODE_MTFTP_INFO {
  EFI_IP_ADDRESS MCastIp;
  UINT16 CPort;
  UINT16 SPort;
  UINT16 ListenTimeout;
  UINT16 TransmitTimeout;
};

struct EFI_PXE_BASE_CODE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_START)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_STOP)(EFI_PXE_BASE_CODE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_DHCP)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN SortOffers);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_MTFTP)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                    EFI_PXE_BASE_CODE_TFTP_OPCODE Operation, VOID *BufferPtr,
                                                    BOOLEAN Overwrite, UINT64 *BufferSize, UINTN *BlockSize,
                                                    EFI_IP_ADDRESS *ServerIp, UINT8 *Filename,
                                                    EFI_PXE_BASE_CODE_MTFTP_INFO *Info, BOOLEAN DontUseBuffer);
struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  EFI_PXE_BASE_CODE_START Start;
  EFI_PXE_BASE_CODE_STOP Stop;
  EFI_PXE_BASE_CODE_DHCP Dhcp;
  EFI_VOID_ROUTINE Discover;
  EFI_PXE_BASE_CODE_MTFTP Mtftp;
  EFI_VOID_ROUTINE UdpWrite;
  EFI_VOID_ROUTINE UdpRead;
  EFI_VOID_ROUTINE SetIpFilter;
  EFI_VOID_ROUTINE Arp;
  EFI_VOID_ROUTINE SetParameters;
  EFI_VOID_ROUTINE SetStationIp;
  EFI_VOID_ROUTINE SetPackets;
  EFI_PXE_BASE_CODE_MODE *Mode;
};
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Start) == 8, "the routines follow the 64-bit revision");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mtftp) == 8 + 4 * sizeof(VOID *), "Mtftp is fifth");
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 8 + 12 * sizeof(VOID *), "Mode is last");

struct EFI_RAM_DISK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_RAM_DISK_REGISTER_RAMDISK)(UINT64 RamDiskBase, UINT64 RamDiskSize, EFI_GUID *RamDiskType,
                                                          EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                                                          EFI_DEVICE_PATH_PROTOCOL **DevicePath);
typedef EFI_STATUS(EFIAPI *EFI_RAM_DISK_UNREGISTER_RAMDISK)(EFI_DEVICE_PATH_PROTOCOL *DevicePath);
struct EFI_RAM_DISK_PROTOCOL {
  EFI_RAM_DISK_REGISTER_RAMDISK Register;
  EFI_RAM_DISK_UNREGISTER_RAMDISK Unregister;
};
static_assert(sizeof(EFI_RAM_DISK_PROTOCOL) == 2 * sizeof(VOID *), "two routines");
