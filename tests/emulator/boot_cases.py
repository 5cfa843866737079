#!/usr/bin/env python3
"""Emulator tests: each case boots the real firmware once with its own disk
and settings, and asserts on what the launcher wrote to the serial console.
Silent on success; on failure it prints what differed and where the console
log is. The cases are those of the modules in boot/, one module per theme;
--list prints their names, one a line (CMake makes a test of each); --list-shared
prints "CASE OVMF_CASE" lines: CASE, run in another firmware, is compared with
the OVMF run that OVMF_CASE keeps (CMake runs OVMF_CASE first).

Usage: boot_cases.py --build-dir DIR CASE
       boot_cases.py --list | --list-shared"""

import argparse
import importlib
import os
import pkgutil
import shutil
import subprocess
import sys
import tempfile

from emulator import make_stick, runner
from tests.emulator import boot
from tests.emulator.boot.helpers import CASES, SHARED_RUNS, CaseFailure


def load_cases():
    """Imports every theme's module of boot/, each of which registers its cases; returns them by name."""
    for module in pkgutil.iter_modules(boot.__path__):
        importlib.import_module(boot.__name__ + "." + module.name)
    return CASES


def main(argv):
    """Runs one case, or lists them; returns 0 when it holds, 1 when it does not."""
    cases = load_cases()
    if argv == ["--list"]:
        print("\n".join(sorted(cases)))
        return 0
    if argv == ["--list-shared"]:
        print("\n".join("%s %s" % pair for pair in sorted(SHARED_RUNS.items())))
        return 0
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args(argv)
    build_dir = os.path.abspath(args.build_dir)
    # A folder of its own for each run of a case, so that two suites run side by side never meet; it is
    # kept when the case fails.
    logs = os.path.join(build_dir, "emulator-logs")
    os.makedirs(logs, exist_ok=True)
    log_dir = tempfile.mkdtemp(prefix="test-%s-" % args.case, dir=logs)
    try:
        cases[args.case](build_dir, log_dir)
    except (CaseFailure, runner.RunError, make_stick.StickError, subprocess.CalledProcessError) as error:
        print("%s: %s" % (args.case, error))
        print("console log: " + os.path.join(log_dir, "console.log"))
        return 1
    shutil.rmtree(log_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
