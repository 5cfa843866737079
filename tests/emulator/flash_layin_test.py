#!/usr/bin/env python3
"""Tests of laying a ROM image into the emulated flash that need no boot:
romcheck's report as the runner reads it, the areas refused, the lay-in
against a stand-in debugger stub, the comparison of the verdicts, and a
refused image ending the run before any emulator starts. Silent on success;
prints the failures otherwise."""

import contextlib
import io
import json
import os
import re
import shutil
import tempfile
import unittest

from emulator import flash_layin, runner
from tests.emulator import quiet_unittest
from tests.support import fake_gdb_stub

PASSING = [{"number": 1, "name": "Boot ROM Checksum Test", "code": 0, "message": "", "pass": True},
           {"number": 2, "name": "Boot ROM FW GUID MAC Addr Checksum Test", "code": 0, "message": "", "pass": True}]


def report(ranges, tests=PASSING):
    """Returns a romcheck report holding the tests and (address, data) ranges."""
    return {"tests": tests, "firmware_version": "?", "image_bytes": 2097152, "reads_outside_image": 0,
            "flash_reads": [{"address": a, "bytes": len(d), "data": d.hex()} for a, d in ranges]}


class Reports(unittest.TestCase):
    """romcheck's report is read with care: a report the runner cannot trust is refused."""

    def test_a_good_report(self):
        verdict = flash_layin.Verdict(report([(0xFFE00000, b"\x01\x02"), (0xFFFFFF00, b"\xea")]))
        self.assertEqual(verdict.ranges, [(0xFFE00000, b"\x01\x02"), (0xFFFFFF00, b"\xea")])
        self.assertEqual(verdict.total_bytes(), 3)
        self.assertEqual(verdict.rows(), [("1", "Boot ROM Checksum Test", "0x00000000", "PASS", ""),
                                          ("2", "Boot ROM FW GUID MAC Addr Checksum Test", "0x00000000", "PASS",
                                           "")])

    def test_reports_refused(self):
        good = report([(0xFFE00000, b"\x01")])
        rows = [
            ("no tests", {k: v for k, v in good.items() if k != "tests"}),
            ("no ranges", {k: v for k, v in good.items() if k != "flash_reads"}),
            ("no reads", report([])),
            ("data that is not hex", dict(good, flash_reads=[{"address": 0xFFE00000, "bytes": 1, "data": "zz"}])),
            ("an empty range", dict(good, flash_reads=[{"address": 0xFFE00000, "bytes": 0, "data": ""}])),
            ("past 4 GiB", report([(0xFFFFFFFF, b"\x01\x02")])),
            ("a test without its code", dict(good, tests=[{"number": 1, "name": "x", "message": "", "pass": True}])),
        ]
        for name, document in rows:
            with self.subTest(name):
                with self.assertRaises(flash_layin.FlashError):
                    flash_layin.Verdict(document)


