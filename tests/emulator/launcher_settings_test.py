#!/usr/bin/env python3
"""The settings keys of launcher.cfg, one table and one parser: the launcher's (settings/settings.h, run
on the host as the build's settings_keys program, which the runner reads a stick's settings with), and
every list of keys held to that table: the runner's settings text, the stick's commented settings file
and the table in docs/stick.md; and the runner reading a stick's settings as the launcher will. Usage:
launcher_settings_test.py SETTINGS_KEYS_PROGRAM. Silent on success."""

import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
from emulator import launcher_settings, make_disk, make_stick
from emulator.runner import disks, options
from emulator.runner.firmware import FIRMWARE
from emulator.runner.outcome import RunError
from tests.emulator import quiet_unittest

PROGRAM = None
OVMF, UBOOT = FIRMWARE["ovmf"], FIRMWARE["u-boot"]


def launcher_table():
    """Returns the launcher's table of keys."""
    return launcher_settings.table(PROGRAM)


def launcher_reads(data):
    """Returns what the launcher's parser makes of the bytes `data`, as launcher_settings.Settings."""
    return launcher_settings.parse(data, PROGRAM)


class OneParser(unittest.TestCase):
    """The runner reads a settings file through the launcher's parser: its framing and its refusals."""

    def test_what_the_launcher_takes_and_refuses(self):
        rows = [
            (b"", {}, None),
            (b"\xef\xbb\xbfmachine-lines=serial-or-console\r\n", {"machine-lines": "serial-or-console"}, None),
            (b"# wait-for-flash=yes\n\nwait-for-flash=yes\n", {"wait-for-flash": "yes"}, None),
            (b"bios-version=  1.0\nruntime-files=/Tools\n", {"bios-version": "  1.0", "runtime-files": "/Tools"}, None),
            (b"wait-for-flash=yes\ncycles=0\n", {}, (2, "cycles must be a number from 1 to 1000")),
            (b"\xff\xfew\x00", {}, (1, "the file is saved as UTF-16 text; save it as ASCII (or UTF-8)")),
            (b"#" * 5000, {}, (0, "settings file larger than 4096 bytes")),
        ]
        for data, given, refused in rows:
            with self.subTest(data=data[:40]):
                read = launcher_reads(data)
                wanted = launcher_settings.defaults(PROGRAM)
                wanted.update(given)
                self.assertEqual((read.values, read.refused), (wanted, refused))

    def test_a_build_without_the_parser_is_said_so(self):
        with tempfile.TemporaryDirectory(prefix="settings-none-") as build:
            with self.assertRaisesRegex(launcher_settings.SettingsError, "could not run"):
                launcher_settings.parse(b"", launcher_settings.program(build))


class EveryListOfKeys(unittest.TestCase):
    """Each list of keys outside the table names the table's keys and values."""

    def test_the_runners_settings_text_is_read_as_written(self):
        cases = [
            ({}, {"cycles": "1", "when-done": "power-off"}),
            ({"bios-version": "  1.0", "runtime-files": "/Tools", "preload_service": True, "cycles": 1000,
              "wait_for_flash": True, "when_done": "wait-key", "machine_lines": "serial-or-console",
              "save_flash": True},
             {"bios-version": "  1.0", "runtime-files": "/Tools", "preload-service": "yes", "cycles": "1000",
              "wait-for-flash": "yes", "when-done": "wait-key", "machine-lines": "serial-or-console",
              "save-flash": "yes"}),
        ]
        for arguments, expected in cases:
            arguments = {name.replace("-", "_"): value for name, value in arguments.items()}
            with self.subTest(arguments=arguments):
                read = launcher_reads(options.settings_text(**arguments).encode("ascii"))
                self.assertIsNone(read.refused)
                wanted = launcher_settings.defaults(PROGRAM)
                wanted.update(expected)
                self.assertEqual(read.values, wanted)

    def test_the_sticks_settings_file_offers_each_key_for_people_at_its_default(self):
        read = launcher_reads(make_stick.STICK_SETTINGS.encode("ascii"))
        self.assertIsNone(read.refused)
        self.assertEqual(read.values, launcher_settings.defaults(PROGRAM))
        for key in launcher_table():
            with self.subTest(key=key.name):
                lines = re.findall(r"^# %s:|^(?:# )?%s=" % (key.name, key.name), make_stick.STICK_SETTINGS, re.M)
                if key.for_people:
                    self.assertGreaterEqual(len(lines), 2, "the stick's file explains and sets (or shows) it")
                else:
                    self.assertEqual(lines, [], "a key for the runner's own disks is not offered to people")

    def test_the_documentations_table_is_the_launchers(self):
        with open(os.path.join(ROOT, "docs", "stick.md"), encoding="utf-8") as handle:
            page = handle.read()
        rows = re.findall(r"^\| `([a-z-]+)` \| ([^|]*) \| ([^|]*) \| ([^|]*) \|$", page, re.M)
        table = launcher_table()
        self.assertEqual([row[0] for row in rows], [key.name for key in table])
        for (name, takes, default, reader), key in zip(rows, table):
            with self.subTest(key=name):
                self.assertEqual(default, "`%s`" % key.default if key.default is not None else "not preset")
                self.assertTrue(reader.startswith("the %s" % key.user), reader)
                self.assertEqual("runner's own disks only" not in reader, key.for_people, reader)
                if key.kind == "words":
                    self.assertEqual(takes, "`%s` or `%s`" % (key.off, key.on))
                elif key.kind == "number":
                    self.assertEqual(takes, "a number from 1 to %d" % key.most)
                else:
                    self.assertIn("%d to %d" % (0 if key.kind == "text" else 1, key.most), takes)


