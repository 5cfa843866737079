#!/usr/bin/env python3
"""Tests of tools/reports.py on report pairs made in the tests: broken and hostile
reports, the sort and the latest-run rule, the exit statuses, the CSV file and
the HTML page, a stick image read in place, and romcheck's output of several
images. Silent on success; prints the failures otherwise.

Usage: tests/tools/reports_test.py [BUILD_DIR]   (with BUILD_DIR, romcheck's own output is read too)"""

import contextlib
import copy
import csv
import hashlib
import html.parser
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from emulator import make_disk, make_stick
from tests.emulator import quiet_unittest
from tools import reports

BUILD = None
CHECKSUM, MAC = "Boot ROM Checksum Test", "Boot ROM FW GUID MAC Addr Checksum Test"


# The build of the diagnostics that the reports made here name, and its version text.
BUILD_OBJECT = {"version": "1.0.0", "commit": "0123456789ab", "tree": "clean", "architecture": "IA32"}
BUILD_TEXT = "1.0.0 (commit 0123456789ab, clean)"


def launcher_report(run=1, time="2026-12-25T10:00:00", codes=(0, 0), serial=None, manufacturer="ACME",
                    product="Box 5", uuid=None, machine=True, build=BUILD_OBJECT):
    """Returns a JSON report as the launcher writes it: codes of 0 pass, others fail; None for codes
    gives a run without results. With `machine`, an SMBIOS machine object with `serial` and `uuid`;
    with `build`, the build of the diagnostics that wrote it (an older report names none)."""
    messages = {0x40000001: "Primary Checksum Signature Not Found", 0x40000008: "Boot ROM MAC Address Magic "
                "Number Not Found", 0x40000009: "Boot ROM MAC Address Checksum Failed"}
    tests = [] if codes is None else [
        {"number": n, "name": name, "code": code, "message": messages.get(code, "") if code else "",
         "pass": code == 0} for n, name, code in zip((1, 2), (CHECKSUM, MAC), codes)]
    report = {"tests": tests, "firmware_version": None if codes is None else "?", "image_bytes": None,
              "reads_outside_image": None, "firmware_vendor": "EDK II", "firmware_revision": 65536,
              "secure_boot": {"mode": "setup-mode", "SecureBoot": 0, "SetupMode": 1}, "refused_file": None,
              "time": time, "time_zone_minutes": None, "run": run, "cycles": 1, "cycles_differing": 0,
              "problem": "the module's entry point returned 0x8000000E" if codes is None else None}
    if build is not None:
        report["diagnostics"] = build
    if machine:
        report["machine"] = {"smbios": "2.8", "problem": None,
                             "firmware": {"vendor": "EFI Development Kit II / OVMF", "version": "0.0.0",
                                          "release_date": "02/06/2015"},
                             "system": {"manufacturer": manufacturer, "product": product, "version": "pc-q35",
                                        "serial": serial, "uuid": uuid}}
    return report


def explanation(volume_code=0, mac_code=0):
    """Returns an explanation in romcheck's form: a main volume and a MAC-address record with these codes."""
    return {"image_start": 0xFFE00000, "volumes": [
        {"number": 1, "name": "main", "address": 0xFFE00000, "code": volume_code,
         "reason": "the signature at offset 40 reads 0x5856465F, not 0x4856465F" if volume_code else ""}],
        "volumes_code": volume_code,
        "mac_record": {"address": 0xFFFFFF00, "code": mac_code,
                       "reason": "the magic byte reads 0x00, not 0xEA" if mac_code else ""}}


