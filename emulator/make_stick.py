#!/usr/bin/env python3
"""Writes the image of a bootable USB stick for IA32 and x86-64 machines alike: a
GUID partition table holding one EFI system partition (FAT32) with each
architecture's launcher as its removable-media boot file (\\EFI\\BOOT\\BOOTIA32.EFI,
\\EFI\\BOOT\\BOOTX64.EFI), its module and its test-support service in its own
folder (\\EFI\\diags\\, \\EFI\\diags\\X64\\), and one settings file for a real
machine. An image writer or dd puts it on a stick.

Uses sfdisk, mkfs.vfat and mtools on a regular file: no root, no loop devices,
no mounts. It never writes over anything but a regular file (never over a disk),
and replaces an existing one only with --force. Beside OUT it writes OUT.sha256,
the stick's SHA-256 in the format sha256sum -c reads; on the stick, \\EFI\\diags\\images.sha256
lists the SHA-256 of every image on it. The same commit and options give the
same bytes, whenever and wherever the stick is made."""

if __name__ == "__main__" and __spec__ is None:
    # Run as a file: runs again as the package's module, with the checkout as the one place where its
    # packages are found, whatever the current folder holds (-P).
    import os
    import sys
    os.execve(sys.executable, [sys.executable, "-P", "-m", "emulator.make_stick"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.path.realpath(__file__).rsplit(os.sep, 2)[0]))

import argparse
import hashlib
import json
import os
import subprocess
import sys

from . import make_disk, signing

STICK_MIB = 64
FIRST_SECTOR = 2048  # 1 MiB, where partitioning tools start the first partition
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
ESP_NAME = "EFI system partition"
# The build's folder of each architecture's images, all of which go on the stick, and their names there.
IMAGE_SETS = {"IA32": "image", "X64": "image-x64"}
IMAGES = ("Launcher.efi", "BootRom.efi", "TestSupport.efi")

# The settings a real machine runs with; the launcher reads them from \EFI\diags\launcher.cfg.
STICK_SETTINGS = """\
# Settings of the Boot ROM diagnostics: key=value lines of plain ASCII text, each key at most once;
# lines starting with '#' are comments.
# when-done: after the results, wait-key waits for a key and returns to the firmware's boot menu;
# power-off switches the machine off.
when-done=wait-key
# preload-service: start the test-support service before the module (yes or no).
preload-service=no
# cycles: how many times the module is loaded, run and unloaded in one boot (1 to 1000).
cycles=1
# save-flash: also save the 2 MiB of flash that the tests read as \\results\\flash-NNNN.rom beside the
# report pair (yes or no). Turn it on to take a failing machine's flash home: romcheck --explain on the
# file says what is wrong in it, and ./run.sh --flash replays it in the emulator.
save-flash=no
# bios-version: a text the module reports as its firmware version, leading blanks dropped: at most
# 127 printable characters. For example
# bios-version=1.02
# runtime-files: the folder that holds EFI\\Drivers\\TestSupport.efi, below each architecture's own
# folder (\\EFI\\diags\\ for IA32 machines, \\EFI\\diags\\X64\\ for x86-64 ones) or, when it begins
# with '/', below the root of the stick, one folder for both (move the service there too; it serves
# the machines of its own architecture only): 1 to 127 letters, digits and _ - . /, with no '.',
# '..', empty or device name (CON, NUL, COM1, ...). Left out, it is Runtime_Files, where each
# architecture's service lies on this stick. For example
# runtime-files=/Tools
# report-url: also send the report pair, once saved on this stick, to a web server that takes PUT into
# this folder (http:// only, ending in '/'); each file is named after the machine's serial number (or
# its network card's MAC address), the machine's clock and the run, and the screen says whether both
# arrived. The pair on the stick stays as it is whatever the server does; left out, nothing is sent
# and the network is not used at all. For example
# report-url=http://diags.example:8080/reports/
"""


class StickError(Exception):
    """The stick image could not be written."""


