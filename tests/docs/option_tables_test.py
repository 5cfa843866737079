#!/usr/bin/env python3
"""The option tables of the guides in docs/ name exactly the options that each tool's --help lists, with
the same choices, so that a page and its tool cannot drift apart. Silent on success; prints the failures
otherwise.

Usage: tests/docs/option_tables_test.py BUILD_DIR   (BUILD_DIR holds the built romcheck)"""

import glob
import os
import re
import subprocess
import sys
import unittest

from tests.emulator import quiet_unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = None

# Each page and, in the order its option tables stand on it, the tool each table describes: the command
# that prints the tool's --help, relative to the checkout (or to BUILD_DIR for a built program).
PAGES = {
    "docs/emulator.md": [("./run.sh", [sys.executable, "emulator/run_emulator.py", "--help"])],
    "docs/stick.md": [("emulator/make_stick.py", [sys.executable, "emulator/make_stick.py", "--help"]),
                      ("emulator/make_disk.py", [sys.executable, "emulator/make_disk.py", "--help"])],
    "docs/secure-boot.md": [("emulator/signing.py", [sys.executable, "emulator/signing.py", "--help"])],
    "docs/romcheck.md": [("romcheck", ["BUILD/tools/romcheck/romcheck", "--help"])],
    "docs/reports.md": [("tools/reports.py", [sys.executable, "tools/reports.py", "--help"])],
}

# An option line of a --help text: two blanks, an optional short form, the long option and its choices.
_HELP_OPTION = re.compile(r"^  (?:-\w, )?(--[a-z][\w-]*)(?: \{([^}]*)\})?")
_TABLE_OPTION = re.compile(r"--[a-z][\w-]*")
# A choice list in a table's first cell: `--opt a\|b\|c`.
_TABLE_CHOICES = re.compile(r"`(--[a-z][\w-]*) ([\w-]+(?:\\\|[\w-]+)+)`")


def help_options(text):
    """Returns {option: choices or None} of the options a --help text lists, --help itself left out."""
    options = {}
    for line in text.splitlines():
        match = _HELP_OPTION.match(line)
        if match and match.group(1) != "--help":
            options[match.group(1)] = set(match.group(2).split(",")) if match.group(2) else None
    return options


def option_tables(text):
    """Returns the option tables of a page in order, each {option: choices or None} of the options its
    first column names (a row may name several, as `--sign-key KEY --sign-cert CERT`)."""
    tables, table = [], None
    for line in text.splitlines():
        if re.match(r"^\| Option \|", line):
            table = {}
            tables.append(table)
        elif table is not None and line.startswith("|"):
            cell = line.split(" | ")[0]
            for option in _TABLE_OPTION.findall(cell):
                table.setdefault(option, None)
            for option, choices in _TABLE_CHOICES.findall(cell):
                table[option] = set(choices.split("\\|"))
        else:
            table = None
    return tables


def tool_help(command):
    """Returns what the command prints for --help (run in the checkout, reading nothing from the terminal)."""
    command = [part.replace("BUILD/", BUILD + "/") if part.startswith("BUILD/") else part for part in command]
    done = subprocess.run(command, cwd=ROOT, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60, check=False)
    if done.returncode != 0:
        raise AssertionError("%s exited with %d: %s" % (" ".join(command), done.returncode, done.stderr))
    return done.stdout


class OptionTables(unittest.TestCase):
    def test_each_table_names_the_options_of_its_tool(self):
        for page, tools in PAGES.items():
            with open(os.path.join(ROOT, page), encoding="utf-8") as handle:
                tables = option_tables(handle.read())
            for (tool, command), table in zip(tools, tables):
                with self.subTest(page=page, tool=tool):
                    options = help_options(tool_help(command))
                    self.assertTrue(options, "%s --help lists no options" % tool)
                    missing = sorted(set(options) - set(table))
                    extra = sorted(set(table) - set(options))
                    self.assertEqual(missing, [], "%s's table lacks what %s --help lists" % (page, tool))
                    self.assertEqual(extra, [], "%s's table names what %s --help does not list" % (page, tool))
                    for option, choices in options.items():
                        if choices is not None:
                            self.assertEqual(table.get(option), choices,
                                             "%s: the choices of %s differ from %s --help" % (page, option, tool))

    def test_every_page_with_an_option_table_is_held_to_its_tool(self):
        for page in sorted(glob.glob(os.path.join(glob.escape(ROOT), "docs", "*.md"))):
            name = os.path.relpath(page, ROOT)
            with self.subTest(page=name), open(page, encoding="utf-8") as handle:
                self.assertEqual(len(option_tables(handle.read())), len(PAGES.get(name, [])),
                                 "%s: each option table needs its tool in PAGES" % name)

    def test_the_parsers_on_small_samples(self):
        text = ("usage: x\n\noptions:\n  -h, --help  show\n  --colour {red,blue}\n      --not-an-option here\n"
                "  --out FILE  where\n")
        self.assertEqual(help_options(text), {"--colour": {"red", "blue"}, "--out": None})
        page = ("| Option | Meaning |\n|---|---|\n| `--colour red\\|blue` | a `--out` here is not counted |\n"
                "| `--a X --b Y` | two |\n\nText.\n\n| Option | Meaning |\n|---|---|\n| `--c` | one |\n")
        self.assertEqual(option_tables(page), [{"--colour": {"red", "blue"}, "--a": None, "--b": None},
                                               {"--c": None}])


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BUILD = os.path.abspath(sys.argv.pop(1))
    quiet_unittest.run(__name__)
