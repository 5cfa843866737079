"""A session in the firmware's own shell, without the launcher: OVMF starts its
"EFI Internal Shell" when no other boot option boots, and the shell runs
startup.nsh from the first file system. The script loads the module with the
shell's `load`, lists it with `drivers` and `dh -p`, and dumps the diagnostics
variables; the commands that need the module's handle number, which no script
can know in advance, are then typed on the serial console one at a time, each
once the shell waits at its prompt, with the handle read from the shell's own
`dh -p` output: `dh -v`, `unload`, the listings once more, a second `load` and
`unload`, and `reset -s`, which ends the emulator.

The shell's screen output is read back from the serial log with the console
reader's care (terminal escapes and carriage returns removed) and cut into the
commands it ran, each with the lines it wrote."""

import os
import re
import shutil
import tempfile

from .. import make_disk

from . import qemu
from .console import ESCAPE, console_lines
from .disks import build_lock
from .outcome import EXIT_FAIL, EXIT_INCOMPLETE, EXIT_PASS, RunError
from .progress import Progress

# The protocols and variables the session lists, by the GUIDs of the public EFI specifications and of the
# module's interfaces: the test-module protocol, the driver binding, the component name, the loaded image,
# the loaded image's device path and the test-support service; the diagnostics variables' vendor.
TEST_MODULE = "FC9F6DC9-07AA-4313-A855-0B1906D75D0C"
DRIVER_BINDING = "18A031AB-B443-4D1A-A5C0-0C09261E9F71"
COMPONENT_NAME = "107A772C-D5E1-11D4-9A46-0090273FC14D"
LOADED_IMAGE = "5B1B31A1-9562-11D2-8E3F-00A0C969723B"
IMAGE_DEVICE_PATH = "BC62157E-3E33-4FEC-9920-2D3B36D750DF"
TEST_SUPPORT = "77C56676-07B3-43F4-B390-195DB017AEAB"
DIAGS_VARIABLES = "BCDE375E-0999-4EE4-8691-B573FD1FFCB0"
LISTED = (TEST_MODULE, DRIVER_BINDING, COMPONENT_NAME, LOADED_IMAGE, IMAGE_DEVICE_PATH, TEST_SUPPORT)

# The files on the session's disk, as the shell names them.
MODULE_FILE = "\\EFI\\diags\\BootRom.efi"
SERVICE_FILE = "\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi"
# What the script echoes last: from here on the runner types.
SCRIPT_DONE = "startup.nsh done"
# The place in a typed command where the module's handle number goes.
MODULE_HANDLE = "{module}"

# A prompt of the shell at the start of a line, and what follows it: the command it runs.
_PROMPT = re.compile(r"^(Shell|[A-Za-z]+[0-9]+:\\[^>]*)> (.*)$")


# The listings of the handles that carry each protocol of LISTED.
LISTINGS = ["dh -p " + guid for guid in LISTED]


def startup_script(preload_service):
    """Returns the lines of startup.nsh: the listings before, the service's load when
    `preload_service`, the module's load, `drivers`, the listings after, the variables and the
    closing echo."""
    lines = ["fs0:"] + LISTINGS
    if preload_service:
        lines += ["load " + SERVICE_FILE, "dh -p " + TEST_SUPPORT]
    return lines + ["load " + MODULE_FILE, "drivers"] + LISTINGS + ["dmpstore -guid " + DIAGS_VARIABLES,
                                                                     "echo " + SCRIPT_DONE]


def typed_commands():
    """Returns the commands typed after the script, MODULE_HANDLE standing for the handle that the
    latest `dh -p` of the test-module protocol listed: the module's protocols, its unload, the
    listings, the handle and the variables afterwards, a second load with `drivers`, the listings
    and the protocols, its unload and the listings once more, and the shutdown."""
    module = ["dh -v " + MODULE_HANDLE, "unload -n " + MODULE_HANDLE]
    return (module + LISTINGS + ["dh -v " + MODULE_HANDLE, "dmpstore -guid " + DIAGS_VARIABLES,
                                 "load " + MODULE_FILE, "drivers"] + LISTINGS + module + LISTINGS + ["reset -s"])


def script_text(lines):
    """Returns the script file's bytes for its lines: ASCII with CR LF line ends."""
    return "".join(line + "\r\n" for line in lines).encode("ascii")


class Command:
    """One command the shell ran: its prompt, the command line as the shell echoed it, and the lines it
    wrote up to the next prompt."""

    def __init__(self, prompt, line):
        self.prompt = prompt
        self.line = line
        self.output = []

    def __repr__(self):
        return "%s> %s" % (self.prompt, self.line)


