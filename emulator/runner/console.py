"""The console reader: the launcher's and the enrolment application's machine lines, and the
sentences of the launcher's screen, read back from the serial log."""

import re
from collections import namedtuple

from .. import signing


# A terminal escape: a control sequence (ESC [, parameter bytes 0x30-0x3F such as "=3" or "?25", intermediate
# bytes, a final byte) or a two-character escape.
ESCAPE = re.compile(r"\x1b(\[[0-?]*[ -/]*[@-~]|[@-Z\\-_])")
_FIELD_ESCAPE = re.compile(r"%(u[0-9A-F]{4}|[0-9A-F]{2})")


# What leads each line of the console log the runner writes: the seconds since QEMU started at which
# the line's first byte was read from the serial port, "[   3.215] ".
_TIME_MARK = re.compile(rb"^\[ *[0-9]+\.[0-9]{3}\] ", re.M)


def timed_log(console, arrivals, end):
    """Returns the serial console's bytes `console` as the console log holds them: each line led by the
    time its first byte was read. `arrivals` holds (bytes, seconds) in the order read: by `seconds`
    after QEMU started the console held `bytes` bytes; what came after the last is timed `end`."""
    lines = []
    start = arrival = 0
    while start < len(console):
        stop = console.find(b"\n", start)
        stop = len(console) if stop < 0 else stop + 1
        while arrival < len(arrivals) and arrivals[arrival][0] <= start:
            arrival += 1
        seconds = arrivals[arrival][1] if arrival < len(arrivals) else end
        lines.append(b"[%8.3f] " % seconds + console[start:stop])
        start = stop
    return b"".join(lines)


def read_log(path):
    """Returns the serial console as a console log at `path` holds it, the time of each line left out
    (decoded as Latin-1, one character a byte)."""
    with open(path, "rb") as handle:
        return _TIME_MARK.sub(b"", handle.read()).decode("latin-1")


def is_success(status):
    """Returns whether a status field of a machine line is EFI_SUCCESS, written in either width: 0x and
    8 hexadecimal digits (IA32) or 16 (x86-64)."""
    return re.fullmatch(r"0x(0{8}|0{16})", status or "") is not None


def unescape_field(text):
    """Returns a field of a launcher line with its %XX and %uXXXX escapes decoded."""
    return _FIELD_ESCAPE.sub(lambda match: chr(int(match.group(1).lstrip("u"), 16)), text)


class Cycle:
    """What the launcher reported for one load/unload cycle of the module."""

    def __init__(self, number):
        self.number = number
        self.load = None
        self.entry = None
        self.image = None
        self.installed = []
        self.service = None
        self.results = []
        self.reports = []
        self.attributes = {}
        self.drivers = []
        self.variables = {}
        self.unload = None
        self.holds = {}
        self.after_unload = {}
        self.leftovers = []
        self.clean = False

    def outcome(self):
        """Returns the parts that must not change from one cycle to the next."""
        return (self.entry, self.results, self.reports, self.attributes, self.drivers, self.variables,
                self.after_unload, self.clean)


class SecureBootState:
    """A SECUREBOOT line: the mode the launcher or the enrolment application saw and the two
    variables it comes from."""

    def __init__(self, fields):
        self.mode = fields[0]
        self.variables = dict(field.partition("=")[::2] for field in fields[1:])

    def __repr__(self):
        return "%s (%s)" % (self.mode, ", ".join("%s=%s" % item for item in self.variables.items()))


class Enrolment:
    """The enrolment application's lines read back from a serial log."""

    def __init__(self, text):
        self.started = False
        self.states = []
        self.steps = {}
        self.done = None
        for line in console_lines(text):
            fields = line.split("|")
            if fields == ["ENROL", "start"]:
                self.started = True
            elif not self.started:
                continue
            elif fields[0] == "SECUREBOOT" and len(fields) == 4:
                self.states.append(SecureBootState(fields[1:]))
            elif fields[0] == "ENROL" and len(fields) == 4:
                self.steps[fields[1]] = (fields[2], fields[3])
            elif fields[0] == "ENROL" and len(fields) == 3 and fields[1] == "done":
                self.done = fields[2]

    def failure(self):
        """Returns why the keys are not enrolled, or None when every variable was set."""
        if not self.started:
            return "the enrolment application never started"
        for name in signing.ENROLLED:
            step, status = self.steps.get(name, ("not tried", None))
            if step != "set" or not is_success(status):
                return "%s: %s %s" % (name, step, status or "")
        if not is_success(self.done):
            return "the enrolment application did not finish"
        return None


def console_lines(text):
    """Returns a serial log's lines without terminal escapes and carriage returns."""
    return [ESCAPE.sub("", line).strip("\r") for line in text.replace("\r\n", "\n").split("\n")]


