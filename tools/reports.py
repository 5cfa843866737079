#!/usr/bin/env python3
"""Sums up many runs of the Boot ROM diagnostics in one table: every report pair
in a folder (run-NNNN.txt and run-NNNN.json, as the launcher saves them, or
under the names of the launchers' uploads to a server, ...-run-NNNN.json), on a
stick image (read in place at its EFI system partition, never changed), and
every object of romcheck --json output (or a single JSON report). One row per
run, sorted by machine and time, then the runs counted by verdict and the
machines whose latest run failed.
--csv and --html write the same rows as a spreadsheet file and as a web page.

A report that cannot be read is named with the reason and the rest are still
read. Exit status: 0 every run passed; 1 a run failed or gave no results; 2 a
report or PATH could not be read; 3 both; 4 nothing was summed up (a bad option,
or an output file that must not be written)."""

if __name__ == "__main__" and __spec__ is None:
    # Run as a file: runs again as the package's module, with the checkout as the one place where its
    # packages are found, whatever the current folder holds (-P).
    import os
    import sys
    os.execve(sys.executable, [sys.executable, "-P", "-m", "tools.reports"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.path.realpath(__file__).rsplit(os.sep, 2)[0]))

import argparse
import csv
import html
import io
import os
import re
import stat
import sys
import tempfile
import types
import unicodedata

from emulator import flash_layin, launcher_report, make_disk, make_stick
from emulator.launcher_report import Unreadable, parse_json
from tools import build_identity

EXIT_ALL_PASSED = 0
EXIT_RUN_FAILED = 1    # added when a run failed or gave no results
EXIT_UNREADABLE = 2    # added when a report or a PATH could not be read
EXIT_NOT_SUMMED = 4    # a bad option or a refused output file: nothing was read

PASSED, FAILED, NO_RESULTS = "passed", "failed", "no results"
VERDICTS = (PASSED, FAILED, NO_RESULTS)
# The launcher's names, run-0001.txt to run-9999.json; FAT keeps names in any case.
# A server that takes the launchers' uploads holds them under names that tell machines apart:
# serial-SN-1234-20270103-101500-run-0007.json, mac-525400123456-...; the part before run-NNNN is kept.
REPORT_NAME = re.compile(r"((?:[A-Za-z0-9][A-Za-z0-9._-]*-)?)run-(\d{4})\.(txt|json)", re.IGNORECASE)
# Far above what the launcher writes; a larger file is no report, and is not read into memory.
REPORT_BYTES_LIMIT = 1 << 20
# romcheck's output of many images is read one line at a time, each line an object of some 2 KiB.
ROMCHECK_BYTES_LIMIT = 256 << 20
LINE_BYTES_LIMIT = 1 << 20
# Characters that do not show, or change how the text around them shows: controls (Cc), format
# characters (Cf: zero-width ones, the byte-order mark, the marks that reorder text written from right to
# left, tags), line and paragraph separators (Zl, Zp), and surrogates (Cs: bytes of a name that are not
# UTF-8 come as U+DC80 to U+DCFF, Python's "surrogateescape").
_HIDDEN_CATEGORIES = frozenset(("Cc", "Cf", "Zl", "Zp", "Cs"))
# Text that the terminal shows as it is: printable ASCII but the backslash.
_PLAIN = re.compile(r"[\x20-\x5b\x5d-\x7e]*")
# What a spreadsheet takes for the start of a formula.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r", "\n")


# The explanations of a run without any, shared by all of them.
_NONE_EXPLAINED = types.MappingProxyType({})


