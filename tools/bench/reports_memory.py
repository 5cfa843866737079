#!/usr/bin/env python3
"""Measures the peak memory and the time of tools/reports.py on a large file of romcheck --json output:
writes a new temporary file of MiB mebibytes (256 by default, the most the tool reads) of romcheck's
lines, one object per image, and runs the tool on it in a process of its own; prints the file's size and
lines, the peak resident memory of that process and its time.

The lines are those of the built romcheck on three samples and a missing image, each line naming an
image of its own (--lines objects, some 2 KiB a line), or lines of a missing image only (--lines
problems, some 75 bytes a line: the most runs a file can hold).

Usage: tools/bench/reports_memory.py BUILD_DIR [--mib N] [--lines objects|problems]"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def romcheck_lines(build, work):
    """Returns the objects of the built romcheck's --json output on three samples (one passing, two
    broken) and a missing image."""
    romcheck = os.path.join(build, "tools", "romcheck", "romcheck")
    images = []
    for name, breaks in (("good.rom", []), ("main.rom", ["--break", "main-signature"]),
                         ("mac.rom", ["--break", "mac-checksum"])):
        images.append(os.path.join(work, name))
        subprocess.run([romcheck, "--make-sample", images[-1]] + breaks, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
    images.append(os.path.join(work, "absent.rom"))
    done = subprocess.run([romcheck, "--json"] + images, stdin=subprocess.DEVNULL, capture_output=True)
    return [json.loads(line) for line in done.stdout.splitlines()]


def write_file(path, objects, mebibytes):
    """Writes lines of `objects` in turn, each naming an image of its own, up to `mebibytes` MiB;
    returns (bytes, lines) written."""
    size = lines = 0
    with open(path, "w", encoding="utf-8") as handle:
        while True:
            record = dict(objects[lines % len(objects)], image="/builds/farm/image-%07d.rom" % lines)
            if "problem" in record:
                record["problem"] = record["image"] + ": no such file"
            line = json.dumps(record) + "\n"
            if size + len(line) > mebibytes << 20:
                return size, lines
            handle.write(line)
            size += len(line)
            lines += 1


def main():
    """Writes the file, runs the tool on it once; returns the tool's exit status, or 2 when it failed."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", metavar="BUILD_DIR", help="the build folder holding tools/romcheck/romcheck")
    parser.add_argument("--mib", type=int, default=256, help="the file's size in MiB (default 256)")
    parser.add_argument("--lines", choices=("objects", "problems"), default="objects",
                        help="romcheck's objects of checked images, or only lines of missing images")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="reports-memory-") as work:
        objects = romcheck_lines(args.build, work)
        if args.lines == "problems":
            objects = [record for record in objects if "problem" in record]
        path = os.path.join(work, "romcheck.jsonl")
        size, lines = write_file(path, objects, args.mib)
        started = time.perf_counter()
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "reports.py"), path],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - started
    # ru_maxrss of the children is the largest of those that ended: the tool (romcheck takes far less).
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print("%d bytes, %d lines of romcheck output: peak memory %.1f MiB, %.1f s (exit status %d)" % (
        size, lines, peak / 1024, elapsed, done.returncode))
    if done.returncode not in (0, 1, 2, 3):
        print(done.stderr.decode(errors="replace"), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
