#!/usr/bin/env python3
"""Tests of the console reader: the launcher's machine lines and the enrolment application's, read
back from a serial log. Silent on success; prints the failures otherwise."""

import os
import tempfile
import unittest

from emulator import runner
from emulator.runner import console as console_reader
from tests.emulator import quiet_unittest
from tests.emulator.runner.sample_console import CONSOLE


class ConsoleReader(unittest.TestCase):
    """The console reader keeps only the launcher's own lines and strips terminal escapes."""

    def test_parse(self):
        console = runner.Console(CONSOLE)
        self.assertTrue(console.started and console.done)
        self.assertEqual(console.disk, "0201")
        self.assertEqual(console.presets, {"bios-version": "0x00000000"})
        self.assertEqual(len(console.cycles), 1)
        cycle = console.cycles[0]
        self.assertEqual(cycle.entry, "0x00000000")
        self.assertEqual(cycle.results[0], ("1", "Boot ROM Checksum Test", "0x40000001", "FAIL",
                                            "Primary Checksum Signature Not Found"))
        self.assertEqual(cycle.results[1][3], "PASS")
        self.assertEqual(cycle.attributes, {"class": "BootROM"})
        self.assertEqual(cycle.variables, {"boot-path": "/EFI/diags/"})
        self.assertEqual(cycle.leftovers, ["component-name|module-handle"])
        self.assertFalse(cycle.clean)

    def test_screen_problem(self):
        # The reason for no results as the launcher's screen says it, copied to the serial log.
        refused = " The settings file \\EFI\\diags\\launcher.cfg was refused:\r\r\n"
        said = "the settings file \\EFI\\diags\\launcher.cfg was refused (%s), so the run stopped"
        rows = [
            ("refused, and why", refused + "   line 19: key given twice\r\r\n", said % "line 19: key given twice"),
            ("the log ends at the refusal", refused, said % ""),
            ("the log ends at the refusal, no line feed", refused.rstrip(), said % ""),
            ("the run stopped", " The run stopped: cannot read \\EFI\\diags\\launcher.cfg\r\r\n",
             "the run stopped: cannot read \\EFI\\diags\\launcher.cfg"),
            ("report not saved", " The report could not be saved: the volume is full (0x8000000B)\r\r\n",
             "the report could not be saved: the volume is full (0x8000000B); the results are only on its "
             "screen, copied in the console log"),
            ("no reason", " Boot ROM diagnostics\r\r\n The machine powers off now.\r\r\n", None),
        ]
        for name, log, wanted in rows:
            with self.subTest(name):
                self.assertEqual(runner.console.screen_problem(runner.Console(log)), wanted)

    def test_lines_the_reader_cannot_take_stay_messages(self):
        # A line of a known tag whose fields are not what the launcher writes, or a cycle's line after
        # the run is over, is kept as a message and changes nothing.
        cycle = "LAUNCHER|start\r\nCYCLE|1\r\nRESULT|1|Test|0x00000000|PASS|\r\n"
        rows = [
            ("a probe without a count", "PROBE|many|0x00000000", lambda c: c.probe, None),
            ("memory without a number", "MEMORY|before|lots", lambda c: c.memory, {}),
            ("a result after the run", "RESULT|2|Late|0x00000000|PASS|",
             lambda c: [len(cycle.results) for cycle in c.cycles], [1]),
        ]
        for name, line, read, wanted in rows:
            with self.subTest(name):
                after = name.endswith("after the run")
                console = runner.Console(cycle + ("DONE|return\r\n" + line if after else line + "\r\nDONE|return")
                                         + "\r\n")
                self.assertEqual(read(console), wanted)
                self.assertEqual(console.messages, [line])

    def test_fields_are_read_back_as_given(self):
        console = runner.Console("LAUNCHER|start\r\nCYCLE|1\r\nATTR|firmware-version|A%7CB%25%u20AC\r\n"
                                       "VAR|boot-path|/EFI/%7C/\r\nDONE|return\r\n")
        self.assertEqual(console.cycles[0].attributes, {"firmware-version": "A|B%\u20ac"})
        self.assertEqual(console.cycles[0].variables, {"boot-path": "/EFI/|/"})
        self.assertEqual(runner.unescape_field("100%25%7C%zz%u00"), "100%|%zz%u00")

    def test_end_of_run_lines(self):
        text = CONSOLE.replace("DONE|return\r\n", "REPORT|written|\\results\\run-0003.txt|\\results\\run-0003.json\r\n"
                               "\x1b[0m\x1b[37m\x1b[40mWAIT|key\r\nKEY|0x00000000\r\nDONE|return\r\n")
        console = runner.Console(text)
        self.assertEqual(console.report, ("written", "\\results\\run-0003.txt", "\\results\\run-0003.json"))
        self.assertTrue(console.waited)
        self.assertEqual((console.key, console.done, console.done_as), ("0x00000000", True, "return"))
        failed = runner.Console(CONSOLE.replace("DONE|return", "REPORT|failed|checking the room|0x8000000B\r\n"
                                                              "DONE|power-off"))
        self.assertEqual(failed.report, ("failed", "checking the room", "0x8000000B"))
        self.assertEqual((failed.waited, failed.done_as), (False, "power-off"))