class Run:
    """One run: the machine it ran on, when, and what each test gave."""

    # Many thousands of runs are kept at once: a run holds only what is shown of it.
    __slots__ = ("name", "order", "manufacturer", "product", "serial", "uuid", "image", "time", "zone", "firmware",
                 "diagnostics", "architecture", "secure_boot", "tests", "problem", "explanations")

    def __init__(self, name, order):
        self.name = name            # the report's name, where it was read
        self.order = order          # the position in which it was read, for runs that tie otherwise
        self.manufacturer = self.product = self.serial = self.uuid = None
        self.image = None           # the ROM image romcheck checked
        self.time = None            # "YYYY-MM-DDTHH:MM:SS" on the machine's clock, or None
        self.zone = None            # the clock's offset from UTC in minutes, or None
        self.firmware = ""
        # The version text of the build of the diagnostics that ran, and the architecture it ran on ("IA32"
        # or "X64"): both "unknown" for a report older than them, both empty for romcheck's output.
        self.diagnostics = self.architecture = ""
        self.secure_boot = ""
        self.tests = ()             # (number, name, code, message, passed) each, by number
        self.problem = None         # why a run gave no results
        self.explanations = _NONE_EXPLAINED  # test number: why that test failed, from the report's explanation

    @property
    def verdict(self):
        """Returns PASSED, FAILED or NO_RESULTS."""
        if not self.tests:
            return NO_RESULTS
        return PASSED if all(test[4] for test in self.tests) else FAILED

    def test(self, number):
        """Returns the test of this number as (number, name, code, message, passed), or None."""
        return next((test for test in self.tests if test[0] == number), None)

    @property
    def machine(self):
        """Returns what tells this run's machine from others (a tuple), or None when nothing does:
        a report without SMBIOS serial and UUID cannot be told apart from another machine's."""
        if self.image is not None:
            return ("image", self.image)
        if self.serial is None and self.uuid is None:
            return None
        return ("machine", self.manufacturer or "", self.product or "", self.serial or "", self.uuid or "")

    def machine_text(self):
        """Returns the machine in words: 'MANUFACTURER PRODUCT (serial S)', or 'image PATH'."""
        if self.image is not None:
            return "image " + self.image
        words = " ".join(part for part in (self.manufacturer, self.product) if part) or "a machine"
        if self.serial is not None:
            return "%s (serial %s)" % (words, self.serial)
        return "%s (UUID %s)" % (words, self.uuid) if self.uuid is not None else words

    def time_text(self):
        """Returns the time as 'YYYY-MM-DD HH:MM:SS', with '+HH:MM' when the zone is known; '' when unknown."""
        if self.time is None:
            return ""
        text = self.time.replace("T", " ")
        if self.zone is not None:
            text += "%s%02d:%02d" % ("-" if self.zone < 0 else "+", abs(self.zone) // 60, abs(self.zone) % 60)
        return text

    def sort_key(self):
        """Returns the key that sorts runs by machine, then by time (unknown first), then as read;
        runs whose machine is unknown come last."""
        machine = self.machine
        return (machine is None, machine or (), self.time or "", self.order)


# ---------------------------------------------------------------- reading reports

def _explain_failures(run, explained):
    """Keeps in `run` the explanation of each test that failed, from the report's `explained`."""
    failed = {test.number for test in run.tests if not test.passed}
    run.explanations = {number: text for number, text in explained.items() if number in failed}


def launcher_run(record, name, order):
    """Returns the Run that one JSON report of the launcher describes; raises Unreadable."""
    report = launcher_report.report(record)
    run = Run(name, order)
    run.tests = report.tests
    run.firmware = "%s 0x%08X" % (report.firmware_vendor, report.firmware_revision)
    machine = report.machine
    if machine is not None and machine.firmware is not None:
        firmware = machine.firmware
        if firmware.vendor is not None or firmware.version is not None:
            run.firmware = " ".join(part for part in (firmware.vendor, firmware.version) if part) + (
                " (%s)" % firmware.release_date if firmware.release_date else "")
    if machine is not None and machine.system is not None:
        system = machine.system
        run.manufacturer, run.product, run.serial, run.uuid = (system.manufacturer, system.product, system.serial,
                                                               system.uuid)
    run.time, run.zone = report.time, report.time_zone_minutes
    # A report written before the launcher named its build says nothing of it.
    build = report.diagnostics
    run.diagnostics, run.architecture = (build.text, build.architecture) if build else ("unknown", "unknown")
    run.secure_boot = "not read" if report.secure_boot is None else report.secure_boot.mode
    if report.refused_file is not None:
        run.secure_boot += ", refused " + report.refused_file
    run.problem = report.problem
    _explain_failures(run, report.explained)
    return run


# An escape of romcheck's printable form: a byte as \xNN.
_BYTE_ESCAPE = re.compile(r"\\x([0-9A-F]{2})")


def printed_text(text):
    """Returns a path (or a message naming one) that romcheck gives in its printable form as it was:
    romcheck writes a path that is not UTF-8, or that holds a backslash, with each byte outside
    printable ASCII and the backslash as \\xNN, so a backslash always starts such an escape. The bytes
    are read as UTF-8, those that are not as U+DC80 to U+DCFF, as a name of a file is."""
    if "\\" not in text:
        return text
    # split() gives the text between escapes at even places, each escape's digits at odd ones.
    parts = _BYTE_ESCAPE.split(text)
    data = b"".join(bytes((int(part, 16),)) if index % 2 else part.encode("utf-8", "surrogateescape")
                    for index, part in enumerate(parts))
    return data.decode("utf-8", "surrogateescape")


def romcheck_run(record, name, order):
    """Returns the Run that one object of romcheck --json output describes; raises Unreadable."""
    if not isinstance(record, dict):
        raise Unreadable("wrong fields: not a JSON object")
    run = Run(name, order)
    # One image's output names no image; the output of several names each.
    run.image = printed_text(launcher_report.field(record, "image", (str,), "")) if "image" in record else name
    if "tests" not in record and "problem" in record:
        run.problem = printed_text(launcher_report.field(record, "problem", (str,), ""))
        return run
    run.tests = launcher_report.tests(record)
    run.firmware = "romcheck, %s bytes" % launcher_report.field(record, "image_bytes", (int,), "")
    _explain_failures(run, launcher_report.explanations(record))
    return run


# ---------------------------------------------------------------- reading sources

_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def kind_of(path, info):
    """Returns what the file at `path`, of os.stat() `info`, is in words ("a FIFO", "a link to a
    folder", ...)."""
    kind = next((words for test, words in _KINDS if test(info.st_mode)), "a file of an unknown kind")
    return "a link to " + kind if os.path.islink(path) else kind


def file_key(info):
    """Returns what tells a file from every other, whatever the names it is reached by."""
    return (info.st_dev, info.st_ino)


def open_file(path, limit):
    """Returns (key, size, binary file open for reading) of the regular file at `path`, a link
    followed: key as file_key gives it. Nothing but a regular file is opened (no pipe is waited on, no
    device touched); raises Unreadable when it is something else, larger than `limit`, or cannot be
    opened."""
    try:
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode):
            raise Unreadable("not a regular file (%s)" % kind_of(path, info))
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        raise Unreadable(error.strerror) from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise Unreadable("not a regular file (%s)" % kind_of(path, info))
        if info.st_size > limit:
            raise Unreadable("%d bytes, larger than any report" % info.st_size)
        return file_key(info), info.st_size, os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def read_file(path, limit):
    """Returns (key, bytes) of the regular file at `path` as open_file opens it; raises Unreadable."""
    key, _, handle = open_file(path, limit)
    with handle:
        try:
            return key, handle.read(limit + 1)
        except OSError as error:
            raise Unreadable(error.strerror) from None


