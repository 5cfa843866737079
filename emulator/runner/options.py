"""The run's settings: the checks of the values a user gives, the time limit, and the launcher's
settings file made from them."""

import os
import re
import tempfile

import flash_layin
import make_disk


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
# How the disk is attached: the machine's own disk controller, a USB stick, a SATA disk on the q35
# AHCI controller, or a write-protected USB stick.
ATTACH_CHOICES = ("plain", "usb", "sata", "usb-read-only")
# Where the machine lines go on the runner's own disks: on the serial port, or on the console output
# when the firmware offers no serial port (it copies its console to the emulator's serial port).
MACHINE_LINES = "serial-or-console"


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
