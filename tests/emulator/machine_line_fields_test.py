#!/usr/bin/env python3
"""A machine line whose number of fields leaves its row of MACHINE_LINES does not build: each case is a
call of MachineLine compiled on its own with the host's compiler, and one field too many or too few
stops the build at the line's check (its message, not another error), while the numbers the row takes
build. Usage: machine_line_fields_test.py COMPILER. Silent on success."""

import os
import subprocess
import sys
import tempfile
import unittest

from tests.emulator import quiet_unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COMPILER = None
CHECK = "the line's number of fields leaves its row of MACHINE_LINES"

# (the call, whether it builds): each tag's row as machine_line.h gives it, one field short of it and
# one beyond it; optional fields count as absent for the fewest and as present for the most.
CASES = [
    ('MachineLine<TAG_LOAD>("BootRom.efi", FieldStatus(EFI_SUCCESS))', True),
    ('MachineLine<TAG_LOAD>("BootRom.efi")', False),
    ('MachineLine<TAG_LOAD>("BootRom.efi", FieldStatus(EFI_SUCCESS), "more")', False),
    ("MachineLine<TAG_CLEAN>()", True),
    ('MachineLine<TAG_CLEAN>("more")', False),
    ('MachineLine<TAG_SETTINGS>("read", "preload-service=no", "cycles=1")', True),
    ('MachineLine<TAG_SETTINGS>("read", "preload-service=no", "cycles=1", "when-done=wait-key")', True),
    ('MachineLine<TAG_SETTINGS>("refused", "line 1")', False),
    ('MachineLine<TAG_SETTINGS>("read", "preload-service=no", "cycles=1", "when-done=wait-key", "more")', False),
    ('MachineLine<TAG_INSTALLED>(FieldIf(TRUE, "a"), FieldIf(FALSE, "b"), FieldIf(TRUE, "c"))', True),
    ('MachineLine<TAG_INSTALLED>(FieldIf(TRUE, "a"), FieldIf(TRUE, "b"), FieldIf(TRUE, "c"), FieldIf(TRUE, "d"))',
     False),
    ('MachineLine<TAG_DRIVER>("BootROM", FieldIf(TRUE, "module-handle"))', True),
    ('MachineLine<TAG_DRIVER>(FieldIf(TRUE, "none"))', False),
    ('MachineLine<TAG_VAR>("TestSupport", FieldJoined("size ", FieldDecimal(2)))', True),
    ('MachineLine<TAG_VAR>(FieldJoined("TestSupport", "|", FieldDecimal(2)))', False),
]


def builds(call):
    """Returns (whether the call builds, what the compiler said)."""
    with tempfile.TemporaryDirectory(prefix="machine-line-") as work:
        source = os.path.join(work, "line.cpp")
        with open(source, "w", encoding="ascii") as handle:
            handle.write('#include "emulator/launcher/machine_line.h"\n\nvoid Write() { %s; }\n' % call)
        done = subprocess.run([COMPILER, "-std=c++17", "-m32", "-fsyntax-only", "-fno-exceptions", "-fno-rtti",
                               "-I", os.path.join(ROOT, "include"), "-I", os.path.join(ROOT, "include", "arch", "ia32"),
                               "-I", ROOT, source],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return done.returncode == 0, done.stderr


class FieldCounts(unittest.TestCase):
    def test_a_line_builds_only_with_a_number_of_fields_its_row_takes(self):
        for call, wanted in CASES:
            with self.subTest(call=call):
                built, said = builds(call)
                self.assertEqual(built, wanted, said)
                if not wanted:
                    self.assertIn(CHECK, said)
                    self.assertEqual(said.count("error:"), 1, said)


if __name__ == "__main__":
    COMPILER = sys.argv.pop(1)
    quiet_unittest.run(__name__)
