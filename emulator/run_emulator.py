#!/usr/bin/env python3
"""Boots BootRom.efi inside real firmware: builds a FAT disk holding the
launcher, the module and the test-support service (or boots a stick image as
a USB stick or a partitioned disk), starts OVMF for IA32 or U-Boot's EFI
loader (--firmware) in QEMU with the serial console captured to a log file,
waits for the launcher to power the machine off (or answers its wait for a
key, and stops the emulator when it returns to the firmware or the firmware
keeps the machine on), reads the report pair back off the disk, and prints
the results it reported.

Exit status: 0 when every test passed, 1 when a test failed, 2 when the run
could not complete."""

import argparse
import contextlib
import ctypes
import datetime
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flash_layin  # noqa: E402
import make_disk  # noqa: E402
import make_stick  # noqa: E402
import signing  # noqa: E402

OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
UBOOT_ROM = "/usr/lib/u-boot/qemu-x86/u-boot.rom"
QEMU = "qemu-system-i386"

# The module reads "bios-version" into 128 bytes, its NUL included.
BIOS_VERSION_MAX = 127
RUNTIME_FILES_MAX = 127
# A cycle takes some 15 ms in the emulator (TCG) and writes under 1 KB to the console log: 1,000
# cycles take under a minute, well inside the longest time limit.
CYCLES_MAX = 1000
TIMEOUT_MIN, TIMEOUT_MAX = 5, 900
TIMEOUT_DEFAULT = 60
# The default time limit grows by this many seconds per cycle, so that a long run is not cut short.
TIMEOUT_PER_CYCLE = 0.1
# Held shared while the disk is made from the build's images, exclusive while run.sh builds them.
BUILD_LOCK = ".build.lock"

EXIT_PASS, EXIT_FAIL, EXIT_INCOMPLETE = 0, 1, 2
# The statuses with which firmware refuses an image that fails its signature check.
STATUS_NAMES = {"0x8000000F": "Access Denied", "0x8000001A": "Security Violation"}

_ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[@-Z\\-_])")


class RunError(Exception):
    """The run could not be set up or completed."""


class Stopped(Exception):
    """The runner was asked to stop (SIGTERM or SIGHUP) before the boot ended."""


_FIELD_ESCAPE = re.compile(r"%(u[0-9A-F]{4}|[0-9A-F]{2})")


def unescape_field(text):
    """Returns a field of a launcher line with its %XX and %uXXXX escapes decoded."""
    return _FIELD_ESCAPE.sub(lambda match: chr(int(match.group(1).lstrip("u"), 16)), text)


# ---------------------------------------------------------------- settings

def check_bios_version(value):
    """Returns the value when it is printable ASCII of at most 127 characters; raises ValueError."""
    if len(value) > BIOS_VERSION_MAX or not all(" " <= c <= "~" for c in value):
        raise ValueError("bios-version must be at most %d printable ASCII characters (the module reads no "
                         "more)" % BIOS_VERSION_MAX)
    return value


def check_runtime_files(value):
    """Returns the value when it is 1 to 127 characters of letters, digits, '_', '-', '.', '/' naming
    no '.', '..' or empty directory; raises ValueError."""
    if not 1 <= len(value) <= RUNTIME_FILES_MAX or not re.fullmatch(r"[A-Za-z0-9_./-]+", value):
        raise ValueError("runtime-files must be 1 to 127 characters of letters, digits and _ - . /")
    parts = value.split("/")
    if ".." in parts:
        raise ValueError("runtime-files must not name a parent directory")
    if "." in parts or "//" in value:
        raise ValueError("runtime-files must not hold '.' as a directory name or an empty one ('//')")
    problem = make_disk.service_dir_problem(service_directory(value))
    if problem is not None:
        raise ValueError("runtime-files cannot be used on the FAT disk: " + problem)
    return value


def check_cycles(value):
    """Returns the number of cycles, 1 to 1000; raises ValueError."""
    if not re.fullmatch(r"[1-9][0-9]{0,3}", value) or int(value) > CYCLES_MAX:
        raise ValueError("cycles must be a number from 1 to %d (a cycle takes some 15 ms in the emulator, "
                         "so the longest run ends well inside the time limit)" % CYCLES_MAX)
    return int(value)


def default_timeout(cycles):
    """Returns the time limit for a run of this many cycles when none is given."""
    return min(TIMEOUT_MAX, TIMEOUT_DEFAULT + int(cycles * TIMEOUT_PER_CYCLE))


def check_log_dir(path):
    """Returns the absolute path (relative to the current directory) of a log directory that is a
    directory or can be made as one, and takes a new folder: one is made and removed again in the
    nearest part of the path that exists, as the run will make its own; raises ValueError."""
    if not path:
        raise ValueError("no log directory named (an empty path)")
    path = os.path.abspath(path)
    existing = path
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        what = "is not a directory" if existing == path else "lies below %s, which is not a directory" % existing
        raise ValueError("the log directory %s %s" % (path, what))
    try:
        os.rmdir(tempfile.mkdtemp(dir=existing, prefix=".bootrom-check-"))
    except OSError as error:
        raise ValueError("the log directory %s cannot be written (making a folder in %s fails: %s)" % (
            path, existing, error.strerror)) from None
    return path


def check_timeout(value):
    """Returns the time limit in seconds, 5 to 900; raises ValueError."""
    if not re.fullmatch(r"[0-9]{1,3}", value) or not TIMEOUT_MIN <= int(value) <= TIMEOUT_MAX:
        raise ValueError("timeout must be a number of seconds from 5 to 900")
    return int(value)


def check_flash_file(value):
    """Returns the absolute path of a ROM image to lay into the flash when it is a readable regular
    file; raises ValueError."""
    if not os.path.isfile(value) or not os.access(value, os.R_OK):
        raise ValueError("the ROM image must be a readable regular file: %s" % flash_layin.shown(value))
    return os.path.abspath(value)


def settings_text(bios_version=None, runtime_files=None, preload_service=False, cycles=1, wait_for_flash=False,
                  when_done="power-off", machine_lines=None):
    """Returns the launcher's settings file for these values, which must have passed the checks;
    `machine_lines` is the "machine-lines" value, or None to leave the launcher's default."""
    lines = ["# launcher settings, written by run_emulator.py"]
    if bios_version is not None:
        lines.append("bios-version=" + bios_version)
    if runtime_files is not None:
        lines.append("runtime-files=" + runtime_files)
    lines.append("preload-service=" + ("yes" if preload_service else "no"))
    lines.append("cycles=%d" % cycles)
    if wait_for_flash:
        lines.append("wait-for-flash=yes")
    lines.append("when-done=" + when_done)
    if machine_lines is not None:
        lines.append("machine-lines=" + machine_lines)
    return "\n".join(lines) + "\n"


def service_directory(runtime_files):
    """Returns the disk directory under which the module will look for EFI/Drivers/TestSupport.efi."""
    if runtime_files is None:
        return make_disk.DEFAULT_SERVICE_DIR
    if runtime_files.startswith("/"):
        return runtime_files.strip("/")
    return "EFI/diags/" + runtime_files.strip("/")


# ---------------------------------------------------------------- console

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
    return [_ESCAPE.sub("", line).strip("\r") for line in text.replace("\r\n", "\n").split("\n")]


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


# ---------------------------------------------------------------- emulator

def _qemu_path(path):
    """Returns a path as a QEMU option value, where a comma is written twice."""
    return path.replace(",", ",,")


