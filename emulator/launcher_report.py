"""The launcher's JSON report (run-NNNN.json) read into typed values: the one reader of it, for the
runner, which holds a report against what the console said, and for tools/reports.py, which sums many
up. A text that is not such a report raises Unreadable, which says why in the words reports.py prints.
romcheck --json output, whose tests and explanation take the report's form, is read with the same
pieces (field, tests, explanations)."""

import dataclasses
import json
import re
from typing import NamedTuple, Optional

from tools import build_identity

UINT32_MAX = 0xFFFFFFFF
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
# An escape of a JSON text: \uXXXX, or a backslash and the character it escapes.
_ESCAPE = re.compile(r"\\(?:u([0-9a-fA-F]{4})|.)", re.DOTALL)


class Unreadable(Exception):
    """A report, or a PATH, that cannot be read; the message says why."""


class Test(NamedTuple):
    """One test's result as the report gives it."""
    number: int
    name: str
    code: int
    message: str
    passed: bool

    def json_form(self):
        """Returns the test as the report's object writes it."""
        return {"number": self.number, "name": self.name, "code": self.code, "message": self.message,
                "pass": self.passed}


@dataclasses.dataclass(frozen=True)
class SmbiosFirmware:
    """The firmware as the machine's SMBIOS table names it (type 0); each a text or None."""
    vendor: Optional[str]
    version: Optional[str]
    release_date: Optional[str]


@dataclasses.dataclass(frozen=True)
class System:
    """The system as the machine's SMBIOS table names it (type 1); each a text or None."""
    manufacturer: Optional[str]
    product: Optional[str]
    version: Optional[str]
    serial: Optional[str]
    uuid: Optional[str]


@dataclasses.dataclass(frozen=True)
class Machine:
    """The report's machine: the SMBIOS version read, why it was not read, and what it names."""
    smbios: Optional[str]
    problem: Optional[str]
    firmware: Optional[SmbiosFirmware]
    system: Optional[System]


@dataclasses.dataclass(frozen=True)
class SecureBoot:
    """The Secure Boot state the launcher read: its mode, and the variables it read, as given."""
    mode: str
    variables: dict

    def json_form(self):
        """Returns the state as the report's object writes it."""
        return dict({"mode": self.mode}, **self.variables)


@dataclasses.dataclass(frozen=True)
class Diagnostics:
    """Which build of the diagnostics wrote the report: its release, its commit and whether that
    build's tree was clean (each None when the build could not tell), and the architecture it was
    built for and ran on ("IA32" or "X64")."""
    version: str
    commit: Optional[str]
    tree: Optional[str]
    architecture: str

    @property
    def text(self):
        """Returns the build's version text as --version words it: '1.0.0 (commit 0123456789ab, clean)',
        '1.0.0 (commit unknown)'."""
        return build_identity.Identity(self.version, self.commit, self.tree or "unknown").text


@dataclasses.dataclass(frozen=True)
class Report:
    """One JSON report of the launcher."""
    tests: list                # Test each, by number
    firmware_vendor: str
    firmware_revision: int
    machine: Optional[Machine]  # None in an older report, which has none
    time: Optional[str]        # "YYYY-MM-DDTHH:MM:SS" on the machine's clock
    time_zone_minutes: Optional[int]
    secure_boot: Optional[SecureBoot]
    refused_file: Optional[str]
    run: int
    problem: Optional[str]     # why the run gave no results
    explained: dict            # test number: why that test failed, from the explanation
    explanation: Optional[dict]  # the explanation of the flash as given, romcheck's form
    # As the report gives them, for the runner to hold against the console.
    firmware_version: object
    cycles: object
    flash_file: object
    diagnostics: Optional[Diagnostics]  # None in an older report, which does not say which build wrote it


