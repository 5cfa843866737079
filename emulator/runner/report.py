"""The report pair the launcher saves on the disk: found, copied beside the console log, and
checked against what the console said."""

import os
import re

from .. import launcher_report, make_disk

from .options import FLASH_COPY, smbios_expected
from .outcome import RunError


# Where the report pair read back off the disk is kept, beside the console log.
REPORT_COPIES = ("report.txt", "report.json")
# The names of a report pair's files in the results folder, which also holds flash files.
_REPORT_NAME = re.compile(r"run-[0-9]{4}\.(txt|json)", re.I)
# The keys of an explanation that say where the flash began, which a run in place cannot know.
_PLACE_KEYS = ("image_start", "below_image")


def copy_reports(disk, offset, paths, log_dir):
    """Copies the report pair that the launcher named (its paths on the disk) out of the disk image,
    whose file system starts `offset` bytes in, to REPORT_COPIES beside the log; raises RunError when
    one cannot be read."""
    for path, name in zip(paths, REPORT_COPIES):
        result = make_disk.fat_tool(disk, offset, "mtype", "::" + path.replace("\\", "/"))
        if result.returncode != 0:
            raise RunError("the report %s is not on the disk: %s" % (path, result.stderr.decode().strip()))
        make_disk.write_file(os.path.join(log_dir, name), result.stdout)


def report_names(disk, offset):
    """Returns the names of the report files in the disk's results folder (none when it has no such
    folder), leaving out the flash files and anything else there."""
    result = make_disk.fat_tool(disk, offset, "mdir", "-b", "::/results")
    if result.returncode != 0:
        return set()
    listing = result.stdout.decode("latin-1").split()
    names = {line.rsplit("/", 1)[1] for line in listing if line.startswith("::/results/")}
    return {name for name in names if _REPORT_NAME.fullmatch(name)}


def copy_flash_file(disk, offset, log_dir):
    """Copies the flash file that the JSON report beside the log names out of the disk image to
    FLASH_COPY beside the log; returns its path on the disk, or None when the report names none.
    Raises RunError when it cannot be read."""
    with open(os.path.join(log_dir, REPORT_COPIES[1]), encoding="utf-8", errors="replace") as handle:
        try:
            name = launcher_report.read(handle.read()).flash_file
        except launcher_report.Unreadable:
            return None
    if not isinstance(name, str) or not re.fullmatch(r"flash-[0-9]{4}\.rom", name):
        return None
    path = "\\results\\" + name
    result = make_disk.fat_tool(disk, offset, "mtype", "::/results/" + name)
    if result.returncode != 0:
        raise RunError("the flash file %s is not on the disk: %s" % (path, result.stderr.decode().strip()))
    make_disk.write_file(os.path.join(log_dir, FLASH_COPY), result.stdout)
    return path


def explanation_disagreements(report_json, explanation):
    """Returns how the JSON report's explanation differs from romcheck's `explanation` of the image
    laid in (a list of texts, empty when they agree), where the flash began left aside: the launcher
    reads the window in place."""
    try:
        found = launcher_report.read(report_json).explanation
    except launcher_report.Unreadable as error:
        return ["the JSON report does not parse: %s" % error]
    if not isinstance(found, dict) or not isinstance(explanation, dict):
        return ["%s gives no explanation" % ("the report" if not isinstance(found, dict) else "romcheck")]
    problems = []
    mine, theirs = _without_place(found), _without_place(explanation)
    volumes, others = mine.get("volumes") or [], theirs.get("volumes") or []
    for number in range(max(len(volumes), len(others))):
        one = volumes[number] if number < len(volumes) else None
        other = others[number] if number < len(others) else None
        problems += _differences("volume %d" % (number + 1), one, other)
    for key in sorted(set(mine) | set(theirs)):
        if key != "volumes":
            problems += _differences(key, mine.get(key), theirs.get(key))
    return problems


def _differences(what, one, other):
    """Returns how the report's `one` differs from romcheck's `other`: a text per key of two objects
    that differs, or one text for two other values that differ."""
    if isinstance(one, dict) and isinstance(other, dict):
        return ["%s %s: report %r, romcheck %r" % (what, key, one.get(key), other.get(key))
                for key in sorted(set(one) | set(other)) if one.get(key) != other.get(key)]
    return [] if one == other else ["%s: report %r, romcheck %r" % (what, one, other)]


def _without_place(explanation):
    """Returns a copy of an explanation without the keys of _PLACE_KEYS, at any depth."""
    if isinstance(explanation, dict):
        return {key: _without_place(value) for key, value in explanation.items() if key not in _PLACE_KEYS}
    if isinstance(explanation, list):
        return [_without_place(value) for value in explanation]
    return explanation


def new_report_pair(disk, offset, before):
    """Returns the disk paths of the one report pair that the results folder holds beyond the names
    `before`, or None when there is not exactly one."""
    added = sorted(report_names(disk, offset) - before)
    if len(added) != 2 or [name.rsplit(".", 1)[-1] for name in added] != ["json", "txt"]:
        return None
    return ["\\results\\" + added[1], "\\results\\" + added[0]]


