#!/usr/bin/env python3
"""Tests of the independent reading of the flash that the emulator tests compare against. Silent
on success; prints the failures otherwise."""

import os
import struct
import tempfile
import unittest

from tests.emulator import flash_oracle, quiet_unittest


class FlashOracle(unittest.TestCase):
    """The independent reading of the flash that the emulator tests compare against."""

    def _flash(self, volumes=(), mac=None):
        """Returns a 2 MiB flash image of 0xFF with the given volume headers and MAC record."""
        data = bytearray(b"\xff" * 0x200000)
        offset = 0
        for length in volumes:
            header = bytearray(64)
            struct.pack_into("<Q", header, 32, length)
            struct.pack_into("<I", header, 40, 0x4856465F)
            struct.pack_into("<H", header, 50, (-sum(struct.unpack("<32H", header))) & 0xFFFF)
            data[offset:offset + 64] = header
            offset += length
        if mac is not None:
            data[0x1FFF00:0x1FFF08] = bytes(mac)
        handle = tempfile.NamedTemporaryFile(delete=False)
        handle.write(data)
        handle.close()
        self.addCleanup(os.remove, handle.name)
        return flash_oracle.Flash(handle.name)

    def test_volume_walk(self):
        self.assertEqual(flash_oracle.volumes_code(self._flash()), 0x40000001)
        self.assertEqual(flash_oracle.volumes_code(self._flash([0x100000, 0x80000, 0x60000, 0x20000])), 0)
        self.assertEqual(flash_oracle.volumes_code(self._flash([0x100000, 0x80000])), 0x40000003)

    def test_mac_fold(self):
        rows = [(bytes([0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00]), 0),
                (bytes([0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF]), 0x40000009),
                (bytes([0xEA] + [0xFF] * 7), 0),
                (bytes([0xEA, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01]), 0),
                (bytes([0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00]), 0),
                (bytes([0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x01]), 0x40000009),
                (bytes(8), 0x40000008)]
        for record, wanted in rows:
            with self.subTest(record=record.hex()):
                self.assertEqual(flash_oracle.mac_code(self._flash(mac=record)), wanted)


if __name__ == "__main__":
    quiet_unittest.run(__name__)