def field(record, key, kinds, where):
    """Returns record[key] when it is one of `kinds` (a tuple of types; type(None) allows null);
    raises Unreadable naming the field `where`.key otherwise."""
    name = where + key
    if key not in record:
        raise Unreadable("wrong fields: %s is missing" % name)
    value = record[key]
    # bool is an int to Python, but not to the report.
    if isinstance(value, bool) and bool not in kinds:
        raise Unreadable("wrong fields: %s is true or false" % name)
    if not isinstance(value, kinds):
        wanted = {str: "a text", int: "a number", bool: "true or false", list: "a list", dict: "an object",
                  type(None): "null"}
        raise Unreadable("wrong fields: %s is not %s" % (name, " or ".join(wanted[kind] for kind in kinds)))
    return value


def uint32(record, key, where, least=0):
    """Returns record[key] when it is a number from `least` to 0xFFFFFFFF; raises Unreadable otherwise."""
    value = field(record, key, (int,), where)
    if not least <= value <= UINT32_MAX:
        raise Unreadable("wrong fields: %s%s is out of range" % (where, key))
    return value


def strings(record, keys, where):
    """Returns the values of `keys` in `record`, each a text or null."""
    return [field(record, key, (str, type(None)), where) for key in keys]


def tests(record):
    """Returns the report's tests, a Test each, by number; raises Unreadable."""
    found = []
    for index, test in enumerate(field(record, "tests", (list,), "")):
        where = "tests[%d]." % index
        if not isinstance(test, dict):
            raise Unreadable("wrong fields: %s is not an object" % where[:-1])
        number = uint32(test, "number", where, least=1)
        code = uint32(test, "code", where)
        found.append(Test(number, field(test, "name", (str,), where), code, field(test, "message", (str,), where),
                          field(test, "pass", (bool,), where)))
    numbers = [test.number for test in found]
    if len(set(numbers)) != len(numbers):
        raise Unreadable("wrong fields: a test number appears twice")
    return sorted(found)


def explanations(record):
    """Returns why each failed test failed, {number: text}, from the report's "explanation" (romcheck's
    form: the volumes walked for test 1, the MAC-address record for test 2); {} when it has none."""
    facts = record.get("explanation")
    if facts is None:
        return {}
    if not isinstance(facts, dict):
        raise Unreadable("wrong fields: explanation is not an object")
    reasons = []
    for index, volume in enumerate(field(facts, "volumes", (list,), "explanation.")):
        where = "explanation.volumes[%d]." % index
        if not isinstance(volume, dict):
            raise Unreadable("wrong fields: %s is not an object" % where[:-1])
        name, address = field(volume, "name", (str,), where), uint32(volume, "address", where)
        if field(volume, "code", (int,), where) != 0:
            reasons.append("the %s volume at 0x%08X: %s" % (name, address, field(volume, "reason", (str,), where)))
    explained = {}
    if reasons:
        explained[1] = "; ".join(reasons)
    mac = field(facts, "mac_record", (dict,), "explanation.")
    if field(mac, "code", (int,), "explanation.mac_record.") != 0:
        explained[2] = "the MAC-address record at 0x%08X: %s" % (
            uint32(mac, "address", "explanation.mac_record."),
            field(mac, "reason", (str,), "explanation.mac_record."))
    return explained


def machine(record):
    """Returns the report's Machine, or None for an older report, which has no "machine"; raises
    Unreadable."""
    if "machine" not in record:
        return None
    found = field(record, "machine", (dict,), "")
    smbios, problem = strings(found, ("smbios", "problem"), "machine.")
    firmware = field(found, "firmware", (dict, type(None)), "machine.")
    if firmware is not None:
        firmware = SmbiosFirmware(*strings(firmware, ("vendor", "version", "release_date"), "machine.firmware."))
    system = field(found, "system", (dict, type(None)), "machine.")
    if system is not None:
        system = System(*strings(system, ("manufacturer", "product", "version", "serial", "uuid"),
                                 "machine.system."))
    return Machine(smbios, problem, firmware, system)