# How the disk is attached: the machine's own disk controller, a USB stick, a SATA disk on the q35
# AHCI controller, or a write-protected USB stick.
ATTACH_CHOICES = ("plain", "usb", "sata", "usb-read-only")
# Where the report pair read back off the disk is kept, beside the console log.
REPORT_COPIES = ("report.txt", "report.json")
# Where the machine lines go on the runner's own disks: on the serial port, or on the console output
# when the firmware offers no serial port (it copies its console to the emulator's serial port).
MACHINE_LINES = "serial-or-console"


class Firmware:
    """A firmware the emulator boots, and what the runner must know of it: the files and the package
    they come from, how QEMU is given it, the disk and a screen, what it writes once it has given up
    booting, and the habits that the run's figures must allow for."""

    name = title = package = None
    # The runner's own disk: one FAT file system over the whole disk, or one inside a partition table.
    partitioned_disk = False
    # Seconds the firmware is given to power the machine off once the launcher has asked for it (and the
    # launcher's last screen to be drawn, when it writes no machine lines).
    power_off_wait = 5
    # Pages of free memory its image loader keeps per load and unload of any image, as measured with
    # images that are never started; 0 for a firmware that keeps none.
    pages_per_load = 0
    # Options that cannot work with it: option -> why.
    refuses = {}
    # Whether it offers the launcher an EFI serial port for the machine lines.
    serial_port = True

    def files(self):
        """Returns the firmware files QEMU is given."""
        raise NotImplementedError

    def code_file(self):
        """Returns the file mapped as the flash that ends at 4 GiB, where the module's tests read."""
        raise NotImplementedError

    def variable_store(self):
        """Returns the variable store file each run starts from a copy of, or None."""
        return None

    def machine_options(self, vars_copy):
        """Returns the options for the machine and the firmware, its variable store at `vars_copy`."""
        raise NotImplementedError

    def disk_options(self, disk, attach):
        """Returns the options that attach `disk` as `attach` says."""
        drive = "if=none,id=stick,format=raw%s,file=%s" % (
            ",readonly=on" if attach == "usb-read-only" else "", _qemu_path(disk))
        if attach in ("plain", "sata"):
            return ["-drive", drive, "-device", "ide-hd,bus=ide.0,drive=stick"]
        return ["-drive", drive] + self.usb_options()

    def usb_options(self):
        """Returns the options of the USB controller and the stick on it (drive "stick")."""
        raise NotImplementedError

    def display_options(self):
        """Returns the options of the graphics card whose screen the monitor can save."""
        return ["-device", "VGA"]

    def gave_up(self, text):
        """Returns what the firmware did once it was done with booting the disk, as the serial log
        `text` (terminal escapes removed) shows it ("found nothing to boot and waits at ..."), or None
        while it may still boot it."""
        raise NotImplementedError

    def refusal(self, secure_boot, flash):
        """Returns why a run with these options cannot be made in this firmware, or None."""
        for option, given in (("--secure-boot", secure_boot), ("--flash", flash)):
            if given and option in self.refuses:
                return "%s cannot be used with --firmware %s: %s" % (option, self.name, self.refuses[option])
        return None

    def missing(self):
        """Returns why the firmware cannot be booted here, or None."""
        for path in self.files():
            if not os.path.isfile(path):
                return f"firmware file missing: {path} (scripts/setup.sh installs {self.package})"
        return None


class Ovmf(Firmware):
    """OVMF for IA32, with its variable store in a second flash and Secure Boot."""

    name, title, package = "ovmf", "OVMF (IA32)", "ovmf-ia32"
    # What it writes when it has tried every boot option and now waits at its menu.
    GAVE_UP = "No bootable option or device was found"

    def files(self):
        return [OVMF_CODE, OVMF_VARS]

    def code_file(self):
        return OVMF_CODE

    def variable_store(self):
        return OVMF_VARS

    def machine_options(self, vars_copy):
        # TCG throughout: the secure variable store needs SMM, which KVM here may not offer.
        return ["-machine", "q35,smm=on", "-accel", "tcg", "-global", "driver=cfi.pflash01,property=secure,value=on",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + _qemu_path(OVMF_CODE),
                "-drive", "if=pflash,format=raw,unit=1,file=" + _qemu_path(vars_copy)]

    def disk_options(self, disk, attach):
        if attach == "plain":
            return ["-drive", "format=raw,file=" + _qemu_path(disk)]
        return super().disk_options(disk, attach)

    def usb_options(self):
        return ["-device", "qemu-xhci,id=xhci", "-device", "usb-storage,bus=xhci.0,drive=stick"]

    def gave_up(self, text):
        return "found nothing to boot and waits at its boot menu" if self.GAVE_UP in text else None


class UBoot(Firmware):
    """U-Boot's EFI loader for 32-bit x86: a ROM given with -bios, no variable store of QEMU's,
    no xHCI driver and no EFI serial port; it boots only a disk with a partition table, copies its
    console to its serial port and keeps the machine on when asked to power it off."""

    name, title, package = "u-boot", "U-Boot's EFI loader (qemu-x86)", "u-boot-qemu"
    partitioned_disk = True
    serial_port = False
    # Its power-off spins for ever; a moment is left for a firmware that returns from the call instead.
    power_off_wait = 1
    pages_per_load = 3
    refuses = {"--secure-boot": "the test keys are enrolled in OVMF's variable store, which U-Boot's EFI loader "
                                "does not use",
               "--flash": "the ROM image is laid into OVMF's flash, and U-Boot runs from a ROM that QEMU maps "
                          "from its file"}
    # Its prompt at the start of a line: it has tried every boot device.
    PROMPT = re.compile(r"(^|\n)=> ")
    # What it writes when a boot file would not start, or returned: it goes on to its other devices.
    LOAD_FAILED = re.compile(r"(^|\n)EFI LOAD FAILED")
    # What it writes when its boot manager has nothing to start on a partition; the next line tells
    # whether it found the removable media's boot file there or goes on to the next partition.
    NOTHING_LOADED = "EFI boot manager: Cannot load any image"
    STILL_ON_THE_DISK = ("Found EFI removable media binary", "Scanning ")

    def files(self):
        return [UBOOT_ROM]

    def code_file(self):
        return UBOOT_ROM

    def machine_options(self, vars_copy):
        return ["-machine", "q35", "-accel", "tcg", "-bios", _qemu_path(UBOOT_ROM)]

    def usb_options(self):
        # EHCI, which it drives; PCI 00:01.0 stays free, as its chipset node claims it.
        return ["-device", "usb-ehci,id=ehci,addr=5", "-device", "usb-storage,bus=ehci.0,drive=stick"]

    def display_options(self):
        return ["-device", "VGA,addr=2"]

    def gave_up(self, text):
        if self.PROMPT.search(text):
            return "found nothing to boot and waits at its boot menu or prompt"
        if self.LOAD_FAILED.search(text):
            return ("could not start the boot file \\EFI\\BOOT\\BOOTIA32.EFI, or it returned, and went on to its "
                    "other devices")
        # Its other devices are tried after the disk, and some of them only time out after a minute.
        lines = text.replace("\r", "").split("\n")[:-1]
        for line, after in zip(lines, lines[1:]):
            if line == self.NOTHING_LOADED and not after.startswith(self.STILL_ON_THE_DISK):
                return "found no boot file \\EFI\\BOOT\\BOOTIA32.EFI on the disk and went on to its other devices"
        return None