class Explained(unittest.TestCase):
    """The bytes that romcheck's explanation reads are laid in beside the tests' own reads, taken from
    the image as romcheck maps it (erased flash below its first byte), so that the launcher explains
    the emulated flash as romcheck explains the image."""

    def explanation(self, volumes, mac=0xFFFFFF00):
        return {"image_start": 0, "volumes": volumes, "volumes_code": 0, "mac_record": {"address": mac}}

    def test_headers_and_record_from_the_image(self):
        image = bytes(range(256)) * (0x200000 // 256)
        volume = {"address": 0xFFE00000, "header_bytes": 64, "inside_window": True, "header_length": 72,
                  "standard_sum": 0}
        outside = {"address": 0xFFFFFFE0, "header_bytes": 64, "inside_window": False}
        unjudged = dict(volume, address=0xFFF00000, header_length=40, standard_sum=None)
        verdict = flash_layin.Verdict(dict(report([(0xFFE00020, b"\x20\x21\x22\x23"), (0xFFE00028, b"\x28")]),
                                           explanation=self.explanation([volume, unjudged, outside])))
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "image.rom")
            with open(path, "wb") as handle:
                handle.write(image)
            verdict.explained(path)
            # The first header's read ranges join its 72 bytes; the second is summed over 64 bytes only,
            # its HeaderLength being too short for the standard's rule; nothing of the volume outside.
            self.assertEqual(verdict.ranges, [(0xFFE00000, image[:72]), (0xFFF00000, image[0x100000:0x100040]),
                                              (0xFFFFFF00, image[0x1FFF00:0x1FFF08])])
            self.assertEqual(verdict.total_bytes(), 72 + 64 + 8)
            # An image of 1 KiB: the header below it is erased flash, the record is the image's.
            with open(path, "wb") as handle:
                handle.write(image[-1024:])
            short = flash_layin.Verdict(dict(report([(0xFFE00020, b"\xff")]), explanation=self.explanation([volume])))
            short.explained(path)
            self.assertEqual(short.ranges, [(0xFFE00000, b"\xff" * 72), (0xFFFFFF00, image[0x1FFF00:0x1FFF08])])
            # A header that straddles the image's first byte: erased below it, the image's from it on.
            straddling = dict(volume, address=0xFFFFFBE0)
            partly = flash_layin.Verdict(dict(report([(0xFFFFFF00, b"\x00")]),
                                              explanation=self.explanation([straddling])))
            partly.explained(path)
            self.assertEqual(partly.ranges[0], (0xFFFFFBE0, b"\xff" * 32 + image[-1024:-1024 + 40]))

    def test_a_broken_explanation_or_image_is_refused(self):
        # A report without an explanation lays in what the tests read, and nothing more.
        verdict = flash_layin.Verdict(report([(0xFFE00000, b"\x01")]))
        verdict.explained(os.devnull)
        self.assertEqual(verdict.ranges, [(0xFFE00000, b"\x01")])
        for name, explanation in (("no record", {"volumes": []}),
                                  ("a volume without its address", self.explanation([{"inside_window": True}]))):
            with self.subTest(name):
                verdict = flash_layin.Verdict(dict(report([(0xFFE00000, b"\x01")]), explanation=explanation))
                with self.assertRaises(flash_layin.FlashError):
                    verdict.explained(os.devnull)
        verdict = flash_layin.Verdict(dict(report([(0xFFE00000, b"\x01")]), explanation=self.explanation([])))
        with tempfile.TemporaryDirectory() as work, self.assertRaises(flash_layin.FlashError):
            verdict.explained(os.path.join(work, "gone.rom"))

    def test_merged(self):
        rows = [
            ([], []),
            ([(10, b"ab"), (0, b"xy")], [(0, b"xy"), (10, b"ab")]),
            ([(0, b"ab"), (2, b"cd")], [(0, b"abcd")]),                 # touching
            ([(0, b"abcd"), (2, b"XYZW")], [(0, b"abcdZW")]),           # overlapping: the lower one's bytes
            ([(0, b"abcdef"), (1, b"XY")], [(0, b"abcdef")]),           # inside another
        ]
        for ranges, wanted in rows:
            with self.subTest(ranges=ranges):
                self.assertEqual(flash_layin.merged(ranges), wanted)


class Areas(unittest.TestCase):
    """Only the window from 0xFFE00000, which the firmware no longer needs once the launcher waits, is
    written; a range reaching anywhere else refuses the image."""

    def test_refusals(self):
        rows = [
            (0xFFE00000, 64, False),   # the first volume's header
            (0xFFFFFFC0, 64, False),   # a header ending at 4 GiB
            (0xFFFFFF00, 8, False),    # the MAC-address record
            (0xFFDFFFFC, 8, True),     # straddles the window's start
            (0xFFC00000, 64, True),    # the variable store
            (0x00100000, 4, True),     # memory, not flash
        ]
        for address, length, refused in rows:
            with self.subTest(address=hex(address)):
                reasons = flash_layin.refusals([(address, b"\0" * length)])
                self.assertEqual(len(reasons), 1 if refused else 0, reasons)
                if refused:
                    self.assertIn("0x%08X-0x%08X" % (address, address + length - 1), reasons[0])

    def test_the_window_is_the_one_the_module_reads(self):
        header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "boot_flash.h")
        with open(header, encoding="ascii") as handle:
            base = re.findall(r"^constexpr UINT32 BOOT_ROM_BASE = (0x[0-9A-F]+);", handle.read(), re.M)
        self.assertEqual([int(value, 16) for value in base], [flash_layin.BOOT_ROM_BASE])
        self.assertEqual(flash_layin.SAFE_START, flash_layin.BOOT_ROM_BASE)


