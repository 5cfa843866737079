#!/usr/bin/env python3
"""Tests of the time that the disk builder and the signing tools write: SOURCE_DATE_EPOCH, else the
checkout's last commit, else 1980-01-01. Silent on success; prints the failures otherwise."""

import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from emulator import source_date
from tests.emulator import quiet_unittest

# 1980-01-01 00:00:00 UTC, the earliest time FAT records.
FAT_EPOCH = 315532800


def git(folder, *arguments, when=None):
    """Runs git in `folder`; a commit it makes is dated `when` (seconds since 1970, UTC)."""
    environment = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
    if when is not None:
        environment.update(GIT_AUTHOR_DATE="@%d +0000" % when, GIT_COMMITTER_DATE="@%d +0000" % when)
    subprocess.run(["git", "-C", folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid"]
                   + list(arguments), env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)


class SourceDate(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="source date, ")
        self.addCleanup(shutil.rmtree, self.work)

    def test_the_environment_wins_and_a_bad_value_is_refused(self):
        rows = [("1798978961", 1798978961), ("0", 0), ("", source_date.commit_time(source_date.CHECKOUT)),
                ("soon", None), ("-5", None), ("1.5", None), (" 12", None), ("\u0661\u0662", None)]
        for value, wanted in rows:
            with self.subTest(value=value), mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": value}):
                if wanted is None:
                    with self.assertRaises(source_date.SourceDateError) as refused:
                        source_date.source_date()
                    self.assertIn("SOURCE_DATE_EPOCH=%r is not a whole number of seconds" % value,
                                  str(refused.exception))
                else:
                    self.assertEqual(source_date.source_date(), wanted)

    def test_the_last_commit_of_the_checkout_itself(self):
        checkout = os.path.join(self.work, "clone, with spaces")
        os.makedirs(os.path.join(checkout, "sub"))
        git(checkout, "init", "-q")
        plain = os.path.join(self.work, "plain")
        os.makedirs(plain)
        # No commit yet, then two: the later one counts.
        self.assertEqual(source_date.commit_time(checkout), FAT_EPOCH)
        source_date.commit_time.cache_clear()
        for number, when in enumerate((1600000000, 1700000001)):
            with open(os.path.join(checkout, "file"), "w") as handle:
                handle.write(str(number))
            git(checkout, "add", "file")
            git(checkout, "commit", "-q", "-m", "change", when=when)
        rows = [(checkout, 1700000001), (os.path.join(checkout, "sub"), FAT_EPOCH), (plain, FAT_EPOCH),
                (os.path.join(self.work, "missing"), FAT_EPOCH)]
        for root, wanted in rows:
            with self.subTest(root=root), mock.patch.dict(os.environ, {"GIT_DIR": os.path.join(checkout, ".git")}):
                os.environ.pop("SOURCE_DATE_EPOCH", None)
                self.assertEqual(source_date.commit_time(root), wanted)
                self.assertEqual(source_date.source_date(root), wanted)


if __name__ == "__main__":
    quiet_unittest.run(__name__)
