#!/usr/bin/env python3
"""Tests of a boot from the network that need no boot: the report line of a pair left on the RAM
disk. Silent on success; prints the failures otherwise."""

import unittest

from emulator import runner
from emulator.runner import network
from tests.emulator import quiet_unittest


class ReportLine(unittest.TestCase):
    """The report line of a network boot whose pair stayed on the RAM disk."""

    def test_where_the_pair_went_or_why_it_was_not_saved(self):
        saved = runner.Console("LAUNCHER|start\r\nREPORT|written|\\results\\run-0001.txt|\\results\\run-0001.json\r\n")
        self.assertEqual(network.network_report_text(saved), "report: \\results\\run-0001.txt and "
                         "\\results\\run-0001.json on the RAM disk the firmware made of the image, gone with it "
                         "at power-off")
        full = runner.Console("LAUNCHER|start\r\nREPORT|failed|checking the volume|0x8000000B|the volume is full\r\n")
        self.assertEqual(network.network_report_text(full), "report: not saved: the volume is full (0x8000000B), "
                         "while checking the volume; nothing was written on the disk")
        self.assertIsNone(network.network_report_text(runner.Console("")))


if __name__ == "__main__":
    quiet_unittest.run(__name__)
