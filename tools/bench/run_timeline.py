#!/usr/bin/env python3
"""Times where a warm ./run.sh spends its time, from the command to the printed results.

Usage: tools/bench/run_timeline.py [--rounds R] [--checkout DIR] [-- RUN_SH_OPTIONS...]

Runs `./run.sh` of the checkout (default: this one; its build folder already built, so the build is
a check that nothing changed) R times (default 3) and prints, for the fastest round, the seconds from
the command to each step: the runner's first line (./run.sh's set-up, build check and option check
before it), QEMU started (the runner's disk built), the first console byte and the launcher's first
line (from the console log, whose lines carry the time since QEMU started), the boot's end, and the
results printed. Prints the machine's load beside the figures: timings on a shared machine are noisy.
"""
import argparse
import os
import re
import subprocess
import sys
import time

STEPS = ("runner ready to boot", "QEMU started", "first console byte", "launcher started", "boot ended",
         "results printed")
_LOG_TIME = re.compile(rb"^\[ *([0-9]+\.[0-9]{3})\] (.*)$", re.M)


def one_round(checkout, options):
    """Runs ./run.sh once; returns the seconds from its start to each of STEPS (None where it did not
    show), or raises RuntimeError when the run could not complete."""
    start = time.monotonic()
    process = subprocess.Popen([os.path.join(checkout, "run.sh"), *options], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = {}
    log = None
    for raw in process.stdout:
        now = time.monotonic() - start
        line = raw.decode(errors="replace").rstrip("\n")
        if line.startswith("emulator: ") and "runner ready to boot" not in seen:
            seen["runner ready to boot"] = now
        if line.startswith("emulator: [") and "QEMU started" not in seen:
            # The first line that gives the time since QEMU started says when it started.
            seen["QEMU started"] = now - float(line[len("emulator: ["):].split(" s]")[0])
        if line.startswith("console log: "):
            log = line[len("console log: "):]
    process.wait()
    seen["results printed"] = time.monotonic() - start
    if process.returncode not in (0, 1) or log is None or "QEMU started" not in seen:
        raise RuntimeError("./run.sh ended with status %d without results" % process.returncode)
    with open(log, "rb") as handle:
        lines = _LOG_TIME.findall(handle.read())
    qemu = seen["QEMU started"]
    if lines:
        seen["first console byte"] = qemu + float(lines[0][0])
        seen["boot ended"] = qemu + float(lines[-1][0])
    for stamp, text in lines:
        if text.startswith(b"LAUNCHER|start"):
            seen["launcher started"] = qemu + float(stamp)
            break
    return [seen.get(step) for step in STEPS]


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="rounds to take the fastest of (default 3)")
    parser.add_argument("--checkout", default=root, help="the checkout whose ./run.sh runs (default this one)")
    parser.add_argument("options", nargs="*", help="options for ./run.sh (after --)")
    arguments = parser.parse_args()
    if arguments.rounds < 1:
        parser.error("--rounds must be at least 1")
    rounds = []
    for _ in range(arguments.rounds):
        try:
            rounds.append(one_round(os.path.abspath(arguments.checkout), arguments.options))
        except RuntimeError as error:
            print("run_timeline: " + str(error), file=sys.stderr)
            return 2
    fastest = min(rounds, key=lambda steps: steps[-1])
    print("seconds from ./run.sh to each step (fastest of %d rounds)" % arguments.rounds)
    for step, seconds in zip(STEPS, fastest):
        print("  %-22s %s" % (step, "-" if seconds is None else "%6.2f" % seconds))
    print("load %.1f on %d cores" % (os.getloadavg()[0], os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