def file_lines(handle):
    """Yields (number, bytes) of each line of the open binary file `handle`, one at a time; a line
    longer than LINE_BYTES_LIMIT is passed over, never held whole, and given as None."""
    number = 0
    while True:
        line = handle.readline(LINE_BYTES_LIMIT + 1)
        if not line:
            return
        number += 1
        if len(line) <= LINE_BYTES_LIMIT:
            yield number, line[:-1] if line.endswith(b"\n") else line
            continue
        while line and not line.endswith(b"\n"):
            line = handle.readline(LINE_BYTES_LIMIT)
        yield number, None


def _report_text(data):
    """Returns a report's bytes as text; raises Unreadable when they are not UTF-8."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Unreadable("not UTF-8 text (byte 0x%02X at offset %d)" % (data[error.start], error.start)) from None


class Summary:
    """The runs read so far, and the reports that could not be read."""

    def __init__(self):
        self.runs = []
        self.unreadable = []  # (name, reason) each
        self.repeated = []    # (name, the name it was read by first) of each file or folder reached again
        self._read = {}       # file_key: the name a file or folder was read by

    def refuse(self, name, reason):
        """Notes a report or PATH that cannot be read."""
        self.unreadable.append((name, reason))

    def first_time(self, key, name):
        """Returns whether the file or folder of this key is reached for the first time; notes it as
        reached again under `name` otherwise, so that it is read once."""
        if key in self._read:
            self.repeated.append((name, self._read[key]))
            return False
        self._read[key] = name
        return True

    def read_folder(self, folder, label):
        """Reads every report pair in `folder`, naming each `label`/run-NNNN.json."""
        pairs = {}
        try:
            names = os.listdir(folder)
        except OSError as error:
            self.refuse(label, error.strerror)
            return
        for entry in names:
            match = REPORT_NAME.fullmatch(entry)
            if match:
                pairs.setdefault((int(match.group(2)), match.group(1)), {})[match.group(3).lower()] = entry
        # A run folder of the runner holds the launcher's pair as report.txt and report.json.
        if not pairs and "report.json" in names:
            pairs[(0, "")] = {"json": "report.json"}
        if not pairs:
            self.refuse(label, "holds no report (run-NNNN.json)")
            return
        for number in sorted(pairs):
            found = pairs[number]
            if "json" not in found:
                self.refuse(os.path.join(label, found["txt"]), "a text report without its JSON report")
                continue
            name = os.path.join(label, found["json"])
            try:
                key, data = read_file(os.path.join(folder, found["json"]), REPORT_BYTES_LIMIT)
                if self.first_time(key, name):
                    self.runs.append(launcher_run(parse_json(_report_text(data)), name, len(self.runs)))
            except Unreadable as error:
                self.refuse(name, str(error))

    def read_stick(self, image):
        """Reads the report pairs in the results folder of the stick image `image`: the report files,
        and nothing else there (a saved flash file is 2 MiB), are copied off the image's EFI system
        partition with mtools (the image is opened read-only)."""
        try:
            offset = make_stick.esp_partition(image)[0] * make_disk.SECTOR_BYTES
        except make_stick.StickError as error:
            self.refuse(image, str(error))
            return
        with tempfile.TemporaryDirectory(prefix="reports-stick-") as work:
            copy = os.path.join(work, "results")
            os.mkdir(copy)
            done = make_disk.fat_tool(image, offset, "mcopy", "-n", "::/results/run-*", copy)
            # No file matching is no fault of a results folder that is there; no folder is.
            if done.returncode != 0:
                listed = make_disk.fat_tool(image, offset, "mdir", "-b", "::/results")
                if listed.returncode != 0:
                    said = " ".join(listed.stderr.decode(errors="replace").split())
                    self.refuse(image, "no results folder on the stick (%s)" % (said or "mdir found none"))
                    return
            self.read_folder(copy, image + ":/results")

    def read_romcheck(self, path):
        """Reads romcheck --json output: one object per line, each line read and summed up before the
        next, or, in a file no larger than a report, one image's object over several lines (or a JSON
        report of the launcher's)."""
        _, size, handle = open_file(path, ROMCHECK_BYTES_LIMIT)
        with handle:
            try:
                if size <= REPORT_BYTES_LIMIT:
                    try:
                        self.add_record(path, None, parse_json(handle.read(size + 1).decode("utf-8", "surrogateescape")))
                        return
                    except Unreadable:
                        handle.seek(0)
                for number, line in file_lines(handle):
                    where = "%s line %d" % (path, number)
                    if line is None:
                        self.refuse(where, "longer than %d bytes, more than any object of romcheck's" % LINE_BYTES_LIMIT)
                    elif line.strip():
                        try:
                            self.add_record(where, number, parse_json(line.decode("utf-8", "surrogateescape")))
                        except Unreadable as error:
                            self.refuse(where, str(error))
            except OSError as error:
                raise Unreadable(error.strerror) from None

    def add_record(self, name, number, record):
        """Adds the run of one object of romcheck's output (or a JSON report of the launcher's), read
        from `name`, line `number` (None: the whole file)."""
        if isinstance(record, dict) and isinstance(record.get("image"), str):
            name = "%s (%s)" % (printed_text(record["image"]), name)
        # A JSON report of the launcher given on its own is read as one.
        read = launcher_run if isinstance(record, dict) and "firmware_vendor" in record else romcheck_run
        try:
            self.runs.append(read(record, name, len(self.runs)))
        except Unreadable as error:
            self.refuse(name, str(error))

    def read_path(self, path):
        """Reads one PATH: a folder of reports (or one that holds a results folder), a stick image or
        romcheck --json output, told apart by what they hold."""
        try:
            info = os.stat(path)
            if not self.first_time(file_key(info), path):
                return
            if stat.S_ISDIR(info.st_mode):
                inner = [name for name in os.listdir(path) if name.lower() == "results"]
                if inner and not any(REPORT_NAME.fullmatch(name) for name in os.listdir(path)):
                    self.read_folder(os.path.join(path, inner[0]), os.path.join(path, inner[0]))
                else:
                    self.read_folder(path, path)
                return
            if not stat.S_ISREG(info.st_mode):
                raise Unreadable("neither a folder nor a regular file (%s)" % kind_of(path, info))
            descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
            try:
                if not stat.S_ISREG(os.fstat(descriptor).st_mode):
                    raise Unreadable("neither a folder nor a regular file")
                start = os.pread(descriptor, 1024, 0)
            finally:
                os.close(descriptor)
        except OSError as error:
            self.refuse(path, error.strerror)
            return
        except Unreadable as error:
            self.refuse(path, str(error))
            return
        if start[512:520] == b"EFI PART":
            self.read_stick(path)
        elif start.lstrip()[:1] == b"{":
            try:
                self.read_romcheck(path)
            except Unreadable as error:
                self.refuse(path, str(error))
        else:
            self.refuse(path, "neither a folder of reports, a stick image (a GUID partition table) nor "
                              "romcheck --json output")

    # ------------------------------------------------------------ what the runs say

    def sorted_runs(self):
        """Returns the runs sorted by machine and time."""
        return sorted(self.runs, key=Run.sort_key)

    def counts(self):
        """Returns {verdict: number of runs}."""
        counted = dict.fromkeys(VERDICTS, 0)
        for run in self.runs:
            counted[run.verdict] += 1
        return counted

    def latest_failed(self):
        """Returns the latest run of each machine whose latest run did not pass (failed or gave no
        results), and each such run of a machine that cannot be told apart from others, by machine."""
        latest = {}
        untold = []
        for run in self.runs:
            machine = run.machine
            if machine is None:
                untold.append(run)
            elif machine not in latest or run.sort_key() > latest[machine].sort_key():
                latest[machine] = run
        return sorted([run for run in list(latest.values()) + untold if run.verdict != PASSED], key=Run.sort_key)

    def test_numbers(self):
        """Returns the test numbers that any run holds, with the names they go by."""
        names = {}
        for run in self.runs:
            for number, name, _, _, _ in run.tests:
                names.setdefault(number, [])
                if name not in names[number]:
                    names[number].append(name)
        return sorted(names.items())

    def exit_status(self):
        """Returns the exit status: EXIT_RUN_FAILED and EXIT_UNREADABLE added as they apply."""
        status = EXIT_ALL_PASSED
        if any(run.verdict != PASSED for run in self.runs):
            status |= EXIT_RUN_FAILED
        if self.unreadable:
            status |= EXIT_UNREADABLE
        return status


