#!/usr/bin/env python3
"""Checks the header trim of the linked images against the linker's own BootRom images (PE32 and PE32+).

Usage: tests/tools/pe_trim_test.py BUILD_DIR

The trimmed copy keeps every section's bytes and loses the DOS program and the
unused data directories; an image whose trim would lose or misplace something is
refused, and what the tool would replace is left alone unless it is a regular file.
"""
import contextlib
import io
import os
import struct
import sys
import tempfile
import unittest

from tools import pe_trim

BUILD = None


def optional_header(data):
    """Returns the file offset of the optional header."""
    return struct.unpack_from("<I", data, 0x3C)[0] + 24


def patched(data, at, value):
    """Returns data with the 32-bit word at `at` set to value."""
    copy = bytearray(data)
    struct.pack_into("<I", copy, at, value)
    return bytes(copy)


# The image sets: folder, the optional header's length up to its data directories and where it counts them
# (PE32: 96 and 92; PE32+: 112 and 108), and the trimmed headers' size: 64 + 4 + 20 bytes, the optional
# header with six directories and three section headers, on the 16-byte file alignment.
IMAGE_SETS = [("image", 96, 92, 352), ("image-x64", 112, 108, 368)]


class PeTrimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = {}
        for folder, fixed, count_at, headers in IMAGE_SETS:
            with open(os.path.join(BUILD, folder, "BootRom.linked.efi"), "rb") as handle:
                cls.images[folder] = (handle.read(), fixed, count_at, headers)
        cls.linked = cls.images["image"][0]

    def test_trim_drops_the_dos_program_and_ten_directories(self):
        for folder, (linked, fixed, count_at, headers) in self.images.items():
            with self.subTest(folder):
                trimmed = pe_trim.trim(linked)
                self.assertEqual(struct.unpack_from("<I", trimmed, 0x3C)[0], 64)
                self.assertEqual(trimmed[64:68], b"PE\0\0")
                optional = optional_header(trimmed)
                self.assertEqual(struct.unpack_from("<I", trimmed, optional + count_at)[0], 6)
                self.assertEqual(struct.unpack_from("<H", trimmed, 64 + 20)[0], fixed + 6 * 8)
                self.assertEqual(struct.unpack_from("<I", trimmed, optional + 60)[0], headers)
                linked_headers = struct.unpack_from("<I", linked, optional_header(linked) + 60)[0]
                self.assertEqual(trimmed[headers:], linked[linked_headers:])
                self.assertEqual(pe_trim.trim(trimmed), trimmed, "a trimmed image stays as it is")

    def test_refuses_what_it_cannot_trim_faithfully(self):
        for folder, (linked, fixed, count_at, _) in self.images.items():
            with self.subTest(folder):
                self.refuses(linked, fixed, count_at)

    def refuses(self, linked, fixed, count_at):
        """Checks that each unfaithful trim of the linked image is refused."""
        optional = optional_header(linked)
        directory = optional + fixed
        self.linked = linked
        cases = {
            "neither PE32 nor PE32+": patched(linked, optional, 0x107),
            "not an image": b"ZM" + self.linked[2:],
            "debug directory in use": patched(self.linked, directory + 8 * 6 + 4, 28),
            "last directory in use": patched(self.linked, directory + 8 * 15, 0x1000),
            "signed": patched(self.linked, directory + 8 * 4 + 4, 0x600),
            "file checksum": patched(self.linked, optional + 64, 0x1234),
            "data behind the last section": self.linked + b"\0" * 16,
            "optional header size not its directories": patched(self.linked, optional + count_at, 15),
        }
        for name, image in cases.items():
            with self.subTest(name):
                with self.assertRaises(pe_trim.TrimError):
                    pe_trim.trim(image)

    def test_replaces_only_a_regular_file(self):
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "in.efi")
            with open(source, "wb") as handle:
                handle.write(self.linked)
            kept = os.path.join(work, "kept")
            with open(kept, "wb") as handle:
                handle.write(b"not to be touched")
            folder = os.path.join(work, "folder.efi")
            os.mkdir(folder)
            link = os.path.join(work, "link.efi")
            os.symlink(kept, link)
            for target in (folder, link):
                with self.subTest(target):
                    with self.assertRaises(pe_trim.TrimError):
                        pe_trim.write_trimmed(source, target)
            self.assertTrue(os.path.isdir(folder))
            with open(kept, "rb") as handle:
                self.assertEqual(handle.read(), b"not to be touched")

            target = os.path.join(work, "out.efi")
            with open(target, "wb") as handle:
                handle.write(b"an older build")
            self.assertEqual(pe_trim.main(["pe_trim.py", source, target]), 0)
            with open(target, "rb") as handle:
                self.assertEqual(handle.read(), pe_trim.trim(self.linked))
            self.assertEqual(sorted(os.listdir(work)), ["folder.efi", "in.efi", "kept", "link.efi", "out.efi"])

            broken = os.path.join(work, "broken.efi")
            with open(broken, "wb") as handle:
                handle.write(self.linked + b"\0" * 16)
            message = io.StringIO()
            with contextlib.redirect_stderr(message):
                self.assertEqual(pe_trim.main(["pe_trim.py", broken, target]), 1)
            self.assertIn("behind its last section", message.getvalue())
            with open(target, "rb") as handle:
                self.assertEqual(handle.read(), pe_trim.trim(self.linked), "a refused image leaves the output")


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
