#!/usr/bin/env python3
"""Builds the FAT disk image that the emulator boots: the launcher as the
removable-media boot file, the module, the test-support service and the
launcher's settings file. Uses mkfs.vfat and mtools only: no root, no mounts."""

if __name__ == "__main__" and __spec__ is None:
    # Run as a file: runs again as the package's module, with the checkout as the one place where its
    # packages are found, whatever the current folder holds (-P).
    import os
    import sys
    os.execve(sys.executable, [sys.executable, "-P", "-m", "emulator.make_disk"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.path.realpath(__file__).rsplit(os.sep, 2)[0]))

import argparse
import contextlib
import errno
import fcntl
import hashlib
import json
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import uuid

from . import signing as signing_tools
from . import source_date

DISK_KIB = 8192
SECTOR_BYTES = 512
# Each architecture's removable-media boot file, where its launcher goes.
BOOT_FILES = {"IA32": "EFI/BOOT/BOOTIA32.EFI", "X64": "EFI/BOOT/BOOTX64.EFI"}
# Each architecture's own folder, which holds its module, the service's runtime-files folder and the
# image that does nothing: IA32's is EFI/diags, where a stick has always held them, x86-64's the X64
# folder below it, so that one disk carries both sets. The settings file is the two launchers' own in
# common, and so is the results folder.
ARCH_FOLDERS = {"IA32": "EFI/diags", "X64": "EFI/diags/X64"}
LAUNCHER_PATH = BOOT_FILES["IA32"]
SETTINGS_PATH = "EFI/diags/launcher.cfg"
SERVICE_RELATIVE = "EFI/Drivers/TestSupport.efi"


def module_path(architecture="IA32"):
    """Returns where the architecture's launcher loads BootRom.efi from."""
    return ARCH_FOLDERS[architecture] + "/BootRom.efi"


def probe_path(architecture="IA32"):
    """Returns where the architecture's launcher finds the image that does nothing, with which it
    measures what the firmware's loader keeps."""
    return ARCH_FOLDERS[architecture] + "/DoNothing.efi"


def default_service_dir(architecture="IA32"):
    """Returns the folder below which the architecture's module looks for EFI/Drivers/TestSupport.efi
    when no runtime-files setting says otherwise."""
    return ARCH_FOLDERS[architecture] + "/Runtime_Files"


MODULE_PATH = module_path()
PROBE_PATH = probe_path()
DEFAULT_SERVICE_DIR = default_service_dir()
# The SHA-256 of every image on a stick, in the format sha256sum -c reads, from the stick's root.
IMAGE_SUMS_PATH = "EFI/diags/images.sha256"
# The files a disk may hold, beside the service; no directory may take one of their names.
DISK_FILES = tuple(BOOT_FILES.values()) + tuple(path(architecture) for architecture in ARCH_FOLDERS
                                                for path in (module_path, probe_path)) + (SETTINGS_PATH,
                                                                                          IMAGE_SUMS_PATH)
# The times a FAT directory entry can hold: 1980-01-01 00:00:00 to 2107-12-31 23:59:58 UTC.
FAT_TIMES = (315532800, 4354819198)
# The name space of the GUIDs derived from a disk's content (name-based, SHA-1: RFC 4122 version 5).
DISK_GUID_NAMESPACE = uuid.UUID("3f9c2d71-5b04-4e8a-a6d3-0c7e91b2f845")
# Names that FAT file systems and the firmware's FAT driver take for devices, with or without an extension.
_DEVICE_NAMES = re.compile(r"(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?", re.IGNORECASE)


class DiskError(Exception):
    """A disk image could not be built."""


class Interrupted(BaseException):
    """The program was asked to stop (SIGTERM or SIGHUP), as Ctrl-C asks with KeyboardInterrupt."""


def _raise_interrupted(number, _frame):
    """Signal handler: turns SIGTERM or SIGHUP into Interrupted, so that the clean-up on the way out
    runs. Returns nothing."""
    raise Interrupted(signal.Signals(number).name)


def stop_cleanly_on_signals():
    """Makes SIGTERM and SIGHUP end the program as Ctrl-C does, through Interrupted."""
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _raise_interrupted)


