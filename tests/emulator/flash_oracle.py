"""An independent reading of the two Boot ROM checks, applied to the firmware
file that QEMU maps as the code flash. The code flash ends at 4 GiB, so the
byte at physical address A is the file's byte at A - (4 GiB - file size); below
it nothing is mapped."""

import struct

BOOT_ROM_BASE = 0xFFE00000
MAC_RECORD_ADDRESS = 0xFFFFFF00
TOP = 1 << 32

MESSAGES = {
    0x40000000: "Main Checksum Failed",
    0x40000001: "Primary Checksum Signature Not Found",
    0x40000002: "Recovery Checksum Signature Not Found",
    0x40000003: "Configuration Checksum Signature Not Found",
    0x40000004: "Recovery Checksum Failed",
    0x40000005: "Configuration Checksum Failed",
    0x40000006: "FFFE0000 Checksum Signature Not Found",
    0x40000007: "FFFE0000 Checksum Failed",
    0x40000008: "Boot ROM MAC Address Magic Number Not Found",
    0x40000009: "Boot ROM MAC Address Checksum Failed",
}
NAMES = {1: "Boot ROM Checksum Test", 2: "Boot ROM FW GUID MAC Addr Checksum Test"}

# (signature code, header-sum code) of the four volumes in walking order.
_VOLUME_CODES = [(0x40000001, 0x40000000), (0x40000002, 0x40000004), (0x40000003, 0x40000005),
                 (0x40000006, 0x40000007)]


class Flash:
    """The code flash as the processor sees it; addresses outside it read as None."""

    def __init__(self, path):
        with open(path, "rb") as handle:
            self.data = handle.read()
        self.base = TOP - len(self.data)

    def read(self, address, size):
        """Returns `size` bytes at the physical address; raises ValueError outside the flash."""
        offset = address - self.base
        if offset < 0 or offset + size > len(self.data):
            raise ValueError("address 0x%X lies outside the code flash" % address)
        return self.data[offset:offset + size]


def volumes_code(flash):
    """Returns the result of the volume walk from 0xFFE00000: 0 or its failure code."""
    start = BOOT_ROM_BASE
    for signature_code, sum_code in _VOLUME_CODES:
        try:
            header = flash.read(start, 64)
        except ValueError:
            # Below a flash smaller than 2 MiB nothing is mapped: no signature there.
            return signature_code
        length, = struct.unpack_from("<I", header, 32)
        signature, = struct.unpack_from("<I", header, 40)
        if signature != 0x4856465F:
            return signature_code
        if sum(struct.unpack("<32H", header)) & 0xFFFF:
            return sum_code
        start = (start + length) & 0xFFFFFFFF
    return 0


def mac_code(flash):
    """Returns the result of the MAC-address record check at 0xFFFFFF00: 0 or its failure code."""
    record = flash.read(MAC_RECORD_ADDRESS, 8)
    if record[0] != 0xEA:
        return 0x40000008
    total = sum(record[1:7])
    low, high = total & 0xFF, total >> 8
    carry = 1 if low == 0xFF or total == 0x2FE else 0
    return 0 if record[7] == (low + high + carry) & 0xFF else 0x40000009


def expected_results(path):
    """Returns the RESULT rows that the launcher should print for this firmware file."""
    flash = Flash(path)
    rows = []
    for number, code in ((1, volumes_code(flash)), (2, mac_code(flash))):
        rows.append((str(number), NAMES[number], "0x%08X" % code, "PASS" if code == 0 else "FAIL",
                     MESSAGES.get(code, "")))
    return rows