class LayIn(unittest.TestCase):
    """The bytes and then the flag go in once, when the launcher's wait line shows."""

    WAIT = "LAUNCHER|start\r\nFLASH|wait|0x0012F00C\r\n"

    def _lay_in(self, verdict, **options):
        """Returns a LayIn that talks to a stand-in stub, and the stub."""
        stub = fake_gdb_stub.FakeStub(**options)
        self.addCleanup(stub.close)
        lay_in = flash_layin.LayIn(verdict)
        lay_in.close()
        lay_in.port = stub.port
        return lay_in, stub

    def test_ranges_then_the_flag_once(self):
        verdict = flash_layin.Verdict(report([(0xFFE00000, b"\x5f\x46\x56\x48"), (0xFFFFFF00, b"\xea\x01")]))
        lay_in, stub = self._lay_in(verdict)
        for partial in ("LAUNCHER|start\r\nFLASH|wait|0x0012F0", "LAUNCHER|start\r\nFLASH|wait|0x0012F00C"):
            lay_in.on_console(partial)  # the line is not whole yet
        self.assertEqual(stub.packets, [])
        lay_in.on_console(self.WAIT.replace("FLASH", "\x1b[0m\x1b[37m\x1b[40mFLASH"))
        stub.close()
        self.assertEqual(stub.read(0xFFE00000, 4), b"\x5f\x46\x56\x48")
        self.assertEqual(stub.read(0xFFFFFF00, 2), b"\xea\x01")
        self.assertEqual(stub.read(0x0012F00C, 4), (6).to_bytes(4, "little"))
        writes = [body.split(b",")[0] for body in stub.packets if body.startswith(b"M")]
        self.assertEqual(writes, [b"Mffe00000", b"Mffffff00", b"M12f00c"])
        self.assertEqual(stub.packets[-1], b"D")
        self.assertEqual(lay_in.flag, 0x0012F00C)
        lay_in.on_console(self.WAIT + "FLASH|laid-in|6\r\n")  # nothing more is sent
        self.assertEqual(stub.packets[-1], b"D")

    def test_a_flag_that_is_not_in_memory_below_the_flash(self):
        verdict = flash_layin.Verdict(report([(0xFFE00000, b"\x01")]))
        for flag in ("00000000", "0012F00E", "FFC00000", "FFFFFF00"):
            with self.subTest(flag=flag):
                lay_in, stub = self._lay_in(verdict)
                with self.assertRaises(flash_layin.FlashError):
                    lay_in.on_console("FLASH|wait|0x%s\r\n" % flag)
                self.assertEqual(stub.packets, [])

    def test_flash_that_does_not_take_the_bytes(self):
        def answer(body):
            return b"$00#60" if body.startswith(b"m") else None  # reads back 0x00
        lay_in, stub = self._lay_in(flash_layin.Verdict(report([(0xFFE00000, b"\x01")])), answer=answer)
        with self.assertRaises(flash_layin.FlashError) as failure:
            lay_in.on_console(self.WAIT)
        self.assertIn("did not take the bytes", str(failure.exception))
        self.assertNotIn(b"M12f00c", b" ".join(stub.packets))

    def test_a_stub_that_refuses(self):
        def answer(body):
            return b"$E14#aa" if body.startswith(b"M") else None
        lay_in, _ = self._lay_in(flash_layin.Verdict(report([(0xFFE00000, b"\x01")])), answer=answer)
        with self.assertRaises(flash_layin.FlashError) as failure:
            lay_in.on_console(self.WAIT)
        self.assertIn("refused (E14)", str(failure.exception))