class Console:
    """The launcher's lines read back from a serial log."""

    def __init__(self, text):
        self.text = text
        self.lines = console_lines(text)
        self.started = False
        self.disk = None
        self.settings = None
        self.refused = None
        self.presets = {}
        self.preload = {}
        self.cycles = []
        self.flash = {}
        self.done = False
        self.done_as = None
        self.power_off_returned = False
        self.probe = None
        self.waited = False
        self.key = None
        self.report = None
        # What became of the flash window the settings asked to be saved: ("saved", name) or ("failed", why).
        self.flash_save = None
        self.abort = None
        self.secure_boot = None
        self.refusals = []
        self.memory = {}
        self.messages = []
        self.enrolment = None
        # Set by boot(): the Firmware booted, and whether it kept the machine on after the power-off.
        self.firmware = None
        self.stayed_on = False
        # Set by boot() for a launcher that wrote no machine lines: the disk paths of its report pair.
        self.report_only = None
        # Set by boot(): the disk path of the flash file that the report names, copied beside the log.
        self.flash_file = None
        # Set by boot(): how the machine booted from the network (--network), or None.
        self.network = None
        # What became of each report file sent to report-url: the fields of its UPLOAD line.
        self.uploads = []
        self._parse()

    def _parse(self):
        """Sorts every recognised line into its record; other lines are kept as messages. Nothing
        before the launcher's start line is read."""
        self._cycle = None
        for line in self.lines:
            fields = [unescape_field(field) for field in line.split("|")]
            if not self.started and fields[0] != "LAUNCHER":
                continue
            if not self._read(fields) and self.started and line.strip():
                self.messages.append(line)
        del self._cycle

    def _read(self, fields):
        """Stores one line as its tag's row in LINES says; returns False when no row takes it."""
        reading = LINES.get(fields[0])
        if reading is None or not reading.fewest <= len(fields) - 1 <= reading.most:
            return False
        if reading.in_cycle:
            return self._cycle is not None and reading.read(self._cycle, fields[1:]) is not False
        return reading.read(self, fields[1:]) is not False


def _start(console, fields):
    """LAUNCHER|start: the launcher's lines begin."""
    if fields != ["start"]:
        return False
    console.started = True


def _settings(console, fields):
    """SETTINGS|refused|<line>|<reason> or SETTINGS|<source>|<setting>...: the settings file."""
    if fields[0] == "refused":
        console.refused = "|".join(fields[1:])
    else:
        console.settings = fields


def _new_cycle(console, fields):
    """CYCLE|<number>: the lines that follow, up to the next CYCLE or DONE, are that cycle's."""
    console._cycle = Cycle(int(fields[0]))
    console.cycles.append(console._cycle)


def _done(console, fields):
    """DONE|<how>: the run is over (return or power-off)."""
    console.done = True
    console.done_as = fields[0]
    console._cycle = None


def _probe(console, fields):
    """PROBE|<loads>|<status>: the firmware loader's own cost; PROBE|absent is kept as a message."""
    if len(fields) != 2 or not fields[0].isdigit():
        return False
    console.probe = (int(fields[0]), fields[1])


def _memory(console, fields):
    """MEMORY|<when>|<free pages>."""
    if not fields[1].isdigit():
        return False
    console.memory[fields[0]] = int(fields[1])


def _flash_file(console, fields):
    """FLASHFILE|saved|<name> or FLASHFILE|failed|<why>: what became of the flash window the settings
    asked to be saved."""
    if fields[0] not in ("saved", "failed"):
        return False
    console.flash_save = tuple(fields)


def _word(attribute, word):
    """Returns the reading of a line of one fixed word, which sets the console's `attribute`."""
    def read(console, fields):
        if fields != [word]:
            return False
        setattr(console, attribute, True)
    return read


def _message(console, fields):
    """A line the summary shows as it stands (a failed call, the status of a test run)."""
    return False


def _keyed(attribute):
    """Returns the reading of a <key>|<value> line, stored in the dictionary `attribute`."""
    return lambda record, fields: getattr(record, attribute).__setitem__(fields[0], fields[1])


def _set(attribute, value):
    """Returns the reading of a line whose fields, as `value` gives them, go to `attribute`."""
    return lambda record, fields: setattr(record, attribute, value(fields))


def _append(attribute, value):
    """Returns the reading of a line whose fields, as `value` gives them, join the list `attribute`."""
    return lambda record, fields: getattr(record, attribute).append(value(fields))


def _variable(cycle, fields):
    """VAR|<name>|<value>: a variable the module wrote, its value "absent" or "error|<status>" when
    it could not be read."""
    cycle.variables[fields[0]] = _joined(fields[1:])


def _joined(fields):
    """Returns the fields as one text, rejoined with '|'."""
    return "|".join(fields)


class Reading(namedtuple("Reading", "fewest most read in_cycle")):
    """How the reader takes one tag's lines: the fewest and most fields after the tag it takes, and
    `read(record, fields)`, given the Console, or for a line of a cycle the current Cycle; a reading
    that returns False leaves the line a message."""

    def __new__(cls, fewest, most, read, in_cycle=False):
        return super().__new__(cls, fewest, most, read, in_cycle)