class Transcript:
    """The shell's session read back from a serial log: the lines before its first prompt and the
    commands it ran. The last command with an empty line is the prompt the shell waits at, when
    nothing follows it."""

    def __init__(self, lines):
        self.preamble = []
        self.commands = []
        for line in lines:
            prompt = _PROMPT.match(line)
            if prompt:
                self.commands.append(Command(prompt.group(1), prompt.group(2).strip()))
            elif self.commands:
                self.commands[-1].output.append(line)
            else:
                self.preamble.append(line)

    def waiting(self):
        """Returns whether the log ends at a prompt with nothing typed after it."""
        return bool(self.commands) and self.commands[-1].line == "" and not any(
            line.strip() for line in self.commands[-1].output)

    def index(self, line, start=0):
        """Returns the place of the first command `line` (compared without regard to case) at or after
        `start`, or None."""
        for number in range(start, len(self.commands)):
            if self.commands[number].line.casefold() == line.casefold():
                return number
        return None

    def first(self, line, start=0):
        """Returns the first Command `line` at or after `start`, or None."""
        number = self.index(line, start)
        return None if number is None else self.commands[number]

    def after_script(self):
        """Returns the place of the command after the script's closing echo, or None while the script runs."""
        number = self.index("echo " + SCRIPT_DONE)
        return None if number is None else number + 1

    def mapped(self):
        """Returns the mapping table the shell showed at its start: {"FS0": device path text, ...}."""
        table = {}
        for line, following in zip(self.preamble, self.preamble[1:]):
            found = re.match(r"^\s*([A-Za-z]+[0-9]+): Alias", line)
            if found and following.startswith(" ") and following.strip():
                table[found.group(1).upper()] = following.strip()
        return table


def load_status(command):
    """Returns the status that `load` reported in words ("Success"), or its error line."""
    for line in command.output:
        found = re.match(r"^Image '.*' loaded at [0-9A-Fa-f]+ - (.+)$", line)
        if found:
            return found.group(1).strip()
    return " ".join(line.strip() for line in command.output if line.strip()) or "(no output)"


def unload_status(command):
    """Returns the result that `unload` reported in words ("Success"), or its error line."""
    for line in command.output:
        found = re.match(r"^Unload - Handle \[[0-9A-Fa-f]+\]\s+Result (.+?)\.?$", line.strip())
        if found:
            return found.group(1)
    return " ".join(line.strip() for line in command.output if line.strip()) or "(no output)"


def handle_dump(command):
    """Returns what `dh -p` showed: (the shell's name of the protocol, {handle number: the protocols
    shown on it}); the name is None when the dump has no header."""
    name, handles = None, {}
    for line in command.output:
        header = re.match(r"^Handle dump by protocol '(.*)'\s*$", line)
        entry = re.match(r"^([0-9A-Fa-f]+): (.*)$", line)
        if header:
            name = header.group(1)
        elif entry:
            handles[entry.group(1).upper()] = entry.group(2).strip()
    return name, handles


def handle_protocols(command):
    """Returns what `dh -v` showed of one handle: [(protocol name, {field: value})] in the order shown,
    the fields being the indented "Name....: value" lines below it (an indented line of another form,
    such as a device path, is kept under ""); None when the shell found no such handle."""
    protocols = None
    for line in command.output:
        if re.match(r"^[0-9A-Fa-f]+: [0-9A-Fa-f]+\s*$", line):
            protocols = []
        elif protocols is None or not line.strip():
            continue
        elif not line[0].isspace():
            protocols.append((re.sub(r"\([0-9A-Fa-f]+\)\s*$", "", line.strip()), {}))
        elif protocols:
            field = re.match(r"^\s+([A-Za-z]+)\.*: ?(.*)$", line)
            key, value = (field.group(1), field.group(2).strip()) if field else ("", line.strip())
            protocols[-1][1][key] = value
    return protocols


def driver_rows(command):
    """Returns the table that `drivers` showed: {handle number: {column: text}}, the columns named by the
    header above the ruler (its lines joined per column: "DRV", "VERSION", "TYPE", ..., "DRIVER NAME",
    "IMAGE NAME")."""
    lines = command.output
    ruler = next((number for number, line in enumerate(lines) if re.match(r"^=+( +=+)+\s*$", line)), None)
    if ruler is None:
        return {}
    spans = [match.span() for match in re.finditer(r"=+", lines[ruler])]
    spans[-1] = (spans[-1][0], None)
    names = [" ".join(filter(None, (line[start:end].strip() for line in lines[:ruler]))) for start, end in spans]
    names = [name.replace(" ", "") if index < len(names) - 2 else name for index, name in enumerate(names)]
    rows = {}
    for line in lines[ruler + 1:]:
        if not line.strip():
            continue
        cells = [line[start:end].strip() for start, end in spans]
        rows[cells[0].upper()] = dict(zip(names, cells))
    return rows