def _locked_by_another(path):
    """Returns whether another open file holds a lock on some part of the regular file at `path` (a
    QEMU that boots an image holds such locks while it runs); False when it cannot be looked at."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        # struct flock: l_type, l_whence, l_start, l_len (0: to the end), l_pid.
        probe = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        answer = fcntl.fcntl(descriptor, fcntl.F_OFD_GETLK, probe)
        return struct.unpack("hhqqi4x", answer)[0] != fcntl.F_UNLCK
    except OSError:
        return False
    finally:
        os.close(descriptor)


def target_problem(path, force):
    """Returns why an image must not be written at `path`, or None. Only a path that does not exist
    yet, or a regular file that no program has locked when `force` is set, may be written, in a
    folder that exists and can be written; a link is not followed, and a path ending in '/', '/.' or
    '/..' names a folder, whatever lies there."""
    if not path:
        return "no file named to write (an empty path)"
    if os.path.basename(path) in ("", ".", ".."):
        return "%s names a folder, not a file to write" % path
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        info = None
    except OSError as error:
        return "%s cannot be looked at: %s" % (path, error.strerror)
    if info is not None and stat.S_ISBLK(info.st_mode):
        return ("%s is a block device (a disk); write the image to a file and put that on the stick "
                "with an image writer or dd" % path)
    if info is not None and not stat.S_ISREG(info.st_mode):
        return "%s exists and is not a regular file" % path
    if info is not None and not force:
        return "%s exists; --force replaces it" % path
    if info is not None and _locked_by_another(path):
        return ("%s is in use: another program (an emulator booting it?) holds a lock on it; it is not "
                "replaced while in use" % path)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "the folder of %s, %s, does not exist" % (path, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        return "the folder of %s, %s, cannot be written" % (path, folder)
    return None


def write_in_place_of(out, force, write):
    """Writes a file at `out`, which target_problem must pass, through write(path): `write` fills a new
    temporary file beside `out`, which then takes its place with the permissions a new file gets. A
    failure or an interrupt leaves `out` as it was and no temporary file behind; a full disk is named
    as the disk of `out`. Raises DiskError."""
    problem = target_problem(out, force)
    if problem:
        raise DiskError(problem)
    directory = os.path.dirname(os.path.abspath(out))
    try:
        handle, temp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(out) + "-", suffix=".partial")
    except OSError as error:
        raise DiskError(full_disk_text(error, out) or "%s cannot be written: %s" % (out, error.strerror)) from None
    try:
        os.close(handle)
        try:
            write(temp)
        except OSError as error:
            full = full_disk_text(error, out)
            if full is None:
                raise
            raise DiskError(full) from None
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temp, 0o666 & ~mask)
        # The path is checked again: it may have become something else while the image was built.
        problem = target_problem(out, force)
        if problem:
            raise DiskError(problem)
        os.replace(temp, out)
    except BaseException:
        os.remove(temp)
        raise


def os_error_text(error):
    """Returns an OSError as 'PATH: reason', without Python's errno prefix."""
    if error.filename is not None and error.strerror:
        return "%s: %s" % (error.filename, error.strerror)
    return str(error)


def full_disk_text(error, path):
    """Returns the words for an OSError that says that the disk holding `path` is full (no space left,
    or the disk quota used up), or None for any other error."""
    if error.errno not in (errno.ENOSPC, errno.EDQUOT):
        return None
    quota = " (the disk quota is used up)" if error.errno == errno.EDQUOT else ""
    return "no space left on the disk of %s%s" % (path, quota)


def write_file(path, data):
    """Writes the bytes `data` to the file at `path`, made or written over; an OSError it raises names
    `path`, also where it comes from a write, which names no file."""
    try:
        with open(path, "wb") as handle:
            handle.write(data)
    except OSError as error:
        error.filename, error.filename2 = path, None
        raise


