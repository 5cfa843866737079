#!/usr/bin/env python3
"""The launcher's machine lines against the runner's console reader: every tag the launcher writes
is one the reader takes, with exactly the numbers of fields the launcher gives it, and the reader
keeps no row for a tag the launcher never writes. The launcher's side is its own table, printed by a host
program built from the header the launcher is built with (machine_lines.cpp), so neither side can
change without this test seeing it; and no launcher source writes a tag as a free text beside the
table, or begins a line other than with MachineLine. Usage: machine_lines_test.py MACHINE_LINES_PROGRAM. Silent on success."""

import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
from emulator.runner import console
from tests.emulator import quiet_unittest

PROGRAM = None

# A string literal that begins a machine line by hand (an upper-case tag and the separator), or a
# line begun with its tag alone, whose fields nothing counts.
FREE_TAG = re.compile(r'"([A-Z][A-Z0-9-]*)\||\bLineTag\(')


def launcher_lines():
    """Returns the launcher's table as {tag: (fewest fields, most fields)}."""
    output = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True,
                            universal_newlines=True).stdout
    rows = {}
    for row in output.splitlines():
        tag, fewest, most = row.split()
        rows[tag] = (int(fewest), int(most))
    return rows


class MachineLines(unittest.TestCase):
    """The two tables of machine lines agree."""

    def test_every_launcher_line_is_read_with_its_fields(self):
        lines = launcher_lines()
        self.assertTrue(lines, "the launcher's table is empty")
        for tag, (fewest, most) in sorted(lines.items()):
            with self.subTest(tag=tag):
                reading = console.LINES.get(tag)
                self.assertIsNotNone(reading, "%s: the console reader has no row for it" % tag)
                self.assertEqual((reading.fewest, reading.most), (fewest, most),
                                 "%s: the launcher writes %d to %d fields after it, the reader takes %s to %s"
                                 % (tag, fewest, most, reading.fewest, reading.most))

    def test_the_reader_reads_no_tag_the_launcher_never_writes(self):
        lines = launcher_lines()
        self.assertEqual(sorted(set(console.LINES) - set(lines)), [])

    def test_no_launcher_source_writes_a_tag_by_hand(self):
        folder = os.path.join(ROOT, "emulator", "launcher")
        by_hand = []
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".cpp", ".h")) or name == "machine_line.h":
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    if not line.lstrip().startswith("//") and FREE_TAG.search(line.split("//", 1)[0]):
                        by_hand.append("%s:%d: %s" % (name, number, line.strip()))
        self.assertEqual(by_hand, [], "lines begun by hand instead of with MachineLine and a row of MACHINE_LINES")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    quiet_unittest.run(__name__)
