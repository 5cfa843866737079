// The values of the network protocols that cross to the firmware, checked as literal bytes and
// numbers from the UEFI specification, never taken from include/efi_network.h itself: the GUIDs in
// memory order, the method and the configuration values the upload passes.
#include "efi_network.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/status_values.h"

namespace {

using GuidBytes = std::vector<UINT8>;

GuidBytes BytesOf(const EFI_GUID &Guid) {
  const auto *Start = reinterpret_cast<const UINT8 *>(&Guid);
  return GuidBytes(Start, Start + sizeof(Guid));
}

TEST(NetworkInterfaceValues, GuidsInMemoryOrder) {
  EXPECT_EQ(BytesOf(gEfiHttpServiceBindingProtocolGuid),
            (GuidBytes{0xAF, 0xE6, 0xC8, 0xBD, 0xBC, 0xD9, 0x79, 0x43, 0xA7, 0x2A, 0xE0, 0xC4, 0xE7, 0x5D, 0xAE, 0x1C}));
  EXPECT_EQ(BytesOf(gEfiHttpProtocolGuid),
            (GuidBytes{0x9B, 0xB2, 0x59, 0x7A, 0x0B, 0x91, 0x71, 0x41, 0x82, 0x42, 0xA8, 0x5A, 0x0D, 0xF2, 0x5B, 0x5B}));
  EXPECT_EQ(BytesOf(gEfiIp4Config2ProtocolGuid),
            (GuidBytes{0xD1, 0x6E, 0x44, 0x5B, 0x0B, 0xE3, 0xAA, 0x4F, 0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}));
}

TEST(NetworkInterfaceValues, TheNumbersTheUploadPasses) {
  EXPECT_EQ(static_cast<UINT32>(HttpMethodPut), 6u);
  EXPECT_EQ(static_cast<UINT32>(HttpVersion11), 1u);
  EXPECT_EQ(static_cast<UINT32>(Ip4Config2DataTypeInterfaceInfo), 0u);
  EXPECT_EQ(static_cast<UINT32>(Ip4Config2DataTypePolicy), 1u);
  EXPECT_EQ(static_cast<UINT32>(Ip4Config2PolicyDhcp), 1u);
  EXPECT_EQ(EFI_HTTP_ERROR, ErrorStatus(0x23));
  EXPECT_EQ(sizeof(EFI_HTTP_METHOD), 4u);
}

}  // namespace