# ---------------------------------------------------------------- output

def shown(text):
    """Returns a text from a report for the terminal: bytes outside printable ASCII, and the
    backslash, as \\xNN, so that nothing in a report can move the cursor or change colours."""
    return text if _PLAIN.fullmatch(text) else flash_layin.shown(text)


def visible(text):
    """Returns a text from a report for a page or a spreadsheet: its characters as they are, but for
    those that do not show or change how others show (controls, format characters, separators), shown
    as \\xNN of their UTF-8 bytes."""
    if text.isascii() and text.isprintable():
        return text
    return "".join("".join("\\x%02X" % b for b in char.encode("utf-8", "surrogateescape"))
                   if unicodedata.category(char) in _HIDDEN_CATEGORIES else char for char in text)


def result_text(test):
    """Returns a test's result as 'PASS 0x00000000' or 'FAIL 0x40000001'."""
    return "%s 0x%08X" % ("PASS" if test[4] else "FAIL", test[2])


# The headings of the first cells of every row (leading_cells).
LEADING_HEADINGS = ("Manufacturer", "Product", "Serial", "Time", "Firmware", "Diagnostics", "Architecture")


def leading_cells(run):
    """Returns the first cells of a run's row: manufacturer, product, serial, time, firmware, the build
    of the diagnostics and the architecture it ran on."""
    machine = [run.manufacturer or "", run.product or "", run.serial or ""] if run.image is None else ["", "", ""]
    return machine + [run.time_text(), run.firmware, run.diagnostics, run.architecture]