FIRMWARE = {firmware.name: firmware for firmware in (Ovmf(), UBoot())}
OVMF = FIRMWARE["ovmf"]


def qemu_command(vars_copy, disk, log, qmp=None, attach="plain", display=False, firmware=OVMF):
    """Returns the QEMU command line for one boot of `firmware`; `qmp` is the descriptor of QEMU's end of
    the monitor's connected socket (a socket pair: no path, so no limit on its length), `display` adds a
    graphics card whose screen the monitor can save. Every path goes in an option list, where a comma
    is written twice; the serial log too, through a character device (-serial file: takes no such
    escape)."""
    command = [QEMU] + firmware.machine_options(vars_copy) + firmware.disk_options(disk, attach)
    command += ["-nodefaults"] + (firmware.display_options() if display else []) + [
        "-display", "none", "-chardev", "file,id=console,path=" + _qemu_path(log), "-serial", "chardev:console"]
    if qmp is not None:
        command += ["-chardev", "socket,id=monitor,fd=%d" % qmp, "-mon", "chardev=monitor,mode=control"]
    return command + ["-monitor", "none", "-parallel", "none", "-nic", "none", "-no-reboot", "-m", "256"]


class Monitor:
    """The emulator's QMP monitor on one end of a socket pair whose other end QEMU inherits: saves the
    screen, presses a key and stops the emulator."""

    def __init__(self):
        self.socket, self.peer = socket.socketpair()
        self.socket.settimeout(10)
        self.stream = None

    def qemu_end(self):
        """Returns the descriptor that QEMU must inherit as its end of the monitor's socket."""
        return self.peer.fileno()

    def release(self):
        """Closes the runner's copy of QEMU's end, once QEMU holds its own or never will."""
        self.peer.close()

    def command(self, name, arguments=None):
        """Runs one QMP command and returns its answer; raises RunError when the monitor fails."""
        try:
            if self.stream is None:
                self.stream = self.socket.makefile("rw", encoding="utf-8")
                self.stream.readline()
                self.command("qmp_capabilities")
            message = {"execute": name}
            if arguments:
                message["arguments"] = arguments
            self.stream.write(json.dumps(message) + "\n")
            self.stream.flush()
            while True:
                line = self.stream.readline()
                if not line:
                    raise RunError("the emulator's monitor closed during %s" % name)
                answer = json.loads(line)
                if "error" in answer:
                    raise RunError("the emulator's monitor refused %s: %s" % (name, answer["error"].get("desc")))
                if "return" in answer:
                    return answer["return"]
        except (OSError, ValueError) as error:
            raise RunError("the emulator's monitor failed during %s: %s" % (name, error)) from None

    def close(self):
        """Closes the runner's end of the socket."""
        self.release()
        if self.stream is not None:
            self.stream.close()
        self.socket.close()


def save_screen(monitor, picture):
    """Saves the emulator's screen as a PNG picture at `picture` (QEMU writes PPM; pnmtopng converts)."""
    raw = picture + ".ppm"
    monitor.command("screendump", {"filename": raw})
    with open(raw, "rb") as source, open(picture, "wb") as target:
        result = subprocess.run(["pnmtopng", "-compression", "9"], stdin=source, stdout=target,
                                stderr=subprocess.PIPE)
    os.remove(raw)
    if result.returncode != 0:
        os.remove(picture)
        raise RunError("pnmtopng could not convert the screen picture: %s" % result.stderr.decode().strip())


# The signals that stop a run: Ctrl-C, and SIGTERM or SIGHUP (see _raise_stopped).
STOP_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})


def _stop_with_runner():
    """Runs in the emulator's process before QEMU starts: takes the stop signals the runner held
    back while starting it, and asks the kernel to kill it when the runner dies, however that
    happens (Linux only; elsewhere nothing is done). Returns nothing."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Progress:
    """Shows the boot's progress: a dot per second and a line per phase the console reaches."""

    def __init__(self, stream):
        self.stream = stream
        self.phase = None
        self.column = 0

    def say(self, text):
        """Writes a phase line."""
        if self.stream is None:
            return
        if self.column:
            self.stream.write("\n")
            self.column = 0
        self.stream.write("emulator: " + text + "\n")
        self.stream.flush()

    def tick(self, console_text):
        """Writes a dot, or a line when the console shows a new phase."""
        if self.stream is None:
            return
        phase = "firmware booting"
        if "LAUNCHER|start" in console_text:
            phase = "launcher started"
            cycles = re.findall(r"CYCLE\|(\d+)", console_text)
            if cycles:
                phase = "cycle " + cycles[-1]
            if "DONE" in console_text:
                phase = "shutting down"
        if phase != self.phase:
            self.phase = phase
            self.say(phase)
        else:
            self.stream.write(".")
            self.column += 1
            self.stream.flush()

    def end(self):
        """Ends a line of dots."""
        if self.stream is not None and self.column:
            self.stream.write("\n")
            self.column = 0


