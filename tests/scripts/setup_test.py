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


class OneQuery(fake_tools.ScratchTree):
    """Root, with packages installed: one query finds which are missing, and only those are installed."""

    COPIED = ("scripts/setup.sh",)

    def setUp(self):
        super().setUp()
        self.fake("id", 'echo 0\n')
        self.fake("dpkg", 'echo i386\n')  # i386 packages are offered already
        self.fake("apt-get", 'echo "$@" >> "$FAKE_STATE/apt"\n')
        self.link("bash", "grep")

    def _installs(self, answers, *arguments):
        """Runs the script with a dpkg-query that answers each package named after its options with
        `answers` (package: "STATUS<TAB>NAME:ARCH" lines, no line for one it does not know) and counts
        its calls; returns (the packages apt-get was asked to install, the number of queries)."""
        cases = "".join('  %s) printf "%s\\n";;\n' % (name, line.replace("\t", "\\t").replace("\n", "\\n"))
                        for name, line in answers.items())
        self.fake("dpkg-query", 'echo query >> "$FAKE_STATE/queries"\nshift 2\nfor p in "$@"; do case "$p" in\n'
                                + cases + '  *) printf "install ok installed\\t%s:amd64\\n" "${p%%:*}";;\nesac; done\n',
                  interpreter="/bin/bash")
        done = subprocess.run([os.path.join(self.tree, "scripts", "setup.sh"), *arguments],
                              env=self.env(path=self.bin), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.state, "queries")) as handle:
            queries = len(handle.read().split())
        apt = os.path.join(self.state, "apt")
        if not os.path.exists(apt):
            return [], queries
        with open(apt) as handle:
            lines = handle.read().splitlines()
        return lines[-1].split()[lines[-1].split().index("-q") + 1:], queries

    def test_every_package_installed_takes_one_query_and_installs_nothing(self):
        self.assertEqual(self._installs({}), ([], 1))

    def test_only_what_is_not_installed_is_installed(self):
        answers = {
            "valgrind": "deinstall ok config-files\tvalgrind:amd64",  # removed, its settings kept
            "mtools": "",                                              # not known at all
            "googletest": "install ok installed\tgoogletest:all",     # installed for every architecture
            # Named with its architecture: installed for another one only does not count.
            "libbenchmark-dev:i386": "install ok installed\tlibbenchmark-dev:amd64",
        }
        self.assertEqual(self._installs(answers, "--bench"), (["mtools", "valgrind", "libbenchmark-dev:i386"], 1))


if __name__ == "__main__":
    fake_tools.main(sys.modules[__name__])
