"""The report pair the launcher saves on the disk: found, copied beside the console log, and
checked against what the console said."""

import json
import os

import make_disk

from .options import smbios_expected
from .outcome import RunError


# Where the report pair read back off the disk is kept, beside the console log.
REPORT_COPIES = ("report.txt", "report.json")


def copy_reports(disk, offset, paths, log_dir):
    """Copies the report pair that the launcher named (its paths on the disk) out of the disk image,
    whose file system starts `offset` bytes in, to REPORT_COPIES beside the log; raises RunError when
    one cannot be read."""
    for path, name in zip(paths, REPORT_COPIES):
        result = make_disk.fat_tool(disk, offset, "mtype", "::" + path.replace("\\", "/"))
        if result.returncode != 0:
            raise RunError("the report %s is not on the disk: %s" % (path, result.stderr.decode().strip()))
        with open(os.path.join(log_dir, name), "wb") as handle:
            handle.write(result.stdout)


def report_names(disk, offset):
    """Returns the names of the files in the disk's results folder (none when it has no such folder)."""
    result = make_disk.fat_tool(disk, offset, "mdir", "-b", "::/results")
    if result.returncode != 0:
        return set()
    listing = result.stdout.decode("latin-1").split()
    return {line.rsplit("/", 1)[1] for line in listing if line.startswith("::/results/")}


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
        report = json.loads(report_json)
    except ValueError as error:
        return ["the JSON report does not parse: %s" % error]
    problems = []
    first = console.cycles[0] if console.cycles else None
    wanted = [{"number": int(number), "name": name, "code": int(code, 16), "pass": outcome == "PASS",
               "message": message if outcome != "PASS" else ""}
              for number, name, code, outcome, message in (first.results if first else [])]
    if report.get("tests") != wanted:
        problems.append("tests: report %r, console %r" % (report.get("tests"), wanted))
    version = first.attributes.get("firmware-version") if first and first.results else None
    if report.get("firmware_version") != version:
        problems.append("firmware_version: report %r, console %r" % (report.get("firmware_version"), version))
    if report.get("cycles") != len(console.cycles):
        problems.append("cycles: report %r, console %d" % (report.get("cycles"), len(console.cycles)))
    state = console.secure_boot
    wanted = state and dict({"mode": state.mode}, **{name: int(value) if value.isdigit() else None
                                                      for name, value in state.variables.items()})
    if report.get("secure_boot") != wanted:
        problems.append("secure_boot: report %r, console %r" % (report.get("secure_boot"), wanted))
    refused = console.refusals[0][2] if console.refusals else None
    if report.get("refused_file") != refused:
        problems.append("refused_file: report %r, console %r" % (report.get("refused_file"), refused))
    return problems + machine_disagreements(report.get("machine"), smbios)


def machine_disagreements(machine, smbios):
    """Returns how the report's machine object differs from what the -smbios values `smbios` put in
    the table (a list of texts): each value given, a table read without a problem."""
    if not smbios:
        return []
    if not isinstance(machine, dict):
        return ["machine: report %r, --smbios gave %s" % (machine, ", ".join(smbios))]
    problems = []
    if machine.get("smbios") is None or machine.get("problem") is not None:
        problems.append("machine: SMBIOS %r, problem %r, where --smbios put a sound table" % (
            machine.get("smbios"), machine.get("problem")))
    for (section, field), wanted in sorted(smbios_expected(smbios).items()):
        found = (machine.get(section) or {}).get(field)
        if found != wanted:
            problems.append("machine %s %s: report %r, --smbios %r" % (section, field, found, wanted))
    return problems


def machine_text(report_json):
    """Returns the line on the machine that the JSON report names, as its SMBIOS table says, or None
    for a report without a machine object (or one that does not parse)."""
    try:
        machine = json.loads(report_json).get("machine")
    except (ValueError, AttributeError):
        return None
    if not isinstance(machine, dict):
        return None
    system, firmware = machine.get("system"), machine.get("firmware")
    if not isinstance(system, dict):
        return "machine: unknown (%s)" % (machine.get("problem") or "the SMBIOS table holds no system structure")

    def named(values, first, second):
        return " ".join(text for text in (values.get(first), values.get(second)) if text) or "unknown"

    parts = ["%s (serial %s)" % (named(system, "manufacturer", "product"), system.get("serial") or "unknown")]
    if system.get("uuid"):
        parts.append("UUID " + system["uuid"])
    if isinstance(firmware, dict):
        parts.append("firmware %s (%s)" % (named(firmware, "vendor", "version"),
                                           firmware.get("release_date") or "release date unknown"))
    parts.append("SMBIOS %s" % machine.get("smbios"))
    return "machine: " + ", ".join(parts)


def report_rows(report):
    """Returns the JSON report's tests as result rows, (number, name, code, outcome, message) each."""
    return [(str(test["number"]), test["name"], "0x%08X" % test["code"], "PASS" if test["pass"] else "FAIL",
             test["message"]) for test in report.get("tests", [])]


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