def diagnostics(record):
    """Returns the report's Diagnostics, or None for an older report, which has no "diagnostics" (or a
    report whose launcher did not note its build: null); raises Unreadable."""
    found = field(record, "diagnostics", (dict, type(None)), "") if "diagnostics" in record else None
    if found is None:
        return None
    version = field(found, "version", (str,), "diagnostics.")
    commit, tree = strings(found, ("commit", "tree"), "diagnostics.")
    if tree not in (None, "clean", "modified"):
        raise Unreadable("wrong fields: diagnostics.tree is not clean, modified or null")
    return Diagnostics(version, commit, tree, field(found, "architecture", (str,), "diagnostics."))


def report(record):
    """Returns the Report that one parsed JSON report of the launcher holds; raises Unreadable."""
    if not isinstance(record, dict):
        raise Unreadable("wrong fields: the report is not a JSON object")
    found_tests = tests(record)
    vendor = field(record, "firmware_vendor", (str,), "")
    revision = uint32(record, "firmware_revision", "")
    found_machine = machine(record)
    time = field(record, "time", (str, type(None)), "")
    if time is not None and not TIME.fullmatch(time):
        raise Unreadable("wrong fields: time is not YYYY-MM-DDTHH:MM:SS")
    zone = field(record, "time_zone_minutes", (int, type(None)), "")
    if zone is not None and not -1440 <= zone <= 1440:
        raise Unreadable("wrong fields: time_zone_minutes is out of range")
    secure = field(record, "secure_boot", (dict, type(None)), "")
    if secure is not None:
        secure = SecureBoot(field(secure, "mode", (str,), "secure_boot."),
                            {key: value for key, value in secure.items() if key != "mode"})
    refused = field(record, "refused_file", (str, type(None)), "")
    run = field(record, "run", (int,), "")
    problem = field(record, "problem", (str, type(None)), "")
    explained = explanations(record)
    return Report(found_tests, vendor, revision, found_machine, time, zone, secure, refused, run, problem, explained,
                  record.get("explanation"), record.get("firmware_version"), record.get("cycles"),
                  record.get("flash_file"), diagnostics(record))


def read(text):
    """Returns the Report of the JSON text of one report of the launcher; raises Unreadable."""
    return report(parse_json(text))


def _no_duplicates(pairs):
    """object_pairs_hook: a key given twice would make two readers see two different reports."""
    record = {}
    for key, value in pairs:
        if key in record:
            raise Unreadable("wrong fields: %s given twice" % key)
        record[key] = value
    return record


def _no_constant(name):
    """parse_constant: NaN and Infinity are not JSON."""
    raise Unreadable("not JSON: %s" % name)


def lone_surrogate(text):
    """Returns the first UTF-16 surrogate that the JSON `text` escapes as \\uXXXX without its other
    half (a high one followed by a low one), or None. Such an escape is no character at all."""
    high = None
    for match in _ESCAPE.finditer(text):
        code = int(match.group(1), 16) if match.group(1) else None
        if high is not None:
            if code is not None and 0xDC00 <= code <= 0xDFFF and match.start() == high[1]:
                high = None
                continue
            return high[0]
        if code is not None and 0xD800 <= code <= 0xDBFF:
            high = (code, match.end())
        elif code is not None and 0xDC00 <= code <= 0xDFFF:
            return code
    return None if high is None else high[0]


def parse_json(text):
    """Returns the JSON value of `text`; raises Unreadable saying where it breaks off."""
    try:
        value = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
        lone = lone_surrogate(text) if "\\u" in text else None
        if lone is not None:
            raise Unreadable("not JSON: a text holds \\u%04X, half of a UTF-16 pair" % lone)
        return value
    except json.JSONDecodeError as error:
        # A string that is never closed runs to the end of the text too.
        if error.pos >= len(text.rstrip()) or error.msg.startswith("Unterminated string"):
            raise Unreadable("cut short: the JSON ends after %d bytes" % len(text.encode(errors="surrogateescape"))
                             ) from None
        raise Unreadable("not JSON: %s at line %d column %d" % (error.msg, error.lineno, error.colno)) from None
    except RecursionError:
        raise Unreadable("not JSON: nested too deeply") from None
    except ValueError as error:
        # Python will not turn a number of thousands of digits into an int.
        raise Unreadable("not JSON: a number too long to read (%s)" % str(error).split(":")[0]) from None
