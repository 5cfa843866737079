#!/usr/bin/env python3
"""Tests of what the boot cases share without booting: the clean-up of runs and enrolments kept for
earlier images or sources. Silent on success; prints the failures otherwise."""

import os
import tempfile
import unittest

from tests.emulator import quiet_unittest
from tests.emulator.boot import helpers

# Two names of 20 lowercase hex digits, as the digests in kept names are.
NEW = "0123456789abcdef0123"
OLD = "fedcba9876543210fedc"


class RemoveEarlier(unittest.TestCase):
    """What was kept under the same name for another digest goes; everything else stays."""

    def test_only_the_same_name_and_suffix_for_another_digest_goes(self):
        # (what is kept now, what lies beside it, what of that is left afterwards)
        rows = [
            ("enrolment-ovmf-%s" % NEW,
             ["enrolment-ovmf-%s/" % OLD, "enrolment-ovmf-x64-%s/" % OLD, "enrolment-ovmf-x64-%s/" % NEW,
              "enrolment-ovmf-%s.lock" % NEW, "enrolment-ovmf-%s.k2j4/" % OLD],
             ["enrolment-ovmf-x64-%s/" % OLD, "enrolment-ovmf-x64-%s/" % NEW, "enrolment-ovmf-%s.lock" % NEW,
              "enrolment-ovmf-%s.k2j4/" % OLD]),
            ("provision-%s.pickle" % NEW,
             ["provision-%s.pickle" % OLD, "provision-%s" % OLD, "provision_service-%s.pickle" % OLD,
              "provision-%s.pickle.41.partial" % OLD],
             ["provision-%s" % OLD, "provision_service-%s.pickle" % OLD, "provision-%s.pickle.41.partial" % OLD]),
        ]
        for kept, beside, left in rows:
            with self.subTest(kept=kept), tempfile.TemporaryDirectory(prefix="a b,[c] ") as folder:
                for name in [kept] + beside:
                    path = os.path.join(folder, name.rstrip("/"))
                    if name.endswith("/"):
                        os.makedirs(os.path.join(path, "keys"))
                    else:
                        with open(path, "w") as handle:
                            handle.write(name)
                helpers.remove_earlier(os.path.join(folder, kept))
                found = sorted(name + ("/" if os.path.isdir(os.path.join(folder, name)) else "")
                               for name in os.listdir(folder))
                self.assertEqual(found, sorted([kept] + left))


if __name__ == "__main__":
    quiet_unittest.run(__name__)
