#!/usr/bin/env python3
"""Times romcheck over many images against a reader that preads only the bytes the checks read.

Usage: tools/bench/romcheck_bench.py [--images N] [--rounds R] [--romcheck PROGRAM]

Writes N copies (default 1,000) of romcheck's 2 MiB sample into a new temporary folder, removed at the
end, and times, best of R rounds (default 3), both over all of them in one call each: `romcheck --json
IMAGE...` (the default program is build/tools/romcheck/romcheck below the checkout) and a small reader
that opens each image and preads what the two checks read, the four 64-byte volume headers it walks
and the 8-byte MAC-address record, the least that checking the images can cost. Both read files the
page cache holds. Prints each time with its user and system parts and the ratio of the two; the goal
is romcheck within 1.5x of the reader.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

GOAL = 1.5

# The reader, run as a program of its own as romcheck is: per image the four headers from the
# window's start (each next one FvLength further) and the record 256 bytes below 4 GiB.
READER = r"""
import os, sys
total = 0
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    try:
        window = os.fstat(fd).st_size - 0x200000
        at = window
        for _ in range(4):
            header = os.pread(fd, 64, at)
            total += header[40]
            at += int.from_bytes(header[32:36], "little")
        total += os.pread(fd, 8, window + 0x1FFF00)[0]
    finally:
        os.close(fd)
print(total)
"""


def timed(command):
    """Runs command with its output thrown away; returns (wall, user, system) seconds, or None on failure."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode not in (0, 1):
        sys.stderr.write(done.stderr.decode(errors="replace"))
        return None
    return wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime


def best(command, rounds):
    """Returns the fastest of rounds runs of command, or None when one failed."""
    runs = []
    for _ in range(rounds):
        run = timed(command)
        if run is None:
            return None
        runs.append(run)
    return min(runs)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--images", type=int, default=1000, help="how many images (default 1000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds to take the best of (default 3)")
    parser.add_argument("--romcheck", default=os.path.join(root, "build", "tools", "romcheck", "romcheck"),
                        help="the romcheck program (default build/tools/romcheck/romcheck)")
    options = parser.parse_args()
    if options.images < 1 or options.rounds < 1:
        parser.error("--images and --rounds must be at least 1")
    if not os.access(options.romcheck, os.X_OK):
        parser.error(f"no romcheck program at {options.romcheck}: build first")
    folder = tempfile.mkdtemp(prefix="romcheck-bench-")
    try:
        sample = os.path.join(folder, "sample.rom")
        if subprocess.run([options.romcheck, "--make-sample", sample], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL).returncode != 0:
            print("romcheck_bench: --make-sample failed", file=sys.stderr)
            return 2
        images = []
        for index in range(options.images):
            images.append(os.path.join(folder, f"image-{index:04d}.rom"))
            shutil.copyfile(sample, images[-1])
        checked = best([options.romcheck, "--json", *images], options.rounds)
        read = best([sys.executable, "-c", READER, *images], options.rounds)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if checked is None or read is None:
        print("romcheck_bench: a run failed", file=sys.stderr)
        return 2
    for name, (wall, user, system) in (("romcheck --json", checked), ("pread reader", read)):
        print(f"{name:16} {options.images} images: {wall:.3f} s ({user:.3f} s user, {system:.3f} s system), "
              f"{wall / options.images * 1e6:.0f} us an image")
    ratio = checked[0] / read[0]
    print(f"romcheck / reader: {ratio:.2f}x (goal {GOAL}x: {'met' if ratio <= GOAL else 'NOT met'}); "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