def row_cells(run, numbers):
    """Returns the table's cells for one run: machine, time, firmware, diagnostics, architecture, each
    test in `numbers`, Secure Boot, verdict and report."""
    tests = [result_text(run.test(number)) if run.test(number) else "" for number in numbers]
    return leading_cells(run) + tests + [run.secure_boot, run.verdict, run.name]


def headings(numbers):
    """Returns the table's headings for the tests `numbers`."""
    return list(LEADING_HEADINGS) + ["Test %d" % n for n in numbers] + ["Secure Boot", "Verdict", "Report"]


def verdict_text(run):
    """Returns a run's verdict and its report's name, with the reason a run gave no results."""
    problem = " (%s)" % run.problem if run.verdict == NO_RESULTS and run.problem else ""
    return "%s%s in %s" % (run.verdict, problem, run.name)


def summary_lines(summary):
    """Yields the last block line by line: the runs by verdict, the machines whose latest run did not
    pass, and the reports that could not be read."""
    counts = summary.counts()
    yield "runs: %d (%s)" % (len(summary.runs), ", ".join("%d %s" % (counts[v], v) for v in VERDICTS))
    latest = summary.latest_failed()
    told = [run for run in latest if run.machine is not None]
    yield "latest run not passed:" + ("" if told else " none")
    yield from ("  %s: %s" % (run.machine_text(), verdict_text(run)) for run in told)
    untold = [run for run in latest if run.machine is None]
    if untold:
        yield "not passed on machines that cannot be told apart (no serial or UUID): %s" % (
            ", ".join(run.name for run in untold))
    yield "unreadable reports: %d" % len(summary.unreadable)
    yield from ("  %s: %s" % (name, reason) for name, reason in summary.unreadable)
    if summary.repeated:
        yield "reached again, read once: %d" % len(summary.repeated)
        yield from ("  %s: the same as %s" % (name, earlier) for name, earlier in summary.repeated)


