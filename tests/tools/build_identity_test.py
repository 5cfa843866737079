#!/usr/bin/env python3
"""Tests of tools/build_identity.py: the release the README states, the commit and tree of checkouts made in
the tests (clean, changed, with a new file, with an ignored one, a copy without git, a copy inside another
checkout), the header replaced only when its text changes, and, with BUILD_DIR, the build's own identity
in romcheck --version, the launcher's images of both sets and not in the module's. Silent on success;
prints the failures otherwise.

Usage: tests/tools/build_identity_test.py [BUILD_DIR]"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from tests.emulator import quiet_unittest
from tools import build_identity

BUILD = None
README = "# A project\n\nRelease: 2.5.1\n\nText that mentions Release: 9.9.9 in a sentence.\n"


def git(folder, *arguments):
    """Runs git in `folder` as a person without a configured name would; returns its output."""
    environment = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
    environment.update(GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org", GIT_COMMITTER_NAME="t",
                       GIT_COMMITTER_EMAIL="t@example.org", GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    return subprocess.run(["git", "-C", folder] + list(arguments), env=environment, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()


class BuildIdentity(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="identity test, ")
        self.addCleanup(scratch.cleanup)
        self.work = scratch.name

    def checkout(self, name="checkout, with spaces"):
        """Returns a new git checkout with a README and a .gitignore, committed."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "README.md"), "w") as handle:
            handle.write(README)
        with open(os.path.join(folder, ".gitignore"), "w") as handle:
            handle.write("/build*/\n")
        git(folder, "init", "-q")
        git(folder, "add", ".")
        git(folder, "commit", "-q", "-m", "first")
        return folder

    def test_the_release_is_the_readmes_release_line(self):
        folder = os.path.join(self.work, "plain")
        os.makedirs(folder)
        rows = [(README, "2.5.1"), ("Release: 10.0.3\n", "10.0.3"), ("Release: 1.0\n", None),
                ("  Release: 1.0.0\n", None), ("Release: 1.0.0 beta\n", None), ("", None)]
        for text, wanted in rows:
            with self.subTest(text=text):
                with open(os.path.join(folder, "README.md"), "w") as handle:
                    handle.write(text)
                if wanted is None:
                    with self.assertRaisesRegex(build_identity.IdentityError, "states no release"):
                        build_identity.release(folder)
                else:
                    self.assertEqual(build_identity.release(folder), wanted)
        os.remove(os.path.join(folder, "README.md"))
        with self.assertRaisesRegex(build_identity.IdentityError, "cannot read"):
            build_identity.release(folder)

    def test_the_commit_and_whether_the_tree_is_clean(self):
        folder = self.checkout()
        commit = git(folder, "rev-parse", "HEAD").strip()[:12]
        found = build_identity.identity(folder)
        self.assertEqual(found, ("2.5.1", commit, "clean"))
        self.assertEqual(found.text, "2.5.1 (commit %s, clean)" % commit)
        # What git ignores (a build folder) leaves it clean; a changed file or a new one does not.
        os.makedirs(os.path.join(folder, "build", "image"))
        with open(os.path.join(folder, "build", "image", "x.efi"), "w") as handle:
            handle.write("x")
        self.assertEqual(build_identity.identity(folder).tree, "clean")
        with open(os.path.join(folder, "new.cpp"), "w") as handle:
            handle.write("int x;\n")
        self.assertEqual(build_identity.identity(folder).text, "2.5.1 (commit %s, modified)" % commit)
        os.remove(os.path.join(folder, "new.cpp"))
        with open(os.path.join(folder, ".gitignore"), "a") as handle:
            handle.write("# more\n")
        self.assertEqual(build_identity.identity(folder).tree, "modified")
        # A commit of that change makes it clean again, under the new commit.
        git(folder, "commit", "-q", "-a", "-m", "second")
        second = git(folder, "rev-parse", "HEAD").strip()[:12]
        self.assertNotEqual(second, commit)
        self.assertEqual(build_identity.identity(folder), ("2.5.1", second, "clean"))

    def test_a_copy_without_git_or_inside_another_checkout_names_no_commit(self):
        outer = self.checkout("outer")
        unpacked = os.path.join(outer, "unpacked")
        os.makedirs(unpacked)
        shutil.copy(os.path.join(outer, "README.md"), unpacked)
        loose = os.path.join(self.work, "loose")
        os.makedirs(loose)
        shutil.copy(os.path.join(outer, "README.md"), loose)
        for folder in (unpacked, loose):
            with self.subTest(folder=folder):
                self.assertEqual(build_identity.identity(folder), ("2.5.1", None, None))
                self.assertEqual(build_identity.identity(folder).text, "2.5.1 (commit unknown)")

    def test_gits_environment_does_not_choose_another_checkout(self):
        ours, other = self.checkout("ours"), self.checkout("other")
        git(other, "commit", "-q", "--allow-empty", "-m", "other")
        wanted = git(ours, "rev-parse", "HEAD").strip()[:12]
        with mock.patch.dict(os.environ, GIT_DIR=os.path.join(other, ".git"), GIT_WORK_TREE=other):
            self.assertEqual(build_identity.identity(ours).commit, wanted)

    def test_the_header_is_replaced_only_when_its_text_changes(self):
        header = os.path.join(self.work, "build_identity.h")
        first = build_identity.Identity("2.5.1", "0123456789ab", "clean")
        build_identity.write_header(header, build_identity.header_text(first))
        with open(header) as handle:
            text = handle.read()
        for line in ('#define BUILD_RELEASE "2.5.1"', '#define BUILD_COMMIT "0123456789ab"',
                     '#define BUILD_TREE "clean"', '#define BUILD_VERSION_TEXT "2.5.1 (commit 0123456789ab, clean)"'):
            self.assertIn(line + "\n", text)
        os.utime(header, (1000000000, 1000000000))
        build_identity.write_header(header, build_identity.header_text(first))
        self.assertEqual(os.stat(header).st_mtime, 1000000000)
        unknown = build_identity.header_text(build_identity.Identity("2.5.1", None, None))
        build_identity.write_header(header, unknown)
        self.assertNotEqual(os.stat(header).st_mtime, 1000000000)
        with open(header) as handle:
            self.assertEqual(handle.read(), unknown)
        self.assertIn('#define BUILD_COMMIT ""\n', unknown)
        self.assertEqual(sorted(os.listdir(self.work)), ["build_identity.h"])

    def test_the_command_line(self):
        tool = [sys.executable, os.path.join(build_identity.ROOT, "tools", "build_identity.py")]
        done = subprocess.run(tool, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.work)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(done.stdout.decode(), build_identity.identity().text + "\n")
        for arguments in (["--header"], ["--bad"], ["--header", "a", "b"]):
            with self.subTest(arguments=arguments):
                done = subprocess.run(tool + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertIn(b"usage: build_identity.py", done.stderr)

    def test_the_build_carries_its_identity_in_the_launcher_and_romcheck_not_in_the_module(self):
        if BUILD is None:
            self.skipTest("needs BUILD_DIR")
        with open(os.path.join(BUILD, "identity", "build_identity.h")) as handle:
            header = dict(re.findall(r'^#define (BUILD_[A-Z_]+) "(.*)"$', handle.read(), re.M))
        text = header["BUILD_VERSION_TEXT"]
        # The checkout's release and commit: its tree may have changed since, while the tests run.
        checkout = build_identity.identity()
        self.assertEqual((header["BUILD_RELEASE"], header["BUILD_COMMIT"] or None), checkout[:2],
                         "the build is older than the checkout")
        self.assertEqual(text, build_identity.Identity(header["BUILD_RELEASE"], header["BUILD_COMMIT"] or None,
                                                       header["BUILD_TREE"] or None).text)
        done = subprocess.run([os.path.join(BUILD, "tools", "romcheck", "romcheck"), "--version"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((done.returncode, done.stdout.decode(), done.stderr), (0, "romcheck %s\n" % text, b""))
        for folder in ("image", "image-x64"):
            with self.subTest(folder=folder):
                with open(os.path.join(BUILD, folder, "Launcher.efi"), "rb") as handle:
                    self.assertIn(text.encode() + b"\0", handle.read())
                with open(os.path.join(BUILD, folder, "BootRom.efi"), "rb") as handle:
                    module = handle.read()
                self.assertNotIn(b"(commit ", module)
                self.assertNotIn(build_identity.release().encode(), module)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BUILD = sys.argv.pop(1)
    quiet_unittest.run(__name__)
