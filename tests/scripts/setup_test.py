#!/usr/bin/env python3
"""Tests of scripts/setup.sh where packages are missing and it cannot become root: it says what to
run instead of failing on a missing sudo or waiting for a password."""

import os
import subprocess
import sys

from tests.scripts import fake_tools


class NoRoot(fake_tools.ScratchTree):
    """A user who is not root, with no sudo or a sudo that asks for a password."""

    COPIED = ("scripts/setup.sh",)

    def setUp(self):
        super().setUp()
        self.fake("id", 'echo 1000\n')
        self.fake("dpkg-query", 'exit 1\n')  # every package is missing
        self.fake("apt-get", 'echo apt-get ran >> "$FAKE_STATE/apt"\n')
        self.link("bash", "grep")

    def _run(self):
        """Runs the script with only the fake programs on PATH; returns the finished process."""
        return subprocess.run([os.path.join(self.tree, "scripts", "setup.sh")], env=self.env(path=self.bin),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=30)

    def _assert_explained(self, done):
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("needs root", done.stderr)
        self.assertIn("run this script as root, or run as root:", done.stderr)
        self.assertIn("apt-get install -y clang lld cmake", done.stderr)
        self.assertNotIn("not found", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.state, "apt")), "apt-get ran")

    def test_without_sudo(self):
        self._assert_explained(self._run())

    def test_with_a_sudo_that_asks_for_a_password(self):
        self.fake("sudo", 'if [ "$1" = -n ]; then echo "sudo: a password is required" >&2; exit 1; fi\n'
                          'read answer\n')
        self._assert_explained(self._run())

    def test_with_a_sudo_that_needs_no_password(self):
        self.fake("sudo", 'shift; exec "$@"\n')
        self.link("true")
        done = self._run()
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.state, "apt")) as handle:
            self.assertEqual(handle.read(), "apt-get ran\napt-get ran\n")


if __name__ == "__main__":
    fake_tools.main(sys.modules[__name__])