def name_problem(name):
    """Returns why one directory name cannot be used on the FAT disk, or None when it can."""
    if not name or name in (".", ".."):
        return "'.', '..' and empty names are not directory names"
    if not name.isascii() or not all(c.isalnum() or c in "_-." for c in name):
        return "%r holds a character other than letters, digits and _ - ." % name
    if name.endswith("."):
        # FAT drops trailing dots, so "a." and "..." would name something else than they say.
        return "%r ends in '.', which FAT drops" % name
    if _DEVICE_NAMES.fullmatch(name):
        return "%r is a device name on FAT" % name
    return None


def service_path(service_dir):
    """Returns where the service file goes on the disk for a directory below the root ('' for the root)."""
    return service_dir + "/" + SERVICE_RELATIVE if service_dir else SERVICE_RELATIVE


def service_dir_problem(service_dir):
    """Returns why the service cannot be placed below `service_dir` ('A/B', '' for the root), or None.
    FAT ignores case, so a directory that spells one of the disk's own files differently collides too."""
    parts = [p for p in service_dir.split("/") if p]
    for part in parts:
        problem = name_problem(part)
        if problem is not None:
            return problem
    directories = service_path("/".join(parts)).split("/")[:-1]
    taken = {path.casefold(): path for path in DISK_FILES}
    for depth in range(1, len(directories) + 1):
        directory = "/".join(directories[:depth])
        if directory.casefold() in taken:
            return "the directory /%s would take the place of the disk's file /%s" % (
                directory, taken[directory.casefold()])
    return None


def _checked_dir(path):
    """Returns a disk directory as 'A/B' after checking that the service can be placed below it."""
    directory = "/".join(p for p in path.replace("\\", "/").split("/") if p)
    problem = service_dir_problem(directory)
    if problem is not None:
        raise DiskError(f"bad directory on the disk: {path!r}: {problem}")
    return directory


def tool_environment():
    """Returns the environment the disk tools run in: mtools' geometry check off, and the system
    directories where Debian keeps mkfs.vfat and sfdisk on the search path, which a user's may lack."""
    path = os.environ.get("PATH", "/usr/bin:/bin")
    return dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0", PATH=path + ":/usr/sbin:/sbin")


def disk_time():
    """Returns the time every file, folder and the label on a new disk carry (seconds since 1970 UTC):
    source_date's, held within the times FAT can record. Raises DiskError for a bad SOURCE_DATE_EPOCH."""
    try:
        seconds = source_date.source_date()
    except source_date.SourceDateError as error:
        raise DiskError(str(error)) from None
    return min(max(seconds, FAT_TIMES[0]), FAT_TIMES[1])


def writing_environment():
    """Returns tool_environment() for the tools that write a disk: mtools stamps every entry with
    disk_time() (its SOURCE_DATE_EPOCH) as UTC, whatever the clock and the user's time zone say.
    Raises DiskError."""
    return dict(tool_environment(), SOURCE_DATE_EPOCH=str(disk_time()), TZ="UTC0")


def content_digest(files, *more):
    """Returns the SHA-256 (bytes) of a disk's content: `files`, (source, path on the disk) pairs, each
    path with its file's bytes, in the order of the paths, and the texts `more` (a label, a layout).
    What is derived from it is the same for the same content, wherever and whenever it is built."""
    digest = hashlib.sha256()
    for source, target in sorted(files, key=lambda pair: pair[1].casefold()):
        with open(source, "rb") as handle:
            data = handle.read()
        name = target.encode("utf-8")
        digest.update(b"%d:%s%d:" % (len(name), name, len(data)) + data)
    for text in more:
        name = str(text).encode("utf-8")
        digest.update(b"%d:%s" % (len(name), name))
    return digest.digest()


def volume_serial(digest):
    """Returns the FAT volume serial number derived from a content digest, as mkfs.vfat -i takes it."""
    return hashlib.sha256(b"volume serial:" + digest).hexdigest()[:8]


def disk_guid(digest, role):
    """Returns the GUID derived from a content digest for `role` ("disk", "partition 1", ...), as text."""
    return str(uuid.uuid5(DISK_GUID_NAMESPACE, "%s:%s" % (role, digest.hex())))


