#!/usr/bin/env python3
"""Measures where a boot's time goes before the launcher: QEMU's start, the firmware, its devices.

Usage: tools/bench/boot_start.py [--build-dir DIR] [--rounds R] [--firmware ovmf|u-boot] [VARIANT...]

Builds the runner's own disk from the build's images once, in a new temporary folder removed at the
end, then boots it R times (default 3) in each variant of the QEMU command line the runner gives
(the default one first) and prints, best of the rounds, the seconds from starting QEMU to: the first
byte on the serial console, the launcher's first line, and the end of the boot (the launcher powers
the machine off, or the runner stops it once the launcher is done). Variants (all by default):

  runner     the command line the runner gives now
  m128       -m 128 instead of the runner's memory size     m512   -m 512
  m64        -m 64
  tb64       TCG's translation cache held to 64 MiB
  no-hpet    the machine without its HPET (q35 only)

Each variant changes one thing against the runner's line, so that its row shows that one thing's share.
Prints the machine's load beside the figures: timings on a shared machine are noisy.
"""
if __name__ == "__main__" and __spec__ is None:
    # Run as a file: runs again as the package's module, with the checkout as the one place where its
    # packages are found (-P).
    import os
    import sys
    os.execve(sys.executable, [sys.executable, "-P", "-m", "tools.bench.boot_start"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.path.realpath(__file__).rsplit(os.sep, 3)[0]))

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from emulator.runner import options as runner_options
from emulator.runner import qemu
from emulator.runner.console import DONE_POWER_OFF, LAUNCHER_START
from emulator.runner.disks import new_disk
from emulator.runner.firmware import FIRMWARE

ROOT = os.path.realpath(__file__).rsplit(os.sep, 3)[0]


def replace_option(command, name, value):
    """Returns command with the value after option `name` replaced by `value`."""
    command = list(command)
    command[command.index(name) + 1] = value
    return command


def accel(command, value):
    """Returns command with its accelerator replaced by `value`."""
    return replace_option(command, "-accel", value) if "-accel" in command else command + ["-accel", value]


VARIANTS = {
    "runner": lambda c: c,
    "m64": lambda c: replace_option(c, "-m", "64"),
    "m128": lambda c: replace_option(c, "-m", "128"),
    "m512": lambda c: replace_option(c, "-m", "512"),
    "tb64": lambda c: accel(c, "tcg,tb-size=64"),
    "no-hpet": lambda c: replace_option(c, "-machine", c[c.index("-machine") + 1] + ",hpet=off"),
}


def boot_once(command, serial, limit):
    """Boots command once; returns (first byte, launcher, end) in seconds from QEMU's start, None
    for what did not come within `limit` seconds."""
    open(serial, "wb").close()
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    first = launcher = end = None
    try:
        while time.monotonic() - start < limit:
            ended = process.poll() is not None
            now = time.monotonic() - start
            with open(serial, "rb") as handle:
                text = handle.read().decode("latin-1")
            if first is None and text:
                first = now
            if launcher is None and LAUNCHER_START in text:
                launcher = now
            if ended or "\n" + DONE_POWER_OFF in text:
                end = now
                break
            time.sleep(0.01)
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
    return first, launcher, end


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--firmware", default="ovmf", choices=sorted(FIRMWARE))
    parser.add_argument("variants", nargs="*", default=list(VARIANTS), metavar="VARIANT")
    arguments = parser.parse_args()
    unknown = [v for v in arguments.variants if v not in VARIANTS]
    if unknown or arguments.rounds < 1:
        parser.error("unknown variant %s" % ", ".join(unknown) if unknown else "--rounds must be at least 1")
    firmware = FIRMWARE[arguments.firmware]
    options = runner_options.Options(build_dir=os.path.abspath(arguments.build_dir), firmware=firmware)
    work = tempfile.mkdtemp(prefix="boot-start-")
    try:
        disk = os.path.join(work, "disk.img")
        new_disk(disk, options, None, False, work)
        print(f"{'variant':10} {'first byte':>11} {'launcher':>9} {'end':>7}   (seconds from QEMU's start, best of "
              f"{arguments.rounds})")
        for name in arguments.variants:
            rows = []
            for _ in range(arguments.rounds):
                vars_copy = None
                if firmware.variable_store() is not None:
                    vars_copy = os.path.join(work, "vars.fd")
                    shutil.copyfile(firmware.variable_store(), vars_copy)
                serial = os.path.join(work, "serial.log")
                command = VARIANTS[name](qemu.qemu_command(vars_copy, disk, serial, firmware=firmware))
                rows.append(boot_once(command, serial, options.time_limit()))
            best = [min((r[i] for r in rows if r[i] is not None), default=None) for i in range(3)]
            shown = ["%.2f" % value if value is not None else "-" for value in best]
            print(f"{name:10} {shown[0]:>11} {shown[1]:>9} {shown[2]:>7}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
