#!/usr/bin/env python3
"""Boots Debian's OVMF IA32 once in QEMU with the module, runs romcheck once
on the same two flash files placed as QEMU places them (the variable store,
then the code ending at 4 GiB), and checks that both give the same results
table, so the same two codes. Silent when they agree; exit status 1 with what
differed otherwise.

Usage: emulator_compare.py --build-dir DIR --romcheck PROGRAM"""

import argparse
import os
import subprocess
import sys
import tempfile

from emulator import runner


def table_of(text):
    """Returns the results table at the start of romcheck's output: the lines up to the first blank one."""
    return text.split("\n\n", 1)[0]


def main(argv):
    """Runs both and compares them; returns 0 when they agree."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--romcheck", required=True)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="romcheck-emu-") as logs:
        try:
            console, log = runner.boot(runner.Options(os.path.abspath(args.build_dir), timeout=60), logs)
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