def variables(command):
    """Returns the variables that `dmpstore` showed: {name: (attribute words such as ["BS"], data bytes)};
    raises ValueError when a dump does not hold the bytes its size says."""
    found = {}
    name = None
    for line in command.output:
        header = re.match(r"^Variable (\S+) '[0-9A-Fa-f-]+:(.*)' DataSize = 0x([0-9A-Fa-f]+)\s*$", line)
        dump = re.match(r"^\s+[0-9A-Fa-f]{8}: ([0-9A-Fa-f -]*?)\s*\*.*\*\s*$", line)
        if header:
            name = header.group(2)
            found[name] = (header.group(1).split("+"), bytearray(), int(header.group(3), 16))
        elif dump and name is not None:
            found[name][1].extend(bytes.fromhex(dump.group(1).replace("-", " ")))
    for key, (_, data, size) in found.items():
        if len(data) != size:
            raise ValueError("variable %s: %d bytes dumped, DataSize 0x%X" % (key, len(data), size))
    return {key: (words, bytes(data)) for key, (words, data, _) in found.items()}


def device_path_text(data):
    """Returns a device path's bytes in the text form of the public UEFI specification for the nodes a
    disk's path holds here (PciRoot, Pci, Sata, USB, HD and the rest as Path(type,subtype,hex)); raises
    ValueError for bytes that are no whole path ended by the end node."""
    nodes, offset = [], 0
    while True:
        if offset + 4 > len(data):
            raise ValueError("the path ends inside a node header at byte %d" % offset)
        kind, subtype, length = data[offset], data[offset + 1], int.from_bytes(data[offset + 2:offset + 4], "little")
        if length < 4 or offset + length > len(data):
            raise ValueError("a node of %d bytes at byte %d" % (length, offset))
        body = data[offset + 4:offset + length]
        offset += length
        if (kind & 0x7F, subtype) == (0x7F, 0xFF):
            if offset != len(data):
                raise ValueError("%d bytes follow the end node" % (len(data) - offset))
            return "/".join(nodes)
        nodes.append(_node_text(kind & 0x7F, subtype, body))


def _node_text(kind, subtype, body):
    """Returns one device-path node's text (device_path_text)."""
    def number(start, size):
        return int.from_bytes(body[start:start + size], "little")
    if (kind, subtype) == (2, 1) and len(body) == 8 and number(0, 4) == 0x0A0341D0:
        return "PciRoot(0x%X)" % number(4, 4)
    if (kind, subtype) == (1, 1) and len(body) == 2:
        return "Pci(0x%X,0x%X)" % (body[1], body[0])
    if (kind, subtype) == (3, 0x12) and len(body) == 6:
        return "Sata(0x%X,0x%X,0x%X)" % (number(0, 2), number(2, 2), number(4, 2))
    if (kind, subtype) == (3, 5) and len(body) == 2:
        return "USB(0x%X,0x%X)" % (body[0], body[1])
    return "Path(%d,%d,%s)" % (kind, subtype, body.hex().upper())


# What the shell shows while it counts down the seconds before it runs startup.nsh: ESC skips the
# script, any other key runs it at once.
COUNTDOWN = "Press ESC in "


