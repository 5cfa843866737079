#!/usr/bin/env python3
"""The settings keys of launcher.cfg, one table: the launcher's table (settings/settings.h, printed by
the host program settings_keys built from it) against the runner's reader (emulator/launcher_settings.py),
both readers over one table of inputs, and every list of keys held to the launcher's table: the runner's
settings text, the stick's commented settings file and the table in docs/stick.md; and the runner reading
a stick's settings as the launcher will. Usage: launcher_settings_test.py SETTINGS_KEYS_PROGRAM. Silent
on success."""

import os
import re
import subprocess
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

# Inputs for both readers: the file's framing (byte-order marks, line ends, comments, the size limit) and
# each kind of value, taken and refused.
INPUTS = [
    b"",
    b"\n\n# only comments\r\n#cycles=0\n",
    b"\xef\xbb\xbfmachine-lines=serial-or-console\r\n",
    b"\xef\xbb\xbf\xef\xbb\xbfcycles=2\n",
    b"\xff\xfec\x00y\x00",
    b"\xfe\xff\x00c",
    b"\xef\xbb",
    b"cycles=3\r\r\n",
    b"cycles=3\rwhen-done=power-off\n",
    b"cycles=1000\nwhen-done=power-off\nsave-flash=yes\npreload-service=yes\nwait-for-flash=yes\n",
    b"bios-version=  1.02 build 7 \nruntime-files=/Tools\n",
    b"bios-version=\n",
    b"bios-version=" + b"v" * 127 + b"\n",
    b"bios-version=" + b"v" * 128 + b"\n",
    b"bios-version=a\tb\n",
    b"bios-version=caf\xc3\xa9\n",
    b"bios-version=1\nbios-version=1\n",
    b"runtime-files=\n",
    b"runtime-files=" + b"r" * 127 + b"\n",
    b"runtime-files=" + b"r" * 128 + b"\n",
    b"runtime-files=a b\n",
    b"runtime-files=/\nmachine-lines=serial\n",
    b"runtime-files=a//b\n",
    b"runtime-files=a/../b\n",
    b"runtime-files=./a\n",
    b"runtime-files=/con.txt\n",
    b"runtime-files=x/Com9\n",
    b"runtime-files=COM0/LPT10/CONSOLE\n",
    b"cycles=0\n",
    b"cycles=01\n",
    b"cycles=1001\n",
    b"cycles=99999\n",
    b"cycles=-1\n",
    b"cycles=\n",
    b"cycles 3\n",
    b"=3\n",
    b"Cycles=3\n",
    b"cycles =3\n",
    b"speed=fast\n",
    b"when-done=reboot\n",
    b"machine-lines=Serial\n",
    b"save-flash=yes\nsave-flash=no\n",
    b"preload-service=yes\n\n\nwait-for-flash=maybe\n",
    b"report-url=http://10.0.2.2:8080/reports/\n",
    b"report-url=http://h/\n",
    b"report-url=http://h/" + b"a" * 117 + b"/\n",
    b"report-url=http://h/" + b"a" * 118 + b"/\n",
    b"report-url=\n",
    b"report-url=https://h/\n",
    b"report-url=http:///x/\n",
    b"report-url=http://user@h/\n",
    b"report-url=http://h:0/\n",
    b"report-url=http://h:65536/\n",
    b"report-url=http://h:123456/\n",
    b"report-url=http://h:/\n",
    b"report-url=http://h\n",
    b"report-url=http://h/a\n",
    b"report-url=http://h/a//\n",
    b"report-url=http://h/a/../\n",
    b"report-url=http://h/a%2F/\n",
    b"report-url=http://h/a/x?y/\n",
    b"#" * 4096,
    b"#" * 4097,
]


def launcher_table():
    """Returns the launcher's table of keys as Key rows."""
    output = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True,
                            universal_newlines=True).stdout
    rows = []
    for row in output.splitlines():
        name, kind, most, off, on, default, user, people, refusal = [None if field == "-" else field
                                                                     for field in row.split("\t")]
        rows.append(launcher_settings.Key(name, kind, int(most), off, on, default, user, people == "yes", refusal))
    return rows


def launcher_reads(data):
    """Returns what the launcher's parser makes of the bytes `data`, as launcher_settings.Settings."""
    with tempfile.TemporaryDirectory(prefix="settings-test-") as work:
        path = os.path.join(work, "launcher.cfg")
        with open(path, "wb") as handle:
            handle.write(data)
        output = subprocess.run([PROGRAM, "--parse", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                check=True).stdout.decode("ascii")
    first, *rows = output.split("\n")[:-1]
    if first.startswith("refused\t"):
        _, line, reason = first.split("\t")
        return launcher_settings.Settings(launcher_settings.defaults(), (int(line), reason))
    return launcher_settings.Settings(dict(row.split("\t", 1) for row in rows))


class OneTable(unittest.TestCase):
    """The runner's table and reader are the launcher's."""

    def test_the_runners_table_is_the_launchers(self):
        self.assertEqual(launcher_table(), list(launcher_settings.KEYS))

    def test_both_readers_take_and_refuse_alike(self):
        for data in INPUTS:
            with self.subTest(data=data[:60]):
                launcher, ours = launcher_reads(data), launcher_settings.parse(data)
                self.assertEqual((ours.values, ours.refused), (launcher.values, launcher.refused))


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
                wanted = launcher_settings.defaults()
                wanted.update(expected)
                self.assertEqual(read.values, wanted)

    def test_the_sticks_settings_file_offers_each_key_for_people_at_its_default(self):
        read = launcher_reads(make_stick.STICK_SETTINGS.encode("ascii"))
        self.assertIsNone(read.refused)
        self.assertEqual(read.values, launcher_settings.defaults())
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
                disks.stick_disk(self.stick, OVMF, Progress())
        # A file the launcher refuses leaves it at its defaults: it will not wait.
        self.put_settings(b"wait-for-flash=yes\ncycles=0\n")
        self.assertEqual(disks.stick_disk(self.stick, OVMF, Progress()), (self.offset, set()))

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
                self.assertEqual(disks.stick_disk(self.stick, UBOOT, progress), (self.offset, set()))
                self.assertEqual(any("serial port only" in said for said in progress.said), serial_only)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    quiet_unittest.run(__name__)
