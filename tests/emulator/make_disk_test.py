#!/usr/bin/env python3
"""Tests of the disk builder: each file where the module and the launcher look for it, and a failing
tool named. Silent on success; prints the failures otherwise."""

import contextlib
import errno
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
from unittest import mock

from emulator import make_disk, make_stick
from tests.emulator import quiet_unittest
from tests.support import fat_entries

MAKE_DISK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "emulator", "make_disk.py")
SECTOR = 512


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

    def _disk(self, sources, image, partitioned=False, extra=()):
        """Builds a disk of `sources` (a partitioned one like the stick's) at `image`; returns its bytes and
        the offset of its file system."""
        partition = make_stick.partitioned_image(image) if partitioned else None
        make_disk.build_disk(image, sources["launcher"], sources["module"], sources["service"], "cycles=1\n",
                             partition=partition, extra=extra)
        with open(image, "rb") as handle:
            return handle.read(), partition[0] * SECTOR if partitioned else 0

    def test_the_same_files_give_the_same_disk_whatever_the_clock_zone_folder_or_user(self):
        work, sources = self._sources(50)
        settings = os.path.join(work, "launcher.cfg")
        with open(settings, "w") as handle:
            handle.write("cycles=1\n")
        rows = [("now", [], {}),
                ("another day, zone and temporary folder", ["faketime", "-f", "2031-07-08 23:59:30"],
                 {"TZ": "Asia/Tokyo", "TMPDIR": os.path.join(work, "temp, two")}),
                ("another user", [], {"USER": "someone", "LOGNAME": "someone", "HOME": os.path.join(work, "home")})]
        disks = []
        for number, (name, clock, changes) in enumerate(rows):
            with self.subTest(row=name):
                folder = os.path.join(work, "folder %d, of the disk" % number)
                os.makedirs(folder)
                for path in changes.values():
                    os.makedirs(path, exist_ok=True)
                env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
                env.update(changes)
                subprocess.run(clock + [sys.executable, MAKE_DISK, "--out", "disk.img", "--launcher",
                                        sources["launcher"], "--module", sources["module"], "--service",
                                        sources["service"], "--settings", settings], cwd=folder, env=env,
                               stdin=subprocess.DEVNULL, check=True)
                with open(os.path.join(folder, "disk.img"), "rb") as handle:
                    disks.append(handle.read())
                self.assertEqual(disks[-1], disks[0])

    def test_every_entry_carries_the_source_date_as_far_as_fat_records_it(self):
        work, sources = self._sources(2)
        # An odd second (FAT keeps two-second steps), and times before and beyond what FAT records.
        rows = [("1798978961", 1798978961, False), ("1798978961", 1798978961, True), ("0", 315532800, False),
                ("9999999999", 4354819198, False)]
        for value, wanted, partitioned in rows:
            with self.subTest(source_date=value, partitioned=partitioned), \
                    mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": value}):
                image, offset = self._disk(sources, os.path.join(work, "disk.img"), partitioned)
                found = fat_entries.entries(image, offset)
                self.assertEqual((found[0].name, found[0].raw[11]), ("DIAGS      ", 0x08), "the label first")
                self.assertGreater(len(found), 10)
                time, date = fat_entries.fat_time(wanted)
                for entry in found:
                    self.assertIn(entry.times, [(tenths, time, date, date, time, date)
                                                for tenths in (0, wanted % 2 * 100)], entry)

    def test_a_bad_source_date_is_refused_and_writes_nothing(self):
        work, sources = self._sources(1)
        settings = os.path.join(work, "launcher.cfg")
        with open(settings, "w") as handle:
            handle.write("cycles=1\n")
        out = os.path.join(work, "disk.img")
        errors = io.StringIO()
        with mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "tomorrow"}), contextlib.redirect_stderr(errors):
            status = make_disk.main(["--out", out, "--launcher", sources["launcher"], "--module", sources["module"],
                                     "--settings", settings])
        self.assertEqual(status, 1)
        self.assertIn("SOURCE_DATE_EPOCH='tomorrow' is not a whole number of seconds", errors.getvalue())
        self.assertFalse(os.path.lexists(out))
        self.assertEqual(sorted(os.listdir(work)), ["launcher.cfg", "launcher.efi", "module.efi", "service.efi"])

    def test_serial_and_partition_guids_come_from_the_content_and_entries_from_the_paths(self):
        work, sources = self._sources(3)
        other, changed = self._sources(3)
        with open(changed["module"], "r+b") as handle:
            handle.write(b"M")
        one = os.path.join(work, "one.txt")
        two = os.path.join(work, "two.txt")
        for path in (one, two):
            with open(path, "w") as handle:
                handle.write(path)
        extra = [(one, "EFI/x/one.txt"), (two, "EFI/a/two.txt")]

        def identity(image, offset):
            """Returns (disk GUID, partition GUID, FAT32 volume serial) of a partitioned disk."""
            entries_lba = struct.unpack_from("<Q", image, SECTOR + 72)[0]
            return (uuid.UUID(bytes_le=image[SECTOR + 56:SECTOR + 72]),
                    uuid.UUID(bytes_le=image[entries_lba * SECTOR + 16:entries_lba * SECTOR + 32]),
                    struct.unpack_from("<I", image, offset + 67)[0])

        with mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1798978961"}):
            first = self._disk(sources, os.path.join(work, "first.img"), True, extra)
            again = self._disk(sources, os.path.join(work, "again.img"), True, extra[::-1])
            moved = self._disk(changed, os.path.join(other, "changed.img"), True, extra)
        with mock.patch.dict(os.environ, {"SOURCE_DATE_EPOCH": "1600000000"}):
            later = self._disk(sources, os.path.join(work, "later.img"), True, extra)
        self.assertEqual(first, again, "the order of the files given does not count")
        self.assertEqual(identity(*later), identity(*first))
        for old, new in zip(identity(*first), identity(*moved)):
            self.assertNotEqual(old, new)
        for guid in identity(*first)[:2]:
            self.assertEqual((guid.version, guid.variant), (5, uuid.RFC_4122))
        # Each folder's entries lie in the order of their paths: the folders first, then the files.
        names = [(entry.folder, entry.name) for entry in fat_entries.entries(*first)]
        efi = [name for folder, name in names if folder == "/EFI" and not name.startswith(".")]
        self.assertEqual(efi, ["A          ", "BOOT       ", "DIAGS      ", "X          "])

    def test_a_failing_tool_says_why(self):
        with self.assertRaises(make_disk.DiskError) as failed:
            make_disk._run(["false"], dict(os.environ))
        self.assertIn("exit status 1", str(failed.exception))


if __name__ == "__main__":
    quiet_unittest.run(__name__)