class Typist:
    """Types the commands that follow the script on the serial console, through the named pipe that
    QEMU reads the serial port's input from. `next_command(transcript)` gives the next command to type,
    or None to wait."""

    def __init__(self, commands):
        self.commands = list(commands)
        self.typed = 0
        self.pipe = None
        self.countdown_ended = False
        self.seen = 0  # the length of the serial log when it was last read
        self.complete = []  # the log's lines up to its last line break when it was last read
        self.converted = 0  # where the text after those lines starts

    def open(self, path):
        """Makes the named pipe at `path` and holds it open for reading and writing, so that neither
        end waits for the other, and what is typed before QEMU reads is kept for it."""
        os.mkfifo(path, 0o600)
        self.pipe = os.open(path, os.O_RDWR)

    def close(self):
        """Closes the pipe."""
        if self.pipe is not None:
            os.close(self.pipe)
            self.pipe = None

    def next_command(self, transcript):
        """Returns the command to type now, with the module's handle filled in, or None: the script
        has not ended, the shell does not wait at its prompt yet (every command typed so far shows
        with its output), or nothing is left to type. Without a module handle to fill in, the session
        ends with the shutdown."""
        start = transcript.after_script()
        if start is None or self.typed >= len(self.commands) or not transcript.waiting():
            return None
        if len(transcript.commands) - 1 - start != self.typed:
            return None
        command = self.commands[self.typed]
        if MODULE_HANDLE in command:
            handle = module_handle(transcript)
            if handle is None:
                self.typed = len(self.commands)
                return "reset -s"
            command = command.replace(MODULE_HANDLE, handle)
        self.typed += 1
        return command

    def lines(self, text):
        """Returns console_lines(text) of the serial log `text`, which starts with the log read before: only
        the lines completed since are converted."""
        end = text.rfind("\n", self.converted)
        if end >= 0:
            self.complete += console_lines(text[self.converted:end])
            self.converted = end + 1
        return self.complete + console_lines(text[self.converted:])

    def on_console(self, text):
        """Types the next command when the serial log `text` shows that it is time (next_command);
        returns it, or None. Once the shell counts down before its script, a blank is typed (any key
        but ESC), so that the script runs at once instead of after the count. A log that has not grown
        since it was last read is not read again: what it shows has been acted on."""
        if len(text) == self.seen:
            return None
        self.seen = len(text)
        if not self.countdown_ended and COUNTDOWN in ESCAPE.sub("", text):
            os.write(self.pipe, b" ")
            self.countdown_ended = True
        command = self.next_command(Transcript(self.lines(text)))
        if command is not None:
            os.write(self.pipe, command.encode("ascii") + b"\r")
        return command


def module_handle(transcript):
    """Returns the handle number that the latest `dh -p` of the test-module protocol listing any
    handle showed, or None when it listed more than one or none did."""
    for command in reversed(transcript.commands):
        if command.line.casefold() == ("dh -p " + TEST_MODULE).casefold():
            handles = handle_dump(command)[1]
            if handles:
                return next(iter(handles)) if len(handles) == 1 else None
    return None


# The session's time limit unless one is given: it takes some 25 s in an idle machine (the shell's count
# before the script ended at once), more among a test suite's boots.
SESSION_TIMEOUT = 120
# Where the script and the plain transcript go beside the console log.
SCRIPT_COPY = "startup.nsh"
TRANSCRIPT_COPY = "shell.txt"


def boot(options, log_dir, progress=None):
    """Boots a disk holding the module, the service (at its default place) and startup.nsh, all of the
    firmware's architecture, in OVMF (the Options' firmware) without the launcher, so that the firmware's shell runs the session (the service loaded first
    when the Options say `preload_service`), and returns (Transcript, console log path). The raw
    console log, the script and the transcript as plain lines go in `log_dir`. Raises RunError when
    the emulator cannot be started, fails, or does not end within the time limit (the Options' or
    SESSION_TIMEOUT)."""
    firmware = options.firmware
    timeout = options.timeout if options.timeout is not None else SESSION_TIMEOUT
    missing = firmware.missing()
    if missing:
        raise RunError(missing)
    if shutil.which(firmware.qemu) is None:
        raise RunError(f"{firmware.qemu} not found (scripts/setup.sh installs qemu-system-x86)")
    os.makedirs(log_dir, exist_ok=True)
    log = os.path.join(log_dir, "console.log")
    progress = progress or Progress(None)
    image_dir = firmware.images(options.build_dir)
    script = os.path.join(log_dir, SCRIPT_COPY)
    with open(script, "wb") as handle:
        handle.write(script_text(startup_script(options.preload_service)))
    with tempfile.TemporaryDirectory(prefix="bootrom-shell-") as work:
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(firmware.variable_store(), vars_copy)
        disk = os.path.join(work, "disk.img")
        files = [(os.path.join(image_dir, "BootRom.efi"), make_disk.MODULE_PATH),
                 (os.path.join(image_dir, "TestSupport.efi"), make_disk.service_path(make_disk.DEFAULT_SERVICE_DIR)),
                 (script, "startup.nsh")]
        for path, _ in files:
            if not os.path.isfile(path):
                raise RunError(f"missing file: {path}")
        try:
            with build_lock(options.build_dir):
                make_disk.write_fat(disk, files)
        except make_disk.DiskError as error:
            raise RunError(str(error)) from None
        progress.say("booting %s into its shell in QEMU, time limit %d s" % (firmware.title, timeout))
        typist = Typist(typed_commands())
        run = qemu.run_qemu(vars_copy, disk, work, log, timeout, progress, firmware=firmware, typist=typist)
    lines = console_lines(run.console)
    make_disk.write_file(os.path.join(log_dir, TRANSCRIPT_COPY), "\n".join(lines).encode("latin-1"))
    transcript = Transcript(lines)
    ran = [command.line for command in transcript.commands if command.line]
    if run.timed_out and ran:
        raise RunError(f"the shell did not get past {ran[-1]!r} within {timeout} s, and the emulator was "
                       f"stopped; console log: {log}")
    qemu.check_ended(run, log, timeout)
    return transcript, log