@contextlib.contextmanager
def fat_drive(image, offset=0):
    """Yields (name, descriptor): the name under which mtools reaches the FAT file system `offset` bytes
    into `image`, and the open descriptor of the image that the tool must inherit for it. The image goes
    to mtools as /dev/fd/N, so that nothing in its path ('@@' is mtools' own offset syntax) is read as
    anything but a name."""
    descriptor = os.open(image, os.O_RDONLY)
    try:
        yield "/dev/fd/%d%s" % (descriptor, "@@%d" % offset if offset else ""), descriptor
    finally:
        os.close(descriptor)


def fat_tool(image, offset, tool, *args):
    """Runs one mtools command, `tool` with `args`, on the FAT file system `offset` bytes into `image`
    (as fat_drive hands it over), never on the terminal; returns the finished process, its output and
    its errors as bytes."""
    with fat_drive(image, offset) as (drive, descriptor):
        return subprocess.run([tool, "-i", drive] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=tool_environment(), pass_fds=(descriptor,))


def _run(args, env, pass_fds=()):
    """Runs one tool with an argument list, never on the terminal: standard input is /dev/null, and a
    name clash (which the directory bookkeeping rules out) fails instead of asking. Raises DiskError
    with its output, or its exit status when it said nothing, when it fails."""
    result = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, pass_fds=pass_fds)
    if result.returncode != 0:
        reason = result.stdout.strip() or "exit status %d, no message" % result.returncode
        raise DiskError(f"{args[0]} {' '.join(args[-1:])} failed: {reason}")


def write_files(image, files, env, offset=0):
    """Copies `files`, (source, path on the disk) pairs with '/' between directories, onto the FAT
    file system `offset` bytes into `image`, making each directory once; the entries are made in the
    order of their paths, whatever the order of `files`. Raises DiskError."""
    files = sorted(files, key=lambda pair: pair[1].casefold())
    # FAT ignores case: /efi is the /EFI made before, and is not made again.
    made = set()
    with fat_drive(image, offset) as (drive, descriptor):
        for _, target in files:
            parts = target.split("/")[:-1]
            for depth in range(1, len(parts) + 1):
                directory = "/".join(parts[:depth])
                if directory.casefold() not in made:
                    _run(["mmd", "-D", "s", "-i", drive, "::/" + directory], env, (descriptor,))
                    made.add(directory.casefold())
        for source, target in files:
            _run(["mcopy", "-D", "s", "-i", drive, source, "::/" + target], env, (descriptor,))