def run_tool(*args):
    """Runs the tool's command line; returns (status, what it printed, what it wrote to stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = reports.main(list(args))
    return status, out.getvalue(), err.getvalue()


def summary_of(*paths):
    """Returns the Summary of `paths`, read as the command reads them."""
    summary = reports.Summary()
    for path in paths:
        summary.read_path(path)
    return summary


class Folder:
    """A scratch folder of report pairs."""

    def __init__(self, test, name="reports"):
        self.path = os.path.join(test.work, name)
        os.makedirs(self.path)

    def put(self, number, report, text=True):
        """Writes run-NNNN.json (a dict as JSON, bytes as they are) and, with `text`, run-NNNN.txt."""
        data = report if isinstance(report, bytes) else json.dumps(report).encode()
        with open(os.path.join(self.path, "run-%04d.json" % number), "wb") as handle:
            handle.write(data)
        if text:
            with open(os.path.join(self.path, "run-%04d.txt" % number), "w") as handle:
                handle.write("Boot ROM diagnostics report\n")
        return os.path.join(self.path, "run-%04d.json" % number)


class ReportsTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="reports test, ")
        self.addCleanup(scratch.cleanup)
        self.work = scratch.name

    # ------------------------------------------------------------ a server's folder of uploads

    def test_a_servers_folder_of_uploads_has_a_row_per_machine_and_run(self):
        folder = Folder(self, "uploads")
        names = {"serial-S1-20261225-100000-run-0001": launcher_report(serial="S1"),
                 "serial-S2-20261225-100000-run-0001": launcher_report(serial="S2", codes=(0x40000001, 0)),
                 "mac-525400123456-20261225-100500-run-0001": launcher_report(time="2026-12-25T10:05:00"),
                 "serial-S1-20261225-110000-run-0002": launcher_report(serial="S1", run=2,
                                                                       time="2026-12-25T11:00:00")}
        for stem, report in names.items():
            for extension, data in (("json", json.dumps(report)), ("txt", "Boot ROM diagnostics report\n")):
                with open(os.path.join(folder.path, "%s.%s" % (stem, extension)), "w") as handle:
                    handle.write(data)
        summary = summary_of(folder.path)
        self.assertEqual(summary.unreadable, [])
        self.assertEqual(sorted(run.name for run in summary.runs),
                         sorted(os.path.join(folder.path, stem + ".json") for stem in names))
        status, text, _ = run_tool(folder.path)
        self.assertIn("runs: 4 (3 passed, 1 failed, 0 no results)", text)

    # ------------------------------------------------------------ broken and hostile reports

    def test_a_broken_report_is_named_with_its_reason_and_the_rest_are_read(self):
        good = launcher_report(serial="S1")
        whole = json.dumps(good).encode()

        def changed(change):
            report = copy.deepcopy(good)
            change(report)
            return json.dumps(report).encode()

        def with_serial(raw):
            """Returns the good report's bytes with these raw bytes after "serial": instead of "S1"."""
            return whole.replace(b'"serial": "S1"', b'"serial": ' + raw)

        def set_in(path, value):
            def change(report):
                place = report
                for key in path[:-1]:
                    place = place[key]
                place[path[-1]] = value
            return change

        def drop(path):
            def change(report):
                place = report
                for key in path[:-1]:
                    place = place[key]
                del place[path[-1]]
            return change

        rows = [
            ("cut short", whole[:len(whole) // 2], "cut short: the JSON ends after"),
            ("cut short in a text", whole[:whole.index(b"Boot ROM FW") + 4], "cut short: the JSON ends after"),
            ("empty", b"", "cut short"),
            ("a raw line feed in a text", b'{"tests": "a\nb"}', "not JSON: Invalid control character"),
            ("not JSON", b"Boot ROM diagnostics report\n", "not JSON"),
            ("not UTF-8", b'{"tests": [], "x": "\xff"}', "not UTF-8 text (byte 0xFF at offset 20)"),
            ("an array", b"[1, 2]", "not a JSON object"),
            ("half a UTF-16 pair", with_serial(b'"S\\ud800"'),
             "not JSON: a text holds \\uD800, half of a UTF-16 pair"),
            ("the low half of a UTF-16 pair", with_serial(b'"\\udc80x"'),
             "not JSON: a text holds \\uDC80, half of a UTF-16 pair"),
            ("the low half in capitals", with_serial(b'"\\uDCFF"'),
             "not JSON: a text holds \\uDCFF, half of a UTF-16 pair"),
            ("the halves reversed", with_serial(b'"\\udc00\\ud800"'),
             "not JSON: a text holds \\uDC00, half of a UTF-16 pair"),
            ("the halves apart", with_serial(b'"\\ud800x\\udc00"'),
             "not JSON: a text holds \\uD800, half of a UTF-16 pair"),
            ("a high half before a letter", with_serial(b'"\\ud800A"'),
             "not JSON: a text holds \\uD800, half of a UTF-16 pair"),
            ("a high half in a key", with_serial(b'"S1", "\\udbff": 1'),
             "not JSON: a text holds \\uDBFF, half of a UTF-16 pair"),
            ("NaN", whole.replace(b'"firmware_revision": 65536', b'"firmware_revision": NaN'), "not JSON: NaN"),
            ("a key twice", whole.replace(b'"run": 1', b'"run": 1, "run": 2'), "run given twice"),
            ("nested deep", b"[" * 100000 + b"]" * 100000, "not JSON: nested too deeply"),
            ("a number of 5000 digits", whole.replace(b'"firmware_revision": 65536', b'"firmware_revision": ' + b"9" * 5000),
             "not JSON: a number too long to read"),
            ("revision negative", changed(set_in(["firmware_revision"], -1)), "firmware_revision is out of range"),
            ("revision too large", changed(set_in(["firmware_revision"], 1 << 32)), "firmware_revision is out of range"),
            ("tests missing", changed(drop(["tests"])), "tests is missing"),
            ("tests a text", changed(set_in(["tests"], "all passed")), "tests is not a list"),
            ("a test not an object", changed(set_in(["tests", 0], 7)), "tests[0] is not an object"),
            ("pass a text", changed(set_in(["tests", 1, "pass"], "true")), "tests[1].pass is not true or false"),
            ("code true", changed(set_in(["tests", 0, "code"], True)), "tests[0].code is true or false"),
            ("code negative", changed(set_in(["tests", 0, "code"], -1)), "tests[0].code is out of range"),
            ("code too large", changed(set_in(["tests", 0, "code"], 1 << 32)), "tests[0].code is out of range"),
            ("number 0", changed(set_in(["tests", 0, "number"], 0)), "tests[0].number is out of range"),
            ("a number twice", changed(set_in(["tests", 1, "number"], 1)), "a test number appears twice"),
            ("vendor missing", changed(drop(["firmware_vendor"])), "firmware_vendor is missing"),
            ("time a number", changed(set_in(["time"], 20261225)), "time is not a text or null"),
            ("time of another form", changed(set_in(["time"], "25.12.2026 10:00")), "time is not YYYY-MM-DD"),
            ("time with a blank for its T", changed(set_in(["time"], "2026-12-25 10:00:00")),
             "time is not YYYY-MM-DDTHH:MM:SS"),
            ("zone too far", changed(set_in(["time_zone_minutes"], 5000)), "time_zone_minutes is out of range"),
            ("secure boot mode missing", changed(drop(["secure_boot", "mode"])), "secure_boot.mode is missing"),
            ("machine a text", changed(set_in(["machine"], "ACME")), "machine is not an object"),
            ("serial a number", changed(set_in(["machine", "system", "serial"], 12)),
             "machine.system.serial is not a text or null"),
            ("system missing", changed(drop(["machine", "system"])), "machine.system is missing"),
            ("explanation a list", changed(set_in(["explanation"], [])), "explanation is not an object"),
            ("explanation without MAC record", changed(set_in(["explanation"], {"volumes": []})),
             "explanation.mac_record is missing"),
            ("volume address negative", changed(set_in(["explanation"], dict(
                explanation(volume_code=0x40000001), volumes=[dict(explanation(volume_code=0x40000001)["volumes"][0],
                                                                  address=-0x200000)]))),
             "explanation.volumes[0].address is out of range"),
            ("MAC record address too large", changed(set_in(["explanation"], dict(
                explanation(mac_code=0x40000008), mac_record=dict(explanation(mac_code=0x40000008)["mac_record"],
                                                                 address=1 << 40)))),
             "explanation.mac_record.address is out of range"),
        ]
        for label, data, reason in rows:
            with self.subTest(label):
                folder = Folder(self, label)
                folder.put(1, launcher_report(serial="S0"))
                broken = folder.put(2, data)
                folder.put(3, launcher_report(serial="S3", codes=(0x40000001, 0)))
                summary = summary_of(folder.path)
                self.assertEqual(len(summary.unreadable), 1, summary.unreadable)
                self.assertEqual(summary.unreadable[0][0], broken)
                self.assertIn(reason, summary.unreadable[0][1])
                self.assertEqual(sorted(run.serial for run in summary.runs), ["S0", "S3"])
                self.assertEqual(summary.exit_status(), 3)
        # A whole pair is one character, and an escaped backslash before "ud800" is no escape.
        folder = Folder(self, "pairs")
        folder.put(1, with_serial(b'"\\ud83d\\ude00 \\\\udc80"'))
        summary = summary_of(folder.path)
        self.assertEqual(([run.serial for run in summary.runs], summary.unreadable), (["\U0001F600 \\udc80"], []))

    def test_files_that_are_no_report_files_are_named_without_waiting_on_them(self):
        folder = Folder(self)
        folder.put(1, launcher_report(serial="S1"))
        os.mkdir(os.path.join(folder.path, "run-0002.json"))
        os.mkfifo(os.path.join(folder.path, "run-0003.json"))
        os.symlink(os.path.join(folder.path, "run-0001.json"), os.path.join(folder.path, "run-0004.json"))
        with open(os.path.join(folder.path, "run-0005.json"), "wb") as handle:
            handle.truncate(reports.REPORT_BYTES_LIMIT + 1)
        with open(os.path.join(folder.path, "run-0006.txt"), "w") as handle:
            handle.write("Boot ROM diagnostics report\n")
        # Other files beside the reports (a saved flash, notes) are not reports.
        for other in ("flash-0001.rom", "notes.txt", "run-1.json", "run-00001.json"):
            with open(os.path.join(folder.path, other), "w") as handle:
                handle.write("x")
        summary = summary_of(folder.path)
        self.assertEqual([run.serial for run in summary.runs], ["S1"])
        reasons = {os.path.basename(name): reason for name, reason in summary.unreadable}
        # run-0004.json is a link to run-0001.json: the same file, read once.
        self.assertEqual(summary.repeated, [(os.path.join(folder.path, "run-0004.json"),
                                             os.path.join(folder.path, "run-0001.json"))])
        self.assertEqual(reasons, {"run-0002.json": "not a regular file (a folder)",
                                   "run-0003.json": "not a regular file (a FIFO)",
                                   "run-0005.json": "%d bytes, larger than any report" % (
                                       reports.REPORT_BYTES_LIMIT + 1),
                                   "run-0006.txt": "a text report without its JSON report"})

    def test_paths_that_give_no_reports_are_named(self):
        empty = os.path.join(self.work, "empty")
        os.mkdir(empty)
        other = os.path.join(self.work, "notes.txt")
        with open(other, "w") as handle:
            handle.write("nothing here\n")
        missing = os.path.join(self.work, "missing")
        fifo = os.path.join(self.work, "pipe")
        os.mkfifo(fifo)
        rows = [(empty, "holds no report (run-NNNN.json)"), (missing, os.strerror(2)),
                (other, "neither a folder of reports, a stick image (a GUID partition table) nor romcheck"),
                (fifo, "neither a folder nor a regular file")]
        for path, reason in rows:
            with self.subTest(path):
                summary = summary_of(path)
                self.assertEqual(summary.runs, [])
                self.assertEqual(len(summary.unreadable), 1)
                self.assertEqual(summary.unreadable[0][0], path)
                self.assertIn(reason, summary.unreadable[0][1])

    def test_links_are_followed_to_a_regular_file_or_a_folder_and_refused_to_anything_else(self):
        other = Folder(self, "other")
        report = other.put(1, launcher_report(serial="O1"))
        fifo = os.path.join(self.work, "pipe")
        os.mkfifo(fifo)
        romcheck = os.path.join(self.work, "romcheck.jsonl")
        with open(romcheck, "w") as handle:
            handle.write(json.dumps({"image": "a.rom", "problem": "a.rom: no such file"}) + "\n")
        # Each row: where a link points, what it gives as a folder's run-NNNN.json, and what as a PATH.
        rows = [(report, "O1", "O1"), (other.path, "not a regular file (a link to a folder)", "O1"),
                ("/dev/zero", "not a regular file (a link to a character device)",
                 "neither a folder nor a regular file (a link to a character device)"),
                (fifo, "not a regular file (a link to a FIFO)", "neither a folder nor a regular file (a link to a FIFO)"),
                (os.path.join(self.work, "missing.json"), os.strerror(2), os.strerror(2)),
                (romcheck, "wrong fields: tests is missing", "a.rom")]
        for number, (target, in_folder, as_path) in enumerate(rows):
            with self.subTest(target=target):
                folder = Folder(self, "links %d" % number)
                folder.put(1, launcher_report(serial="S1"))
                link = os.path.join(folder.path, "run-0002.json")
                os.symlink(target, link)
                self.assertEqual(self.what_each_gives(folder.path),
                                 {os.path.join(folder.path, "run-0001.json"): "S1", link: in_folder})
                self.assertEqual(list(self.what_each_gives(link).values()), [as_path])

    @staticmethod
    def what_each_gives(*paths):
        """Returns {name: the serial (or image) of its run, or the reason it could not be read} of `paths`."""
        summary = summary_of(*paths)
        return dict([(run.name, run.serial or run.image) for run in summary.runs] + summary.unreadable)

    def test_a_file_reached_twice_is_read_once_and_the_summary_says_so(self):
        folder = Folder(self)
        first = folder.put(1, launcher_report(serial="S1"))
        folder.put(2, launcher_report(serial="S2", codes=(0x40000001, 0)))
        again = os.path.join(self.work, "reports again")
        os.symlink(folder.path, again)
        other = Folder(self, "other")
        os.link(first, os.path.join(other.path, "run-0001.json"))
        other.put(2, launcher_report(serial="S3"))
        romcheck = os.path.join(self.work, "romcheck.jsonl")
        with open(romcheck, "w") as handle:
            handle.write(json.dumps({"image": "a.rom", "problem": "a.rom: no such file"}) + "\n")
        # Each row: the PATHs, the runs read, and what was reached again with the first name it was read by.
        rows = [([folder.path, folder.path], ["S1", "S2"], [(folder.path, folder.path)]),
                ([folder.path, again], ["S1", "S2"], [(again, folder.path)]),
                ([folder.path, os.path.join(again, "run-0001.json")], ["S1", "S2"],
                 [(os.path.join(again, "run-0001.json"), first)]),
                ([folder.path, other.path], ["S1", "S2", "S3"], [(os.path.join(other.path, "run-0001.json"), first)]),
                ([romcheck, romcheck, folder.path], [None, "S1", "S2"], [(romcheck, romcheck)])]
        for paths, serials, repeated in rows:
            with self.subTest(paths=paths):
                summary = summary_of(*paths)
                self.assertEqual(sorted(run.serial or "" for run in summary.runs), [s or "" for s in serials])
                self.assertEqual((summary.repeated, summary.unreadable), (repeated, []))
                status, out, _ = run_tool(*paths)
                self.assertEqual(status, 1)
                self.assertIn("runs: %d (" % len(serials), out)
                self.assertIn("reached again, read once: %d\n" % len(repeated), out)
                page = reports.html_bytes(summary).decode("utf-8")
                for name, earlier in repeated:
                    self.assertIn("  %s: the same as %s\n" % (name, earlier), out)
                    self.assertIn("<li>%s: the same as %s</li>" % (html.escape(name), html.escape(earlier)), page)
        # Nothing reached twice, nothing said.
        self.assertNotIn("reached again", run_tool(folder.path, other.path + "/run-0002.json")[1])
        self.assertNotIn("Reached again", reports.html_bytes(summary_of(folder.path)).decode("utf-8"))

    def test_a_run_folder_of_the_runner_is_read(self):
        run_folder = os.path.join(self.work, "emulator-logs", "run-20261225-100000-4242")
        os.makedirs(run_folder)
        with open(os.path.join(run_folder, "report.json"), "w") as handle:
            json.dump(launcher_report(serial="R1", codes=(0x40000001, 0x40000008)), handle)
        for name in ("report.txt", "console.log", "launcher.cfg"):
            with open(os.path.join(run_folder, name), "w") as handle:
                handle.write("x\n")
        summary = summary_of(run_folder)
        self.assertEqual([(run.serial, run.verdict, run.name) for run in summary.runs],
                         [("R1", "failed", os.path.join(run_folder, "report.json"))])
        self.assertEqual(summary.unreadable, [])
        # A run that saved no report leaves a folder without report.json: named, as an empty folder is.
        os.remove(os.path.join(run_folder, "report.json"))
        self.assertEqual(summary_of(run_folder).unreadable,
                         [(run_folder, "holds no report (run-NNNN.json)")])

    def test_a_folder_that_holds_the_results_folder_is_read_as_a_stick_mounted_on_a_computer(self):
        stick = os.path.join(self.work, "STICK")
        os.makedirs(os.path.join(stick, "EFI"))
        Folder(self, os.path.join("STICK", "RESULTS")).put(1, launcher_report(serial="S1"))
        summary = summary_of(stick)
        self.assertEqual([(run.serial, run.name) for run in summary.runs],
                         [("S1", os.path.join(stick, "RESULTS", "run-0001.json"))])
        # A computer may show the short names of the stick's FAT in capitals.
        capitals = os.path.join(self.work, "STICK2")
        folder = Folder(self, os.path.join("STICK2", "RESULTS"))
        folder.put(1, launcher_report(serial="S2"))
        for name in ("run-0001.json", "run-0001.txt"):
            os.rename(os.path.join(folder.path, name), os.path.join(folder.path, name.upper()))
        self.assertEqual([(run.serial, run.name) for run in summary_of(capitals).runs],
                         [("S2", os.path.join(capitals, "RESULTS", "RUN-0001.JSON"))])

    def test_text_from_reports_cannot_reach_the_terminal_as_control_codes(self):
        folder = Folder(self)
        folder.put(1, launcher_report(serial="\x1b]0;owned\x07\x1b[2J", manufacturer="Caf\u00e9\u202e",
                                      codes=(0x40000001, 0)))
        status, out, _ = run_tool(folder.path)
        self.assertEqual(status, 1)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\x07", out)
        self.assertTrue(out.isascii())
        self.assertIn("\\x1B]0;owned\\x07\\x1B[2J", out)
        self.assertIn("Caf\\xC3\\xA9\\xE2\\x80\\xAE", out)

    def test_names_that_are_not_utf8_and_characters_beyond_the_first_plane_are_shown(self):
        # romcheck writes an image's path as it was given, bytes that are not UTF-8 included.
        out = os.path.join(self.work, "romcheck.jsonl")
        with open(out, "wb") as handle:
            handle.write(b'{"image": "\xff.rom", "problem": "\xff.rom: no such file"}\n')
        folder = Folder(self)
        folder.put(1, json.dumps(launcher_report(serial="S\U0001F600")).encode())
        summary = summary_of(out, folder.path)
        self.assertEqual(summary.unreadable, [])
        status, text, _ = run_tool(out, folder.path)
        self.assertIn("\\xFF.rom (%s)" % out, text)
        self.assertIn("S\\xF0\\x9F\\x98\\x80", text)
        page = reports.html_bytes(summary).decode("utf-8")
        self.assertIn("\\xFF.rom", page)
        self.assertIn("S\U0001F600", page)
        table = reports.csv_bytes(summary).decode("utf-8")
        self.assertIn("\\xFF.rom: no such file", table)

    def test_older_reports_without_a_machine_object_are_read(self):
        folder = Folder(self)
        folder.put(1, launcher_report(machine=False, codes=(0x40000001, 0x40000008)))
        summary = summary_of(folder.path)
        self.assertEqual(summary.unreadable, [])
        (run,) = summary.runs
        self.assertEqual((run.manufacturer, run.serial, run.firmware, run.verdict),
                         (None, None, "EDK II 0x00010000", "failed"))
        self.assertEqual([(t[0], t[2], t[4]) for t in run.tests], [(1, 0x40000001, False), (2, 0x40000008, False)])

    def test_each_run_names_its_build_and_architecture_and_an_older_report_neither(self):
        folder = Folder(self)
        rows = [(BUILD_OBJECT, "A1", BUILD_TEXT, "IA32"),
                (dict(BUILD_OBJECT, commit="fedcba987654", tree="modified", architecture="X64"), "B2",
                 "1.0.0 (commit fedcba987654, modified)", "X64"),
                (dict(BUILD_OBJECT, commit=None, tree=None), "C3", "1.0.0 (commit unknown)", "IA32"),
                (None, "D4", "unknown", "unknown")]
        for number, (build, serial, _, _) in enumerate(rows, 1):
            folder.put(number, launcher_report(serial=serial, build=build))
        summary = summary_of(folder.path)
        self.assertEqual(summary.unreadable, [])
        lines = reports.table_text(summary).split("\n")
        self.assertRegex(lines[0], r"  Firmware +Diagnostics +Architecture +Test 1  ")
        csv_rows = list(csv.reader(io.StringIO(reports.csv_bytes(summary).decode("utf-8-sig"), newline="")))
        self.assertEqual(csv_rows[0][4:7], ["Firmware", "Diagnostics", "Architecture"])
        page = reports.html_bytes(summary).decode("utf-8")
        self.assertIn("<th>Firmware</th>\n<th>Diagnostics</th>\n<th>Architecture</th>\n<th>Test 1</th>", page)
        for index, (_, serial, text, architecture) in enumerate(rows):
            with self.subTest(serial=serial):
                self.assertRegex(lines[2 + index], r"  %s +\S.* +%s +%s +PASS 0x00000000" % (
                    serial, re.escape(text), architecture))
                row = csv_rows[1 + index]
                self.assertEqual([row[2], row[5], row[6], row[7]], [serial, text, architecture, "PASS"])
                self.assertIn("<td>%s</td><td>%s</td><td>%s</td>" % (
                    "EFI Development Kit II / OVMF 0.0.0 (02/06/2015)", text, architecture), page)

    def test_the_row_holds_what_the_report_says(self):
        folder = Folder(self)
        report = launcher_report(serial="SN 1", codes=(0x40000001, 0))
        report["time_zone_minutes"] = -90
        report["secure_boot"] = {"mode": "enforcing", "SecureBoot": 1, "SetupMode": 0}
        report["explanation"] = explanation(volume_code=0x40000001)
        folder.put(1, report)
        older = launcher_report(machine=False, codes=None, time=None, build=None)
        older["secure_boot"] = None
        older["refused_file"] = "\\EFI\\diags\\BootRom.efi"
        folder.put(2, older)
        runs = summary_of(folder.path).sorted_runs()
        self.assertEqual(reports.row_cells(runs[0], [1, 2]),
                         ["ACME", "Box 5", "SN 1", "2026-12-25 10:00:00-01:30",
                          "EFI Development Kit II / OVMF 0.0.0 (02/06/2015)", BUILD_TEXT, "IA32", "FAIL 0x40000001",
                          "PASS 0x00000000", "enforcing", "failed", os.path.join(folder.path, "run-0001.json")])
        self.assertEqual(runs[0].explanations, {1: "the main volume at 0xFFE00000: the signature at offset 40 "
                                                   "reads 0x5856465F, not 0x4856465F"})
        self.assertEqual(reports.row_cells(runs[1], [1, 2]),
                         ["", "", "", "", "EDK II 0x00010000", "unknown", "unknown", "", "",
                          "not read, refused \\EFI\\diags\\BootRom.efi",
                          "no results", os.path.join(folder.path, "run-0002.json")])
        self.assertEqual(runs[1].problem, "the module's entry point returned 0x8000000E")
        # A firmware that gives no release date is shown without one.
        undated = launcher_report(serial="SN 1")
        undated["machine"]["firmware"]["release_date"] = None
        self.assertEqual(reports.launcher_run(undated, "run-0003.json", 0).firmware,
                         "EFI Development Kit II / OVMF 0.0.0")

    def test_a_machine_is_named_by_its_serial_else_its_uuid(self):
        rows = [(dict(serial="SN 1", uuid="U-1"), "ACME Box 5 (serial SN 1)"),
                (dict(serial=None, uuid="U-1"), "ACME Box 5 (UUID U-1)"),
                (dict(serial=None, uuid="U-1", manufacturer=None, product=None), "a machine (UUID U-1)")]
        for fields, wanted in rows:
            run = reports.launcher_run(launcher_report(**fields), "run-0001.json", 0)
            self.assertEqual(run.machine_text(), wanted, fields)

    def test_a_test_number_keeps_each_name_it_goes_by(self):
        folder = Folder(self)
        folder.put(1, launcher_report(serial="A"))
        renamed = launcher_report(serial="B")
        renamed["tests"][0]["name"] = "Checksum Test"
        folder.put(2, renamed)
        folder.put(3, launcher_report(serial="C"))
        self.assertEqual(summary_of(folder.path).test_numbers(), [(1, [CHECKSUM, "Checksum Test"]), (2, [MAC])])

    def test_the_time_carries_its_zone_as_plus_or_minus_hours_and_minutes(self):
        rows = [(None, "2026-12-25 10:00:00"), (0, "2026-12-25 10:00:00+00:00"), (-90, "2026-12-25 10:00:00-01:30"),
                (330, "2026-12-25 10:00:00+05:30"), (-1440, "2026-12-25 10:00:00-24:00"),
                (1440, "2026-12-25 10:00:00+24:00"), (-315, "2026-12-25 10:00:00-05:15"),
                (-45, "2026-12-25 10:00:00-00:45")]
        for zone, wanted in rows:
            report = launcher_report(serial="SN 1")
            report["time_zone_minutes"] = zone
            self.assertEqual(reports.launcher_run(report, "run-0001.json", 0).time_text(), wanted, zone)

    def test_only_failed_tests_carry_an_explanation(self):
        rows = [((0, 0), explanation(), {}),
                ((0x40000001, 0), explanation(volume_code=0x40000001), {1}),
                ((0, 0x40000008), explanation(mac_code=0x40000008), {2}),
                ((0x40000001, 0x40000008), explanation(0x40000001, 0x40000008), {1, 2}),
                # An explanation that disagrees with the results explains only what failed.
                ((0, 0x40000008), explanation(volume_code=0x40000001, mac_code=0x40000008), {2})]
        for index, (codes, facts, explained) in enumerate(rows):
            with self.subTest(codes=codes):
                folder = Folder(self, "row %d" % index)
                report = launcher_report(codes=codes)
                report["explanation"] = facts
                folder.put(1, report)
                (run,) = summary_of(folder.path).runs
                self.assertEqual(set(run.explanations), set(explained))

    # ------------------------------------------------------------ sorting and the latest run

    def test_rows_are_sorted_by_machine_and_time_and_the_latest_failure_of_each_machine_is_named(self):
        FAIL, PASS = (0x40000001, 0), (0, 0)
        # Each row: the runs as (serial, uuid, time, codes), in the order they lie on the stick; the
        # order of the table by run number; the run numbers named as latest not passed.
        rows = [
            ("a machine that failed and then passed",
             [("A", None, "2026-01-01T10:00:00", FAIL), ("A", None, "2026-01-02T10:00:00", PASS)], [1, 2], []),
            ("a machine that passed and then failed",
             [("A", None, "2026-01-01T10:00:00", PASS), ("A", None, "2026-01-02T10:00:00", FAIL)], [1, 2], [2]),
            ("later on the stick, earlier on the clock",
             [("A", None, "2026-01-02T10:00:00", FAIL), ("A", None, "2026-01-01T10:00:00", PASS)], [2, 1], [1]),
            ("two machines, by serial",
             [("B", None, "2026-01-01T10:00:00", FAIL), ("A", None, "2026-01-03T10:00:00", PASS),
              ("B", None, "2026-01-02T10:00:00", PASS), ("A", None, "2026-01-04T10:00:00", FAIL)],
             [2, 4, 1, 3], [4]),
            ("same time: the later on the stick is the latest",
             [("A", None, "2026-01-01T10:00:00", PASS), ("A", None, "2026-01-01T10:00:00", FAIL)], [1, 2], [2]),
            ("a run without a time is older than one with",
             [("A", None, "2026-01-01T10:00:00", PASS), ("A", None, None, FAIL)], [2, 1], []),
            ("no results is not a pass",
             [("A", None, "2026-01-01T10:00:00", PASS), ("A", None, "2026-01-02T10:00:00", None)], [1, 2], [2]),
            ("a UUID tells machines apart without a serial",
             [(None, "U-1", "2026-01-02T10:00:00", FAIL), (None, "U-2", "2026-01-01T10:00:00", PASS),
              (None, "U-1", "2026-01-03T10:00:00", PASS)], [1, 3, 2], []),
            ("machines that cannot be told apart: every run that did not pass, after the others",
             [(None, None, "2026-01-01T10:00:00", FAIL), ("A", None, "2026-01-05T10:00:00", PASS),
              (None, None, "2026-01-02T10:00:00", PASS), (None, None, "2026-01-03T10:00:00", FAIL)],
             [2, 1, 3, 4], [1, 4]),
        ]
        for label, runs, order, latest in rows:
            with self.subTest(label):
                folder = Folder(self, label)
                for number, (serial, uuid, time, codes) in enumerate(runs, 1):
                    folder.put(number, launcher_report(run=number, serial=serial, uuid=uuid, time=time, codes=codes))
                summary = summary_of(folder.path)
                number_of = {run.name: int(run.name[-9:-5]) for run in summary.runs}
                self.assertEqual([number_of[run.name] for run in summary.sorted_runs()], order)
                self.assertEqual(sorted(number_of[run.name] for run in summary.latest_failed()), latest)

    def test_the_same_serial_of_another_product_is_another_machine(self):
        folder = Folder(self)
        folder.put(1, launcher_report(serial="1", product="Box 5", time="2026-01-01T10:00:00",
                                      codes=(0x40000001, 0)))
        folder.put(2, launcher_report(serial="1", product="Box 6", time="2026-01-02T10:00:00"))
        latest = summary_of(folder.path).latest_failed()
        self.assertEqual([run.product for run in latest], ["Box 5"])

    def test_the_last_block_counts_the_runs_and_names_the_machines(self):
        folder = Folder(self)
        # A1's run has results and a problem noted (a later cycle's): it failed, and is not said to have none.
        failed = launcher_report(serial="A1", time="2026-01-01T10:00:00", codes=(0x40000001, 0))
        failed["problem"] = "cycle 2: the module's entry point returned 0x8000000E"
        folder.put(1, failed)
        folder.put(2, launcher_report(serial="B2", time="2026-01-01T11:00:00"))
        folder.put(3, launcher_report(serial="C3", time="2026-01-01T12:00:00", codes=None))
        folder.put(4, b"{")
        folder.put(5, launcher_report(serial="B2", time="2026-01-01T13:00:00"))
        status, out, err = run_tool(folder.path)
        self.assertEqual((status, err), (3, ""))
        block = out[out.index("runs: "):]
        self.assertEqual(block,
                         "runs: 4 (2 passed, 1 failed, 1 no results)\n"
                         "latest run not passed:\n"
                         "  ACME Box 5 (serial A1): failed in %s\n"
                         "  ACME Box 5 (serial C3): no results (the module's entry point returned 0x8000000E) in %s\n"
                         "unreadable reports: 1\n"
                         "  %s: cut short: the JSON ends after 1 bytes\n" % tuple(
                             os.path.join(folder.path, "run-%04d.json" % n) for n in (1, 3, 4)))
        lines = out.split("\n")
        self.assertEqual(lines[0].split(), ["Manufacturer", "Product", "Serial", "Time", "Firmware", "Diagnostics",
                                            "Architecture", "Test", "1", "Test", "2", "Secure", "Boot", "Verdict",
                                            "Report"])
        self.assertEqual([line.split()[3] for line in lines[2:6]], ["A1", "B2", "B2", "C3"])

    # ------------------------------------------------------------ exit statuses and output files

    def test_exit_statuses(self):
        passed = Folder(self, "passed")
        passed.put(1, launcher_report(serial="A"))
        failed = Folder(self, "failed")
        failed.put(1, launcher_report(serial="B", codes=(0, 0x40000009)))
        none = Folder(self, "none")
        none.put(1, launcher_report(serial="C", codes=None))
        broken = Folder(self, "broken")
        broken.put(1, b"not json")
        missing = os.path.join(self.work, "missing")
        rows = [([passed.path], 0), ([failed.path], 1), ([none.path], 1), ([passed.path, broken.path], 2),
                ([missing, passed.path], 2), ([failed.path, broken.path], 3), ([passed.path, "--frobnicate"], 4),
                ([], 4), (["--csv"], 4), (["--help"], 0)]
        for args, status in rows:
            with self.subTest(args=args):
                self.assertEqual(run_tool(*args)[0], status)

    def folder_and_kept_file(self):
        """Returns a folder of one report pair and a file kept.csv beside it that holds "earlier"."""
        folder = Folder(self)
        folder.put(1, launcher_report(serial="A"))
        kept = os.path.join(self.work, "kept.csv")
        with open(kept, "w") as handle:
            handle.write("earlier\n")
        return folder, kept

    def test_output_files_are_new_or_regular_files_replaced_on_request(self):
        folder, kept = self.folder_and_kept_file()
        link = os.path.join(self.work, "link.html")
        os.symlink(kept, link)
        directory = os.path.join(self.work, "folder")
        os.mkdir(directory)
        elsewhere = tempfile.mkdtemp(prefix="reports link, ")
        self.addCleanup(shutil.rmtree, elsewhere)
        work_again = os.path.join(elsewhere, "work again")
        os.symlink(self.work, work_again)
        rows = [(["--csv", kept], "exists; --force replaces it"), (["--html", link, "--force"], "is not a regular file"),
                (["--csv", directory, "--force"], "is not a regular file"),
                (["--csv", os.path.join(self.work, "no", "x.csv")], "does not exist"),
                (["--csv", kept, "--html", kept, "--force"], "--csv and --html name the same file"),
                (["--csv", kept, "--html", os.path.join(work_again, "kept.csv"), "--force"],
                 "--csv and --html name the same file"),
                # A path that ends in '/' (or '/.') names a folder, whatever lies there: refused before
                # anything is read, in the user's words.
                (["--csv", os.path.join(self.work, "out.csv") + "/"],
                 "%s/ names a folder, not a file to write" % os.path.join(self.work, "out.csv")),
                (["--csv", kept + "/", "--force"], "%s/ names a folder, not a file to write" % kept),
                (["--html", directory + "/.", "--force"], "%s/. names a folder, not a file to write" % directory)]
        for args, reason in rows:
            with self.subTest(args=args), mock.patch.object(reports.Summary, "read_path") as reading:
                status, out, err = run_tool(folder.path, *args)
                self.assertEqual((status, out), (4, ""))
                self.assertIn(reason, err)
                reading.assert_not_called()
                with open(kept) as handle:
                    self.assertEqual(handle.read(), "earlier\n")
        new = os.path.join(self.work, "new.html")
        self.assertEqual(run_tool(folder.path, "--csv", kept, "--force", "--html", new)[0], 0)
        with open(kept, "rb") as handle:
            self.assertTrue(handle.read().startswith(b"\xef\xbb\xbfManufacturer,"))
        with open(new, "rb") as handle:
            self.assertTrue(handle.read().startswith(b"<!DOCTYPE html>"))
        self.assertEqual(sorted(os.listdir(self.work)), ["folder", "kept.csv", "link.html", "new.html", "reports"])

    def test_an_output_that_cannot_be_written_whole_is_named_and_leaves_nothing(self):
        folder, kept = self.folder_and_kept_file()
        new = os.path.join(self.work, "new.html")
        writing = open

        def open_failing(failure):
            """Returns an open() whose files take some bytes and then fail with `failure` (an errno)."""
            def opened(path, mode="r", *args, **kwargs):
                handle = writing(path, mode, *args, **kwargs)
                if "w" in mode:
                    def write(data):
                        handle.__class__.write(handle, data[:10])
                        raise OSError(failure, os.strerror(failure))
                    handle.write = write
                return handle
            return opened
        # Each row: what the disk answers, the file to write, and the tool's words for it.
        rows = [(28, ["--csv", kept, "--force"], "reports: no space left on the disk of %s\n" % kept),
                (28, ["--html", new], "reports: no space left on the disk of %s\n" % new),
                (122, ["--html", new], "reports: no space left on the disk of %s (the disk quota is used up)\n" % new),
                (5, ["--csv", kept, "--force"], "reports: %s could not be written: %s\n" % (kept, os.strerror(5)))]
        for failure, args, said in rows:
            with self.subTest(failure=failure, args=args):
                with mock.patch("builtins.open", open_failing(failure)):
                    status, _, err = run_tool(folder.path, *args)
                self.assertEqual((status, err), (4, said))
                with open(kept) as handle:
                    self.assertEqual(handle.read(), "earlier\n")
                self.assertEqual(sorted(os.listdir(self.work)), ["kept.csv", "reports"])

    def test_an_output_that_is_read_is_refused_force_or_not(self):
        folder = Folder(self)
        report = folder.put(1, launcher_report(serial="A"))
        romcheck = os.path.join(self.work, "romcheck.jsonl")
        with open(romcheck, "w") as handle:
            handle.write(json.dumps({"image": "a.rom", "problem": "a.rom: no such file"}) + "\n")
        elsewhere = tempfile.mkdtemp(prefix="reports link, ")
        self.addCleanup(shutil.rmtree, elsewhere)
        reports_again = os.path.join(elsewhere, "reports again")
        os.symlink(folder.path, reports_again)
        # Each row: the PATHs read, the output option and its file, and what the refusal names.
        rows = [([romcheck], "--html", romcheck, "%s is %s, which is read" % (romcheck, romcheck)),
                ([folder.path, romcheck], "--csv", romcheck, "%s is %s, which is read" % (romcheck, romcheck)),
                ([folder.path], "--csv", report, "%s lies inside %s, which is read" % (report, folder.path)),
                ([folder.path], "--html", os.path.join(folder.path, "run-0002.json"), "lies inside"),
                ([folder.path], "--csv", os.path.join(folder.path, "summary.csv"), "lies inside"),
                ([reports_again], "--csv", os.path.join(folder.path, "summary.csv"), "lies inside"),
                ([folder.path], "--csv", os.path.join(reports_again, "summary.csv"), "lies inside"),
                ([self.work], "--html", os.path.join(folder.path, "page.html"), "lies inside")]
        for paths, option, out, reason in rows:
            for force in ([], ["--force"]):
                with self.subTest(paths=paths, out=out, force=force):
                    with open(report, "rb") as handle, open(romcheck, "rb") as other:
                        before = handle.read(), other.read()
                    status, printed, err = run_tool(*paths, option, out, *force)
                    self.assertEqual((status, printed), (4, ""))
                    self.assertIn(reason, err)
                    self.assertIn("not written, --force or not", err)
                    with open(report, "rb") as handle, open(romcheck, "rb") as other:
                        self.assertEqual((handle.read(), other.read()), before)
        self.assertEqual(sorted(os.listdir(folder.path)), ["run-0001.json", "run-0001.txt"])
        # Beside what is read, an output is written.
        self.assertEqual(run_tool(folder.path, "--csv", os.path.join(self.work, "summary.csv"))[0], 0)

    # ------------------------------------------------------------ CSV

    def csv_rows(self, *reports_to_put):
        """Writes the reports to a folder, runs the tool with --csv; returns the file's bytes and its rows."""
        folder = Folder(self, "csv-%d" % len(os.listdir(self.work)))
        for number, report in enumerate(reports_to_put, 1):
            folder.put(number, report)
        out = os.path.join(self.work, "out-%d.csv" % len(os.listdir(self.work)))
        run_tool(folder.path, "--csv", out)
        with open(out, "rb") as handle:
            data = handle.read()
        return data, list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))

    def test_csv_opens_in_a_spreadsheet_as_it_is(self):
        hostile = launcher_report(serial='a "quoted", two-line\nserial', codes=(0x40000001, 0),
                                  manufacturer="Caf\u00e9")
        hostile["explanation"] = explanation(volume_code=0x40000001)
        data, rows = self.csv_rows(hostile, b"{")
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        # Line ends are CRLF, and a line feed inside a cell is shown, not kept: a row is a line.
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))
        self.assertEqual(rows[0], ["Manufacturer", "Product", "Serial", "Time", "Firmware", "Diagnostics",
                                   "Architecture", "Test 1 result",
                                   "Test 1 code", "Test 1 message", "Test 2 result", "Test 2 code", "Test 2 message",
                                   "Secure Boot", "Verdict", "Problem", "Report"])
        self.assertEqual(rows[1][:16], ["Caf\u00e9", "Box 5", 'a "quoted", two-line\\x0Aserial', "2026-12-25 10:00:00",
                                        "EFI Development Kit II / OVMF 0.0.0 (02/06/2015)", BUILD_TEXT, "IA32",
                                        "FAIL", "0x40000001",
                                        "Primary Checksum Signature Not Found", "PASS", "0x00000000", "",
                                        "setup-mode", "failed", "the main volume at 0xFFE00000: the signature at "
                                        "offset 40 reads 0x5856465F, not 0x4856465F"])
        self.assertEqual(rows[2][14:16], ["unreadable", "cut short: the JSON ends after 1 bytes"])
        self.assertTrue(rows[2][16].endswith("run-0002.json"))
        self.assertEqual(len(rows), 3)

    def test_csv_cells_cannot_start_a_formula(self):
        # Each row: a serial as a report gives it, and the cell the spreadsheet gets.
        rows = [("=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"), ("+1+1", "'+1+1"),
                ("-2+3", "'-2+3"), ("@SUM(A1)", "'@SUM(A1)"), ("\t=1", "\\x09=1"), ("\r=1", "\\x0D=1"),
                ("a=1", "a=1"), ("12-34", "12-34"), ("\u202e=1", "\\xE2\\x80\\xAE=1"), ("x\x00y", "x\\x00y")]
        for serial, cell in rows:
            with self.subTest(serial=serial):
                _, table = self.csv_rows(launcher_report(serial=serial))
                self.assertEqual(table[1][2], cell)

    # ------------------------------------------------------------ HTML

    def test_html_escapes_everything_a_report_gives(self):
        attack = '<script>alert(1)</script><img src="http://example.invalid/x"> & "quote" \' </td>'
        folder = Folder(self)
        report = launcher_report(serial=attack, manufacturer=attack, product=attack, codes=(0x40000001, 0))
        report["tests"][0]["message"] = attack
        report["tests"][1]["name"] = attack
        report["firmware_vendor"] = attack
        report["secure_boot"]["mode"] = attack
        report["explanation"] = explanation(volume_code=0x40000001)
        report["explanation"]["volumes"][0]["reason"] = attack
        report["machine"]["firmware"] = None
        folder.put(1, report)
        folder.put(2, launcher_report(serial="B", codes=None) | {"problem": attack})
        out = os.path.join(self.work, "page.html")
        status, _, _ = run_tool(folder.path, "--html", out)
        self.assertEqual(status, 1)
        with open(out, encoding="utf-8") as handle:
            page = handle.read()
        parsed = PageParser()
        parsed.feed(page)
        # Only the page's own tags, nothing that runs or loads, and every attack as text.
        self.assertEqual(parsed.tags - {"html", "head", "meta", "title", "style", "body", "h1", "h2", "table",
                                        "thead", "tbody", "tr", "th", "td", "span", "br", "p", "ul", "li"}, set())
        self.assertNotIn("<script", page)
        self.assertNotIn("<img", page)
        self.assertIn("default-src 'none'", parsed.policy)
        text = "".join(parsed.text)
        self.assertGreaterEqual(text.count(attack), 8)

    def test_html_shows_controls_and_marks_that_reorder_text(self):
        # Each row: a serial as a report gives it, and the text the page shows for it.
        rows = [("A\u202eB", "A\\xE2\\x80\\xAEB"), ("A\u2066B", "A\\xE2\\x81\\xA6B"), ("A\x1b[31mB", "A\\x1B[31mB"),
                ("A\x00B", "A\\x00B"), ("A\x85B", "A\\xC2\\x85B"), ("Caf\u00e9 \u65e5\u672c", "Caf\u00e9 \u65e5\u672c")]
        for index, (serial, shown) in enumerate(rows):
            with self.subTest(serial=serial):
                folder = Folder(self, "row %d" % index)
                folder.put(1, launcher_report(serial=serial))
                summary = summary_of(folder.path)
                parsed = PageParser()
                parsed.feed(reports.html_bytes(summary).decode("utf-8"))
                self.assertIn(shown, parsed.text)

    def test_invisible_characters_and_separators_are_shown_in_every_output(self):
        # Each row: a text as a report gives it, and how the CSV file and the page show it (the terminal
        # shows every byte outside printable ASCII as \xNN).
        rows = [("SN\u2028X", "SN\\xE2\\x80\\xA8X"), ("SN\u2029X", "SN\\xE2\\x80\\xA9X"),
                ("\u200b\ufeffzero", "\\xE2\\x80\\x8B\\xEF\\xBB\\xBFzero"), ("a\u200cb\u200dc", "a\\xE2\\x80\\x8Cb\\xE2\\x80\\x8Dc"),
                ("soft\u00adhyphen", "soft\\xC2\\xADhyphen"), ("word\u2060joiner", "word\\xE2\\x81\\xA0joiner"),
                ("tag\U000E0041", "tag\\xF3\\xA0\\x81\\x81"), ("A\u061cB", "A\\xD8\\x9CB"),
                ("Caf\u00e9 \u65e5\u672c \U0001F600", "Caf\u00e9 \u65e5\u672c \U0001F600")]
        for index, (text, seen) in enumerate(rows):
            with self.subTest(text=text):
                folder = Folder(self, "row %d" % index)
                folder.put(1, launcher_report(serial=text, product=text))
                summary = summary_of(folder.path)
                _, table = self.csv_rows(launcher_report(serial=text, product=text))
                self.assertEqual(table[1][1:3], [seen, seen])
                parsed = PageParser()
                parsed.feed(reports.html_bytes(summary).decode("utf-8"))
                if seen != text:
                    self.assertEqual([cell for cell in parsed.text if text in cell], [])
                self.assertEqual(parsed.text.count(seen), 2)
                self.assertIn("%s  %s" % ((reports.flash_layin.shown(text),) * 2), reports.table_text(summary))

    def test_html_shows_results_in_red_and_green_and_the_counts(self):
        folder = Folder(self)
        report = launcher_report(serial="A", codes=(0x40000001, 0))
        report["explanation"] = explanation(volume_code=0x40000001)
        folder.put(1, report)
        folder.put(2, launcher_report(serial="B", codes=None))
        folder.put(3, b"[")
        out = os.path.join(self.work, "page.html")
        run_tool(folder.path, "--html", out)
        with open(out, encoding="utf-8") as handle:
            page = handle.read()
        parsed = PageParser()
        parsed.feed(page)
        self.assertEqual(parsed.cells["fail"], ["FAIL 0x40000001Primary Checksum Signature Not Found", "failed"])
        self.assertEqual(parsed.cells["pass"], ["PASS 0x00000000"])
        self.assertEqual(parsed.cells["none"], ["no results", "no results", "no results"])
        text = "".join(parsed.text)
        for wanted in ("Test 1: the main volume at 0xFFE00000: the signature at offset 40 reads 0x5856465F",
                       "No results: the module's entry point returned 0x8000000E", "passed: 0", "failed: 1",
                       "no results: 1", "unreadable reports: 1", "ACME Box 5 (serial A): failed in ",
                       "run-0003.json: cut short"):
            self.assertIn(wanted, text)
        # Red and green, as the page's style gives them.
        self.assertRegex(page, r"td\.pass \{ background: #2e9d3a;")
        self.assertRegex(page, r"td\.fail \{ background: #d42a2a;")

    # ------------------------------------------------------------ a stick image, read in place

    def make_stick_image(self, files):
        """Writes a stick image as the stick maker does (stand-in images), with `files`, (source, path on
        the stick) pairs, on its partition; returns its path and the partition's offset."""
        build = os.path.join(self.work, "build")
        for folder in make_stick.IMAGE_SETS.values():
            os.makedirs(os.path.join(build, folder), exist_ok=True)
            for name in make_stick.IMAGES:
                with open(os.path.join(build, folder, name), "wb") as handle:
                    handle.write(name.encode() * 10)
        image = os.path.join(self.work, "stick @@1, a.img")
        make_stick.make_stick(image, build, force=True)
        offset = make_stick.esp_partition(image)[0] * make_disk.SECTOR_BYTES
        if files:
            make_disk.write_files(image, files, make_disk.tool_environment(), offset)
        return image

    def test_a_stick_image_is_read_in_place_and_left_as_it_was(self):
        folder = Folder(self, "to-stick")
        folder.put(1, launcher_report(serial="A", time="2026-01-01T10:00:00"))
        folder.put(2, launcher_report(serial="B", time="2026-01-01T11:00:00", codes=(0, 0x40000008)))
        folder.put(3, b'{"tests": ')
        with open(os.path.join(folder.path, "run-0004.txt"), "w") as handle:
            handle.write("Boot ROM diagnostics report\n")
        files = [(os.path.join(folder.path, name), "results/" + name) for name in sorted(os.listdir(folder.path))]
        image = self.make_stick_image(files)
        with open(image, "rb") as handle:
            before = hashlib.sha256(handle.read()).hexdigest()
        mtime = os.stat(image).st_mtime_ns
        status, out, err = run_tool(image)
        self.assertEqual((status, err), (3, ""))
        summary = summary_of(image)
        self.assertEqual([(run.serial, run.verdict, run.name) for run in summary.sorted_runs()],
                         [("A", "passed", image + ":/results/run-0001.json"),
                          ("B", "failed", image + ":/results/run-0002.json")])
        self.assertEqual(summary.unreadable, [(image + ":/results/run-0003.json", "cut short: the JSON ends after 10 bytes"),
                                              (image + ":/results/run-0004.txt", "a text report without its JSON report")])
        with open(image, "rb") as handle:
            self.assertEqual(hashlib.sha256(handle.read()).hexdigest(), before)
        self.assertEqual(os.stat(image).st_mtime_ns, mtime)
        self.assertIn("ACME Box 5 (serial B): failed in", out)

    def test_only_the_report_files_are_copied_off_a_stick(self):
        # A stick of a few hundred runs with save-flash=yes holds hundreds of MiB of flash files.
        folder = Folder(self, "to-stick")
        folder.put(1, launcher_report(serial="A"))
        flash = os.path.join(self.work, "flash-0002.rom")
        with open(flash, "wb") as handle:
            handle.truncate(2 << 20)
        image = self.make_stick_image([(os.path.join(folder.path, "run-0001.json"), "results/run-0001.json"),
                                       (flash, "results/flash-0002.rom"), (flash, "notes/flash-0003.rom")])
        copied = []
        reading = reports.Summary.read_folder

        def read_folder(summary, path, label):
            copied.extend(sorted(os.listdir(path)))
            reading(summary, path, label)
        with mock.patch.object(reports.Summary, "read_folder", read_folder):
            summary = summary_of(image)
        self.assertEqual(copied, ["run-0001.json"])
        self.assertEqual([run.serial for run in summary.runs], ["A"])
        # A results folder without a report is no missing folder.
        image = self.make_stick_image([(flash, "results/flash-0002.rom")])
        self.assertEqual(summary_of(image).unreadable, [(image + ":/results", "holds no report (run-NNNN.json)")])

    def test_a_stick_without_results_or_a_table_is_named(self):
        image = self.make_stick_image([])
        summary = summary_of(image)
        self.assertEqual(summary.runs, [])
        self.assertEqual(len(summary.unreadable), 1)
        self.assertRegex(summary.unreadable[0][1], "^no results folder on the stick")
        # A GUID partition table without an EFI system partition is no stick.
        other = os.path.join(self.work, "other.img")
        with open(other, "wb") as handle:
            handle.truncate(8 << 20)
        subprocess.run(["sfdisk", "--quiet", other], input="label: gpt\nstart=2048, type=L\n", text=True, check=True,
                       env=make_disk.tool_environment(), stdout=subprocess.DEVNULL)
        summary = summary_of(other)
        self.assertEqual(summary.unreadable, [(other, "%s does not hold one EFI system partition in a GUID "
                                                      "partition table" % other)])

    # ------------------------------------------------------------ romcheck's output

    def test_romcheck_output_of_several_images_and_of_one(self):
        lines = [{"image": "a.rom", "tests": launcher_report(codes=(0, 0))["tests"], "firmware_version": "?",
                  "image_bytes": 2097152, "reads_outside_image": 0, "explanation": explanation()},
                 {"image": "b.rom", "tests": launcher_report(codes=(0, 0x40000008))["tests"], "firmware_version": "?",
                  "image_bytes": 2097152, "reads_outside_image": 0, "explanation": explanation(mac_code=0x40000008)},
                 {"image": "c.rom", "problem": "c.rom: no such file"}]
        out = os.path.join(self.work, "romcheck.jsonl")
        with open(out, "w") as handle:
            handle.write("\n".join(json.dumps(line) for line in lines) + '\n{"image": "d.rom", "tests": [\n')
        summary = summary_of(out)
        self.assertEqual([(run.image, run.verdict, run.name) for run in summary.sorted_runs()],
                         [("a.rom", "passed", "a.rom (%s line 1)" % out), ("b.rom", "failed", "b.rom (%s line 2)" % out),
                          ("c.rom", "no results", "c.rom (%s line 3)" % out)])
        self.assertEqual(summary.sorted_runs()[1].explanations,
                         {2: "the MAC-address record at 0xFFFFFF00: the magic byte reads 0x00, not 0xEA"})
        self.assertEqual(summary.unreadable, [("%s line 4" % out, "cut short: the JSON ends after 29 bytes")])
        self.assertEqual([run.machine_text() for run in summary.latest_failed()], ["image b.rom", "image c.rom"])
        # One image's output spreads over several lines and names no image.
        single = os.path.join(self.work, "one.json")
        with open(single, "w") as handle:
            json.dump({key: value for key, value in lines[1].items() if key != "image"}, handle, indent=1)
        (run,) = summary_of(single).runs
        self.assertEqual((run.image, run.verdict), (single, "failed"))
        # A JSON report of the launcher's, given on its own, is one.
        report = Folder(self).put(1, launcher_report(serial="S1", codes=(0x40000001, 0)))
        (run,) = summary_of(report).runs
        self.assertEqual((run.image, run.serial, run.verdict, run.name), (None, "S1", "failed", report))

    def test_romcheck_lines_are_read_one_at_a_time(self):
        line = {"image": "a.rom", "tests": launcher_report(codes=(0, 0x40000009))["tests"], "firmware_version": "?",
                "image_bytes": 2097152, "reads_outside_image": 0, "explanation": explanation(mac_code=0x40000009),
                "padding": "x" * 2000}
        lines = [json.dumps(dict(line, image="image-%04d.rom" % number)).encode() + b"\n" for number in range(700)]
        # Beside the objects: a blank line, a broken one and one longer than any object of romcheck's.
        lines[3] = b"\n"
        lines[5] = b'{"image": "cut.rom", "tests": [\n'
        lines[8] = json.dumps(dict(line, padding="x" * reports.LINE_BYTES_LIMIT)).encode() + b"\n"
        out = os.path.join(self.work, "romcheck.jsonl")
        with open(out, "wb") as handle:
            handle.write(b"".join(lines))
        self.assertGreater(os.path.getsize(out), reports.REPORT_BYTES_LIMIT)
        given = []
        parsing = reports.parse_json

        def parse_json(text):
            given.append(len(text))
            return parsing(text)
        with mock.patch.object(reports, "parse_json", parse_json):
            summary = summary_of(out)
        # No text was parsed, nor held, that is longer than the line it came from.
        self.assertLessEqual(max(given), max(len(line) for line in lines[9:]))
        self.assertEqual(len(summary.runs), 697)
        self.assertEqual(summary.unreadable, [
            ("%s line 6" % out, "cut short: the JSON ends after %d bytes" % (len(lines[5]) - 1)),
            ("%s line 9" % out, "longer than %d bytes, more than any object of romcheck's" % reports.LINE_BYTES_LIMIT)])
        self.assertEqual(summary.runs[-1].name, "image-0699.rom (%s line 700)" % out)
        # One image's object over several lines is read whole, as before.
        single = os.path.join(self.work, "one.json")
        with open(single, "w") as handle:
            json.dump(dict(line, image="one.rom"), handle, indent=2)
        self.assertEqual([run.image for run in summary_of(single).runs], ["one.rom"])

    def test_romcheck_itself_checking_several_images(self):
        if BUILD is None:
            self.skipTest("needs the build folder, where romcheck is")
        romcheck = os.path.join(BUILD, "tools", "romcheck", "romcheck")
        images = []
        for name, breaks in (("good.rom", []), ("main.rom", ["main-signature"]), ("mac.rom", ["mac-checksum"])):
            path = os.path.join(self.work, name)
            subprocess.run([romcheck, "--make-sample", path] + sum((["--break", b] for b in breaks), []),
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            images.append(path)
        images.append(os.path.join(self.work, "absent.rom"))
        done = subprocess.run([romcheck, "--json"] + images, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 2)
        out = os.path.join(self.work, "romcheck.jsonl")
        with open(out, "wb") as handle:
            handle.write(done.stdout)
        summary = summary_of(out)
        self.assertEqual(summary.unreadable, [])
        by_image = {os.path.basename(run.image): run for run in summary.runs}
        self.assertEqual({name: (run.verdict, [t[2] for t in run.tests]) for name, run in by_image.items()},
                         {"good.rom": ("passed", [0, 0]), "main.rom": ("failed", [0x40000001, 0]),
                          "mac.rom": ("failed", [0, 0x40000009]), "absent.rom": ("no results", [])})
        self.assertIn("reads 0x5856465F", by_image["main.rom"].explanations[1])
        self.assertIn("no such file", by_image["absent.rom"].problem)
        self.assertEqual(run_tool(out)[0], 1)

    def test_romcheck_and_the_summary_name_a_file_alike(self):
        if BUILD is None:
            self.skipTest("needs the build folder, where romcheck is")
        romcheck = os.path.join(BUILD, "tools", "romcheck", "romcheck")
        folder = os.fsencode(self.work)
        # Names of images that are there, and of images that are not (romcheck gives its problem).
        names = [b"e\x1b[31m\xff\\.rom", b"caf\xc3\xa9 \xf0\x9f\x92\xbe.rom", b"back\\slash.rom", b"plain.rom",
                 b"a \\x41 that is no escape.rom"]
        images = []
        for name in names:
            path = os.fsdecode(os.path.join(folder, name))
            subprocess.run([romcheck, "--make-sample", path], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
            images += [path, path + ".absent"]
        table = subprocess.run([romcheck] + images, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               errors="surrogateescape")
        shown = [line[len("image: "):] for line in table.stdout.splitlines() if line.startswith("image: ")]
        problems = [line[len("romcheck: "):] for line in table.stderr.splitlines()]
        self.assertEqual((len(shown), len(problems)), (len(names), len(names)), table.stderr)
        lines = subprocess.run([romcheck, "--json"] + images, stdin=subprocess.DEVNULL, capture_output=True).stdout
        out = os.path.join(self.work, "romcheck.jsonl")
        with open(out, "wb") as handle:
            handle.write(lines)
        _, text, _ = run_tool(out)
        for index, (name, problem) in enumerate(zip(shown, problems)):
            with self.subTest(name=name):
                self.assertIn("%s (%s line %d)" % (name, out, 2 * index + 1), text)
                self.assertIn("%s.absent (%s line %d)" % (name, out, 2 * index + 2), text)
                self.assertIn("no results (%s) in " % problem, text)
        # The page and the spreadsheet file show the name's characters, those that do not show as \xNN.
        summary = summary_of(out)
        page = reports.html_bytes(summary).decode("utf-8")
        self.assertIn("e\\x1B[31m\\xFF\\.rom (", page)
        self.assertIn("caf\u00e9 \U0001F4BE.rom (", page)


class PageParser(html.parser.HTMLParser):
    """Collects a page's tags, its text (style left out), the text of its cells by class, and its
    content policy."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.text, self.cells, self.policy = set(), [], {"pass": [], "fail": [], "none": []}, ""
        self.in_style = False
        self.cell = None

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        attrs = dict(attrs)
        self.in_style = tag == "style"
        if tag == "meta" and attrs.get("http-equiv") == "Content-Security-Policy":
            self.policy = attrs.get("content", "")
        if tag == "td" and attrs.get("class") in self.cells:
            self.cell = attrs["class"]
            self.cells[self.cell].append("")

    def handle_endtag(self, tag):
        if tag == "style":
            self.in_style = False
        if tag == "td":
            self.cell = None

    def handle_data(self, data):
        if not self.in_style:
            self.text.append(data)
            if self.cell:
                self.cells[self.cell][-1] += data


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BUILD = sys.argv.pop(1)
    quiet_unittest.run(__name__)