def _module_load_lines(transcript, load, end):
    """Returns the summary's lines on the module's load at place `load` and what the commands up to
    `end` showed of it, and whether its load, its unload and the listing after that went well."""
    part = shell_part(transcript, load, end)
    status = load_status(part.commands[0])
    module = module_handle(part)
    if module is None:
        return ["load %s: %s; not one handle carries the test-module protocol" % (MODULE_FILE, status)], False
    lines = ["load %s: %s, the module's handle %s" % (MODULE_FILE, status, module)]
    good, unloaded = status == "Success", None
    for number, command in enumerate(part.commands):
        rows = driver_rows(command) if command.line == "drivers" else {}
        shown = handle_protocols(command) if command.line == "dh -v " + module and unloaded is None else None
        if module in rows:
            lines.append('  drivers: version %s, name "%s"' % (rows[module]["VERSION"], rows[module]["DRIVER NAME"]))
        elif shown is not None:
            path = dict(shown).get("LoadedImage", {}).get("FilePath")
            lines.append("  dh -v %s: %s (the loaded image's FilePath %s)" % (
                module, ", ".join(name for name, _ in shown), "not shown" if path is None else '"%s"' % path))
        elif command.line == "dmpstore -guid " + DIAGS_VARIABLES and unloaded is None:
            lines.append("  variables: " + _variables_text(command))
        elif command.line == "unload -n " + module:
            unloaded = unload_status(command)
            listed = part.first("dh -p " + TEST_MODULE, number)
            after = handle_dump(listed)[1] if listed is not None else None
            lines.append("unload -n %s: %s; afterwards the test-module protocol is on %s" % (
                module, unloaded, "(not listed)" if after is None else ", ".join(after) or "no handle"))
            good = good and unloaded == "Success" and after == {}
    return lines, good and unloaded is not None


def _variables_text(command):
    """Returns the variables that `dmpstore` showed for the summary: name (attributes) value each."""
    try:
        found = variables(command)
    except ValueError as error:
        return "unreadable (%s)" % error
    return ", ".join("%s (%s) %s" % (name, "+".join(words), _value_text(name, data))
                     for name, (words, data) in found.items()) or "none"


def _value_text(name, data):
    """Returns a variable's value for the summary: a device path as text, a text without its NUL, bytes
    in hex."""
    if name == "boot-device":
        try:
            return device_path_text(data)
        except ValueError:
            pass
    if data.endswith(b"\0") and all(32 <= byte < 127 for byte in data[:-1]):
        return '"%s"' % data[:-1].decode("ascii")
    return data.hex().upper()


def shell_part(transcript, start, end):
    """Returns a Transcript of the commands from place `start` up to `end` alone."""
    part = Transcript([])
    part.commands = transcript.commands[start:end]
    return part


def print_summary(transcript, log, firmware=None):
    """Prints which firmware's shell ran (`firmware`, when given) and what it showed of each load and
    unload of the module (./run.sh --shell); returns the exit status: EXIT_PASS when the session ran to
    its end and every load and unload succeeded and left no test-module protocol behind, EXIT_FAIL when
    one did not, EXIT_INCOMPLETE when the session stopped short."""
    print()
    if firmware is not None:
        print("firmware: %s, its own shell" % firmware.title)
    start = transcript.after_script()
    loads = [number for number, command in enumerate(transcript.commands)
             if command.line.casefold() == ("load " + MODULE_FILE).casefold()]
    ended = start is not None and transcript.index("reset -s", start) is not None
    print("shell: startup.nsh %s; the runner typed %d commands after it%s" % (
        "ran" if start is not None else "did not run to its end",
        len(transcript.commands) - 1 - start if start is not None else 0, "" if ended else ", and then it stopped"))
    good = bool(loads)
    for number, load in enumerate(loads):
        lines, went_well = _module_load_lines(transcript, load, loads[number + 1] if number + 1 < len(loads) else None)
        print("\n".join(lines))
        good = good and went_well
    print("console log: %s (the transcript without terminal escapes: %s)" % (
        log, os.path.join(os.path.dirname(log), TRANSCRIPT_COPY)))
    if not ended:
        print("emulator: run incomplete: the shell session stopped before its end (see the console log)")
        return EXIT_INCOMPLETE
    return EXIT_PASS if good else EXIT_FAIL