def _make_fat(image, label, serial, env, partition=None):
    """Makes a FAT file system labelled `label` with the volume serial number `serial` (8 hex digits):
    the whole of `image`, or FAT32 in `partition` = (first sector, sector count) of a partitioned image.
    Nothing in it comes from the clock: the label's entry carries the time of `env` (writing_environment).
    Raises DiskError."""
    # mkfs.vfat takes the serial number from -i instead of the clock, and stamps the label's entry with the
    # clock: mlabel writes that entry again with the time that every other entry carries.
    if partition is None:
        _run(["mkfs.vfat", "-i", serial, "-n", label, image], env)
        offset = 0
    else:
        first, count = partition
        _run(["mkfs.vfat", "-i", serial, "-F", "32", "-n", label, "--offset", str(first),
              "-h", str(first), image, str(count * SECTOR_BYTES // 1024)], env)
        offset = first * SECTOR_BYTES
    with fat_drive(image, offset) as (drive, descriptor):
        _run(["mlabel", "-i", drive, "::" + label], env, (descriptor,))


def _stamp_partition_table(image, partition, digest, env):
    """Gives the GUID partition table of `image` and its partition that starts at `partition`'s first
    sector GUIDs derived from `digest`, in place of the random ones sfdisk wrote. Raises DiskError."""
    result = subprocess.run(["sfdisk", "--json", image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True, errors="replace")
    try:
        table = json.loads(result.stdout)["partitiontable"]
        starts = [int(part["start"]) for part in table.get("partitions", [])]
        label = table.get("label")
    except (ValueError, KeyError, TypeError, AttributeError):
        raise DiskError("%s holds no partition table that sfdisk can read" % image) from None
    if label != "gpt" or partition[0] not in starts:
        raise DiskError("%s holds no GUID partition table with a partition at sector %d" % (image, partition[0]))
    number = starts.index(partition[0]) + 1
    _run(["sfdisk", "--no-reread", "--no-tell-kernel", "--disk-id", image, disk_guid(digest, "disk")], env)
    _run(["sfdisk", "--no-reread", "--no-tell-kernel", "--part-uuid", image, str(number),
          disk_guid(digest, "partition %d" % number)], env)


def _make_image_file(image):
    """Makes `image`, a new path or a regular file of the caller's, DISK_KIB KiB of zeros (a link is not
    followed). Raises DiskError."""
    try:
        # Not blocking: opening a pipe for writing would wait for a reader.
        handle = os.open(image, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o666)
    except OSError as error:
        raise DiskError("%s cannot be written: %s" % (image, error.strerror)) from None
    try:
        if not stat.S_ISREG(os.fstat(handle).st_mode):
            raise DiskError("%s is not a regular file" % image)
        os.ftruncate(handle, 0)
        os.ftruncate(handle, DISK_KIB * 1024)
    finally:
        os.close(handle)


def write_fat(image, files, label="DIAGS"):
    """Writes a fresh FAT disk image at `image` (as _make_image_file takes it) holding `files` (as
    write_files takes them); its serial number derives from its content, its entries' times are
    disk_time(). Raises DiskError."""
    env = writing_environment()
    digest = content_digest(files, label, "whole", DISK_KIB)
    _make_image_file(image)
    _make_fat(image, label, volume_serial(digest), env)
    write_files(image, files, env)


def image_sums_text(files):
    """Returns the list of the SHA-256 of every EFI image among `files`, (source, path on the disk)
    pairs, in the format sha256sum -c reads from the disk's root, in the order of the paths."""
    lines = []
    for source, target in sorted(files, key=lambda pair: pair[1].casefold()):
        if target.lower().endswith(".efi"):
            with open(source, "rb") as handle:
                lines.append("%s  %s\n" % (hashlib.sha256(handle.read()).hexdigest(), target))
    return "".join(lines)


def build_disk(image, launcher, module, service, settings_text, service_dir=DEFAULT_SERVICE_DIR, partition=None,
               signing=None, leave_unsigned=(), extra=(), launcher_path=LAUNCHER_PATH, module_path=MODULE_PATH,
               signed_extra=(), image_sums=False):
    """Writes a fresh disk image at `image` (as _make_image_file takes it, or the partitioned image
    named below). `service` may be None to leave the service off the
    disk; `service_dir` is the directory (from the root) below which EFI/Drivers/TestSupport.efi
    is placed. `partition` = (first sector, sector count) puts the file system into that partition
    of an existing partitioned image instead of making the whole image one file system. `signing`
    is a (key, certificate) pair that the launcher, the module and the service are signed with on
    their way to the disk (the files given stay as they are), but for those named in
    `leave_unsigned` ("launcher", "module", "service"). `extra` holds more (source, path on the disk)
    pairs, copied as they are; `signed_extra` holds (role, source, path on the disk) triples signed as
    the three are. The launcher goes at `launcher_path` (the removable media's boot file of its
    architecture), the module at `module_path` (its architecture's, module_path()). With `image_sums`
    the disk also holds IMAGE_SUMS_PATH, the SHA-256 of every image on it as it lies there (signed).
    The same files and settings give the same disk: its volume serial number and its partition table's
    GUIDs derive from them (before signing, so that disks signed with other keys differ only by their
    signatures), every entry carries disk_time(). Raises DiskError."""
    images = {"launcher": launcher, "module": module}
    if service:
        images["service"] = service
    images.update((role, source) for role, source, _ in signed_extra)
    for path in list(images.values()) + [source for source, _ in extra]:
        if not os.path.isfile(path):
            raise DiskError(f"missing file: {path}")
    directory = _checked_dir(service_dir) if service else None
    env = writing_environment()
    # Signed copies and the settings file are made in a folder of their own, never beside the image.
    with tempfile.TemporaryDirectory(prefix="bootrom-disk-") as work:
        settings_file = os.path.join(work, "launcher.cfg")
        with open(settings_file, "w", encoding="ascii", newline="\n") as handle:
            handle.write(settings_text)

        def placed(images):
            """Returns the disk's files, (source, path on the disk) pairs, with `images` ({role: path})."""
            files = [(images["launcher"], launcher_path), (images["module"], module_path)]
            if service:
                files.append((images["service"], service_path(directory)))
            files += [(images[role], target) for role, _, target in signed_extra]
            return files + [(settings_file, SETTINGS_PATH)] + list(extra)

        digest = content_digest(placed(images), "DIAGS", partition, image_sums)
        if signing is not None:
            try:
                images = signing_tools.signed_copies(work, images, *signing, leave_unsigned=leave_unsigned)
            except signing_tools.SigningError as error:
                raise DiskError(str(error)) from None
        files = placed(images)
        if image_sums:
            sums_file = os.path.join(work, "images.sha256")
            write_file(sums_file, image_sums_text(files).encode("utf-8"))
            files.append((sums_file, IMAGE_SUMS_PATH))
        if partition is None:
            _make_image_file(image)
        else:
            _stamp_partition_table(image, partition, digest, env)
        _make_fat(image, "DIAGS", volume_serial(digest), env, partition)
        offset = 0 if partition is None else partition[0] * SECTOR_BYTES
        write_files(image, files, env, offset)


def read_settings(path):
    """Returns the text of the settings file at `path` for the disk, without the UTF-8 byte-order mark
    that the launcher passes over; raises DiskError for a file that is no regular file or holds a
    byte outside ASCII, OSError when it cannot be read."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise DiskError("the settings file %s is not a regular file" % path)
    with open(path, "rb") as handle:
        data = handle.read()
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        return data.decode("ascii")
    except UnicodeDecodeError as error:
        raise DiskError("the settings file %s holds a byte outside ASCII (0x%02X) on line %d; save it as ASCII" % (
            path, data[error.start], data.count(b"\n", 0, error.start) + 1)) from None


def main(argv):
    """Command-line entry: builds one disk image; returns 0, or 1 when it could not or was interrupted."""
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True, help="disk image to write: a new file, or a regular file with "
                        "--force (never a device, pipe, folder or link)")
    parser.add_argument("--force", action="store_true", help="replace OUT when it is an existing regular file")
    parser.add_argument("--launcher", required=True, help="the launcher application (BOOTIA32.EFI)")
    parser.add_argument("--module", required=True, help="BootRom.efi")
    parser.add_argument("--service", help="TestSupport.efi; left off the disk when not given")
    parser.add_argument("--service-dir", default=DEFAULT_SERVICE_DIR,
                        help="directory below which EFI/Drivers/TestSupport.efi goes (default %(default)s)")
    parser.add_argument("--settings", required=True, help="settings file to place as EFI/diags/launcher.cfg")
    parser.add_argument("--sign-key", help="sign the three images with this key (PEM) on their way to the disk")
    parser.add_argument("--sign-cert", help="the certificate of --sign-key (PEM)")
    args = parser.parse_args(argv)
    if (args.sign_key is None) != (args.sign_cert is None):
        parser.error("--sign-key and --sign-cert go together")
    problem = target_problem(args.out, args.force)
    if problem:
        print(f"make_disk: {problem}", file=sys.stderr)
        return 1
    stop_cleanly_on_signals()
    try:
        text = read_settings(args.settings)
        signing = None
        if args.sign_key is not None:
            signing_tools.check_key_pair(args.sign_key, args.sign_cert)
            signing = (args.sign_key, args.sign_cert)
        write_in_place_of(args.out, args.force, lambda temp: build_disk(
            temp, args.launcher, args.module, args.service, text, args.service_dir, signing=signing))
    except (DiskError, signing_tools.SigningError) as error:
        print(f"make_disk: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print("make_disk: " + os_error_text(error), file=sys.stderr)
        return 1
    except (KeyboardInterrupt, Interrupted):
        print(f"make_disk: interrupted; {args.out} was not written", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
