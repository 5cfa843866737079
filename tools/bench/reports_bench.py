#!/usr/bin/env python3
"""Times tools/reports.py on a large folder: writes N report pairs (10,000 by
default) into a new temporary folder, from 500 machines of three makers, one run
in five failed and one in fifty without results, with the text, the CSV file and
the HTML page made; prints the time of each of a few rounds and the best.

Usage: tools/bench/reports_bench.py [--pairs N] [--rounds R]"""

if __name__ == "__main__" and __spec__ is None:
    # Run as a file: runs again as the package's module, with the checkout as the one place where its
    # packages are found, whatever the current folder holds (-P).
    import os
    import sys
    os.execve(sys.executable, [sys.executable, "-P", "-m", "tools.bench.reports_bench"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.path.realpath(__file__).rsplit(os.sep, 3)[0]))

import argparse
import contextlib
import io
import json
import os
import sys
import tempfile
import time

from tools import reports

MAKERS = ("ACME", "Globex", "Initech")


def report(number):
    """Returns the JSON report of run `number` as the launcher writes it, its machine's SMBIOS included."""
    machine = number % 500
    failed = number % 5 == 0
    tests = [{"number": 1, "name": "Boot ROM Checksum Test", "code": 0x40000001 if failed else 0,
              "message": "Primary Checksum Signature Not Found" if failed else "", "pass": not failed},
             {"number": 2, "name": "Boot ROM FW GUID MAC Addr Checksum Test", "code": 0, "message": "", "pass": True}]
    if number % 50 == 0:
        tests = []
    return {"tests": tests, "firmware_version": "?", "image_bytes": None, "reads_outside_image": None,
            "firmware_vendor": "EDK II", "firmware_revision": 65536,
            "secure_boot": {"mode": "setup-mode", "SecureBoot": 0, "SetupMode": 1}, "refused_file": None,
            "time": "2026-%02d-%02dT%02d:%02d:00" % (1 + number % 12, 1 + number % 28, number % 24, number % 60),
            "time_zone_minutes": None, "run": number, "cycles": 1, "cycles_differing": 0,
            "problem": "the module's entry point returned 0x8000000E" if not tests else None,
            "machine": {"smbios": "3.0", "problem": None,
                        "firmware": {"vendor": "Firmware Inc.", "version": "1.%d" % (machine % 7),
                                     "release_date": "01/02/2026"},
                        "system": {"manufacturer": MAKERS[machine % 3], "product": "Model %d" % (machine % 11),
                                   "version": None, "serial": "SN%06d" % machine, "uuid": None}}}


def write_pairs(folder, pairs):
    """Writes run-0001 to run-N pairs into `folder`; numbers past 9999 go into sub-folders of 9999 each."""
    written = []
    for number in range(1, pairs + 1):
        place = os.path.join(folder, "stick-%d" % ((number - 1) // 9999))
        if not os.path.isdir(place):
            os.mkdir(place)
            written.append(place)
        name = "run-%04d" % ((number - 1) % 9999 + 1)
        with open(os.path.join(place, name + ".json"), "w") as handle:
            json.dump(report(number), handle)
        with open(os.path.join(place, name + ".txt"), "w") as handle:
            handle.write("Boot ROM diagnostics report\n")
    return written


def main():
    """Writes the folder, times the rounds; returns 0."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="reports-bench-") as work:
        folders = write_pairs(work, args.pairs)
        times = []
        for round_number in range(args.rounds):
            out = os.path.join(work, "round-%d" % round_number)
            started = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()) as text:
                status = reports.main(folders + ["--csv", out + ".csv", "--html", out + ".html"])
            times.append(time.perf_counter() - started)
            print("round %d: %.2f s (exit status %d, %d lines of text, CSV %d KiB, HTML %d KiB)" % (
                round_number + 1, times[-1], status, text.getvalue().count("\n"),
                os.path.getsize(out + ".csv") // 1024, os.path.getsize(out + ".html") // 1024))
    print("%d report pairs summed up in %.2f s at best" % (args.pairs, min(times)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
