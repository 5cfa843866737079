#!/usr/bin/env python3
"""Tests of the disk builder: each file where the module and the launcher look for it, and a failing
tool named. Silent on success; prints the failures otherwise."""

import errno
import os
import shutil
import subprocess
import tempfile
import unittest

from emulator import make_disk
from tests.emulator import quiet_unittest


class DiskBuilder(unittest.TestCase):
    """The disk holds each file where the module and the launcher look for it."""

    def _read(self, image, path):
        """Returns the bytes of one file on the disk image, read back with mtools."""
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        return subprocess.run(["mtype", "-i", image, "::/" + path], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True).stdout

    def _sources(self, copies):
        """Writes the launcher, the module and the service into a scratch folder, each its name `copies`
        times over; returns the folder and {name: path}."""
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        sources = {}
        for name in ("launcher", "module", "service"):
            sources[name] = os.path.join(work, name + ".efi")
            with open(sources[name], "wb") as handle:
                handle.write(name.encode() * copies)
        return work, sources

    def test_service_in_the_root_and_below_a_directory(self):
        work, sources = self._sources(3)
        image = os.path.join(work, "disk.img")
        for service_dir, wanted in (("", "EFI/Drivers/TestSupport.efi"),
                                    ("Tools/Sub", "Tools/Sub/EFI/Drivers/TestSupport.efi")):
            with self.subTest(service_dir=service_dir):
                make_disk.build_disk(image, sources["launcher"], sources["module"], sources["service"],
                                     "cycles=1\n", service_dir)
                self.assertEqual(self._read(image, wanted), b"service" * 3)
                self.assertEqual(self._read(image, "EFI/BOOT/BOOTIA32.EFI"), b"launcher" * 3)
                self.assertEqual(self._read(image, "EFI/diags/launcher.cfg"), b"cycles=1\n")
        self.assertEqual(sorted(os.listdir(work)), ["disk.img", "launcher.efi", "module.efi", "service.efi"])
        with self.assertRaises(make_disk.DiskError):
            make_disk.build_disk(image, sources["launcher"], sources["module"], sources["service"], "", "a/../b")

    def test_directories_that_differ_only_in_case_are_made_once(self):
        work, sources = self._sources(1)
        image = os.path.join(work, "disk.img")
        for service_dir in ("efi", "Efi/Diags", "EFI/Boot"):
            with self.subTest(service_dir=service_dir):
                make_disk.build_disk(image, sources["launcher"], sources["module"], sources["service"],
                                     "cycles=1\n", service_dir)
                self.assertEqual(self._read(image, service_dir.upper() + "/EFI/DRIVERS/TESTSUPPORT.EFI"), b"service")
                self.assertEqual(self._read(image, "EFI/BOOT/BOOTIA32.EFI"), b"launcher")

    def test_a_full_disk_while_writing_is_named_and_leaves_out_as_it_was(self):
        # The disk fills up while the new image is written beside OUT.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for number, said in ((errno.ENOSPC, ""), (errno.EDQUOT, " (the disk quota is used up)")):
            with self.subTest(errno=errno.errorcode[number]):
                out = os.path.join(folder, "stick.img")
                with open(out, "wb") as handle:
                    handle.write(b"earlier image")

                def write(temp):
                    with open(temp, "wb") as handle:
                        handle.write(b"some")
                    raise OSError(number, os.strerror(number))

                with self.assertRaises(make_disk.DiskError) as refused:
                    make_disk.write_in_place_of(out, True, write)
                self.assertEqual(str(refused.exception), "no space left on the disk of %s%s" % (out, said))
                self.assertEqual(os.listdir(folder), ["stick.img"])
                with open(out, "rb") as handle:
                    self.assertEqual(handle.read(), b"earlier image")

    def test_a_failing_tool_says_why(self):
        with self.assertRaises(make_disk.DiskError) as failed:
            make_disk._run(["false"], dict(os.environ))
        self.assertIn("exit status 1", str(failed.exception))


if __name__ == "__main__":
    quiet_unittest.run(__name__)
