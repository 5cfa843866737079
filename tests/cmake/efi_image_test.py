#!/usr/bin/env python3
"""Two builds of the images, from two copies of the checkout in folders whose names hold spaces and
commas, side by side: one now, one at another date and time of day, in another time zone, with
another SOURCE_DATE_EPOCH, temporary folder and user. Every image of both sets is the same, byte for
byte, carries no time stamp and names none of those folders; a stick made from each build is the same
too, and one made with another SOURCE_DATE_EPOCH differs only in its entries' times. Silent on
success; prints the failures otherwise.

Usage: efi_image_test.py TARGET... (the image targets to build)."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

from tests.emulator import quiet_unittest
from tests.support import fat_entries

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGETS = []  # set from the command line
IMAGE_FOLDERS = ("image", "image-x64")
STICK_PARTITION_AT = 2048 * 512
# The bytes of a FAT directory entry that hold a time or a date: creation tenths, time and date, access
# date; write time and date.
ENTRY_TIME_BYTES = tuple(range(13, 20)) + tuple(range(22, 26))


def checkout_files():
    """Returns the checkout's files (paths from its root) that a copy of it needs: those git tracks
    or would track, or, without git, every file outside .git and the build folders."""
    listed = subprocess.run(["git", "-C", CHECKOUT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if listed.returncode == 0:
        names = [name for name in listed.stdout.decode("utf-8", "surrogateescape").split("\0") if name]
        return [name for name in names if os.path.isfile(os.path.join(CHECKOUT, name))]
    found = []
    for folder, folders, files in os.walk(CHECKOUT):
        folders[:] = [name for name in folders if name != ".git"
                      and not os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))]
        found += [os.path.relpath(os.path.join(folder, name), CHECKOUT) for name in files]
    return found


def copy_checkout(target):
    """Copies the checkout's files to the new folder `target`."""
    for name in checkout_files():
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(os.path.join(CHECKOUT, name), os.path.join(target, name))


class TwoBuilds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="two builds, ")
        base = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
        # (checkout copy, build folder, clock, environment changes)
        cls.builds = []
        for number, (clock, changes) in enumerate((
                ([], {"TZ": "UTC0"}),
                (["faketime", "-f", "2031-07-08 23:59:30"],
                 {"TZ": "Asia/Tokyo", "SOURCE_DATE_EPOCH": "1600000000", "USER": "qzother", "LOGNAME": "qzother"}))):
            source = os.path.join(cls.work, "qzcheckout %d, copy" % number)
            build = os.path.join(cls.work, "qzbuild %d, elsewhere" % number)
            temp = os.path.join(cls.work, "qztemp %d, folder" % number)
            home = os.path.join(cls.work, "qzhome %d" % number)
            for folder in (temp, home):
                os.makedirs(folder)
            copy_checkout(source)
            env = dict(base, TMPDIR=temp, HOME=home, **changes)
            cls.builds.append((source, build, clock, env))
        cls.runs = [subprocess.Popen(clock + ["bash", "-c", 'cmake -S "$0" -B "$1" -G Ninja >/dev/null && '
                                              'cmake --build "$1" -j 2 --target "${@:2}" >/dev/null',
                                              source, build] + TARGETS,
                                     cwd=source, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
                    for source, build, clock, env in cls.builds]
        cls.outputs = [run.communicate()[0].decode("utf-8", "replace") for run in cls.runs]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def setUp(self):
        for run, output in zip(self.runs, self.outputs):
            self.assertEqual(run.returncode, 0, output)

    def images(self, build):
        """Returns {folder/name: bytes} of every .efi file in the build's image folders."""
        found = {}
        for folder in IMAGE_FOLDERS:
            for name in sorted(os.listdir(os.path.join(build, folder))):
                if name.endswith(".efi"):
                    with open(os.path.join(build, folder, name), "rb") as handle:
                        found[folder + "/" + name] = handle.read()
        return found

    def test_every_image_is_the_same_and_carries_no_time_stamp_path_or_host_name(self):
        first, second = (self.images(build) for _, build, _, _ in self.builds)
        self.assertEqual(sorted(first), sorted(second))
        self.assertEqual(len(first), 2 * len(TARGETS), "each target's image and the linker's own, per set")
        hidden = [b"qzcheckout", b"qzbuild", b"qztemp", b"qzhome", b"qzother"]
        if len(socket.gethostname()) >= 6:
            hidden.append(socket.gethostname().encode())
        for name, data in first.items():
            with self.subTest(image=name):
                self.assertTrue(data == second[name], "the two builds differ")
                # The COFF header's TimeDateStamp, 4 bytes into it, behind the 'PE\0\0' signature.
                pe = struct.unpack_from("<I", data, 0x3C)[0]
                self.assertEqual(data[pe:pe + 4], b"PE\0\0")
                self.assertEqual(struct.unpack_from("<I", data, pe + 8)[0], 0)
                for text in hidden:
                    for encoded in (text, text.decode().encode("utf-16-le")):
                        self.assertNotIn(encoded.lower(), data.lower())

    def make_stick(self, number, out, **changes):
        """Makes a stick of build `number` with that checkout copy's own tools; returns its bytes."""
        source, build, clock, env = self.builds[number]
        subprocess.run(clock + [sys.executable, os.path.join(source, "emulator", "make_stick.py"), "--build-dir",
                                build, out], env=dict(env, **changes), cwd=self.work, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        with open(out, "rb") as handle:
            return handle.read()

    def test_the_sticks_are_the_same_and_another_source_date_changes_only_the_times(self):
        first = self.make_stick(0, os.path.join(self.work, "stick one.img"))
        second = self.make_stick(1, os.path.join(self.work, "stick two.img"), SOURCE_DATE_EPOCH="")
        self.assertTrue(first == second, "the sticks of the two builds differ")
        later = self.make_stick(0, os.path.join(self.work, "stick later.img"), SOURCE_DATE_EPOCH="1798978961")
        times = {entry.at + offset for entry in fat_entries.entries(first, STICK_PARTITION_AT)
                 for offset in ENTRY_TIME_BYTES}
        changed = {place for place, (old, new) in enumerate(zip(first, later)) if old != new}
        self.assertTrue(changed)
        self.assertEqual(sorted(changed - times), [])


if __name__ == "__main__":
    TARGETS = sys.argv[1:]
    quiet_unittest.run(__name__)