class Comparison(unittest.TestCase):
    """Every cycle's results in firmware must be romcheck's."""

    def test_compare(self):
        verdict = flash_layin.Verdict(report([(0xFFE00000, b"\x01")]))
        passing = "".join("RESULT|%s|%s|%s|%s|%s\r\n" % row for row in verdict.rows())
        failing = passing.replace("|0x00000000|PASS|\r\nRESULT|2", "|0x40000001|FAIL|Primary Checksum Signature "
                                  "Not Found\r\nRESULT|2")
        rows = [
            ([passing], []),
            ([passing, passing], []),
            ([passing, failing], ["cycle 2 in firmware: test 1 FAIL 0x40000001, test 2 PASS 0x00000000",
                                  "romcheck on the same file: test 1 PASS 0x00000000, test 2 PASS 0x00000000"]),
            ([failing, passing, failing, failing],
             ["cycle 1 in firmware: test 1 FAIL 0x40000001, test 2 PASS 0x00000000",
              "and 2 more cycles that differ from romcheck",
              "romcheck on the same file: test 1 PASS 0x00000000, test 2 PASS 0x00000000"]),
        ]
        for cycles, wanted in rows:
            text = "LAUNCHER|start\r\n" + "".join("CYCLE|%d\r\n%s" % (n + 1, c) for n, c in enumerate(cycles))
            with self.subTest(cycles=len(cycles), wanted=wanted):
                self.assertEqual(flash_layin.compare(verdict, runner.Console(text + "DONE|return\r\n")), wanted)

    def test_shown(self):
        self.assertEqual(flash_layin.shown("/tmp/a b.rom"), "/tmp/a b.rom")
        self.assertEqual(flash_layin.shown("x\x1b[2J\\y"), "x\\x1B[2J\\x5Cy")
        # A name as romcheck shows it: by its bytes (UTF-8), and a byte that is no UTF-8 as itself.
        self.assertEqual(flash_layin.shown("/tmp/M\u00fcller.rom"), "/tmp/M\\xC3\\xBCller.rom")
        self.assertEqual(flash_layin.shown(os.fsdecode(b"/tmp/\xff.rom")), "/tmp/\\xFF.rom")

    def test_counted(self):
        rows = [(0, "byte", "0 bytes"), (1, "byte", "1 byte"), (2, "range", "2 ranges"), (264, "byte", "264 bytes")]
        for number, unit, wanted in rows:
            with self.subTest(number=number):
                self.assertEqual(flash_layin.counted(number, unit), wanted)


FAKE_ROMCHECK = """#!/bin/sh
cat "$FAKE_ROMCHECK_OUT"
echo "$FAKE_ROMCHECK_ERR" >&2
exit "$FAKE_ROMCHECK_STATUS"
"""

# An emulator that notes its process id, writes the launcher's wait line with FAKE_QEMU_FLAG to its console
# (whose path it reads as QEMU does, a doubled comma standing for one) and never ends. The note comes first:
# the runner may stop it as soon as the line is there.
FAKE_QEMU = """#!/usr/bin/env python3
import os, sys
with open(os.environ["FAKE_QEMU_STARTED"], "w") as started:
    started.write(str(os.getpid()))
for arg in sys.argv:
    if arg.startswith("file,id=console,path="):
        with open(arg.split("path=", 1)[1].replace(",,", ","), "w") as console:
            console.write("LAUNCHER|start\\r\\nFLASH|wait|" + os.environ["FAKE_QEMU_FLAG"] + "\\r\\n")
os.execvp("sleep", ["sleep", "600"])
"""