@contextlib.contextmanager
def _build_lock(build_dir):
    """Holds the build directory's lock shared while the block runs, so that a build in progress (another
    run.sh) finishes before its images are copied, and none starts meanwhile."""
    if not os.path.isdir(build_dir):
        yield
        return
    with open(os.path.join(build_dir, BUILD_LOCK), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        yield


# The launcher's last words on its screen, once the report is saved: it waits for a key, or powers off.
LAUNCHER_LAST_WORDS = (" Press any key to return to the firmware.", " The machine powers off now.")
_BOOT_FILE_REFUSED = re.compile(r"failed to load Boot[0-9A-F]{4} .*: (Access Denied|Security Violation)")


class QemuRun:
    """How one emulator process ended: its exit status, whether the time limit stopped it, what
    the firmware did when it gave up booting the disk (None when it did not; and what it refused),
    whether the runner stopped it because the firmware kept the machine on after the launcher's
    power-off, and what QEMU wrote to stderr; `screen_done` says that the runner stopped it when
    the screen of a launcher writing no machine lines said that it was done."""

    def __init__(self, returncode, timed_out, gave_up, refused, errors, stayed_on=False, firmware=OVMF,
                 screen_done=False):
        self.returncode = returncode
        self.timed_out = timed_out
        self.gave_up = gave_up
        self.refused = refused
        self.errors = errors
        self.stayed_on = stayed_on
        self.firmware = firmware
        self.screen_done = screen_done

    def stopped_by_runner(self):
        """Returns whether the runner stopped the emulator once the launcher was done."""
        return self.stayed_on or self.screen_done


def _run_qemu(vars_copy, disk, work, log, timeout, progress, lay_in=None, attach="plain", screen=False,
              firmware=OVMF):
    """Boots `disk` (attached as `attach` says; `screen` adds a graphics card) once in `firmware`
    with the variable store `vars_copy` and waits until the machine powers off or resets, the
    firmware gives up booting, or `timeout` seconds pass; the serial console is copied to `log`. A
    flash_layin.LayIn lays its image in when the launcher asks for it. When the launcher waits for a
    key, the screen is saved beside the log (with `screen`) and a key is pressed; when it returns to
    the firmware, or the firmware keeps the machine on after the launcher's power-off, the emulator
    is stopped. In a firmware without a serial port, which copies its console to the serial log, a
    launcher that writes no machine lines (its settings keep them to a serial port, or it refused
    them) is stopped, its screen saved first, once its screen says that it is done. Returns a QemuRun."""
    serial = os.path.join(work, "serial.log")
    open(serial, "wb").close()
    monitor = Monitor()
    command = qemu_command(vars_copy, disk, serial, monitor.qemu_end(), attach, screen, firmware)
    stderr_path = os.path.join(work, "qemu.err")
    # A stop asked for while QEMU starts is held back until the process is in hand and the
    # clean-up below is armed; taken earlier, it would leave the emulator running unseen.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        if lay_in is not None:
            command += lay_in.qemu_options()
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr,
                                       preexec_fn=_stop_with_runner,
                                       pass_fds=(monitor.qemu_end(),) + (lay_in.passed_fds() if lay_in else ()))
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        monitor.close()
        raise
    finally:
        # QEMU holds its own copies of the monitor's and the debugger's sockets now, or never will.
        monitor.release()
        if lay_in is not None:
            lay_in.close()
    deadline = time.monotonic() + timeout
    # The launcher's waits (for the flash, for a key) are answered within a fifth of a second at most;
    # dots stay one a second.
    interval = 0.2 if lay_in is None else 0.1
    next_tick = time.monotonic()
    gave_up = None
    timed_out = answered = stopped = stayed_on = screen_done = False
    powering_off = last_words = None
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        while process.poll() is None:
            if time.monotonic() >= deadline:
                timed_out = True
                break
            try:
                process.wait(timeout=interval)
            except subprocess.TimeoutExpired:
                pass
            with open(serial, "rb") as handle:
                text = handle.read().decode("latin-1")
            if time.monotonic() >= next_tick:
                progress.tick(text)
                next_tick = time.monotonic() + 1
            if lay_in is not None:
                try:
                    lay_in.on_console(text)
                except flash_layin.FlashError as error:
                    raise RunError("laying the ROM image into the flash failed: %s" % error) from None
            plain = _ESCAPE.sub("", text)
            if not answered and "\nWAIT|key" in plain:
                answered = True
                if screen:
                    save_screen(monitor, os.path.join(os.path.dirname(log), "screen.png"))
                monitor.command("send-key", {"keys": [{"type": "qcode", "data": "ret"}]})
            if not stopped and "\nDONE|return" in plain:
                stopped = True
                monitor.command("quit")
            if powering_off is None and "\nDONE|power-off" in plain:
                powering_off = time.monotonic()
            # A firmware that returns from the power-off has the launcher wait for a key instead. One
            # that keeps the machine on is stopped as QEMU stops on a signal: the report is written.
            if (not stopped and powering_off is not None and "\nPOWER-OFF|returned" not in plain and
                    time.monotonic() - powering_off >= firmware.power_off_wait):
                stayed_on = True
                process.terminate()
                process.wait()
                break
            if (not firmware.serial_port and last_words is None and "LAUNCHER|start" not in plain and
                    any(words in plain for words in LAUNCHER_LAST_WORDS)):
                last_words = time.monotonic()
            if last_words is not None and time.monotonic() - last_words >= firmware.power_off_wait:
                if screen:
                    save_screen(monitor, os.path.join(os.path.dirname(log), "screen.png"))
                screen_done = True
                process.terminate()
                process.wait()
                break
            # Past this point the firmware only waits at its boot menu or prompt.
            gave_up = None if stopped else firmware.gave_up(plain)
            if gave_up:
                break
    finally:
        # Whatever ended the wait, the emulator does not outlive the run.
        monitor.close()
        if process.poll() is None:
            process.kill()
            process.wait()
        progress.end()
    shutil.copyfile(serial, log)
    with open(stderr_path, "rb") as handle:
        errors = handle.read().decode("latin-1").strip()
    with open(log, "rb") as handle:
        refused = _BOOT_FILE_REFUSED.search(handle.read().decode("latin-1"))
    return QemuRun(process.returncode, timed_out, gave_up, refused.group(1) if refused else None, errors, stayed_on,
                   firmware, screen_done)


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


def _check_ended(run, log, timeout, started=False):
    """Raises RunError unless the emulator of `run` ended by itself or once the launcher was done;
    `started` says whether the launcher started."""
    if run.gave_up:
        if run.refused:
            raise RunError(f"the firmware refused the boot file \\EFI\\BOOT\\BOOTIA32.EFI ({run.refused}): with "
                           f"Secure Boot on it must be signed with a key in the firmware's db; console log: {log}")
        if started:
            raise RunError(f"the firmware ({run.firmware.title}) came back to its boot menu or prompt before the "
                           f"launcher was done: no results; console log: {log}")
        raise RunError(f"the firmware {run.gave_up} ({run.firmware.title}): no results; console log: {log}")
    if run.timed_out:
        raise RunError(f"the emulator did not power off within {timeout} s and was stopped; console log: {log}")
    if run.returncode != 0 and not run.stopped_by_runner():
        raise RunError(f"{QEMU} exited with status {run.returncode}: {run.errors}; console log: {log}")


def enrol_keys(build_dir, work, vars_copy, key, cert, log_dir, timeout, progress):
    """Boots the enrolment application once with the variable store `vars_copy`, which must be in
    setup mode, to enrol `cert` as db, KEK and PK; the application resets the machine, so that the
    store's next boot has Secure Boot enforcing. Returns the Enrolment read from its console;
    raises RunError when a key was not enrolled."""
    application = os.path.join(build_dir, "image", "Enrol.efi")
    directory = os.path.join(work, "enrol")
    os.makedirs(directory)
    try:
        payloads = signing.make_enrolment_payloads(directory, key, cert)
        disk = os.path.join(work, "enrol.img")
        files = [(application, make_disk.LAUNCHER_PATH)]
        files += [(path, "%s/%s.auth" % (signing.PAYLOAD_DIR, name)) for name, path in payloads.items()]
        if not os.path.isfile(application):
            raise RunError(f"missing file: {application}")
        with _build_lock(build_dir):
            make_disk.write_fat(disk, files, label="ENROL")
    except (signing.SigningError, make_disk.DiskError) as error:
        raise RunError(str(error)) from None
    log = os.path.join(log_dir, "enrol.log")
    progress.say("enrolling the test keys as PK, KEK and db (setup mode)")
    run = _run_qemu(vars_copy, disk, work, log, timeout, progress)
    _check_ended(run, log, timeout)
    with open(log, "rb") as handle:
        enrolment = Enrolment(handle.read().decode("latin-1"))
    failure = enrolment.failure()
    if failure:
        raise RunError(f"enrolling the test keys failed: {failure}; console log: {log}")
    return enrolment


