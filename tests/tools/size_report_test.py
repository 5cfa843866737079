#!/usr/bin/env python3
"""Checks the size report and the image code report against the built BootRom.efi.

Usage: tests/tools/size_report_test.py BUILD_DIR

The size report must account for every byte of the image's sections and of its
file, name the objects by their source files, and find the module's routines; the
code report must find the checksum loop reading one 16-bit word a pass, and the
MAC loop one byte, with no call left in either loop (the flash accessor inlined).
"""
import os
import re
import struct
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = None


def run(*command):
    """Runs a report; returns its standard output, failing the test on a non-zero exit."""
    done = subprocess.run([sys.executable, *command], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{command[0]} exited {done.returncode}: {done.stderr}")
    return done.stdout


def sections(path):
    """Returns {name: (virtual size, raw size)} of a PE image, read here independently of the report."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    out = {}
    for i in range(count):
        entry = data[table + 40 * i:table + 40 * (i + 1)]
        name = entry[:8].rstrip(b"\0").decode()
        out[name] = struct.unpack_from("<II", entry, 8)[0], struct.unpack_from("<I", entry, 16)[0]
    return out


class SizeReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = os.path.join(BUILD, "image", "BootRom.efi")
        cls.report = run(os.path.join(ROOT, "tools", "size_report.py"),
                         "--map", os.path.join(BUILD, "image", "BootRom.map"),
                         "--objects", os.path.join(BUILD, "CMakeFiles", "BootRom_efi_objects.dir"), cls.image)

    def test_object_totals_cover_the_sections(self):
        total = re.search(r"^  total\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)$", self.report, re.M)
        self.assertIsNotNone(total, self.report)
        code, rodata, data, bss, whole = map(int, total.groups())
        found = sections(self.image)
        self.assertEqual(code + rodata, found[".text"][0])
        self.assertEqual(data + bss, found[".data"][0])
        self.assertEqual(code + rodata + data + bss, whole)

    def test_file_bytes_add_up(self):
        line = re.search(r"headers (\d+) \+ code and data (\d+) \+ base relocations (\d+) \+ alignment padding (\d+)"
                         r"(?: \+ signature (\d+))? = (\d+) bytes", self.report)
        self.assertIsNotNone(line, self.report)
        headers, contents, relocations, padding, signature, size = (int(g or 0) for g in line.groups())
        self.assertEqual(size, os.path.getsize(self.image))
        self.assertEqual(headers + contents + relocations + padding + signature, size)
        self.assertGreaterEqual(padding, 0)

    def test_objects_are_named_by_their_sources(self):
        table = self.report.split("per object", 1)[1].split("\n\n", 1)[0]
        names = re.findall(r"^  (\S+)\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+$", table, re.M)
        sources = [n for n in names if not n.startswith("(") and n != "total"]
        self.assertIn("module/entry", sources)
        for name in sources:
            self.assertTrue(os.path.exists(os.path.join(ROOT, name + ".cpp")), name)

    def test_routines_are_listed_with_their_objects(self):
        listing = self.report.split("per routine", 1)[1]
        for routine in ("BootRomEntryPoint", "FormatTextV", "RunBootRomChecksumTest", "RunMacAddressChecksumTest"):
            self.assertRegex(listing, rf"\n\s+\d+  code   {routine}\n")
        self.assertRegex(listing, r'rodata u"Boot ROM Checksum Test"')


class ImageCodeTest(unittest.TestCase):
    def test_loops_read_the_flash_in_place(self):
        whole = run(os.path.join(ROOT, "tools", "bench", "image_code.py"), BUILD)
        parts = re.split(r"^== (\S+) \(", whole, flags=re.M)[1:]
        self.assertEqual(parts[0::2], ["IA32", "x86-64"], whole)
        for architecture, report in zip(parts[0::2], parts[1::2]):
            with self.subTest(architecture):
                self.check_loops(report)

    def check_loops(self, report):
        """Checks the checksum loop and the MAC loop of one image's report."""
        for item, width in (("header word", "word"), ("record byte", "byte")):
            loop = re.search(rf"  loop (0x[0-9a-f]+)-(0x[0-9a-f]+): (\d+) instructions and 1 {width} read\(s\) a pass: "
                             rf"[\d.]+ instructions per {item}", report)
            self.assertIsNotNone(loop, report)
            first, last = int(loop.group(1), 16), int(loop.group(2), 16)
            body = [line for line in report.splitlines()
                    if re.match(r"^\s+[0-9a-f]+  ", line) and first <= int(line.split()[0], 16) <= last]
            self.assertEqual(len(body), int(loop.group(3)))
            self.assertFalse([line for line in body if " call " in f" {line.split()[1]} "], body)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    BUILD = sys.argv.pop()
    unittest.main()
