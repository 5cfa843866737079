#!/usr/bin/env python3
"""Tests of the planted-fault check's reading of its lists and of its check of their rows, on lists and
files made in the test: a row that applies, rows whose old text stands twice or not at all or whose file
is gone, each named by list, row and file, and lists that cannot be read. Silent on success; prints the
failures otherwise."""

import io
import os
import shutil
import tempfile
import unittest

from tests.emulator import quiet_unittest
from tools.mutants import faults

SOURCE = "int Count = 1;\nint Twice = 2;\nint Twice = 2;\nchar Slash = '\\\\';\n\tint Tabbed = 3;\n"


class Rows(unittest.TestCase):
    """Each row of a list either stands in its file exactly once or is named with its list and file."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "lib"))
        with open(os.path.join(self.root, "lib", "count.cpp"), "w") as handle:
            handle.write(SOURCE)

    def _list(self, *rows):
        """Writes a list of `rows` (tab-separated fields each) below the scratch root; returns its path."""
        path = os.path.join(self.root, "faults.tsv")
        with open(path, "w") as handle:
            handle.write("# a comment line\n\n" + "".join(row + "\n" for row in rows))
        return path

    def _check(self, path):
        """Returns (exit status, output) of the rows' check of the list at `path`."""
        out = io.StringIO()
        return faults.check_rows([path], self.root, out), out.getvalue()

    def test_the_fields_are_read_with_their_escapes(self):
        path = self._list("one\tlib/count.cpp\tint Count = 1;\\nint\tint Count = 0;\\nint\tthe count starts at 0",
                          "two\tlib/count.cpp\t'\\\\\\\\'\t'/'\ta slash",
                          "three\tlib/count.cpp\t\\tint Tabbed\tint Tabbed\tno tab")
        read = faults.read_faults(path)
        self.assertEqual([(fault["id"], fault["old"], fault["new"], fault["line"]) for fault in read],
                         [("one", "int Count = 1;\nint", "int Count = 0;\nint", 3), ("two", "'\\\\'", "'/'", 4),
                          ("three", "\tint Tabbed", "int Tabbed", 5)])
        self.assertEqual(self._check(path), (0, ""))

    def test_rows_that_no_longer_apply_are_named(self):
        path = self._list("once\tlib/count.cpp\tint Count = 1;\tint Count = 0;\tstarts at 0",
                          "twice\tlib/count.cpp\tint Twice = 2;\tint Twice = 0;\tzero",
                          "gone\tlib/count.cpp\tint Gone = 1;\tint Gone = 0;\tzero",
                          "moved\tlib/moved.cpp\tint Count = 1;\tint Count = 0;\tzero")
        status, out = self._check(path)
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "faults: faults.tsv:4: row twice: its old text stands 2 times in lib/count.cpp, not once; mend the row "
            "(the code it plants its fault in has moved or changed)",
            "faults: faults.tsv:5: row gone: its old text stands 0 times in lib/count.cpp, not once; mend the row "
            "(the code it plants its fault in has moved or changed)",
            "faults: faults.tsv:6: row moved: its file lib/moved.cpp is not there; mend the row (the code it plants "
            "its fault in has moved or changed)"])

    def test_a_list_that_cannot_be_read_is_named_with_its_line(self):
        rows = [("short\tlib/count.cpp\tint Count = 1;", "want 5 tab-separated fields"),
                ("\tlib/count.cpp\tint Count = 1;\tx\ty", "want 5 tab-separated fields"),
                ("outside\t../count.cpp\tint Count = 1;\tx\ty", "row outside names ../count.cpp, which is not a path"),
                ("rooted\t/etc/passwd\troot\tx\ty", "row rooted names /etc/passwd, which is not a path")]
        for row, wanted in rows:
            with self.subTest(row=row):
                status, out = self._check(self._list(row))
                self.assertEqual(status, 2)
                self.assertTrue(out.startswith("faults: %s:3: %s" % (os.path.join(self.root, "faults.tsv"), wanted)),
                                out)
        status, out = self._check(self._list("a\tlib/count.cpp\tint Count\tx\ty", "a\tlib/count.cpp\tint Twice\tx\ty"))
        self.assertEqual(status, 2)
        self.assertIn(":4: the id a stands twice in the list", out)

    def test_the_projects_lists_name_only_files_below_its_root(self):
        for path in sorted(os.listdir(os.path.join(faults.ROOT, "tools", "mutants"))):
            if path.endswith(".tsv"):
                with self.subTest(path=path):
                    read = faults.read_faults(os.path.join(faults.ROOT, "tools", "mutants", path))
                    self.assertTrue(read)


if __name__ == "__main__":
    quiet_unittest.run(__name__)
