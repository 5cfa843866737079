#!/usr/bin/env python3
"""Runs two romcheck programs over the same set of sample and damaged images and says where they differ.

Usage: tools/bench/romcheck_compare.py BEFORE AFTER

BEFORE and AFTER are romcheck programs (the one built before a change and the one built after it). The
images are made in a new temporary folder, removed at the end: the sample and each of its --break
variants, pairs of breaks, volumes of length 0 and beyond the window, header lengths the standard's
rule judges otherwise, a record fold with a carry, short, odd-sized, larger-than-the-window and random
images, OVMF's flash files with and without their variable store, an empty file, a folder, a missing
file, a file shorter than it says and a name that is not UTF-8. Each image is checked alone in the table, --json and --explain
forms, with and without --vars, and all of them together in one call of each form; the standard output,
the standard error and the exit status of the two programs must be the same byte for byte (the folder's
name, which differs from run to run, is the same for both). Prints one line per difference and a count;
exits with 1 when any differ.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

WINDOW = 0x200000
OVMF = "/usr/share/OVMF"


def run(program, args):
    """Returns (status, stdout, stderr) of program with args, nothing on its standard input."""
    done = subprocess.run([program, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    return done.returncode, done.stdout, done.stderr


def header(fv_length, header_length=72, signature=b"_FVH", fix=True):
    """Returns a 72-byte volume header (block map included) whose 64-byte sum is 0 when fix is set."""
    data = bytearray(b"\x00" * 16)
    data += bytes(range(16, 32))  # a file system GUID that names no known file system
    data += struct.pack("<Q", fv_length) + signature + struct.pack("<I", 0x0004FEFF)
    data += struct.pack("<HHHBB", header_length, 0, 0, 0, 2)
    data += struct.pack("<IIII", fv_length // 0x1000, 0x1000, 0, 0)
    if fix:
        total = sum(struct.unpack("<32H", bytes(data[:64]))) & 0xFFFF
        struct.pack_into("<H", data, 50, (-total) & 0xFFFF)
    return data


def put(image, offset, data):
    """Writes data into image at offset."""
    image[offset:offset + len(data)] = data


def images(sample):
    """Yields (name, bytes) of every damaged image made from the sample's bytes."""
    yield "fv-zero.rom", _patched(sample, 0x100000, header(0))
    yield "fv-past-window.rom", _patched(sample, 0, header(0x300000))
    yield "fv-odd-length.rom", _patched(sample, 0x100000, header(0x7FFFF))
    yield "header-length-long.rom", _patched(sample, 0x180000, header(0x60000, header_length=0x1000))
    yield "header-length-odd.rom", _patched(sample, 0x180000, header(0x60000, header_length=57))
    yield "header-length-huge.rom", _patched(sample, 0x1E0000, header(0x20000, header_length=0xFFFE))
    yield "signature-near.rom", _patched(sample, 0, header(0x100000, signature=b"_FV\x00"))
    yield "sum-off.rom", _patched(sample, 0x1E0000, header(0x20000, fix=False))
    yield "mac-carry.rom", _patched(sample, 0x1FFF00, bytes([0xEA, 0xFF, 0, 0, 0, 0, 0, 0x00]))
    yield "mac-2fe.rom", _patched(sample, 0x1FFF00, bytes([0xEA, 0xFF, 0xFF, 0, 0, 0, 0, 0x01]))
    yield "erased.rom", bytes([0xFF]) * WINDOW
    yield "zeros.rom", bytes(WINDOW)
    rng = random.Random(32)
    yield "noise.rom", bytes(rng.getrandbits(8) for _ in range(WINDOW))
    yield "tail-256.rom", sample[-256:]
    yield "one-byte.rom", b"\xEA"
    yield "odd-size.rom", sample[-(0x100000 + 7):]
    yield "larger-odd.rom", bytes([0x5A]) * 0x12345 + sample
    yield "larger-3mib.rom", bytes([0xFF]) * 0x100000 + sample


def _patched(sample, offset, data):
    """Returns the sample with data written at offset."""
    image = bytearray(sample)
    put(image, offset, data)
    return bytes(image)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    before, after = (os.path.abspath(p) for p in argv[1:])
    folder = tempfile.mkdtemp(prefix="romcheck-compare-")
    try:
        return compare(before, after, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def compare(before, after, folder):
    """Makes the images in folder, runs both programs on them; returns the exit status."""
    paths = []
    sample = os.path.join(folder, "sample.rom")
    status, _, err = run(after, ["--make-sample", sample])
    if status != 0:
        print("romcheck_compare: --make-sample failed: " + err.decode(errors="replace"), file=sys.stderr)
        return 2
    paths.append(sample)
    names = ["main-signature", "main-checksum", "recovery-signature", "recovery-checksum",
             "configuration-signature", "configuration-checksum", "fffe0000-signature", "fffe0000-checksum",
             "mac-magic", "mac-checksum"]
    for i, name in enumerate(names):
        for pair in [[name]] + ([[name, names[(i + 3) % len(names)]]] if i % 2 == 0 else []):
            path = os.path.join(folder, "-".join(pair) + ".rom")
            run(after, ["--make-sample", path] + [a for b in pair for a in ("--break", b)])
            paths.append(path)
    with open(sample, "rb") as f:
        sample_bytes = f.read()
    for name, data in images(sample_bytes):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    empty = os.path.join(folder, "empty.rom")
    open(empty, "wb").close()
    odd_name = os.path.join(folder.encode(), b"name-\xff\xfe.rom")
    shutil.copyfile(sample, odd_name)
    vars_file = os.path.join(folder, "vars.txt")
    with open(vars_file, "w") as f:
        f.write("bios-version=  4.5.6 \"quoted\" \\ back\nruntime-files=/Tools\n")
    ovmf = [os.path.join(OVMF, n) for n in sorted(os.listdir(OVMF))] if os.path.isdir(OVMF) else []
    others = [empty, folder, os.path.join(folder, "missing.rom")]
    # A kernel attribute file says 4096 bytes and holds fewer: a read that comes up short.
    others += [p for p in ("/sys/kernel/profiling",) if os.path.isfile(p)]

    calls = []
    for mode in ([], ["--json"], ["--explain"]):
        for path in paths + ovmf + others:
            calls.append(mode + [path])
        calls.append(mode + ["--vars", vars_file, sample])
        calls.append(mode + [odd_name])
        if os.path.exists(os.path.join(OVMF, "OVMF32_VARS_4M.fd")):
            calls.append(mode + ["--vars-store", os.path.join(OVMF, "OVMF32_VARS_4M.fd"),
                                 os.path.join(OVMF, "OVMF32_CODE_4M.secboot.fd")])
        calls.append(mode + paths + ovmf + others + [odd_name])
    differing = 0
    for args in calls:
        if run(before, args) != run(after, args):
            differing += 1
            shown = [a.decode(errors="replace") if isinstance(a, bytes) else a for a in args]
            print("differs: romcheck " + " ".join(os.path.basename(a) if a.startswith(folder) else a for a in shown))
    print(f"{len(calls)} calls over {len(paths) + len(ovmf) + len(others) + 1} files: "
          f"{differing} differ in output, messages or exit status")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