# Every tag of the launcher's lines, with the fields after it that the reader takes. A line that no
# row takes, or one of a cycle that comes outside a cycle, is kept as a message. The launcher's own
# table is MACHINE_LINES in emulator/launcher/machine_line.h; a new line is a row there and a row here.
LINES = {
    "LAUNCHER": Reading(1, 1, _start),
    "FAILED": Reading(2, 2, _message),
    "DISK": Reading(1, 1, _set("disk", lambda fields: fields[0])),
    "SECUREBOOT": Reading(3, 3, _set("secure_boot", SecureBootState)),
    "SETTINGS": Reading(3, 4, _settings),
    "FLASH": Reading(2, 2, _keyed("flash")),
    "PRESET": Reading(2, 2, _keyed("presets")),
    "PRELOAD": Reading(2, 2, _keyed("preload")),
    "MEMORY": Reading(2, 2, _memory),
    "CYCLE": Reading(1, 1, _new_cycle),
    "LOAD": Reading(2, 2, _set("load", lambda fields: fields[1]), True),
    "ENTRY": Reading(2, 2, _set("entry", lambda fields: fields[1]), True),
    "IMAGE": Reading(1, 1, _set("image", lambda fields: fields[0]), True),
    "INSTALLED": Reading(0, 3, _set("installed", list), True),
    "SERVICE": Reading(1, 1, _set("service", lambda fields: fields[0]), True),
    "HOLDS": Reading(2, 2, _keyed("holds"), True),
    "RUN": Reading(1, 1, _message),
    "RESULT": Reading(5, 5, _append("results", tuple), True),
    "REPORTED": Reading(5, 5, _append("reports", tuple), True),
    "ATTR": Reading(2, 2, _keyed("attributes"), True),
    "DRIVER": Reading(1, 2, _append("drivers", _joined), True),
    "VAR": Reading(2, 3, _variable, True),
    "UNLOAD": Reading(2, 2, _set("unload", lambda fields: fields[1]), True),
    "AFTER": Reading(2, 2, _keyed("after_unload"), True),
    "LEFTOVER": Reading(2, 2, _append("leftovers", _joined), True),
    "CLEAN": Reading(0, 0, _set("clean", lambda fields: True), True),
    "PROBE": Reading(1, 2, _probe),
    "REFUSED": Reading(3, 3, _append("refusals", tuple)),
    "REPORT": Reading(3, 4, _set("report", tuple)),
    "FLASHFILE": Reading(2, 2, _flash_file),
    "ABORT": Reading(2, 2, _set("abort", _joined)),
    "WAIT": Reading(1, 1, _word("waited", "key")),
    "KEY": Reading(1, 1, _set("key", lambda fields: fields[0])),
    "DONE": Reading(1, 1, _done),
    "POWER-OFF": Reading(1, 1, _word("power_off_returned", "returned")),
    "UPLOAD": Reading(2, 4, _append("uploads", tuple)),
}


def line_text(tag, *fields):
    """Returns the text of a launcher line of `tag` and `fields`, for watching the serial log while
    the machine runs; raises ValueError for a tag or a number of fields that LINES does not read."""
    reading = LINES.get(tag)
    if reading is None or not reading.fewest <= len(fields) <= reading.most:
        raise ValueError("no launcher line %r with %d fields" % (tag, len(fields)))
    return "|".join((tag,) + fields)


# The lines the runner watches for while the machine runs.
LAUNCHER_START = line_text("LAUNCHER", "start")
WAIT_KEY = line_text("WAIT", "key")
DONE = line_text("DONE", "")  # the start of either DONE line
DONE_RETURN = line_text("DONE", "return")
DONE_POWER_OFF = line_text("DONE", "power-off")
POWER_OFF_RETURNED = line_text("POWER-OFF", "returned")
CYCLE_NUMBER = re.compile(re.escape(line_text("CYCLE", "")) + r"(\d+)")


# The sentences of the launcher's screen that say why a run gave no results.
SCREEN_SETTINGS_REFUSED = " The settings file \\EFI\\diags\\launcher.cfg was refused:"
SCREEN_RUN_STOPPED = " The run stopped: "
SCREEN_REPORT_NOT_SAVED = " The report could not be saved: "


def screen_problem(console):
    """Returns why the run gave no results as the launcher's screen, copied to the serial log by a
    firmware without a serial port, says it (the launcher's machine lines would say it otherwise), or
    None when the screen names no such reason."""
    lines = [line.rstrip() for line in console.lines]
    for number, line in enumerate(lines):
        if line == SCREEN_SETTINGS_REFUSED:
            detail = lines[number + 1].strip() if number + 1 < len(lines) else ""
            return "the settings file \\EFI\\diags\\launcher.cfg was refused (%s), so the run stopped" % detail
    for line in lines:
        if line.startswith(SCREEN_RUN_STOPPED):
            return "the run stopped: " + line[len(SCREEN_RUN_STOPPED):]
    for line in lines:
        if line.startswith(SCREEN_REPORT_NOT_SAVED):
            return ("the report could not be saved: %s; the results are only on its screen, copied in the "
                    "console log" % line[len(SCREEN_REPORT_NOT_SAVED):])
    return None