def boot(build_dir, log_dir, timeout, bios_version=None, runtime_files=None, preload_service=False, cycles=1,
         service_file=True, service_dir=None, progress=None, settings=None, secure_boot=False, sign=None,
         leave_unsigned=(), flash=None, stick=None, attach="plain", screen=False, when_done="power-off",
         firmware=OVMF):
    """Builds the disk, boots it once in `firmware` and returns (Console, log path); the console's
    `firmware` is that Firmware, its `stayed_on` whether the firmware kept the machine on after the
    launcher's power-off, so that the runner stopped the emulator. `settings` replaces the
    settings file made from the other values. `sign` is a (key, certificate) pair the images
    are signed with on the disk, but for those named in `leave_unsigned`. With `secure_boot`
    the certificate (of a key pair made for the run when `sign` is None) is first enrolled in
    the run's variable store, so that the disk boots with Secure Boot enforcing; the console's
    `enrolment` then holds what the enrolment application wrote. `flash`, romcheck's Verdict on a
    ROM image, has the bytes it names laid into the flash when the launcher waits for them. `stick`
    boots that stick image, as it is and in place, instead of a new disk, attached as `attach` says.
    When the launcher waits for a key, the screen is saved as screen.png beside the log (`screen`
    adds the graphics card for it) and a key is pressed; when it returns to the firmware, the
    emulator is stopped. The report pair the launcher wrote is copied beside the log. `log_dir`
    is a new or empty folder (main gives each run its own): what is there is written over. Raises
    RunError when the emulator cannot be started, fails, or does not end within `timeout` seconds."""
    image_dir = os.path.join(build_dir, "image")
    launcher = os.path.join(image_dir, "Launcher.efi")
    module = os.path.join(image_dir, "BootRom.efi")
    service = os.path.join(image_dir, "TestSupport.efi") if service_file else None
    probe = os.path.join(image_dir, "DoNothing.efi")
    missing = firmware.missing()
    if missing:
        raise RunError(missing)
    refusal = firmware.refusal(secure_boot, flash is not None)
    if refusal:
        raise RunError(refusal)
    if shutil.which(QEMU) is None:
        raise RunError(f"{QEMU} not found (scripts/setup.sh installs qemu-system-x86)")
    if screen and shutil.which("pnmtopng") is None:
        raise RunError("pnmtopng, which saves the screen, not found (scripts/setup.sh installs netpbm)")
    if os.path.exists(log_dir) and not os.path.isdir(log_dir):
        raise RunError(f"the log directory is not a directory: {log_dir}")
    os.makedirs(log_dir, exist_ok=True)
    log = os.path.join(log_dir, "console.log")
    progress = progress or Progress(None)

    with tempfile.TemporaryDirectory(prefix="bootrom-emu-") as work:
        vars_copy = None
        if firmware.variable_store() is not None:
            vars_copy = os.path.join(work, "vars.fd")
            shutil.copyfile(firmware.variable_store(), vars_copy)
        enrolment = None
        if secure_boot:
            if sign is None:
                try:
                    sign = signing.make_key_pair(work)
                except signing.SigningError as error:
                    raise RunError(str(error)) from None
            enrolment = enrol_keys(build_dir, work, vars_copy, *sign, log_dir, timeout, progress)
        earlier = set()
        if stick is not None:
            disk = stick
            try:
                offset = make_stick.esp_partition(stick)[0] * make_disk.SECTOR_BYTES
            except make_stick.StickError as error:
                raise RunError(str(error)) from None
            # A stick for people keeps its machine lines to a serial port: without one, its report tells.
            if not firmware.serial_port:
                earlier = report_names(stick, offset)
                if not lines_on_console(stick, offset):
                    progress.say("the stick writes its machine lines to a serial port only, which %s does not offer: "
                                 "the results are read from the report pair it saves" % firmware.title)
        else:
            disk = os.path.join(work, "disk.img")
            if service_dir is None:
                service_dir = service_directory(runtime_files)
            text = settings if settings is not None else settings_text(
                bios_version, runtime_files, preload_service, cycles, flash is not None, when_done, MACHINE_LINES)
            try:
                partition = make_stick.partitioned_image(disk) if firmware.partitioned_disk else None
                with _build_lock(build_dir):
                    make_disk.build_disk(disk, launcher, module, service, text, service_dir, partition, signing=sign,
                                         leave_unsigned=leave_unsigned, extra=[(probe, make_disk.PROBE_PATH)])
            except (make_disk.DiskError, make_stick.StickError) as error:
                raise RunError(str(error)) from None
            offset = partition[0] * make_disk.SECTOR_BYTES if partition else 0
            with open(os.path.join(log_dir, "launcher.cfg"), "w", encoding="ascii") as handle:
                handle.write(text)
        progress.say("booting %s in QEMU, time limit %d s" % (firmware.title, timeout))
        lay_in = flash_layin.LayIn(flash, progress) if flash is not None else None
        run = _run_qemu(vars_copy, disk, work, log, timeout, progress, lay_in, attach, screen, firmware)
        with open(log, "rb") as handle:
            console = Console(handle.read().decode("latin-1"))
        ended = not (run.gave_up or run.timed_out or (run.returncode != 0 and not run.stopped_by_runner()))
        if ended and console.report is not None and console.report[0] == "written":
            copy_reports(disk, offset, console.report[1:], log_dir)
        if ended and run.screen_done:
            problem = screen_problem(console)
            if problem:
                raise RunError(f"the launcher wrote no machine lines, and its screen says: {problem}: no results; "
                               f"console log: {log}")
            console.report_only = new_report_pair(disk, offset, earlier) if stick is not None else None
            if console.report_only is None:
                raise RunError(f"the launcher wrote no machine lines, and though its screen says it is done, no new "
                               f"report pair is on the disk: no results; console log: {log}")
            copy_reports(disk, offset, console.report_only, log_dir)
    _check_ended(run, log, timeout, console.started)
    console.enrolment = enrolment
    console.firmware = firmware
    console.stayed_on = run.stayed_on
    return console, log


# ---------------------------------------------------------------- report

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


def lines_on_console(disk, offset):
    """Returns whether the settings file on the disk sends the machine lines to the console output
    where the firmware offers no serial port."""
    result = make_disk.fat_tool(disk, offset, "mtype", "::/" + make_disk.SETTINGS_PATH)
    wanted = "machine-lines=" + MACHINE_LINES
    return result.returncode == 0 and wanted in result.stdout.decode("latin-1").replace("\r", "").split("\n")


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


def report_disagreements(console, report_json):
    """Returns how the JSON report differs from what the console said (a list of texts, empty when
    they agree): the first cycle's results, the module's firmware version, the number of cycles, the
    Secure Boot state and the file it refused."""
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
    return problems


def verdict(console):
    """Returns the exit status that the console's results call for, and a reason when incomplete."""
    if console.abort is not None:
        return EXIT_INCOMPLETE, "the launcher stopped: " + abort_text(console)
    if not console.started:
        return EXIT_INCOMPLETE, "the launcher never started (see the console log)"
    if not console.done:
        return EXIT_INCOMPLETE, "the launcher did not finish"
    if not console.cycles:
        return EXIT_INCOMPLETE, "no cycle ran"
    for cycle in console.cycles:
        if cycle.load != "0x00000000":
            return EXIT_INCOMPLETE, "cycle %d: the firmware did not load BootRom.efi (status %s)" % (
                cycle.number, cycle.load)
        if not cycle.results:
            return EXIT_INCOMPLETE, "cycle %d gave no test results (entry point status %s, service %s)" % (
                cycle.number, cycle.entry, cycle.service)
    failed = any(result[3] != "PASS" for cycle in console.cycles for result in cycle.results)
    return (EXIT_FAIL if failed else EXIT_PASS), None


