#!/usr/bin/env python3
"""Boots Debian's OVMF IA32 once in QEMU with the module (or takes that boot
from the boot case "provision", which keeps it), runs romcheck once on the
same two flash files placed as QEMU places them (the variable store, then the
code ending at 4 GiB), and checks that both give the same results table, so
the same two codes. Silent when they agree; exit status 1 with what differed
otherwise.

Usage: emulator_compare.py --build-dir DIR --romcheck PROGRAM"""

import argparse
import os
import pickle
import subprocess
import sys
import tempfile

from emulator import runner
from tests.emulator.boot import helpers


def table_of(text):
    """Returns the results table at the start of romcheck's output: the lines up to the first blank one."""
    return text.split("\n\n", 1)[0]


def emulator_run(build_dir):
    """Returns the Console of the runner's default boot of the build: the one the boot case "provision"
    kept once its checks held (the same options: OVMF, the runner's disk, a time limit of 60 s), else a
    boot of its own. Raises RunError or OSError when that boot fails."""
    try:
        with open(helpers.shared_run_path(build_dir, "provision"), "rb") as handle:
            return pickle.load(handle)
    except FileNotFoundError:
        pass
    with tempfile.TemporaryDirectory(prefix="romcheck-emu-") as logs:
        return runner.boot(runner.Options(build_dir, timeout=60), logs)[0]


def main(argv):
    """Runs both and compares them; returns 0 when they agree."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--romcheck", required=True)
    args = parser.parse_args(argv)

    try:
        console = emulator_run(os.path.abspath(args.build_dir))
    except (runner.RunError, OSError) as error:
        print("emulator run failed: %s" % error)
        return 1
    status, reason = runner.verdict(console)
    if reason:
        print("emulator run incomplete: %s" % reason)
        return 1
    emulator_table = runner.results_table(console)
    emulator_codes = [row[2] for row in console.cycles[0].results]

    tool = subprocess.run([args.romcheck, "--vars-store", runner.OVMF.VARS, runner.OVMF.CODE],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=False)
    problems = []
    if tool.returncode != status:
        problems.append("exit status: romcheck %d, emulator run %d (%s)" % (tool.returncode, status,
                                                                            tool.stderr.strip()))
    if table_of(tool.stdout) != emulator_table:
        problems.append("results differ (emulator codes %s)\nromcheck:\n%s\nemulator run:\n%s" % (
            ", ".join(emulator_codes), table_of(tool.stdout), emulator_table))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
