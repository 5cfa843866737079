// Device-path bytes built in code, node by node, for fixtures and assertions.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "efi.h"

using Bytes = std::vector<UINT8>;

// A node: Type, SubType, a little-endian Length of 4 + the payload, then the payload.
Bytes Node(UINT8 Type, UINT8 SubType, const Bytes &Payload);
// The end-of-path node 7F FF 04 00.
Bytes EndNode();
// The end-of-instance node 7F 01 04 00.
Bytes EndInstanceNode();
// A media file-path node holding Name in UCS-2 with its terminator.
Bytes FilePathNode(const std::u16string &Name);
// A messaging MAC-address node (37 bytes: the address padded to 32 bytes, then the interface type).
Bytes MacNode(const std::array<UINT8, 6> &Address = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, UINT8 IfType = 1);
// A messaging IPv4 node (19 bytes): local and remote address, ports 0, protocol 0, static flag.
Bytes Ipv4Node(const std::array<UINT8, 4> &Local = {10, 0, 0, 2}, const std::array<UINT8, 4> &Remote = {10, 0, 0, 1});
// An ACPI node for the PCI root (HID PNP0A03, UID 0), 12 bytes.
Bytes AcpiRootNode();
// A hardware PCI node, 6 bytes.
Bytes PciNode(UINT8 Device, UINT8 Function);
// A media hard-drive node for a partition, 42 bytes.
Bytes HardDriveNode(UINT32 Partition);

// The nodes laid end to end, with nothing added.
Bytes Concat(std::initializer_list<Bytes> Parts);
// The nodes laid end to end and closed with an end-of-path node.
Bytes PathOf(std::initializer_list<Bytes> Nodes);
// A disk partition's path: PCI root, PCI device 1F.2, hard drive partition 1, end.
Bytes DiskDevicePath();
// A network card's path: PCI root, PCI device 3.0, MAC address, end.
Bytes NetworkDevicePath();

// The path's bytes through its first end-of-path node, walked without the module's code; at most Limit bytes.
Bytes BytesOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 65536);
// The path at the start of Data, for passing fixture bytes to the module.
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(Bytes &Data) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Data.data()); }
