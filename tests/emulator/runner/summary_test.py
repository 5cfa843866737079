#!/usr/bin/env python3
"""Tests of what the runner prints of a run: memory, cycles, the verdict and its exit status, the
flash file and the results table. Silent on success; prints the failures otherwise."""

import unittest

from emulator import runner
from tests.emulator import quiet_unittest
from tests.emulator.runner.sample_console import CONSOLE


class Summary(unittest.TestCase):
    """What the runner prints of a run: the memory and cycle lines, the verdict, the flash file and the results."""

    def test_free_memory_and_the_cycles_are_summed_up(self):
        text = "LAUNCHER|start\r\nMEMORY|before|52668\r\n"
        for number in range(1, 6):
            unload = "0x00000000" if number != 3 else "0x80000002"
            load = "0x00000000" if number != 5 else "0x8000000E"
            text += "CYCLE|%d\r\nLOAD|BootRom.efi|%s\r\nENTRY|BootRom.efi|0x00000000\r\nUNLOAD|BootRom.efi|%s\r\n" \
                    "CLEAN\r\n" % (number, load, unload)
        text += "MEMORY|after|52666\r\nDONE|return\r\n"
        console = runner.Console(text)
        self.assertEqual(console.memory, {"before": 52668, "after": 52666})
        self.assertEqual(runner.memory_text(console),
                         "free memory in OVMF (IA32): 52668 pages (205.7 MiB) of conventional memory before the "
                         "first cycle, 52666 after the last: 2 pages less")
        # A loader that keeps pages per load of any image: the module's share is what the loads leave.
        uboot = runner.Console(text.replace("MEMORY|after|52666", "MEMORY|after|52654"))
        self.assertEqual(runner.memory_text(uboot, runner.FIRMWARE["u-boot"]),
                         "free memory in U-Boot's EFI loader (qemu-x86): 52668 pages (205.7 MiB) of conventional "
                         "memory before the first cycle, 52654 after the last: 14 pages less; its loader keeps about "
                         "3 pages per load and unload of any image, 12 for 4 loads of the module, which leaves the "
                         "module's share at 2 pages")
        # Measured with the image that does nothing, loaded as often: that cost is the firmware's.
        probed = runner.Console(text.replace("MEMORY|after|52666", "MEMORY|after|52654") +
                                      "MEMORY|probe-before|52654\r\nMEMORY|probe-after|52639\r\nPROBE|5|0x00000000\r\n")
        for firmware in runner.FIRMWARE.values():
            with self.subTest(firmware=firmware.name):
                self.assertTrue(runner.memory_text(probed, firmware).endswith(
                    "14 pages less; an image that does nothing, loaded and unloaded 5 times, cost 15 pages, so the "
                    "module's share is 2 pages"))
        # A probe that failed measures nothing.
        failed = runner.Console(text + "MEMORY|probe-before|52654\r\nPROBE|0|0x80000003\r\n")
        self.assertTrue(runner.memory_text(failed).endswith("2 pages less"))
        self.assertEqual(runner.cycle_lines(console), [
            "cycles 1 to 2: entry point 0x00000000, unload 0x00000000, nothing left behind",
            "cycle 3: entry point 0x00000000, unload 0x80000002, nothing left behind",
            "cycle 4: entry point 0x00000000, unload 0x00000000, nothing left behind",
            "cycle 5: BootRom.efi not loaded (0x8000000E)"])
        self.assertIsNone(runner.memory_text(runner.Console("LAUNCHER|start\r\nMEMORY|before|1\r\n")))

    def test_verdict(self):
        failing = CONSOLE
        passing = CONSOLE.replace("0x40000001|FAIL|Primary Checksum Signature Not Found", "0x00000000|PASS|")
        rows = [
            (failing, runner.EXIT_FAIL),
            (passing, runner.EXIT_PASS),
            (passing.replace("DONE|return\r\n", ""), runner.EXIT_INCOMPLETE),
            (passing.replace("LAUNCHER|start", "LAUNCHER|gone"), runner.EXIT_INCOMPLETE),
            (passing.replace("DONE", "ABORT|bad settings file|0x80000002\r\nDONE"), runner.EXIT_INCOMPLETE),
            (passing.replace("LOAD|BootRom.efi|0x00000000", "LOAD|BootRom.efi|0x80000003"),
             runner.EXIT_INCOMPLETE),
            ("LAUNCHER|start\r\nCYCLE|1\r\nLOAD|BootRom.efi|0x00000000\r\nENTRY|BootRom.efi|0x8000000E\r\nDONE|return\r\n",
             runner.EXIT_INCOMPLETE),
        ]
        for text, wanted in rows:
            with self.subTest(wanted=wanted, text=text[-80:]):
                self.assertEqual(runner.verdict(runner.Console(text))[0], wanted)

    def test_a_settings_refusal_names_its_line_or_the_file_as_a_whole(self):
        rows = [
            ("SETTINGS|refused|line 3|cycles must be a number from 1 to 1000",
             "launcher.cfg line 3: cycles must be a number from 1 to 1000"),
            ("SETTINGS|refused|line 0|settings file larger than 4096 bytes",
             "launcher.cfg: settings file larger than 4096 bytes"),
            ("SETTINGS|refused|line 0|it is a folder, not a file", "launcher.cfg: it is a folder, not a file"),
            ("SETTINGS|read|preload-service=no|cycles=1", None),
        ]
        for line, wanted in rows:
            with self.subTest(line=line):
                console = runner.Console("LAUNCHER|start\r\n%s\r\n" % line)
                self.assertEqual(runner.summary.settings_refusal_text(console, "launcher.cfg"), wanted)

    def test_flash_file_lines(self):
        console = runner.Console(CONSOLE)
        self.assertIsNone(console.flash_save)
        self.assertIsNone(runner.summary.flash_text(console, "/logs"))
        console = runner.Console(CONSOLE.replace("DONE|return\r\n", "FLASHFILE|failed|flash-0001.rom: writing it failed, "
                                                 "the volume is full (0x8000000B)\r\nDONE|return\r\n"))
        self.assertEqual(console.flash_save, ("failed", "flash-0001.rom: writing it failed, the volume is full "
                                                        "(0x8000000B)"))
        self.assertEqual(runner.summary.flash_text(console, "/logs"), "flash: not saved: flash-0001.rom: writing "
                         "it failed, the volume is full (0x8000000B)")
        console.flash_file = "\\results\\flash-0001.rom"
        self.assertEqual(runner.summary.flash_text(console, "/logs"),
                         "flash: \\results\\flash-0001.rom on the disk, copied to /logs/flash.rom")

    def test_results_table(self):
        table = runner.results_table(runner.Console(CONSOLE)).splitlines()
        self.assertEqual(table[0].split(), ["No.", "Test", "Result", "Code", "Message"])
        self.assertIn("FAIL", table[2])
        self.assertIn("0x40000001", table[2])
        self.assertIn("Primary Checksum Signature Not Found", table[2])
        self.assertIn("PASS", table[3])


if __name__ == "__main__":
    quiet_unittest.run(__name__)