class Progress:
    """Keeps what the runner says."""

    def __init__(self):
        self.said = []

    def say(self, text):
        self.said.append(text)


class StickSettings(unittest.TestCase):
    """The runner reads a stick's settings as the launcher will before it boots it."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="settings-stick-")
        self.stick = os.path.join(self.work.name, "stick.img")
        part = os.path.join(self.work.name, "part.efi")
        with open(part, "wb") as handle:
            handle.write(b"MZ")
        partition = make_stick.partitioned_image(self.stick)
        make_disk.build_disk(self.stick, part, part, part, "", partition=partition)
        self.offset = partition[0] * make_disk.SECTOR_BYTES
        # The runner finds the parser in its build directory.
        self.build = os.path.dirname(os.path.dirname(PROGRAM))

    def tearDown(self):
        self.work.cleanup()

    def put_settings(self, data):
        """Replaces the stick's launcher.cfg with the bytes `data`."""
        local = os.path.join(self.work.name, "launcher.cfg")
        with open(local, "wb") as handle:
            handle.write(data)
        done = make_disk.fat_tool(self.stick, self.offset, "mcopy", "-o", local, "::/" + make_disk.SETTINGS_PATH)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_stick_that_asks_to_wait_for_the_flash_is_refused_at_once(self):
        for data in (b"wait-for-flash=yes\n", b"\xef\xbb\xbf# x\r\nwait-for-flash=yes\r\n"):
            self.put_settings(data)
            with self.subTest(data=data), self.assertRaisesRegex(RunError, r"wait-for-flash=yes"):
                disks.stick_disk(self.stick, OVMF, Progress(), self.build)
        # A file the launcher refuses leaves it at its defaults: it will not wait.
        self.put_settings(b"wait-for-flash=yes\ncycles=0\n")
        self.assertEqual(disks.stick_disk(self.stick, OVMF, Progress(), self.build), (self.offset, set()))

    def test_machine_lines_on_the_console_are_seen_as_the_launcher_sees_them(self):
        cases = [
            (b"\xef\xbb\xbfmachine-lines=serial-or-console\n", False),
            (b"machine-lines=serial-or-console\r\n", False),
            (b"# machine-lines=serial-or-console\n", True),
            (b"machine-lines=serial-or-console\ncycles=0\n", True),
            (b"machine-lines=serial\n", True),
        ]
        for data, serial_only in cases:
            self.put_settings(data)
            progress = Progress()
            with self.subTest(data=data):
                self.assertEqual(disks.stick_disk(self.stick, UBOOT, progress, self.build), (self.offset, set()))
                self.assertEqual(any("serial port only" in said for said in progress.said), serial_only)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    quiet_unittest.run(__name__)