class SecureBootLines(unittest.TestCase):
    """The Secure Boot state, the refusals and the enrolment application's lines are read back."""

    def test_state_and_refusals(self):
        text = CONSOLE.replace("DISK|0201\r\n", "DISK|0201\r\nSECUREBOOT|enforcing|SecureBoot=1|SetupMode=0\r\n"
                               "Secure Boot is on.\r\n")
        text = text.replace("ENTRY|BootRom.efi|0x00000000\r\n", "ENTRY|BootRom.efi|0x8000000F\r\n"
                            "REFUSED|service|0x8000000F|\\EFI\\Drivers\\TestSupport.efi\r\n")
        console = runner.Console(text)
        self.assertEqual((console.secure_boot.mode, console.secure_boot.variables),
                         ("enforcing", {"SecureBoot": "1", "SetupMode": "0"}))
        self.assertEqual(console.refusals, [("service", "0x8000000F", "\\EFI\\Drivers\\TestSupport.efi")])
        self.assertIn("Secure Boot is on.", console.messages)
        self.assertIsNone(runner.Console(CONSOLE).secure_boot)

    def test_enrolment(self):
        good = ("ENROL|db|set|0x00000000\r\n"
                "SECUREBOOT|setup-mode|SecureBoot=0|SetupMode=1\r\n"
                "ENROL|start\r\n"
                "SECUREBOOT|setup-mode|SecureBoot=0|SetupMode=1\r\n"
                "ENROL|db|set|0x00000000\r\n"
                "ENROL|KEK|set|0x00000000\r\n"
                "ENROL|PK|set|0x00000000\r\n"
                "SECUREBOOT|enforcing|SecureBoot=1|SetupMode=0\r\n"
                "ENROL|done|0x00000000\r\n")
        enrolment = runner.Enrolment(good)
        self.assertIsNone(enrolment.failure())
        self.assertEqual([state.mode for state in enrolment.states], ["setup-mode", "enforcing"])
        rows = [
            ("", "never started"),
            (good.replace("ENROL|PK|set|0x00000000", "ENROL|PK|set|0x8000001A"), "PK: set 0x8000001A"),
            (good.replace("ENROL|KEK|set|0x00000000\r\n", "ENROL|KEK|open|0x8000000E\r\n").replace(
                "ENROL|PK|set|0x00000000\r\n", ""), "KEK: open 0x8000000E"),
            (good.replace("ENROL|PK|set|0x00000000\r\n", ""), "PK: not tried"),
            (good.replace("ENROL|done|0x00000000\r\n", ""), "did not finish"),
            (good.replace("ENROL|done|0x00000000", "ENROL|done|0x80000007"), "did not finish"),
        ]
        for text, wanted in rows:
            with self.subTest(wanted=wanted):
                self.assertIn(wanted, runner.Enrolment(text).failure())
        # The x86-64 enrolment application writes every status in 16 digits.
        wide = good.replace("0x00000000", "0x0000000000000000")
        self.assertIsNone(runner.Enrolment(wide).failure())
        self.assertIn("PK: set 0x800000000000001A", runner.Enrolment(
            wide.replace("ENROL|PK|set|0x0000000000000000", "ENROL|PK|set|0x800000000000001A")).failure())

    def test_success_in_either_width(self):
        rows = [("0x00000000", True), ("0x0000000000000000", True), ("0x8000000E", False),
                ("0x800000000000000E", False), ("0x0000000000000001", False), ("0x000000000", False), ("", False),
                (None, False)]
        for status, wanted in rows:
            with self.subTest(status=status):
                self.assertEqual(console_reader.is_success(status), wanted)


class TimedLog(unittest.TestCase):
    """The console log gives each line the time its first byte was read, and reads back as the console was."""

    def test_each_line_has_the_time_its_first_byte_came(self):
        # Read three times: after 0.5 s nothing, after 2.25 s the first line and half the second, then the rest.
        console = b"BdsDxe: loading\r\nLAUNCHER|st" + b"art\r\n\r\n\x1b[2Jpartial"
        arrivals = [(0, 0.5), (29, 2.25), (len(console), 3.125)]
        rows = [
            (console, arrivals, 4.0, b"[   2.250] BdsDxe: loading\r\n[   2.250] LAUNCHER|start\r\n[   3.125] \r\n"
                                     b"[   3.125] \x1b[2Jpartial"),
            # What was read after the last look at the console takes the end's time.
            (console, arrivals[:2], 4.0, b"[   2.250] BdsDxe: loading\r\n[   2.250] LAUNCHER|start\r\n[   4.000] \r\n"
                                         b"[   4.000] \x1b[2Jpartial"),
            (b"", [], 1.0, b""),
            (b"\n\n", [(1, 0.0625), (2, 1234.5)], 1235.0, b"[   0.062] \n[1234.500] \n"),
        ]
        for text, seen, end, wanted in rows:
            with self.subTest(text=text, seen=seen):
                self.assertEqual(runner.console.timed_log(text, seen, end), wanted)

    def test_the_log_reads_back_as_the_console_was(self):
        # A console line that itself starts as a time does keep it: only the log's own time goes.
        console = b"[   1.000] the firmware's own\r\nFAILED|x\r\n\xff\xfe end"
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "console.log")
            with open(log, "wb") as handle:
                handle.write(runner.console.timed_log(console, [(12, 0.1), (len(console), 2.0)], 3.0))
            self.assertEqual(runner.read_log(log), console.decode("latin-1"))
            with open(log, "rb") as handle:
                self.assertTrue(handle.read().startswith(b"[   0.100] [   1.000] the firmware's own\r\n"))


if __name__ == "__main__":
    quiet_unittest.run(__name__)
