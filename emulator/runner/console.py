"""The console reader: the launcher's and the enrolment application's machine lines, and the
sentences of the launcher's screen, read back from the serial log."""

import re

import signing


ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[@-Z\\-_])")
_FIELD_ESCAPE = re.compile(r"%(u[0-9A-F]{4}|[0-9A-F]{2})")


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
        for line in _console_lines(text):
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
            if (step, status) != ("set", "0x00000000"):
                return "%s: %s %s" % (name, step, status or "")
        if self.done != "0x00000000":
            return "the enrolment application did not finish"
        return None


def _console_lines(text):
    """Returns a serial log's lines without terminal escapes and carriage returns."""
    return [ESCAPE.sub("", line).strip("\r") for line in text.replace("\r\n", "\n").split("\n")]


class Console:
    """The launcher's lines read back from a serial log."""

    def __init__(self, text):
        self.text = text
        self.lines = _console_lines(text)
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
        self._parse()

    def _parse(self):
        """Sorts every recognised line into its record; other lines are kept as messages."""
        cycle = None
        for line in self.lines:
            fields = [unescape_field(field) for field in line.split("|")]
            tag = fields[0]
            if tag == "LAUNCHER" and fields[1:] == ["start"]:
                self.started = True
            elif not self.started:
                continue
            elif tag == "DISK" and len(fields) == 2:
                self.disk = fields[1]
            elif tag == "SETTINGS" and len(fields) >= 2:
                if fields[1] == "refused":
                    self.refused = "|".join(fields[2:])
                else:
                    self.settings = fields[1:]
            elif tag == "PRESET" and len(fields) == 3:
                self.presets[fields[1]] = fields[2]
            elif tag == "PRELOAD" and len(fields) == 3:
                self.preload[fields[1]] = fields[2]
            elif tag == "FLASH" and len(fields) == 3:
                self.flash[fields[1]] = fields[2]
            elif tag == "CYCLE" and len(fields) == 2:
                cycle = Cycle(int(fields[1]))
                self.cycles.append(cycle)
            elif tag == "DONE":
                self.done = True
                self.done_as = fields[1] if len(fields) > 1 else None
                cycle = None
            elif tag == "PROBE" and len(fields) == 3 and fields[1].isdigit():
                self.probe = (int(fields[1]), fields[2])
            elif tag == "POWER-OFF" and fields[1:] == ["returned"]:
                self.power_off_returned = True
            elif tag == "WAIT" and fields[1:] == ["key"]:
                self.waited = True
            elif tag == "KEY" and len(fields) == 2:
                self.key = fields[1]
            elif tag == "REPORT" and len(fields) in (4, 5):
                self.report = tuple(fields[1:])
            elif tag == "ABORT":
                self.abort = "|".join(fields[1:])
            elif tag == "SECUREBOOT" and len(fields) == 4:
                self.secure_boot = SecureBootState(fields[1:])
            elif tag == "REFUSED" and len(fields) == 4:
                self.refusals.append(tuple(fields[1:]))
            elif tag == "MEMORY" and len(fields) == 3 and fields[2].isdigit():
                self.memory[fields[1]] = int(fields[2])
            elif cycle is not None and self._cycle_line(cycle, tag, fields):
                pass
            elif line.strip():
                self.messages.append(line)

    @staticmethod
    def _cycle_line(cycle, tag, fields):
        """Stores one line of a cycle; returns False when it is not one."""
        if tag == "LOAD" and len(fields) == 3:
            cycle.load = fields[2]
        elif tag == "ENTRY" and len(fields) == 3:
            cycle.entry = fields[2]
        elif tag == "IMAGE" and len(fields) == 2:
            cycle.image = fields[1]
        elif tag == "INSTALLED":
            cycle.installed = fields[1:]
        elif tag == "SERVICE" and len(fields) == 2:
            cycle.service = fields[1]
        elif tag == "RESULT" and len(fields) == 6:
            cycle.results.append(tuple(fields[1:]))
        elif tag == "REPORTED" and len(fields) == 6:
            cycle.reports.append(tuple(fields[1:]))
        elif tag == "HOLDS" and len(fields) == 3:
            cycle.holds[fields[1]] = fields[2]
        elif tag == "ATTR" and len(fields) == 3:
            cycle.attributes[fields[1]] = fields[2]
        elif tag == "DRIVER":
            cycle.drivers.append("|".join(fields[1:]))
        elif tag == "VAR" and len(fields) >= 3:
            cycle.variables[fields[1]] = "|".join(fields[2:])
        elif tag == "UNLOAD" and len(fields) == 3:
            cycle.unload = fields[2]
        elif tag == "AFTER" and len(fields) == 3:
            cycle.after_unload[fields[1]] = fields[2]
        elif tag == "LEFTOVER":
            cycle.leftovers.append("|".join(fields[1:]))
        elif tag == "CLEAN":
            cycle.clean = True
        else:
            return False
        return True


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