def format_results(results):
    """Returns results, (number, name, code, outcome, message) each, as the lines of a text table."""
    rows = [("No.", "Test", "Result", "Code", "Message")]
    for number, name, code, outcome, message in results:
        rows.append((number, name, outcome, code, message if outcome != "PASS" else ""))
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    text = ["  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip() for row in rows]
    text.insert(1, "  ".join("-" * w for w in widths))
    return text


def results_table(console):
    """Returns the results of the first cycle as a text table, with a note when later cycles differ."""
    first = console.cycles[0] if console.cycles else None
    text = format_results(first.results if first else [])
    for cycle in console.cycles[1:]:
        if cycle.results != first.results:
            text.append("note: cycle %d gave different results: %s" % (cycle.number, cycle.results))
    return "\n".join(text)


def _ending(cycle):
    """Returns what the summary line of a cycle says."""
    return cycle.load, cycle.entry, cycle.unload, cycle.clean, cycle.leftovers


def cycle_lines(console):
    """Returns one line per cycle's entry point, unload and leftovers; a run of cycles that ended alike shares
    one line ("cycles 2 to 1000: ...")."""
    lines = []
    first = None
    for index, cycle in enumerate(console.cycles):
        if cycle.load != "0x00000000":
            text = "BootRom.efi not loaded (%s)" % cycle.load
        else:
            text = "entry point %s, unload %s, %s" % (
                cycle.entry, cycle.unload or "not needed",
                "nothing left behind" if cycle.clean else "left behind: " + ", ".join(cycle.leftovers))
        following = console.cycles[index + 1] if index + 1 < len(console.cycles) else None
        if first is None:
            first = cycle.number
        if following is not None and _ending(following) == _ending(cycle):
            continue
        span = "cycle %d" % first if first == cycle.number else "cycles %d to %d" % (first, cycle.number)
        lines.append("%s: %s" % (span, text))
        first = None
    return lines


def memory_text(console, firmware=OVMF):
    """Returns the line on `firmware`'s free memory before the first cycle and after the last, or None
    when the launcher did not report both figures. What the firmware's loader keeps per load of any
    image, measured with the image that does nothing (or, without that, as the firmware is known to),
    is not the module's: the line gives the module's share of the change."""
    before, after = console.memory.get("before"), console.memory.get("after")
    if before is None or after is None:
        return None
    change = "no change" if after == before else "%d pages %s" % (abs(after - before), "less" if after < before
                                                                 else "more")
    text = "free memory in %s: %d pages (%.1f MiB) of conventional memory before the first cycle, %d after the " \
           "last: %s" % (firmware.title, before, before / 256.0, after, change)
    loads = sum(1 for cycle in console.cycles if cycle.load == "0x00000000")
    probe = console.probe
    probe_before, probe_after = console.memory.get("probe-before"), console.memory.get("probe-after")
    if probe is not None and probe[0] > 0 and probe[1] == "0x00000000" and None not in (probe_before, probe_after):
        kept = probe_before - probe_after
        text += "; an image that does nothing, loaded and unloaded %d time%s, cost %d pages, so the module's " \
                "share is %d pages" % (probe[0], "" if probe[0] == 1 else "s", kept,
                                       before - after - round(kept * loads / probe[0]))
    elif firmware.pages_per_load:
        kept = firmware.pages_per_load * loads
        text += "; its loader keeps about %d pages per load and unload of any image, %d for %d load%s of the " \
                "module, which leaves the module's share at %d pages" % (
                    firmware.pages_per_load, kept, loads, "" if loads == 1 else "s", before - after - kept)
    else:
        return text
    if console.cycles and console.cycles[0].variables.get("TestSupport", "absent") != "absent":
        text += " (the service it started, which stays loaded, counts in that)"
    return text


class RunFolder:
    """One run's own folder in a log directory, which may hold other runs' folders and any other
    files: the run writes into a new hidden folder there, which takes the name
    run-YYYYMMDD-HHMMSS-PID when the run ends. Nothing already in the log directory is touched; a
    run that wrote nothing leaves no folder behind, and an interrupted run none, nor the log
    directory when it made that."""

    def __init__(self, parent):
        self.parent = parent
        self.made = None
        while not os.path.exists(parent):
            self.made, parent = parent, os.path.dirname(parent)
        os.makedirs(self.parent, exist_ok=True)
        self.name = "run-%s-%d" % (datetime.datetime.now().strftime("%Y%m%d-%H%M%S"), os.getpid())
        self.work = tempfile.mkdtemp(dir=parent, prefix="." + self.name + "-", suffix=".partial")
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(self.work, 0o777 & ~mask)
        self.path = self.work

    def keep(self):
        """Gives the folder its name (with -2, -3, ... should that be taken) or removes it when it is
        empty; returns where it now is, or None."""
        if not os.listdir(self.work):
            os.rmdir(self.work)
            self.path = None
            return None
        final, number = os.path.join(self.parent, self.name), 1
        while os.path.lexists(final):
            number += 1
            final = os.path.join(self.parent, "%s-%d" % (self.name, number))
        os.rename(self.work, final)
        self.path = final
        return final

    def discard(self):
        """Removes the folder and what the run wrote in it, and the folders made for it that are
        empty now."""
        shutil.rmtree(self.work, ignore_errors=True)
        self.path = None
        if self.made is not None:
            directory = self.parent
            try:
                while True:
                    os.rmdir(directory)
                    if directory == self.made:
                        break
                    directory = os.path.dirname(directory)
            except OSError:
                pass  # another run's folder is there now

    def shown(self, text):
        """Returns a message with the temporary folder's path replaced by where the folder now is."""
        return text.replace(self.work, self.path) if self.path else text


def quoted(value):
    """Returns a text the launcher or a report gave, for a person: between double quotes, characters
    outside printable ASCII and the backslash as \\xNN (flash_layin.shown); "(none)" for None."""
    return "(none)" if value is None else '"%s"' % flash_layin.shown(str(value))


def settings_refusal_text(console, where):
    """Returns the launcher's refusal of the settings file `where` in words ("launcher.cfg line 2:
    cycles must ..."), or None when it took the file."""
    if console.refused is None:
        return None
    line, _, reason = console.refused.partition("|")
    return "%s %s: %s" % (where, line, reason) if reason else "%s: %s" % (where, line)


def abort_text(console):
    """Returns why the launcher stopped the run, in words, or None when it did not."""
    if console.abort is None:
        return None
    reason, _, status = console.abort.rpartition("|")
    return "%s (status %s)" % (reason, status) if reason else status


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


def screen_text(console, picture, asked):
    """Returns the line on the result screen: where it was saved (`picture`, when it exists), or, when
    it was `asked` for, why it was not; None when there is nothing to say."""
    if os.path.isfile(picture):
        return "screen: " + picture
    if not asked:
        return None
    if console.done_as == "power-off" and not console.waited:
        return ("screen: not saved: the settings file says when-done=power-off, so the launcher powered the "
                "machine off without waiting for a key, and the screen is saved while it waits")
    return "screen: not saved: the launcher never waited for a key (see the console log)"


def _typed(check):
    """Wraps a check as an argparse type, so that a bad value is reported as a usage error."""
    def convert(value):
        try:
            return check(value)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    return convert


def _raise_stopped(number, _frame):
    """Signal handler: turns SIGTERM or SIGHUP into Stopped, so that the emulator is stopped and the
    temporary files are removed on the way out. Returns nothing."""
    raise Stopped(signal.Signals(number).name)


RUN_SH_EPILOG = """\
./run.sh --make-stick OUT.img [--force] [--sign-key KEY --sign-cert CERT] builds the same way and
writes the image of a bootable USB stick instead (./run.sh --make-stick --help).

Each run makes a folder of its own, run-YYYYMMDD-HHMMSS-PID, in the log directory, for its
console log, the launcher's settings file, the report pair and the screen; nothing already there
is touched. The folder takes its name when the run ends, and an interrupted run leaves none."""


def main(argv, prog=None):
    """Command-line entry: one boot with the given settings; returns the exit status. `prog` is the
    command it was called as, for its messages (run.sh gives its own)."""
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(prog=prog, description=__doc__, epilog=RUN_SH_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(here), "build"),
                        help="build directory holding image/*.efi (default %(default)s)")
    parser.add_argument("--firmware", choices=sorted(FIRMWARE), default=OVMF.name,
                        help="the firmware to boot: ovmf (OVMF for IA32) or u-boot (U-Boot's EFI loader for 32-bit "
                             "x86, which takes neither --secure-boot nor --flash) (default %(default)s)")
    parser.add_argument("--bios-version", type=_typed(check_bios_version),
                        help="preset the \"bios-version\" variable, at most %d printable ASCII characters "
                        "(default: leave it unset)" % BIOS_VERSION_MAX)
    parser.add_argument("--runtime-files", type=_typed(check_runtime_files),
                        help="preset the \"runtime-files\" variable; the service file is placed to match")
    parser.add_argument("--preload-service", choices=("yes", "no"), default="no",
                        help="start TestSupport.efi before the module (default %(default)s)")
    parser.add_argument("--cycles", type=_typed(check_cycles), default=1,
                        help="load/unload cycles of the module in one boot, 1 to %d (default %%(default)s)" %
                        CYCLES_MAX)
    parser.add_argument("--no-service-file", action="store_true", help="leave TestSupport.efi off the disk")
    parser.add_argument("--stick", metavar="IMAGE",
                        help="boot this stick image (./run.sh --make-stick) instead of a new disk; it is booted "
                             "in place, so its reports stay on it")
    parser.add_argument("--stick-as", choices=ATTACH_CHOICES[1:],
                        help="with --stick: attach the stick image as a USB stick (on xHCI in OVMF, on EHCI in "
                             "U-Boot; the default), as a SATA disk or as a write-protected USB stick")
    parser.add_argument("--screen", action="store_true",
                        help="add a graphics card and save the launcher's result screen as screen.png beside "
                             "the console log (the launcher then waits for a key, which the runner presses)")
    parser.add_argument("--log-dir", type=_typed(check_log_dir),
                        help="directory in which the run makes a folder of its own for its logs (below), relative "
                        "to the current directory (default: emulator-logs in the build dir)")
    parser.add_argument("--timeout", type=_typed(check_timeout),
                        help="seconds before a hung emulator is stopped (default %d, and %s more per cycle)" % (
                            TIMEOUT_DEFAULT, TIMEOUT_PER_CYCLE))
    parser.add_argument("--sign-key", help="sign the launcher, the module and the service on the disk with this "
                        "key (PEM, no passphrase)")
    parser.add_argument("--sign-cert", help="the certificate of --sign-key (PEM)")
    parser.add_argument("--secure-boot", action="store_true",
                        help="enrol the signing certificate (or a key pair made for the run) as PK, KEK and db in "
                        "the run's variable store first, so that the firmware enforces Secure Boot; with --stick, "
                        "give the pair the stick was signed with")
    parser.add_argument("--leave-unsigned", action="append", default=[], choices=("launcher", "module", "service"),
                        help="with --secure-boot: put this file on the disk unsigned (repeatable), to see the "
                        "firmware refuse it")
    parser.add_argument("--flash", metavar="ROM", type=_typed(check_flash_file),
                        help="lay the bytes that the module's tests read in the ROM image into the emulated flash "
                             "once the firmware has started, and compare the results with romcheck's on it")
    # run.sh checks the options this way before it installs and builds anything.
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    firmware = FIRMWARE[args.firmware]
    refusal = firmware.refusal(args.secure_boot, args.flash is not None)
    if refusal:
        parser.error(refusal)
    if args.preload_service == "yes" and args.no_service_file:
        parser.error("--preload-service yes needs the service file on the disk")
    signing.check_pair_options(parser, args.sign_key, args.sign_cert)
    if args.leave_unsigned and not args.secure_boot:
        without = firmware.refusal(True, False)
        parser.error("--leave-unsigned needs --secure-boot: without it the firmware loads unsigned files, so "
                     "nothing would be refused" + ("; and " + without if without else ""))
    if args.stick_as is not None and args.stick is None:
        parser.error("--stick-as says how the --stick image is attached, and no --stick was given")
    if "service" in args.leave_unsigned and args.no_service_file:
        parser.error("--leave-unsigned service needs the service file on the disk")
    stick_options = [name for name, given in (("--bios-version", args.bios_version is not None),
                                              ("--runtime-files", args.runtime_files is not None),
                                              ("--preload-service", args.preload_service == "yes"),
                                              ("--cycles", args.cycles != 1),
                                              ("--no-service-file", args.no_service_file),
                                              ("--sign-key", args.sign_key is not None and not args.secure_boot),
                                              ("--leave-unsigned", bool(args.leave_unsigned)),
                                              ("--flash", args.flash is not None)) if given]
    if args.stick is not None and stick_options:
        parser.error("%s: a stick image carries its own settings file and files" % ", ".join(stick_options))
    if args.stick is not None and args.secure_boot and args.sign_key is None:
        parser.error("--stick with --secure-boot needs the --sign-key and --sign-cert the stick was signed with")
    if args.stick == "":
        parser.error("--stick: no image named (an empty path)")
    if args.stick is not None and not os.path.isfile(args.stick):
        parser.error("--stick: %s is not a regular file" % args.stick)
    if args.check_options:
        return EXIT_PASS

    build_dir = os.path.abspath(args.build_dir)
    # Nothing is made below a build folder that is not there (the default log folder lies in it).
    if not os.path.isdir(build_dir):
        print("emulator: the build folder %s does not exist (./run.sh --build-dir DIR builds in DIR)" % build_dir,
              file=sys.stderr)
        return EXIT_INCOMPLETE
    timeout = args.timeout if args.timeout is not None else default_timeout(args.cycles)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _raise_stopped)
    sign = None
    rom = None
    if args.flash is not None:
        rom = _romcheck_verdict(build_dir, args.flash)
        if rom is None:
            return EXIT_INCOMPLETE
    folder = None
    try:
        folder = RunFolder(args.log_dir or os.path.join(build_dir, "emulator-logs"))
        if args.sign_key is not None:
            signing.check_key_pair(args.sign_key, args.sign_cert)
            sign = (os.path.abspath(args.sign_key), os.path.abspath(args.sign_cert))
        console, log = boot(build_dir, folder.work, timeout, args.bios_version, args.runtime_files,
                            args.preload_service == "yes", args.cycles, not args.no_service_file,
                            progress=Progress(sys.stdout), secure_boot=args.secure_boot, sign=sign,
                            leave_unsigned=tuple(args.leave_unsigned), flash=rom, stick=args.stick,
                            attach=(args.stick_as or "usb") if args.stick else "plain", screen=args.screen,
                            when_done="wait-key" if args.screen else "power-off", firmware=firmware)
        log = os.path.join(folder.keep(), os.path.basename(log))
    except (signing.SigningError, RunError, OSError) as error:
        text = make_disk.os_error_text(error) if isinstance(error, OSError) else str(error)
        if folder is not None:
            folder.keep()
            text = folder.shown(text)
        print("emulator: " + text, file=sys.stderr)
        return EXIT_INCOMPLETE
    except (KeyboardInterrupt, Stopped) as error:
        if folder is not None:
            folder.discard()
        print("\nemulator: %s before the boot ended; the emulator was stopped and the run's log folder "
              "removed" % _stop_text(error), file=sys.stderr)
        return EXIT_INCOMPLETE

    try:
        return _summary(args, console, log, firmware, rom)
    except (KeyboardInterrupt, Stopped) as error:
        print("\nemulator: %s after the boot ended; the run's log folder %s holds the whole run" % (
            _stop_text(error), os.path.dirname(log)), file=sys.stderr)
        return EXIT_INCOMPLETE