def table_lines(summary):
    """Yields the table and the last block for the terminal line by line, each with its line feed,
    every report text made safe to show; no more than one row is held at a time."""
    numbers = [number for number, _ in summary.test_numbers()]
    runs = summary.sorted_runs()
    widths = [len(head) for head in headings(numbers)]
    for run in runs:
        widths = [max(width, len(shown(cell))) for width, cell in zip(widths, row_cells(run, numbers))]

    def line(row):
        return "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() + "\n"
    yield line(headings(numbers))
    yield "  ".join("-" * width for width in widths) + "\n"
    yield from (line([shown(cell) for cell in row_cells(run, numbers)]) for run in runs)
    yield "\n"
    yield from ("Test %d: %s\n" % (number, shown(" / ".join(names))) for number, names in summary.test_numbers())
    yield "\n"
    yield from (shown(line) + "\n" for line in summary_lines(summary))


def table_text(summary):
    """Returns the table and the last block for the terminal as one text (see table_lines)."""
    return "".join(table_lines(summary))


def csv_cell(text):
    """Returns a cell for the spreadsheet: made visible, and with a leading apostrophe when it would
    start a formula, so that a report cannot make a spreadsheet compute or fetch anything."""
    text = visible(text)
    return "'" + text if text.startswith(_FORMULA_START) else text


def csv_chunks(summary):
    """Yields the CSV file row by row, as bytes: UTF-8 with a byte-order mark (which spreadsheets take
    as saying UTF-8), comma-separated, fields quoted where needed, CRLF line ends; one row per run,
    then one per report that could not be read."""
    numbers = [number for number, _ in summary.test_numbers()]
    heads = list(LEADING_HEADINGS)
    for number in numbers:
        heads += ["Test %d result" % number, "Test %d code" % number, "Test %d message" % number]
    heads += ["Secure Boot", "Verdict", "Problem", "Report"]
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\r\n")

    def row(cells):
        """Returns one row of cells as the file's bytes."""
        buffer.seek(0)
        buffer.truncate()
        writer.writerow(cells)
        return buffer.getvalue().encode("utf-8", "surrogateescape")
    yield "\ufeff".encode("utf-8") + row(heads)
    for run in summary.sorted_runs():
        cells = leading_cells(run)
        for number in numbers:
            test = run.test(number)
            cells += (["PASS" if test[4] else "FAIL", "0x%08X" % test[2], test[3]] if test else ["", "", ""])
        problem = run.problem or "; ".join(run.explanations[n] for n in sorted(run.explanations))
        cells += [run.secure_boot, run.verdict, problem, run.name]
        yield row([csv_cell(cell) for cell in cells])
    for name, reason in summary.unreadable:
        yield row([csv_cell(cell) for cell in [""] * (len(heads) - 3) + ["unreadable", reason, name]])


