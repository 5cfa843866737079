#!/usr/bin/env python3
"""Tests of the stick image maker on small stand-in images: the partition table
and file system a firmware reads, the files in place, and every kind of path it
must refuse to write over. Silent on success; prints the failures otherwise."""

import contextlib
import fcntl
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(HERE, "..", "..", "emulator")
from emulator import make_disk, make_stick, runner
from tests.support.small_disk import on_small_disk

SECTOR = 512
EFI_SYSTEM_PARTITION = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"


def read_back(image, offset, path):
    """Returns the bytes of one file of the FAT file system at `offset` in `image`, read with mtools."""
    with make_disk.fat_drive(image, offset) as (drive, descriptor):
        return subprocess.run(["mtype", "-i", drive, "::/" + path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), pass_fds=(descriptor,)).stdout


class StickTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="stick-test-")
        self.addCleanup(self.work.cleanup)
        self.build = os.path.join(self.work.name, "build")
        # Stand-ins for both image sets, each file's bytes naming its set.
        self.contents = {}
        for folder in ("image", "image-x64"):
            os.makedirs(os.path.join(self.build, folder))
            for name in ("Launcher.efi", "BootRom.efi", "TestSupport.efi"):
                data = (folder.encode() + b"/" + name.encode() + b"\0") * 100
                self.contents[folder + "/" + name] = data
                with open(os.path.join(self.build, folder, name), "wb") as handle:
                    handle.write(data)
        self.out_dir = os.path.join(self.work.name, "out")
        os.makedirs(self.out_dir)

    def run_main(self, *args):
        """Runs the command line; returns (status, what it wrote to stderr)."""
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
            status = make_stick.main(["--build-dir", self.build] + list(args))
        return status, errors.getvalue()

    def test_partition_table_file_system_and_files(self):
        out = os.path.join(self.out_dir, "stick.img")
        self.assertEqual(self.run_main(out), (0, ""))
        self.assertEqual(os.path.getsize(out), 64 << 20)
        self.assertEqual(sorted(os.listdir(self.out_dir)), ["stick.img", "stick.img.sha256"])
        with open(out, "rb") as handle:
            image = handle.read()
        # A protective MBR entry of type 0xEE, then the GPT header at sector 1.
        self.assertEqual(image[510:512], b"\x55\xaa")
        self.assertEqual(image[446 + 4], 0xEE)
        self.assertEqual(image[SECTOR:SECTOR + 8], b"EFI PART")
        # The GPT header's entry array (LBA 2): the first entry is an EFI system partition from 1 MiB to
        # near the end, and no other entry is used.
        entries_lba, entry_count, entry_size = struct.unpack_from("<QII", image, SECTOR + 72)
        self.assertEqual(entries_lba, 2)
        entries = [image[2 * SECTOR + i * entry_size:2 * SECTOR + (i + 1) * entry_size] for i in range(entry_count)]
        self.assertEqual(entries[0][:16], uuid.UUID(EFI_SYSTEM_PARTITION).bytes_le)
        self.assertTrue(all(entry[:16] == bytes(16) for entry in entries[1:]))
        start, last = struct.unpack_from("<QQ", entries[0], 32)
        count = last - start + 1
        self.assertEqual(start, 2048)
        self.assertLessEqual((last + 1) * SECTOR, len(image) - 33 * SECTOR)
        self.assertEqual(make_stick.esp_partition(out), (start, count))
        # The partition holds FAT32 that knows where it starts on the disk (its hidden sectors).
        boot = image[start * SECTOR:(start + 1) * SECTOR]
        self.assertEqual(boot[82:90], b"FAT32   ")
        self.assertEqual(struct.unpack_from("<I", boot, 28)[0], start)
        self.assertEqual(struct.unpack_from("<I", boot, 32)[0], count)
        offset = start * SECTOR
        # Each architecture's boot file, module and service: IA32's where a stick has always held them,
        # x86-64's in a folder of its own, so that the two launchers keep to their own.
        for name, path in (("image/Launcher.efi", "EFI/BOOT/BOOTIA32.EFI"),
                           ("image/BootRom.efi", "EFI/diags/BootRom.efi"),
                           ("image/TestSupport.efi", "EFI/diags/Runtime_Files/EFI/Drivers/TestSupport.efi"),
                           ("image-x64/Launcher.efi", "EFI/BOOT/BOOTX64.EFI"),
                           ("image-x64/BootRom.efi", "EFI/diags/X64/BootRom.efi"),
                           ("image-x64/TestSupport.efi", "EFI/diags/X64/Runtime_Files/EFI/Drivers/TestSupport.efi")):
            self.assertEqual(read_back(out, offset, path), self.contents[name], path)
        self.assertEqual(read_back(out, offset, "EFI/diags/launcher.cfg").decode("ascii"),
                         make_stick.STICK_SETTINGS)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o666 & ~self.umask())

    @staticmethod
    def umask():
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def run_make_disk(self, out, *args):
        """Runs the disk maker's command line on the stand-in images, writing `out`; returns (status,
        what it wrote to stderr)."""
        images = os.path.join(self.build, "image")
        settings = os.path.join(self.work.name, "launcher.cfg")
        with open(settings, "w") as handle:
            handle.write("cycles=1\n")
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
            status = make_disk.main(["--launcher", os.path.join(images, "Launcher.efi"),
                                     "--module", os.path.join(images, "BootRom.efi"),
                                     "--service", os.path.join(images, "TestSupport.efi"),
                                     "--settings", settings, "--out", out] + list(args))
        return status, errors.getvalue()

    def test_paths_that_are_refused(self):
        # The stick maker and the disk maker refuse the same paths, and leave them as they were.
        regular = os.path.join(self.out_dir, "kept.img")
        with open(regular, "wb") as handle:
            handle.write(b"earlier image")
        link = os.path.join(self.out_dir, "link.img")
        os.symlink(regular, link)
        fifo = os.path.join(self.out_dir, "pipe")
        os.mkfifo(fifo)
        directory = os.path.join(self.out_dir, "folder")
        os.mkdir(directory)
        locked = os.path.join(self.out_dir, "locked")
        os.mkdir(locked, 0o555)
        missing = os.path.join(self.out_dir, "missing", "stick.img")
        # An emulator booting an image holds shared locks on a few of its bytes, as QEMU does.
        in_use = os.path.join(self.out_dir, "booted.img")
        with open(in_use, "wb") as handle:
            handle.write(b"image being booted")
        booted = os.open(in_use, os.O_RDONLY)
        self.addCleanup(os.close, booted)
        fcntl.fcntl(booted, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 100, 2, 0))
        rows = [(regular, [], "exists; --force replaces it"),
                (in_use, ["--force"], "is in use: another program (an emulator booting it?) holds a lock on it"),
                (link, ["--force"], "is not a regular file"),
                (fifo, ["--force"], "is not a regular file"),
                (directory, ["--force"], "is not a regular file"),
                ("/dev/null", ["--force"], "is not a regular file"),
                ("", [], "no file named to write"),
                # A path that ends in '/' (or '/.') names a folder, whatever lies there.
                (os.path.join(self.out_dir, "new.img") + "/", [], "%s/ names a folder, not a file to write" %
                 os.path.join(self.out_dir, "new.img")),
                (regular + "/", ["--force"], "%s/ names a folder, not a file to write" % regular),
                (os.path.join(self.out_dir, "new") + "/.", [], "names a folder, not a file to write"),
                (missing, [], "the folder of %s, %s, does not exist" % (missing, os.path.dirname(missing)))]
        if os.geteuid() != 0:  # root writes in any folder
            rows.append((os.path.join(locked, "stick.img"), [], "the folder of %s, %s, cannot be written" % (
                os.path.join(locked, "stick.img"), locked)))
        block = os.path.join(self.out_dir, "disk")
        try:
            # A device number no disk has: were it ever opened, nothing could be written to it.
            os.mknod(block, 0o600 | 0o060000, os.makedev(7, 250))
            rows.append((block, ["--force"], "is a block device"))
        except PermissionError:
            block = None
        before = sorted(os.listdir(self.out_dir))
        for tool, wanted_status in ((self.run_main, 2), (self.run_make_disk, 1)):
            for path, options, reason in rows:
                with self.subTest(tool=tool.__name__, path=path):
                    status, errors = tool(path, *options)
                    self.assertEqual(status, wanted_status, errors)
                    self.assertIn(reason, errors)
                    self.assertNotIn(".partial", errors, "the message names the temporary file")
        self.assertEqual(sorted(os.listdir(self.out_dir)), before, "nothing made or left beside them")
        self.assertEqual(os.listdir(directory), [])
        with open(regular, "rb") as handle:
            self.assertEqual(handle.read(), b"earlier image")
        with open(in_use, "rb") as handle:
            self.assertEqual(handle.read(), b"image being booted")
        self.assertEqual(os.readlink(link), regular)
        self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))
        if block is not None:
            self.assertTrue(os.path.exists(block) and (os.lstat(block).st_mode & 0o170000) == 0o060000)

    def test_the_settings_file_states_the_limits_that_hold(self):
        """What the stick's settings file says of each key is what is accepted: the largest figure it
        names passes the check, one more does not."""
        text = make_stick.STICK_SETTINGS
        rows = [("cycles", r"\(1 to (\d+)\)", lambda n: str(n), runner.check_cycles),
                ("bios-version", r"at most (\d+) printable characters", lambda n: "v" * n,
                 runner.check_bios_version),
                ("runtime-files", r"1 to (\d+) letters", lambda n: "r" * n, runner.check_runtime_files)]
        for key, said, value, check in rows:
            with self.subTest(key=key):
                comment = re.search(r"^# %s: (.*(?:\n# (?![a-z-]+:).*)*)" % key, text, re.M)
                self.assertIsNotNone(comment, "no comment on %s" % key)
                words = comment.group(1).replace("\n# ", " ")
                self.assertRegex(words, said)
                largest = int(re.search(said, words).group(1))
                check(value(largest))
                with self.assertRaises(ValueError):
                    check(value(largest + 1))

    def test_the_disk_maker_replaces_a_regular_file_with_force_only(self):
        out = os.path.join(self.out_dir, "disk.img")
        self.assertEqual(self.run_make_disk(out), (0, ""))
        self.assertEqual(read_back(out, 0, "EFI/diags/launcher.cfg"), b"cycles=1\n")
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o666 & ~self.umask())
        with open(out, "wb") as handle:
            handle.write(b"old")
        self.assertEqual(self.run_make_disk(out, "--force"), (0, ""))
        self.assertEqual(read_back(out, 0, "EFI/BOOT/BOOTIA32.EFI"), self.contents["image/Launcher.efi"])
        self.assertEqual(os.listdir(self.out_dir), ["disk.img"])

    def test_the_disk_maker_takes_the_settings_file_as_the_launcher_reads_it(self):
        # A UTF-8 byte-order mark, which the launcher passes over, is no refusal; a settings file that
        # is missing, no regular file or not ASCII is refused in words, and no disk is written.
        out = os.path.join(self.out_dir, "disk.img")
        marked = os.path.join(self.work.name, "marked.cfg")
        with open(marked, "wb") as handle:
            handle.write(b"\xef\xbb\xbfcycles=2\n")
        self.assertEqual(self.run_make_disk(out, "--settings", marked), (0, ""))
        self.assertEqual(read_back(out, 0, "EFI/diags/launcher.cfg"), b"cycles=2\n")
        os.remove(out)
        fifo = os.path.join(self.work.name, "pipe.cfg")
        os.mkfifo(fifo)
        latin = os.path.join(self.work.name, "latin.cfg")
        with open(latin, "wb") as handle:
            handle.write(b"cycles=1\nbios-version=M\xfcller\n")
        missing = os.path.join(self.work.name, "missing.cfg")
        rows = [(fifo, "the settings file %s is not a regular file" % fifo),
                (self.work.name, "is not a regular file"),
                (missing, "%s: No such file or directory" % missing),
                (latin, "the settings file %s holds a byte outside ASCII (0xFC) on line 2" % latin)]
        # The disk to write is checked first: nothing is read for a disk that could not be written.
        status, errors = self.run_make_disk(out + "/", "--settings", missing)
        self.assertEqual((status, errors), (1, "make_disk: %s/ names a folder, not a file to write\n" % out))
        for path, reason in rows:
            with self.subTest(path=path):
                status, errors = self.run_make_disk(out, "--settings", path)
                self.assertEqual(status, 1, errors)
                self.assertIn(reason, errors)
                self.assertNotRegex(errors, r"Errno|codec")
                self.assertEqual(os.listdir(self.out_dir), [])

    def test_a_grown_image_is_read_and_a_cut_one_refused(self):
        # Read back from a larger stick, the image is longer and its backup table no longer at the end:
        # sfdisk warns, and the partition is still found. Cut short, the table no longer fits.
        out = os.path.join(self.out_dir, "stick.img")
        self.assertEqual(self.run_main(out), (0, ""))
        wanted = make_stick.esp_partition(out)
        os.truncate(out, 128 << 20)
        self.assertEqual(make_stick.esp_partition(out), wanted)
        os.truncate(out, 32 << 20)
        with self.assertRaises(make_stick.StickError) as refused:
            make_stick.esp_partition(out)
        self.assertIn("is cut short", str(refused.exception))
        os.truncate(out, 0)
        with self.assertRaises(make_stick.StickError) as refused:
            make_stick.esp_partition(out)
        self.assertIn("holds no partition table that sfdisk can read", str(refused.exception))

    def test_an_interrupt_or_a_stop_while_writing_leaves_nothing(self):
        # A file system maker that takes its time, so that the signal comes while the image is written.
        fakes = os.path.join(self.work.name, "bin")
        os.makedirs(fakes)
        started = os.path.join(self.work.name, "started")
        with open(os.path.join(fakes, "mkfs.vfat"), "w") as handle:
            handle.write("#!/bin/sh\ntouch '%s'\nexec sleep 60\n" % started)
        os.chmod(os.path.join(fakes, "mkfs.vfat"), 0o755)
        out = os.path.join(self.out_dir, "stick.img")
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                run = subprocess.Popen([sys.executable, os.path.join(EMULATOR, "make_stick.py"), "--build-dir",
                                        self.build, out], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, start_new_session=True,
                                       env=dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"]))
                self.addCleanup(lambda: run.poll() is None and os.killpg(run.pid, signal.SIGKILL))
                deadline = time.monotonic() + 60
                while not os.path.exists(started):
                    if run.poll() is not None:
                        self.fail("the stick maker ended early: %s" % (run.communicate(),))
                    self.assertLess(time.monotonic(), deadline, "the file system maker never started")
                    time.sleep(0.02)
                os.remove(started)
                # Ctrl-C goes to the whole group in the terminal; a stop only to the stick maker.
                if number == signal.SIGINT:
                    os.killpg(run.pid, number)
                else:
                    run.send_signal(number)
                _, errors = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 2, errors)
                self.assertIn("interrupted; %s was not written" % out, errors)
                self.assertNotIn("Traceback", errors)
                self.assertEqual(os.listdir(self.out_dir), [])

    def test_a_full_disk_is_named_and_nothing_is_left(self):
        # The stick image's folder on a small disk of its own: one with room for the image's first
        # blocks but not for its 64 MiB, and one full already.
        out = os.path.join(self.out_dir, "stick.img")
        for name, filler in (("too small", 0), ("full", 8 << 20)):
            with self.subTest(name):
                run = on_small_disk(self.out_dir, [sys.executable, os.path.join(EMULATOR, "make_stick.py"),
                                                   "--build-dir", self.build, out], "8m", filler,
                                    capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stderr), (2, "make_stick.py: no space left on the disk of %s\n" %
                                                                 out))
                self.assertEqual(run.left, ["filler"])

    def test_the_same_build_gives_the_same_stick_and_its_sums_check(self):
        # Two sticks of one build, the second made at another time of day, in another time zone and
        # temporary folder, from another folder, under a name that sha256sum has to escape.
        sticks = []
        rows = [("one, two", "stick.img", [], {}),
                ("three four", "stick, a\\b\nc\rd.img", ["faketime", "-f", "2031-07-08 23:59:30"],
                 {"TZ": "Asia/Tokyo", "TMPDIR": os.path.join(self.work.name, "temp, dir")})]
        for folder, name, clock, changes in rows:
            with self.subTest(name=name):
                folder = os.path.join(self.out_dir, folder)
                os.makedirs(folder)
                os.makedirs(changes.get("TMPDIR", folder), exist_ok=True)
                subprocess.run(clock + [sys.executable, os.path.join(EMULATOR, "make_stick.py"), "--build-dir",
                                        self.build, name], cwd=folder, env=dict(os.environ, **changes),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
                self.assertEqual(sorted(os.listdir(folder)), [name, name + ".sha256"])
                check = subprocess.run(["sha256sum", "-c", name + ".sha256"], cwd=folder, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertTrue(check.stdout.endswith(": OK\n"), check.stdout)
                written = subprocess.run(["sha256sum", name], cwd=folder, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, check=True).stdout
                with open(os.path.join(folder, name + ".sha256"), "rb") as handle:
                    self.assertEqual(handle.read(), written, "the line sha256sum writes")
                with open(os.path.join(folder, name), "rb") as handle:
                    sticks.append(handle.read())
                self.assertEqual(sticks[-1], sticks[0])
        # The list on the stick checks the images as they lie on it, from a copy of the stick's files.
        copy = os.path.join(self.work.name, "copy of the stick")
        os.makedirs(copy)
        with make_disk.fat_drive(os.path.join(self.out_dir, "one, two", "stick.img"), 2048 * SECTOR) as (drive, fd):
            subprocess.run(["mcopy", "-s", "-i", drive, "::/EFI", copy], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"),
                           stdin=subprocess.DEVNULL, check=True, pass_fds=(fd,))
        check = subprocess.run(["sha256sum", "-c", "EFI/diags/images.sha256"], cwd=copy, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout, "EFI/BOOT/BOOTIA32.EFI: OK\nEFI/BOOT/BOOTX64.EFI: OK\n"
                         "EFI/diags/BootRom.efi: OK\nEFI/diags/Runtime_Files/EFI/Drivers/TestSupport.efi: OK\n"
                         "EFI/diags/X64/BootRom.efi: OK\n"
                         "EFI/diags/X64/Runtime_Files/EFI/Drivers/TestSupport.efi: OK\n")

    def test_the_sums_file_replaces_only_a_regular_file_that_is_no_input(self):
        launcher = os.path.join(self.build, "image", "Launcher.efi")
        rows = [("a folder", os.mkdir, ["--force"], "exists and is not a regular file"),
                ("a pipe", os.mkfifo, ["--force"], "exists and is not a regular file"),
                ("a link", lambda path: os.symlink(launcher, path), ["--force"], "exists and is not a regular file"),
                ("a file, without --force", lambda path: open(path, "w").close(), [], "exists; --force replaces it"),
                ("an input", lambda path: os.link(launcher, path), ["--force"], "is an input of the stick")]
        for number, (name, make, options, reason) in enumerate(rows):
            with self.subTest(name):
                folder = os.path.join(self.out_dir, str(number))
                os.makedirs(folder)
                out = os.path.join(folder, "stick.img")
                make(out + ".sha256")
                # run.sh checks the options before it builds anything, and the sums' path among them.
                for checking in (["--check-options"], []):
                    status, errors = self.run_main(out, *options + checking)
                    self.assertEqual(status, 2)
                    self.assertIn("%s.sha256 %s" % (out, reason), errors)
                self.assertEqual(os.listdir(folder), ["stick.img.sha256"])
                shutil.rmtree(folder)
        # The stick image itself is never written over an input either.
        status, errors = self.run_main(launcher, "--force")
        self.assertEqual((status, "is an input of the stick" in errors), (2, True), errors)
        with open(launcher, "rb") as handle:
            self.assertEqual(handle.read(), self.contents["image/Launcher.efi"])
        self.assertEqual(os.listdir(self.out_dir), [])

    def test_force_replaces_a_regular_file(self):
        out = os.path.join(self.out_dir, "stick.img")
        with open(out, "wb") as handle:
            handle.write(b"old")
        self.assertEqual(self.run_main(out, "--force"), (0, ""))
        self.assertEqual(os.path.getsize(out), 64 << 20)

    def test_missing_build_leaves_nothing(self):
        # Either set missing an image: the stick would not boot on that kind of machine.
        out = os.path.join(self.out_dir, "stick.img")
        for missing in (os.path.join(self.build, "image", "BootRom.efi"),
                        os.path.join(self.build, "image-x64", "TestSupport.efi")):
            with self.subTest(missing=missing):
                os.rename(missing, missing + ".away")
                status, errors = self.run_main(out)
                os.rename(missing + ".away", missing)
                self.assertEqual(status, 2)
                self.assertIn("missing file: %s" % missing, errors)
                self.assertEqual(os.listdir(self.out_dir), [])

    def test_failing_tool_leaves_nothing(self):
        # A service larger than the partition makes mcopy fail after the image was partitioned.
        with open(os.path.join(self.build, "image", "TestSupport.efi"), "wb") as handle:
            handle.truncate(70 << 20)
        out = os.path.join(self.out_dir, "stick.img")
        status, errors = self.run_main(out)
        self.assertEqual(status, 2)
        self.assertIn("mcopy", errors)
        self.assertEqual(os.listdir(self.out_dir), [])

if __name__ == "__main__":
    result = unittest.main(argv=[sys.argv[0], "-q"], exit=False,
                           testRunner=unittest.TextTestRunner(stream=io.StringIO()))
    for test, trace in result.result.failures + result.result.errors:
        print("%s\n%s" % (test, trace))
    sys.exit(0 if result.result.wasSuccessful() else 1)