class RunsEndedEarly(unittest.TestCase):
    """An image that cannot be laid in ends the run before any emulator starts, with romcheck's verdict or
    its error shown instead; a lay-in that fails ends the run with the emulator stopped."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.build = os.path.join(self.work, "build")
        os.makedirs(os.path.join(self.build, "tools", "romcheck"))
        os.makedirs(os.path.join(self.build, "image"))
        for name in ("Launcher.efi", "BootRom.efi", "TestSupport.efi", "DoNothing.efi"):
            with open(os.path.join(self.build, "image", name), "wb") as handle:
                handle.write(b"\0" * 512)
        self._script(os.path.join(self.build, "tools", "romcheck", "romcheck"), FAKE_ROMCHECK)
        self.qemu = self._script(os.path.join(self.work, "qemu"), FAKE_QEMU)
        self.rom = os.path.join(self.work, "image.rom")
        open(self.rom, "wb").close()
        firmware = os.path.join(self.work, "firmware.fd")
        open(firmware, "wb").close()
        saved = (runner.qemu.QEMU, runner.OVMF.CODE, runner.OVMF.VARS)
        self.addCleanup(self._restore, saved)
        runner.qemu.QEMU, runner.OVMF.CODE, runner.OVMF.VARS = self.qemu, firmware, firmware
        self.started = os.path.join(self.work, "qemu-started")

    @staticmethod
    def _restore(saved):
        """Puts back the runner's emulator and firmware files."""
        runner.qemu.QEMU, runner.OVMF.CODE, runner.OVMF.VARS = saved

    @staticmethod
    def _script(path, text):
        """Writes an executable shell script; returns its path."""
        with open(path, "w") as handle:
            handle.write(text)
        os.chmod(path, 0o755)
        return path

    def _run(self, document, status=1, error="", flag="0x0012F00C"):
        """Runs the runner with romcheck answering document (text or a report); returns (status, out, err)."""
        out_file = os.path.join(self.work, "romcheck.out")
        with open(out_file, "w") as handle:
            handle.write(document if isinstance(document, str) else json.dumps(document))
        environment = {"FAKE_ROMCHECK_OUT": out_file, "FAKE_ROMCHECK_ERR": error,
                       "FAKE_ROMCHECK_STATUS": str(status), "FAKE_QEMU_STARTED": self.started,
                       "FAKE_QEMU_FLAG": flag}
        saved = {name: os.environ.get(name) for name in environment}
        os.environ.update(environment)
        try:
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                result = runner.main(["--build-dir", self.build, "--log-dir", os.path.join(self.work, "logs"),
                                      "--flash", self.rom])
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name)
                else:
                    os.environ[name] = value
        return result, out.getvalue(), err.getvalue()

    def test_a_chain_into_the_variable_store_is_refused_with_romchecks_verdict(self):
        failing = [dict(PASSING[0], code=0x40000002, message="Recovery Checksum Signature Not Found", **{"pass": False}),
                   PASSING[1]]
        status, out, err = self._run(report([(0xFFE00000, b"\0" * 64), (0xFFC00020, b"\0" * 4)], failing))
        self.assertEqual(status, runner.EXIT_INCOMPLETE)
        self.assertIn("is not laid into the flash", err)
        self.assertIn("0xFFC00020-0xFFC00023", err)
        self.assertIn("romcheck's verdict on %s instead:" % self.rom, out)
        self.assertIn("0x40000002  Recovery Checksum Signature Not Found", out)
        self.assertFalse(os.path.exists(self.started), "an emulator was started")

    def test_a_failed_lay_in_stops_the_emulator(self):
        # A flag in the flash: the runner refuses to write it once the emulator asks.
        status, _, err = self._run(report([(0xFFE00000, b"\0" * 64)]), flag="0xFFC00000")
        self.assertEqual(status, runner.EXIT_INCOMPLETE)
        self.assertIn("laying the ROM image into the flash failed", err)
        self.assertIn("does not lie in memory below the flash", err)
        with open(self.started) as handle:
            pid = int(handle.read())
        self.assertFalse(os.path.exists("/proc/%d" % pid) and not _zombie(pid), "the emulator outlived the run")

    def test_romcheck_that_cannot_complete(self):
        rows = [("", 2, "romcheck: %s: cannot be read (permission denied)" % self.rom,
                 "emulator: romcheck on %s: cannot be read (permission denied)\n" % self.rom),
                ("not json", 1, "", "not JSON"),
                (json.dumps({"tests": []}), 0, "", "could not be read")]
        for document, code, error, wanted in rows:
            with self.subTest(wanted=wanted):
                status, _, err = self._run(document, code, error)
                self.assertEqual(status, runner.EXIT_INCOMPLETE)
                self.assertIn(wanted, err)
                self.assertFalse(os.path.exists(self.started), "an emulator was started")


def _zombie(pid):
    """Returns whether the process has ended and awaits its reaper."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


if __name__ == "__main__":
    quiet_unittest.run(__name__)
