#!/usr/bin/env python3
"""Emulator test of the summary of many runs: one stick booted on three machines
(told apart by the SMBIOS serial numbers the runner gives QEMU), one broken
report put beside their pairs, and tools/reports.py run on the stick image: the
table, the CSV file and the HTML page show the three runs and name the broken
report. Silent on success; on failure it prints what differed and keeps its
folder.

Usage: reports_case.py --build-dir DIR"""

import argparse
import contextlib
import csv
import html
import io
import os
import re
import shutil
import sys
import tempfile

from emulator import make_stick, runner
from tests.emulator.boot import stick
from tests.emulator.boot.helpers import BOOT_TIMEOUT, CaseFailure, expect, expect_equal
from tools import reports

MACHINES = (("ACME", "Box-5", "SN-A-0001"), ("ACME", "Box-5", "SN-B-0002"), ("Globex", "Tower-2", "SN-C-0003"))
# The results on OVMF's stock flash, where both tests fail (see docs/emulator.md).
CODES = ("FAIL 0x40000001", "FAIL 0x40000008")
# A build's version text, as a report names it.
VERSION_TEXT = re.compile(r"\d+\.\d+\.\d+ \(commit ([0-9a-f]{12}, (clean|modified)|unknown)\)")


def case_three_machines_one_stick(build_dir, log_dir):
    """Boots one stick on three machines, adds a broken report, and sums the stick up."""
    image = stick.new_stick(build_dir, log_dir, settings=stick.RUNNER_STICK_SETTINGS)
    for number, (manufacturer, product, serial) in enumerate(MACHINES, 1):
        logs = os.path.join(log_dir, "boot-%d" % number)
        os.makedirs(logs)
        said = io.StringIO()
        with contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
            status = runner.main([
                "--build-dir", build_dir, "--log-dir", logs, "--stick", image, "--timeout",
                str(BOOT_TIMEOUT), "--smbios",
                "type=1,manufacturer=%s,product=%s,serial=%s" % (manufacturer, product, serial)])
        expect_equal(status, 1, "exit status of boot %d (both tests fail in OVMF):\n%s" % (number, said.getvalue()))
    expect_equal(stick.stick_results(image), ["run-%04d.%s" % (n, kind) for n in (1, 2, 3)
                                                   for kind in ("json", "txt")], "the stick's results")
    # A report cut short, as a stick pulled out while the pair was written would leave it, beside its text.
    pair = {"run-0004.json": stick.stick_file(image, "run-0003.json")[:100],
            "run-0004.txt": stick.stick_file(image, "run-0003.txt")}
    for name, data in pair.items():
        source = os.path.join(log_dir, name)
        with open(source, "wb") as handle:
            handle.write(data)
        stick.stick_tool("mcopy", image, source, "::/results/" + name)

    table_csv, page = os.path.join(log_dir, "runs.csv"), os.path.join(log_dir, "runs.html")
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = reports.main([image, "--csv", table_csv, "--html", page])
    expect_equal((status, err.getvalue()), (reports.EXIT_RUN_FAILED | reports.EXIT_UNREADABLE, ""),
                 "exit status and errors of the summary")
    text = out.getvalue()
    with open(os.path.join(log_dir, "runs.txt"), "w") as handle:
        handle.write(text)
    broken_name = image + ":/results/run-0004.json"

    # The table: the three runs, one per machine, in the order of the machines.
    for row, machine in zip(text.split("\n")[2:5], MACHINES):
        expect_equal(row.split()[:3], list(machine), "a row of the table")
        expect("  %s  %s  " % tuple(CODES) in row, "the results in the row: " + row)
        expect(re.search("  %s  +IA32  " % VERSION_TEXT.pattern, row), "the build in the row: " + row)
    expect(text.split("\n")[5] == "", "a fourth run in the table:\n" + text)
    expect("runs: 3 (0 passed, 3 failed, 0 no results)\n" in text, "the counts:\n" + text)
    for manufacturer, product, serial in MACHINES:
        expect("  %s %s (serial %s): failed in " % (manufacturer, product, serial) in text,
               "%s is not named among the latest failures:\n%s" % (serial, text))
    expect("unreadable reports: 1\n  %s: cut short" % broken_name in text, "the broken report:\n" + text)

    # The CSV file: the same three runs, and the broken report.
    with open(table_csv, encoding="utf-8-sig", newline="") as handle:
        cells = list(csv.reader(handle))
    expect_equal([row[:3] for row in cells[1:4]], [list(machine) for machine in MACHINES], "the CSV file's machines")
    expect_equal([row[-3] for row in cells[1:]], ["failed"] * 3 + ["unreadable"], "the CSV file's verdicts")
    expect_equal(cells[4][-1], broken_name, "the CSV file's broken report")
    expect(all(row[-2].startswith("the main volume at 0xFFE00000: ") for row in cells[1:4]),
           "the CSV file's explanations: %r" % [row[-2] for row in cells[1:4]])
    # Each run names the build of the launcher that made it and the architecture it ran on.
    expect_equal([cells[0][5:7]] + [[bool(VERSION_TEXT.fullmatch(row[5])), row[6]] for row in cells[1:4]],
                 [["Diagnostics", "Architecture"]] + [[True, "IA32"]] * 3, "the CSV file's builds: %r" % cells[1:4])

    # The page: each serial, the red results and the broken report.
    with open(page, encoding="utf-8") as handle:
        html_text = handle.read()
    for _, _, serial in MACHINES:
        expect("<td>%s</td>" % serial in html_text, "%s is not on the page" % serial)
    expect_equal(html_text.count("</td><td>%s</td><td>IA32</td>" % cells[1][5]), 3, "the builds on the page")
    expect_equal(html_text.count('<td class="fail">FAIL 0x40000001'), 3, "failed first tests on the page")
    # Each failure's explanation, from the report: OVMF's flash is erased at 0xFFE00000.
    expect_equal(html_text.count('<tr class="why"><td colspan="12">Test 1: the main volume at 0xFFE00000: '),
                 3, "explanations of the first test on the page")
    expect_equal(html_text.count("<br>Test 2: the MAC-address record at 0xFFFFFF00: the magic byte reads "), 3,
                 "explanations of the second test on the page")
    expect(html.escape(broken_name) + ": cut short" in html_text, "the broken report is not on the page")


def main(argv):
    """Runs the case; returns 0 when it holds, 1 when it does not."""
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args(argv)
    build_dir = os.path.abspath(args.build_dir)
    logs = os.path.join(build_dir, "emulator-logs")
    os.makedirs(logs, exist_ok=True)
    log_dir = tempfile.mkdtemp(prefix="test-reports_three_machines-", dir=logs)
    try:
        case_three_machines_one_stick(build_dir, log_dir)
    except (CaseFailure, make_stick.StickError) as error:
        print("reports_three_machines: %s" % error)
        print("kept: " + log_dir)
        return 1
    shutil.rmtree(log_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
