#!/usr/bin/env python3
"""The commands the README and the guides in docs/ give as a path to run (`./run.sh`, `tools/bench/image_code.py build`) can be run
as written: each names a file of the checkout that has its run bit and says which interpreter runs it."""

import glob
import os
import re
import sys

from tests.scripts import fake_tools

# A code span that starts with a path of the checkout: "./NAME", or a path followed by its arguments.
_COMMAND = re.compile(r"`(\./[^ `]+|[A-Za-z0-9_.-]+/[^ `]+(?= ))[^`]*`")


def readme_commands(text):
    """Returns the paths of the commands of the checkout written in the README's text, each once, in order;
    the programs a build makes (build*/...) are not among them."""
    paths = []
    for match in _COMMAND.finditer(text):
        path = os.path.normpath(match.group(1))
        if not path.startswith("build") and path not in paths:
            paths.append(path)
    return paths


class ReadmeCommands(fake_tools.unittest.TestCase):
    def test_every_command_can_be_run_as_written(self):
        pages = [os.path.join(fake_tools.ROOT, "README.md")] + sorted(
            glob.glob(os.path.join(glob.escape(fake_tools.ROOT), "docs", "*.md")))
        text = ""
        for page in pages:
            with open(page, encoding="utf-8") as handle:
                text += handle.read() + "\n"
        paths = readme_commands(text)
        self.assertIn("tools/bench/image_code.py", paths)
        for path in paths:
            with self.subTest(path=path):
                full = os.path.join(fake_tools.ROOT, path)
                self.assertTrue(os.path.isfile(full), "the README or docs/ names %s, which is not there" % path)
                with open(full, "rb") as handle:
                    self.assertEqual(handle.read(2), b"#!", "%s names no interpreter" % path)
                self.assertTrue(os.stat(full).st_mode & 0o111, "%s has no run bit" % path)


if __name__ == "__main__":
    fake_tools.main(sys.modules[__name__])