def _stop_text(error):
    """Returns how a run was ended from outside, for its last message: "interrupted" for Ctrl-C
    (KeyboardInterrupt), "stopped (SIGTERM)" and the like for a Stopped."""
    return "interrupted" if isinstance(error, KeyboardInterrupt) else "stopped (%s)" % error


def _summary(args, console, log, firmware, rom):
    """Prints the results of a run that ended and what else it found; returns the exit status."""
    if console.report_only is not None:
        return _report_only_summary(console, log, firmware)
    status, reason = verdict(console)
    if rom is not None and reason is None and console.flash.get("laid-in") != str(rom.total_bytes()):
        status, reason = EXIT_INCOMPLETE, "the launcher did not confirm that the ROM image was laid in"
    print()
    print("firmware: " + ", ".join([firmware.title] + _power_off_text(console)))
    if console.cycles and console.cycles[0].results:
        if rom is not None:
            print("Results with %s laid into the emulated flash (%s in %s):" % (
                flash_layin.shown(args.flash), flash_layin.counted(rom.total_bytes(), "byte"),
                flash_layin.counted(len(rom.ranges), "range")))
        print(results_table(console))
        print()
    refusal = settings_refusal_text(console, "\\EFI\\diags\\launcher.cfg" if args.stick else "launcher.cfg")
    if refusal:
        print("settings refused: " + refusal)
    if console.secure_boot is not None:
        print("secure boot: %r%s" % (console.secure_boot, ", test keys enrolled as PK, KEK and db"
                                     if console.enrolment else ""))
    for role, refusal, path in console.refusals:
        print("refused: the firmware would not load the %s %s (%s): it is not signed with a key in its db" % (
            role, path, STATUS_NAMES.get(refusal, refusal)))
    if console.cycles and console.cycles[0].attributes:
        first = console.cycles[0]
        print("module: class %s, firmware-version %s, component name %s" % (
            first.attributes.get("class"), quoted(first.attributes.get("firmware-version")),
            "found" if any(d.startswith("BootROM|") for d in first.drivers) else "not found"))
        print("variables: " + ", ".join("%s=%s" % item for item in sorted(first.variables.items())))
    for line in cycle_lines(console):
        print(line)
    memory = memory_text(console, firmware)
    if memory:
        print(memory)
    copies = [os.path.join(os.path.dirname(log), name) for name in REPORT_COPIES]
    if console.report is not None and console.report[0] == "written":
        with open(copies[1], encoding="utf-8", errors="replace") as handle:
            disagreements = report_disagreements(console, handle.read())
        if disagreements and not reason:
            status, reason = EXIT_INCOMPLETE, "the report disagrees with the console: " + "; ".join(disagreements)
    for line in (report_text(console, copies),
                 screen_text(console, os.path.join(os.path.dirname(log), "screen.png"), args.screen)):
        if line:
            print(line)
    if rom is not None:
        status = _compare_with_romcheck(rom, console, args.flash, status, reason is None)
    if reason:
        print("emulator: run incomplete: " + reason)
    print("console log: " + log)
    return status