def report_disagreements(console, report_json, smbios=()):
    """Returns how the JSON report differs from what the console said (a list of texts, empty when
    they agree): the first cycle's results, the module's firmware version, the number of cycles, the
    Secure Boot state and the file it refused; and from the -smbios values QEMU was given (`smbios`),
    which its machine object must show."""
    try:
        report = launcher_report.read(report_json)
    except launcher_report.Unreadable as error:
        return ["the JSON report does not parse: %s" % error]
    problems = []
    first = console.cycles[0] if console.cycles else None
    wanted = [{"number": int(number), "name": name, "code": int(code, 16), "pass": outcome == "PASS",
               "message": message if outcome != "PASS" else ""}
              for number, name, code, outcome, message in (first.results if first else [])]
    tests = [test.json_form() for test in report.tests]
    if tests != wanted:
        problems.append("tests: report %r, console %r" % (tests, wanted))
    version = first.attributes.get("firmware-version") if first and first.results else None
    if report.firmware_version != version:
        problems.append("firmware_version: report %r, console %r" % (report.firmware_version, version))
    if report.cycles != len(console.cycles):
        problems.append("cycles: report %r, console %d" % (report.cycles, len(console.cycles)))
    state = console.secure_boot
    wanted = state and dict({"mode": state.mode}, **{name: int(value) if value.isdigit() else None
                                                      for name, value in state.variables.items()})
    secure_boot = report.secure_boot and report.secure_boot.json_form()
    if secure_boot != wanted:
        problems.append("secure_boot: report %r, console %r" % (secure_boot, wanted))
    refused = console.refusals[0][2] if console.refusals else None
    if report.refused_file != refused:
        problems.append("refused_file: report %r, console %r" % (report.refused_file, refused))
    # The launcher names the architecture it was built for, which is the firmware's that ran it.
    architecture = report.diagnostics.architecture if report.diagnostics is not None else None
    if console.firmware is not None and architecture != console.firmware.architecture:
        problems.append("diagnostics architecture: report %r, firmware %r" % (architecture,
                                                                              console.firmware.architecture))
    return problems + machine_disagreements(report.machine, smbios)


def machine_disagreements(machine, smbios):
    """Returns how the report's Machine (None when it has none) differs from what the -smbios values
    `smbios` put in the table (a list of texts): each value given, a table read without a problem."""
    if not smbios:
        return []
    if machine is None:
        return ["machine: report None, --smbios gave %s" % ", ".join(smbios)]
    problems = []
    if machine.smbios is None or machine.problem is not None:
        problems.append("machine: SMBIOS %r, problem %r, where --smbios put a sound table" % (
            machine.smbios, machine.problem))
    for (section, field), wanted in sorted(smbios_expected(smbios).items()):
        values = getattr(machine, section)
        found = getattr(values, field) if values is not None else None
        if found != wanted:
            problems.append("machine %s %s: report %r, --smbios %r" % (section, field, found, wanted))
    return problems


def diagnostics_line(build):
    """Returns the line on the build of the diagnostics that a report names (a Diagnostics) and the
    architecture it ran on, or None for a report that names none (None)."""
    return None if build is None else "diagnostics: %s, %s" % (build.text, build.architecture)


def diagnostics_text(report_json):
    """Returns diagnostics_line of the JSON report, or None for a report that does not parse."""
    try:
        return diagnostics_line(launcher_report.read(report_json).diagnostics)
    except launcher_report.Unreadable:
        return None


def machine_text(report_json):
    """Returns the line on the machine that the JSON report names, as its SMBIOS table says, or None
    for a report without a machine object (or one that does not parse)."""
    try:
        machine = launcher_report.read(report_json).machine
    except launcher_report.Unreadable:
        return None
    if machine is None:
        return None
    system, firmware = machine.system, machine.firmware
    if system is None:
        return "machine: unknown (%s)" % (machine.problem or "the SMBIOS table holds no system structure")

    def named(*texts):
        return " ".join(text for text in texts if text) or "unknown"

    parts = ["%s (serial %s)" % (named(system.manufacturer, system.product), system.serial or "unknown")]
    if system.uuid:
        parts.append("UUID " + system.uuid)
    if firmware is not None:
        parts.append("firmware %s (%s)" % (named(firmware.vendor, firmware.version),
                                           firmware.release_date or "release date unknown"))
    parts.append("SMBIOS %s" % machine.smbios)
    return "machine: " + ", ".join(parts)


def report_rows(report):
    """Returns the Report's tests as result rows, (number, name, code, outcome, message) each."""
    return [(str(test.number), test.name, "0x%08X" % test.code, "PASS" if test.passed else "FAIL", test.message)
            for test in report.tests]


def report_text(console, copies):
    """Returns the line on the report pair: where the launcher saved it and where the runner copied it
    (`copies`), or why it could not be saved, as the launcher's screen says it; None when the launcher
    did not get that far."""
    if console.report is None:
        return None
    if console.report[0] == "written":
        return "report: %s and %s on the disk, copied to %s" % (console.report[1], console.report[2],
                                                                ", ".join(copies))
    step, status = console.report[1:3]
    why = console.report[3] if len(console.report) > 3 else "error"
    return "report: not saved: %s (%s), while %s; nothing was written on the disk" % (why, status, step)