def csv_bytes(summary):
    """Returns the whole CSV file (see csv_chunks)."""
    return b"".join(csv_chunks(summary))


PAGE_STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #111; background: #fff; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #999; padding: 0.25em 0.5em; text-align: left; vertical-align: top; }
th { background: #ddd; }
td.pass { background: #2e9d3a; color: #fff; }
td.fail { background: #d42a2a; color: #fff; }
td.none { background: #e8a33c; color: #000; }
td.pass, td.fail { white-space: nowrap; }
tr.why td { background: #fbeaea; font-size: 0.9em; }
.message { display: block; font-size: 0.85em; white-space: normal; }
li.fail { color: #a00; }
"""


def _h(text):
    """Returns a text from a report fit for the page: made visible, then escaped for HTML."""
    return html.escape(visible(text), quote=True)


def html_lines(summary):
    """Yields the page line by line: one self-contained HTML file (its style inline; a policy in the
    page that lets it load nothing, and no script) with the table, red and green results, each
    failure's explanation under its row, the counts and the reports that could not be read."""
    numbers = [number for number, _ in summary.test_numbers()]
    runs = summary.sorted_runs()
    counts = summary.counts()
    yield from ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">",
                "<title>Boot ROM diagnostics: %d runs</title>" % len(runs), "<style>%s</style></head><body>" % PAGE_STYLE,
                "<h1>Boot ROM diagnostics: %d runs</h1>" % len(runs), "<table><thead><tr>"]
    yield from ("<th>%s</th>" % _h(head) for head in headings(numbers))
    yield "</tr></thead><tbody>"
    for run in runs:
        row = ["<tr>"] + ["<td>%s</td>" % _h(cell) for cell in leading_cells(run)]
        for number in numbers:
            test = run.test(number)
            if test is None:
                row.append('<td class="none">%s</td>' % ("no results" if not run.tests else "not run"))
            else:
                message = '<span class="message">%s</span>' % _h(test[3]) if test[3] else ""
                row.append('<td class="%s">%s%s</td>' % ("pass" if test[4] else "fail", _h(result_text(test)),
                                                         message))
        verdict_class = {PASSED: "pass", FAILED: "fail", NO_RESULTS: "none"}[run.verdict]
        row += ["<td>%s</td>" % _h(run.secure_boot), '<td class="%s">%s</td>' % (verdict_class, _h(run.verdict)),
                "<td>%s</td>" % _h(run.name), "</tr>"]
        yield "".join(row)
        why = ["Test %d: %s" % (number, run.explanations[number]) for number in sorted(run.explanations)]
        if run.problem:
            why.append("No results: " + run.problem)
        if why:
            yield '<tr class="why"><td colspan="%d">%s</td></tr>' % (
                len(headings(numbers)), "<br>".join(_h(line) for line in why))
    yield "</tbody></table>"
    yield "<p>%s</p>" % "<br>".join(_h("Test %d: %s" % (n, " / ".join(names))) for n, names in summary.test_numbers())
    yield "<h2>Counts</h2><ul>"
    yield from ("<li>%s: %d</li>" % (_h(verdict), counts[verdict]) for verdict in VERDICTS)
    yield "<li>unreadable reports: %d</li></ul>" % len(summary.unreadable)
    yield "<h2>Machines whose latest run did not pass</h2><ul>"
    latest = summary.latest_failed()
    yield from ('<li class="fail">%s: %s</li>' % (_h(run.machine_text()), _h(verdict_text(run)))
                for run in latest if run.machine is not None)
    untold = [run for run in latest if run.machine is None]
    if untold:
        yield ('<li class="fail">not passed on machines that cannot be told apart (no serial or UUID): %s</li>'
               % _h(", ".join(run.name for run in untold)))
    if not latest:
        yield "<li>none</li>"
    yield "</ul><h2>Reports that could not be read</h2><ul>"
    yield from ('<li class="fail">%s: %s</li>' % (_h(name), _h(reason)) for name, reason in summary.unreadable)
    if not summary.unreadable:
        yield "<li>none</li>"
    yield "</ul>"
    if summary.repeated:
        yield "<h2>Reached again, read once</h2><ul>"
        yield from ("<li>%s: the same as %s</li>" % (_h(name), _h(earlier)) for name, earlier in summary.repeated)
        yield "</ul>"
    yield "</body></html>"


def html_page_chunks(summary):
    """Yields the page's lines as bytes (see html_lines)."""
    return ((line + "\n").encode("utf-8", "surrogateescape") for line in html_lines(summary))


def html_bytes(summary):
    """Returns the whole page (see html_lines)."""
    return b"".join(html_page_chunks(summary))


def write_output(path, force, chunks):
    """Writes the bytes of `chunks`, one after the other, to `path` as the project's tools write files:
    a new file, or a regular file replaced when `force` is set, through a temporary file beside it.
    Raises make_disk.DiskError."""
    def write(temp):
        try:
            with open(temp, "wb") as handle:
                for chunk in chunks:
                    handle.write(chunk)
        except OSError as error:
            full = make_disk.full_disk_text(error, path)
            raise make_disk.DiskError(full or "%s could not be written: %s" % (path, error.strerror)) from None
    make_disk.write_in_place_of(path, force, write)


def _where(path):
    """Returns where `path` names: its folder with every link resolved, and its own name (a link of that
    name is not followed, as no output is written through one)."""
    absolute = os.path.abspath(path)
    return os.path.join(os.path.realpath(os.path.dirname(absolute)), os.path.basename(absolute))


def output_read_problem(out, paths):
    """Returns why the output file `out` must not be written while `paths` are read, or None: it is one
    of them (or the same file), or it lies inside a folder that is read."""
    target = _where(out)
    for path in paths:
        read = os.path.realpath(path)
        try:
            same = os.path.samefile(out, path)
        except OSError:
            same = False
        if same or target == read:
            return "%s is %s, which is read; it is not written, --force or not" % (out, path)
        if os.path.isdir(read) and target.startswith(read.rstrip(os.sep) + os.sep):
            return "%s lies inside %s, which is read; it is not written, --force or not" % (out, path)
    return None


def main(argv):
    """Command-line entry: reads every PATH, prints the table and writes the files asked for; returns
    the exit status (see the module's description)."""
    parser = argparse.ArgumentParser(prog="reports.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="+", metavar="PATH",
                        help="a folder of report pairs, a stick image, or a file of romcheck --json output")
    parser.add_argument("--csv", metavar="FILE", help="write the rows as CSV for a spreadsheet")
    parser.add_argument("--html", metavar="FILE", help="write the rows as one self-contained HTML page")
    parser.add_argument("--force", action="store_true", help="replace FILE when it is an existing regular file")
    parser.add_argument("--version", action=build_identity.VersionAction)
    try:
        args = parser.parse_args(argv)
    except SystemExit as leaving:
        return EXIT_ALL_PASSED if leaving.code == 0 else EXIT_NOT_SUMMED
    outputs = [(path, maker) for path, maker in ((args.csv, csv_chunks), (args.html, html_page_chunks))
               if path is not None]
    if args.csv is not None and args.html is not None and os.path.realpath(args.csv) == os.path.realpath(args.html):
        print("reports: --csv and --html name the same file", file=sys.stderr)
        return EXIT_NOT_SUMMED
    for path, _ in outputs:
        problem = output_read_problem(path, args.paths) or make_disk.target_problem(path, args.force)
        if problem:
            print("reports: " + problem, file=sys.stderr)
            return EXIT_NOT_SUMMED
    make_disk.stop_cleanly_on_signals()
    try:
        summary = Summary()
        for path in args.paths:
            summary.read_path(path)
        for line in table_lines(summary):
            sys.stdout.write(line)
        for path, maker in outputs:
            write_output(path, args.force, maker(summary))
    except make_disk.DiskError as error:
        print("reports: %s" % error, file=sys.stderr)
        return EXIT_NOT_SUMMED
    except OSError as error:
        print("reports: " + make_disk.os_error_text(error), file=sys.stderr)
        return EXIT_NOT_SUMMED
    except (KeyboardInterrupt, make_disk.Interrupted):
        print("reports: interrupted", file=sys.stderr)
        return EXIT_NOT_SUMMED
    return summary.exit_status()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