def report_rows(report):
    """Returns the JSON report's tests as result rows, (number, name, code, outcome, message) each."""
    return [(str(test["number"]), test["name"], "0x%08X" % test["code"], "PASS" if test["pass"] else "FAIL",
             test["message"]) for test in report.get("tests", [])]


def _report_only_summary(console, log, firmware):
    """Prints the results of a run whose launcher wrote no machine lines, from the report pair it saved
    (copied beside the log); returns the exit status they call for."""
    copies = [os.path.join(os.path.dirname(log), name) for name in REPORT_COPIES]
    with open(copies[1], encoding="utf-8", errors="replace") as handle:
        try:
            report = json.loads(handle.read())
        except ValueError as error:
            print("emulator: run incomplete: the JSON report does not parse: %s" % error)
            return EXIT_INCOMPLETE
    try:
        rows = report_rows(report)
    except (KeyError, TypeError, ValueError) as error:
        print("emulator: run incomplete: the JSON report lacks a test's %s" % error)
        return EXIT_INCOMPLETE
    print()
    print("firmware: %s (vendor %s), the launcher's screen said it was done, so the runner stopped the emulator" % (
        firmware.title, quoted(report.get("firmware_vendor"))))
    print("The stick writes no machine lines without a serial port; the results come from its report:")
    print("\n".join(format_results(rows)))
    print()
    print("module: firmware-version %s, cycles %s" % (quoted(report.get("firmware_version")), report.get("cycles")))
    print("report: %s and %s on the disk, copied to %s" % (console.report_only[0], console.report_only[1],
                                                            ", ".join(copies)))
    screen = screen_text(console, os.path.join(os.path.dirname(log), "screen.png"), False)
    if screen:
        print(screen)
    print("console log: " + log)
    if not rows:
        print("emulator: run incomplete: the report holds no results: %s" % report.get("problem"))
        return EXIT_INCOMPLETE
    return EXIT_FAIL if any(row[3] != "PASS" for row in rows) else EXIT_PASS


def _power_off_text(console):
    """Returns how the run ended, as texts for the firmware line."""
    texts = []
    if console.power_off_returned:
        texts.append("returned from the power-off, so the launcher waited for a key, which the runner pressed")
    elif console.stayed_on:
        texts.append("did not power the machine off; the launcher was done, so the runner stopped the emulator")
    elif console.done_as == "power-off":
        texts.append("powered the machine off")
    elif console.done_as == "return":
        texts.append("the launcher returned to it and the runner stopped the emulator")
    return texts


def _romcheck_verdict(build_dir, path):
    """Returns romcheck's Verdict on the ROM image, or None when there is none or the image cannot be laid in
    safely; says why, with romcheck's results for a refused image."""
    romcheck = os.path.join(build_dir, "tools", "romcheck", "romcheck")
    try:
        with _build_lock(build_dir):
            rom = flash_layin.ask_romcheck(romcheck, path)
    except flash_layin.FlashError as error:
        print("emulator: romcheck on %s: %s" % (flash_layin.shown(path), error), file=sys.stderr)
        return None
    refused = flash_layin.refusals(rom.ranges)
    if not refused:
        return rom
    print("emulator: %s is not laid into the flash: the module's tests would read bytes that the firmware "
          "still needs:" % flash_layin.shown(path), file=sys.stderr)
    for reason in refused:
        print("  " + reason, file=sys.stderr)
    print("romcheck's verdict on %s instead:" % flash_layin.shown(path))
    print("\n".join(format_results(rom.rows())))
    return None


def _compare_with_romcheck(rom, console, path, status, complete):
    """Prints whether the results in firmware agree with romcheck's on the same file; returns the exit
    status, EXIT_INCOMPLETE when they disagree."""
    differences = flash_layin.compare(rom, console) if complete else []
    if differences:
        print("emulator: the verdicts disagree:")
        for line in differences:
            print("  " + line)
        return EXIT_INCOMPLETE
    print("romcheck on %s: %s%s" % (flash_layin.shown(path), flash_layin.codes(rom.rows()),
                                   ", the same verdict as in firmware" if complete else ""))
    return status


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:], os.environ.get("BOOTROM_CALLED_AS")))
    except KeyboardInterrupt:
        print("\nemulator: interrupted", file=sys.stderr)
        sys.exit(EXIT_INCOMPLETE)
