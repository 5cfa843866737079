#!/usr/bin/env python3
"""Tests of the boot's progress lines: the phases the console reaches, each with the time since QEMU
started, and a dot a second between them. Silent on success; prints the failures otherwise."""

import io
import unittest

from emulator import runner
from tests.emulator import quiet_unittest
from tests.emulator.runner.sample_console import CONSOLE


class Clock:
    """A clock that the test moves on."""

    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class ProgressLines(unittest.TestCase):
    """What the runner shows while the emulator runs."""

    def setUp(self):
        self.clock = Clock()
        self.out = io.StringIO()
        self.progress = runner.progress.Progress(self.out, self.clock)

    def test_lines_give_the_time_since_qemu_started_while_it_runs(self):
        self.progress.say("booting OVMF (IA32) in QEMU, time limit 60 s")
        self.clock.now += 7
        self.progress.qemu_started()
        # Read every fifth of a second: nothing for 2.8 s, then the firmware's first bytes, then the launcher.
        consoles = [""] * 14 + ["BdsDxe: loading Boot0001\r\n"] * 5 + [CONSOLE.split("CYCLE|")[0]] * 6
        for console in consoles:
            self.progress.tick(console)
            self.clock.now += 0.2
        self.progress.end()
        self.progress.say("reading the report back")
        self.assertEqual(self.out.getvalue(),
                         "emulator: booting OVMF (IA32) in QEMU, time limit 60 s\n"
                         "emulator: [0.0 s] firmware starting\n"
                         "..\n"
                         "emulator: [2.8 s] firmware booting: console output\n"
                         "emulator: [3.8 s] launcher started\n"
                         ".\n"
                         "emulator: reading the report back\n")

    def test_each_start_of_qemu_counts_from_zero(self):
        for _ in range(2):
            self.progress.qemu_started()
            self.clock.now += 1.25
            self.progress.tick("")
            self.clock.now += 30
            self.progress.end()
        self.assertEqual(self.out.getvalue(), "emulator: [1.2 s] firmware starting\n" * 2)

    def test_nothing_is_shown_without_a_stream(self):
        quiet = runner.progress.Progress(None, self.clock)
        quiet.qemu_started()
        quiet.say("booting")
        quiet.tick(CONSOLE)
        quiet.end()


if __name__ == "__main__":
    quiet_unittest.run(__name__)