def _tool(args, stdin_text=None):
    """Runs one tool with an argument list, its input from stdin_text or /dev/null; returns its output
    or raises StickError with what it said."""
    result = subprocess.run(args, input=stdin_text if stdin_text is not None else "",
                            env=make_disk.tool_environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    if result.returncode != 0:
        raise StickError("%s failed: %s" % (args[0], result.stdout.strip() or "status %d" % result.returncode))
    return result.stdout


def esp_partition(image):
    """Returns (first sector, sector count) of the image's one EFI system partition, as sfdisk reads
    the partition table back; raises StickError when the table is not that. An image grown since it
    was made (copied onto a larger device and read back) still holds its table and partition, the
    backup table no longer at the end, and is read as it is; sfdisk's warnings about that go to its
    standard error, apart from its JSON."""
    result = subprocess.run(["sfdisk", "--json", image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=make_disk.tool_environment(), text=True, errors="replace")
    try:
        table = json.loads(result.stdout)["partitiontable"]
        parts = [(part["type"], int(part["start"]), int(part["size"])) for part in table.get("partitions", [])]
        label = table.get("label")
    except (ValueError, KeyError, TypeError, AttributeError):
        said = " ".join(result.stderr.split()) or "exit status %d" % result.returncode
        raise StickError("%s holds no partition table that sfdisk can read (%s)" % (image, said)) from None
    if label == "dos" and [part[0] for part in parts] == ["ee"]:
        # Only the protective entry is left when the table describes a disk larger than the image.
        raise StickError("%s is cut short: its GUID partition table describes a larger disk; make the image "
                         "again (./run.sh --make-stick)" % image)
    if label != "gpt" or len(parts) != 1 or parts[0][0] != ESP_TYPE:
        raise StickError("%s does not hold one EFI system partition in a GUID partition table" % image)
    return parts[0][1], parts[0][2]


def write_partition_table(image):
    """Writes a GUID partition table with one EFI system partition over the whole of `image`."""
    script = 'label: gpt\nstart=%d, type=%s, name="%s"\n' % (FIRST_SECTOR, ESP_TYPE, ESP_NAME)
    _tool(["sfdisk", "--no-reread", "--no-tell-kernel", "--quiet", image], script)


def partitioned_image(image, size_mib=STICK_MIB, whole=False):
    """Writes a new image of `size_mib` MiB at `image` (a file of the caller's own, replaced) holding a
    GUID partition table with one empty EFI system partition; returns its (first sector, sector
    count). With `whole` every block of the image is taken on its disk first, so that a disk too
    small for it fails here (OSError) and never a tool writing in it later, nor a firmware writing
    reports on it. Raises StickError."""
    with open(image, "wb") as handle:
        handle.truncate(size_mib << 20)
        if whole:
            os.posix_fallocate(handle.fileno(), 0, size_mib << 20)
    write_partition_table(image)
    return esp_partition(image)


def sums_path(out):
    """Returns where the SHA-256 of the stick image `out` is written: OUT.sha256 beside it."""
    return out + ".sha256"


def sums_line(path):
    """Returns the line sha256sum writes for the file at `path`, named by its base name (escaped as
    sha256sum escapes a name holding a backslash, a line feed or a carriage return), so that
    sha256sum -c checks it in its folder."""
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    name = os.fsencode(os.path.basename(path))
    escaped = name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r")
    return (b"\\" if escaped != name else b"") + digest.hexdigest().encode() + b"  " + escaped + b"\n"


def image_sets(build_dir):
    """Returns {architecture: [its launcher, module and service in `build_dir`]} (IMAGE_SETS, IMAGES)."""
    return {architecture: [os.path.join(build_dir, folder, name) for name in IMAGES]
            for architecture, folder in IMAGE_SETS.items()}


def output_problem(out, force, build_dir, sign=None):
    """Returns why the stick image `out` or its SHA-256 at sums_path(out) must not be written, or None:
    what make_disk.target_problem refuses, and a file that is one of the stick's inputs (an image of
    `build_dir`, a file of the signing pair `sign`), through a link or by another name."""
    inputs = sum(image_sets(build_dir).values(), []) + list(sign or ())
    for target in (out, sums_path(out)):
        problem = make_disk.target_problem(target, force)
        if problem:
            return problem
        for path in inputs:
            try:
                if os.path.samefile(target, path):
                    return "%s is an input of the stick (%s); it is not replaced" % (target, path)
            except OSError:
                continue
    return None


def make_stick(out, build_dir, force=False, settings=STICK_SETTINGS, size_mib=STICK_MIB, sign=None):
    """Writes the stick image at `out` from both image sets of `build_dir` (IMAGE_SETS), every image
    signed with `sign`, a (key, certificate) pair, when given, and then its SHA-256 at sums_path(out).
    Each is built in a new file beside it and moved into place, so that a failure or an interrupt leaves
    it as it was (make_disk.write_in_place_of says which paths are refused; an input is refused too).
    Raises StickError."""
    if sign is not None:
        try:
            signing.check_key_pair(*sign)
        except signing.SigningError as error:
            raise StickError(str(error)) from None
    sets = image_sets(build_dir)
    for path in sum(sets.values(), []):
        if not os.path.isfile(path):
            raise StickError("missing file: %s (build first: ./run.sh --make-stick builds it)" % path)
    problem = output_problem(out, force, build_dir, sign)
    if problem:
        raise StickError(problem)
    # The IA32 set where a stick has always held it; each other set in its architecture's places.
    others = [("%s-%s" % (role, architecture), source, target)
              for architecture, files in sets.items() if architecture != "IA32"
              for role, source, target in zip(("launcher", "module", "service"), files, (
                  make_disk.BOOT_FILES[architecture], make_disk.module_path(architecture),
                  make_disk.service_path(make_disk.default_service_dir(architecture))))]

    def write(temp):
        """Fills the new image `temp`: its partition table, then the file system and the files."""
        make_disk.build_disk(temp, *sets["IA32"], settings, partition=partitioned_image(temp, size_mib, whole=True),
                             signing=sign, signed_extra=others, image_sums=True)

    try:
        make_disk.write_in_place_of(out, force, write)
        make_disk.write_in_place_of(sums_path(out), force, lambda temp: make_disk.write_file(temp, sums_line(out)))
    except make_disk.DiskError as error:
        raise StickError(str(error)) from None


def main(argv, prog=None):
    """Command-line entry: writes one stick image; returns 0, or 2 when it could not or was interrupted.
    `prog` is the command it was called as, for its messages (run.sh gives its own)."""
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(prog=prog, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", help="the image file to write (not a device)")
    parser.add_argument("--force", action="store_true", help="replace OUT when it is an existing regular file")
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(here), "build"),
                        help="build directory holding image/*.efi and image-x64/*.efi (default %(default)s)")
    parser.add_argument("--sign-key", help="sign the launcher, the module and the service of both architectures with this "
                        "key (PEM, no passphrase), for machines that enforce Secure Boot")
    parser.add_argument("--sign-cert", help="the certificate of --sign-key (PEM), enrolled in the machine's db")
    # run.sh checks the options this way before it installs and builds anything.
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    signing.check_pair_options(parser, args.sign_key, args.sign_cert)
    sign = (args.sign_key, args.sign_cert) if args.sign_key is not None else None
    problem = output_problem(args.out, args.force, os.path.abspath(args.build_dir), sign)
    if problem:
        print("%s: %s" % (parser.prog, problem), file=sys.stderr)
        return 2
    if args.check_options:
        return 0
    make_disk.stop_cleanly_on_signals()
    try:
        make_stick(args.out, os.path.abspath(args.build_dir), args.force, sign=sign)
    except StickError as error:
        print("%s: %s" % (parser.prog, error), file=sys.stderr)
        return 2
    except OSError as error:
        print("%s: %s" % (parser.prog, make_disk.os_error_text(error)), file=sys.stderr)
        return 2
    except (KeyboardInterrupt, make_disk.Interrupted):
        print("\n%s: interrupted; %s was not written" % (parser.prog, args.out), file=sys.stderr)
        return 2
    print("stick image written: %s (%d MiB%s), its SHA-256 in %s; see the README for putting it on a stick" % (
        args.out, STICK_MIB, ", signed" if sign else "", sums_path(args.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:], os.environ.get("BOOTROM_CALLED_AS")))
