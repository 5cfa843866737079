// Device-path bytes built in code.
#include "host/devpath_bytes.h"

// Builds device paths as plain byte vectors, so the expected bytes do not depend on the code under
// test. The node builders with a payload hand it to Node, which puts the 4-byte header in front,
// while the two end nodes are fixed bytes. PathOf joins nodes and closes them; Concat leaves the
// end open. BytesOfPath goes the other way, from a raw pointer back to a vector that can be
// compared.
Bytes Node(UINT8 Type, UINT8 SubType, const Bytes &Payload) {
  // The length counts the header too and has 16 bits, so a payload may hold at most 65531 bytes.
  // MacNode's 33 bytes give 37, stored as 25 00.
  size_t Length = 4 + Payload.size();
  Bytes Result = {Type, SubType, static_cast<UINT8>(Length & 0xFF), static_cast<UINT8>(Length >> 8)};
  Result.insert(Result.end(), Payload.begin(), Payload.end());
  return Result;
}

Bytes EndNode() { return {0x7F, 0xFF, 0x04, 0x00}; }

Bytes EndInstanceNode() { return {0x7F, 0x01, 0x04, 0x00}; }

Bytes FilePathNode(const std::u16string &Name) {
  Bytes Payload;
  for (char16_t C : Name) {
    Payload.push_back(static_cast<UINT8>(C & 0xFF));
    Payload.push_back(static_cast<UINT8>(C >> 8));
  }
  Payload.push_back(0);
  Payload.push_back(0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Payload);
}

Bytes MacNode(const std::array<UINT8, 6> &Address, UINT8 IfType) {
  Bytes Payload(33, 0);
  for (size_t I = 0; I < Address.size(); I++) {
    Payload[I] = Address[I];
  }
  Payload[32] = IfType;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Payload);
}

Bytes Ipv4Node(const std::array<UINT8, 4> &Local, const std::array<UINT8, 4> &Remote) {
  Bytes Payload(Local.begin(), Local.end());
  Payload.insert(Payload.end(), Remote.begin(), Remote.end());
  Payload.resize(15, 0);  // LocalPort, RemotePort, Protocol (2 each), StaticIpAddress
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Payload);
}

Bytes AcpiRootNode() { return Node(ACPI_DEVICE_PATH, 0x01, {0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00}); }

// The function comes before the device in the payload, the reverse of the parameters:
// PciNode(0x1F, 2) stores 02 1F.
Bytes PciNode(UINT8 Device, UINT8 Function) { return Node(HARDWARE_DEVICE_PATH, 0x01, {Function, Device}); }

Bytes HardDriveNode(UINT32 Partition) {
  Bytes Payload(38, 0);
  for (int I = 0; I < 4; I++) {
    Payload[I] = static_cast<UINT8>(Partition >> (8 * I));
  }
  // Byte 5 is the second byte of the little-endian field at 4, so 0x08 there means 0x08 << 8 =
  // 0x800.
  Payload[5] = 0x08;   // PartitionStart: sector 0x800 (UINT64 at 4)
  Payload[14] = 0x01;  // PartitionSize: 0x10000 sectors (UINT64 at 12)
  Payload[20] = 0xA5;  // Signature: 16 bytes at 20
  Payload[36] = 0x02;  // MBRType: GPT
  Payload[37] = 0x02;  // SignatureType: GUID
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Payload);
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Result;
  for (const Bytes &Part : Parts) {
    Result.insert(Result.end(), Part.begin(), Part.end());
  }
  return Result;
}

Bytes PathOf(std::initializer_list<Bytes> Nodes) {
  Bytes Result;
  for (const Bytes &Part : Nodes) {
    Result.insert(Result.end(), Part.begin(), Part.end());
  }
  Bytes End = EndNode();
  Result.insert(Result.end(), End.begin(), End.end());
  return Result;
}

Bytes DiskDevicePath() { return PathOf({AcpiRootNode(), PciNode(0x1F, 2), HardDriveNode(1)}); }

Bytes NetworkDevicePath() { return PathOf({AcpiRootNode(), PciNode(3, 0), MacNode()}); }

Bytes BytesOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  const UINT8 *Data = reinterpret_cast<const UINT8 *>(Path);
  size_t Offset = 0;
  while (Offset + 4 <= Limit) {
    const UINT8 *N = Data + Offset;
    // Masking the top bit lets type 0xFF end the path as well as 0x7F. An end-of-instance node has
    // subtype 0x01 and is walked over.
    if ((N[0] & 0x7F) == 0x7F && N[1] == 0xFF) {
      return Bytes(Data, Data + Offset + 4);
    }
    size_t Length = N[2] + 256u * N[3];
    // A length below 4 cannot cover its own header, and 0 would keep the loop on this node
    // forever.
    if (Length < 4) {
      break;
    }
    Offset += Length;
  }
  // Without an end node the result stops before the malformed node, or at Limit when the last
  // length runs past it.
  return Bytes(Data, Data + (Offset < Limit ? Offset : Limit));
}
