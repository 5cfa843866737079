"""The run's options: the one record of them that the command line and the test cases build, the
checks of the values a user gives, the time limit, and the launcher's settings file made from them."""

import argparse
import dataclasses
import os
import re
import tempfile

from tools import build_identity

from .. import flash_layin, make_disk, signing

from .firmware import FIRMWARE, OVMF, choices_text
from .firmware.base import Firmware

# The ways a machine boots from the network (--network), and the seconds its time limit has beyond a
# disk's: its firmware (or the network boot program, for pxe) downloads the 36 MiB image first, slowly on a
# busy host.
NETWORK_KINDS = ("http", "pxe")
NETWORK_TIMEOUT_EXTRA = 60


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
# Where the flash window that the launcher saved is copied, beside the console log.
FLASH_COPY = "flash.rom"
# The SMBIOS values that --smbios gives QEMU, by structure type: the field QEMU's option names and
# where the report's "machine" object shows it.
SMBIOS_FIELDS = {"0": {"vendor": ("firmware", "vendor"), "version": ("firmware", "version"),
                       "date": ("firmware", "release_date")},
                 "1": {"manufacturer": ("system", "manufacturer"), "product": ("system", "product"),
                       "version": ("system", "version"), "serial": ("system", "serial"), "uuid": ("system", "uuid")}}
# The launcher keeps this many characters of an SMBIOS text.
SMBIOS_TEXT_MAX = 64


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


def smbios_fields(value):
    """Splits a -smbios value into its key=text fields as QEMU reads them: fields between single commas,
    a doubled comma standing for a comma in a text. Returns a list of (key, text); a field without '='
    has the text None."""
    fields, field, index = [], "", 0
    while index < len(value):
        if value.startswith(",,", index):
            field, index = field + ",", index + 2
        elif value[index] == ",":
            fields.append(field)
            field, index = "", index + 1
        else:
            field, index = field + value[index], index + 1
    fields.append(field)
    return [tuple(field.split("=", 1)) if "=" in field else (field, None) for field in fields]


def check_smbios(value):
    """Returns a -smbios value when it is type=0 or type=1 followed by fields that the report's machine
    object shows, each given once, each text 1 to 64 printable ASCII characters (a comma doubled, as
    QEMU takes it) and a UUID in its 8-4-4-4-12 form, not all zeros or all F (a UUID not set); raises
    ValueError. Raw tables (file=) are not taken: nothing could check what they hold."""
    fields = smbios_fields(value)
    kind = fields[0]
    if any(key == "file" for key, _ in fields):
        raise ValueError("smbios takes type=0 or type=1 values, not a raw table (file=)")
    if kind[0] != "type" or kind[1] not in SMBIOS_FIELDS:
        raise ValueError("smbios must begin with type=0 (the firmware) or type=1 (the system)")
    known = SMBIOS_FIELDS[kind[1]]
    seen = set()
    for key, text in fields[1:]:
        if key == "" and text is None:
            raise ValueError("smbios type=%s has an empty field (a lone comma; a comma in a text is doubled)"
                             % kind[1])
        if key not in known:
            raise ValueError("smbios type=%s takes %s, not %r" % (kind[1], ", ".join(known), key))
        if key in seen:
            raise ValueError("smbios type=%s gives %s twice" % (kind[1], key))
        seen.add(key)
        if text is None or not 1 <= len(text) <= SMBIOS_TEXT_MAX or not all(" " <= c <= "~" for c in text):
            raise ValueError("smbios %s must be 1 to %d printable ASCII characters (the launcher keeps no more)"
                             % (key, SMBIOS_TEXT_MAX))
        if key == "uuid" and not re.fullmatch(r"[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}", text):
            raise ValueError("smbios uuid must be in the form 01234567-89AB-CDEF-0123-456789ABCDEF")
        if key == "uuid" and text.replace("-", "").upper() in ("0" * 32, "F" * 32):
            raise ValueError("smbios uuid %s says that the machine has none, and the report shows none; give "
                             "one with a digit set" % text)
    if len(fields) == 1:
        raise ValueError("smbios type=%s gives no value" % kind[1])
    return value


def smbios_expected(values):
    """Returns what the report's machine object must hold for these --smbios values, as
    {(section, field): text}; a later value of a field replaces an earlier one, as in QEMU."""
    expected = {}
    for value in values:
        fields = smbios_fields(value)
        for key, text in fields[1:]:
            expected[SMBIOS_FIELDS[fields[0][1]][key]] = text.upper() if key == "uuid" else text
    return expected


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
                  when_done="power-off", machine_lines=None, save_flash=False, report_url=None,
                  module_as_network_boot=False):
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
    if save_flash:
        lines.append("save-flash=yes")
    if report_url is not None:
        lines.append("report-url=" + report_url)
    if module_as_network_boot:
        lines.append("load-module-as=network-boot")
    return "\n".join(lines) + "\n"


def service_directory(runtime_files, architecture="IA32"):
    """Returns the disk directory under which the architecture's module will look for
    EFI/Drivers/TestSupport.efi: a relative runtime-files folder lies in the architecture's own folder."""
    if runtime_files is None:
        return make_disk.default_service_dir(architecture)
    if runtime_files.startswith("/"):
        return runtime_files.strip("/")
    return make_disk.ARCH_FOLDERS[architecture] + "/" + runtime_files.strip("/")


@dataclasses.dataclass
class Options:
    """One run's options, as the command line (parse) or a test case builds them: the build that
    the images come from, the firmware, what goes on the disk or which stick is booted instead,
    and the time limit. Every value has passed its check."""

    build_dir: str
    # Seconds before a hung emulator is stopped; None: default_timeout(cycles).
    timeout: int = None
    firmware: Firmware = OVMF
    bios_version: str = None
    runtime_files: str = None
    preload_service: bool = False
    cycles: int = 1
    # Whether TestSupport.efi goes on the disk, and in which directory (None: where runtime_files says).
    service_file: bool = True
    service_dir: str = None
    # A settings file to put on the disk instead of the one made from the values above.
    settings: str = None
    # Enrol the signing certificate (or one made for the run) first, so that Secure Boot is enforced.
    secure_boot: bool = False
    # The (key, certificate) pair the images are signed with, but for the roles in leave_unsigned.
    sign: tuple = None
    leave_unsigned: tuple = ()
    # (a variable store in which `sign`'s certificate is already enrolled as PK, KEK and db, the Enrolment
    # of that enrolment): a secure_boot run starts from a copy of that store instead of enrolling anew.
    enrolled: tuple = None
    # The ROM image whose bytes are laid into the flash (the run asks romcheck for its Verdict first).
    flash: str = None
    # A stick image to boot in place instead of a new disk, attached as attach says (ATTACH_CHOICES).
    stick: str = None
    attach: str = "plain"
    # Have the launcher save the flash window beside its report pair (copied beside the log as flash.rom).
    save_flash: bool = False
    # The -smbios values QEMU is given (each passed check_smbios), which the report's machine must show.
    smbios: tuple = ()
    # Save the launcher's result screen; the launcher's when-done setting.
    screen: bool = False
    when_done: str = "power-off"
    # The directory in which a run from the command line makes its own folder (None: in the build).
    log_dir: str = None
    # Boot a machine without a disk from the network instead ("http"), the disk image served from
    # this machine's loopback; the machine's MAC address (None: QEMU's default).
    network: str = None
    mac: str = None
    # Where the launcher sends its report pair (report-url), or None: the network runs' server.
    report_url: str = None
    # Have the launcher load the module from memory under a network boot's path (load-module-as), on a
    # machine given a network card beside its disk.
    module_as_network_boot: bool = False
    # Boot OVMF into its own shell without the launcher instead (runner/shell.py).
    shell: bool = False
    # Only check the options (run.sh does, before it builds anything).
    check_only: bool = False

    def time_limit(self):
        """Returns the seconds before a hung emulator is stopped: a boot from the network is given
        NETWORK_TIMEOUT_EXTRA more by default, for the image's download."""
        if self.timeout is not None:
            return self.timeout
        return default_timeout(self.cycles) + (NETWORK_TIMEOUT_EXTRA if self.network is not None else 0)

    def settings_file(self, wait_for_flash):
        """Returns the settings file for the runner's own disk."""
        if self.settings is not None:
            return self.settings
        return settings_text(self.bios_version, self.runtime_files, self.preload_service, self.cycles,
                             wait_for_flash, self.when_done, MACHINE_LINES, self.save_flash, self.report_url,
                             self.module_as_network_boot)

    def service_folder(self):
        """Returns the disk directory that TestSupport.efi goes in."""
        return self.service_dir if self.service_dir is not None else service_directory(self.runtime_files,
                                                                                         self.firmware.architecture)


def _typed(check):
    """Wraps a check as an argparse type, so that a bad value is reported as a usage error."""
    def convert(value):
        try:
            return check(value)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    return convert


RUN_SH_EPILOG = """\
./run.sh --make-stick OUT.img [--force] [--sign-key KEY --sign-cert CERT] builds the same way and
writes the image of a bootable USB stick instead (./run.sh --make-stick --help).

Each run makes a folder of its own, run-YYYYMMDD-HHMMSS-PID, in the log directory, for its
console log, the launcher's settings file, the report pair and the screen; nothing already there
is touched. The folder takes its name when the run ends, and an interrupted run leaves none."""


def parse(argv, prog=None, description=None):
    """Returns the Options that the command line `argv` gives; a bad option ends the program with a
    usage error (exit status 2). `prog` is the command it was called as, for its messages (run.sh
    gives its own), `description` the text --help starts with."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(prog=prog, description=description, epilog=RUN_SH_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(here), "build"),
                        help="build directory holding image/*.efi (default %(default)s)")
    parser.add_argument("--firmware", choices=sorted(FIRMWARE), default=OVMF.name,
                        help="the firmware to boot: %s (default %%(default)s)" % choices_text())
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
    parser.add_argument("--save-flash", action="store_true",
                        help="have the launcher save the 2 MiB flash window that the tests read beside its report "
                             "pair (save-flash=yes), and copy it beside the console log as %s" % FLASH_COPY)
    parser.add_argument("--smbios", action="append", default=[], type=_typed(check_smbios),
                        help="give QEMU this SMBIOS value (repeatable), type=0 with vendor, version and date, or "
                        "type=1 with manufacturer, product, version, serial and uuid, as in "
                        "'type=1,manufacturer=Acme,serial=SN-1' (a comma in a text doubled); the report's machine "
                        "must show them")
    parser.add_argument("--network", choices=NETWORK_KINDS, metavar="|".join(NETWORK_KINDS),
                        help="boot a machine without a disk from the network: http has the firmware's HTTP boot "
                        "fetch the runner's disk image from a web server (nginx) that the run starts on "
                        "127.0.0.1, and run the launcher from the RAM disk it makes of it; pxe has the firmware's PXE "
                        "boot start the project's network boot program from QEMU's TFTP server, which reads the "
                        "image by TFTP into a RAM disk and starts the launcher from it (reports go to the same web "
                        "server)")
    parser.add_argument("--shell", action="store_true",
                        help="boot OVMF (for IA32, or for x86-64 with --firmware ovmf-x64) without the launcher into "
                        "its own shell, which loads, lists and unloads the module (twice) from a startup.nsh, the "
                        "runner typing the commands that need its handle on the serial console (time limit 120 s "
                        "unless --timeout gives one); takes only --firmware, --preload-service, --timeout and "
                        "--log-dir; U-Boot has no such shell")
    # run.sh checks the options this way before it installs and builds anything.
    parser.add_argument("--version", action=build_identity.VersionAction)
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    stick_options = [name for name, given in (("--bios-version", args.bios_version is not None),
                                              ("--runtime-files", args.runtime_files is not None),
                                              ("--preload-service", args.preload_service == "yes"),
                                              ("--cycles", args.cycles != 1),
                                              ("--no-service-file", args.no_service_file),
                                              ("--sign-key", args.sign_key is not None and not args.secure_boot),
                                              ("--leave-unsigned", bool(args.leave_unsigned)),
                                              ("--flash", args.flash is not None),
                                              ("--save-flash", args.save_flash)) if given]
    launcher_options = [name for name, given in (("--stick", args.stick is not None), ("--screen", args.screen),
                                                 ("--secure-boot", args.secure_boot),
                                                 ("--stick-as", args.stick_as is not None),
                                                 ("--sign-key", args.sign_key is not None),
                                                 ("--sign-cert", args.sign_cert is not None),
                                                 ("--smbios", bool(args.smbios))) if given]
    launcher_options += [name for name in stick_options if name not in launcher_options + ["--preload-service"]]
    launcher_options += ["--network"] if args.network is not None else []
    if args.shell and launcher_options:
        parser.error("%s: --shell boots OVMF's own shell without the launcher, and takes only --firmware, "
                     "--preload-service, --timeout and --log-dir" % ", ".join(launcher_options))
    firmware = FIRMWARE[args.firmware]
    refusal = firmware.refusal(args.secure_boot, args.flash is not None, bool(args.smbios), args.network is not None,
                               args.stick is not None, args.shell)
    if refusal:
        parser.error(refusal)
    network_refused = [name for name, given in (("--stick", args.stick is not None),
                                                ("--secure-boot", args.secure_boot),
                                                ("--flash", args.flash is not None)) if given]
    if args.network is not None and network_refused and not args.shell:
        parser.error("%s cannot be used with --network: the machine has no disk, and boots the runner's own disk "
                     "image from the server with neither Secure Boot nor a ROM image laid in" %
                     ", ".join(network_refused))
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
    if args.stick is not None and stick_options:
        parser.error("%s: a stick image carries its own settings file and files" % ", ".join(stick_options))
    if args.stick is not None and args.secure_boot and args.sign_key is None:
        parser.error("--stick with --secure-boot needs the --sign-key and --sign-cert the stick was signed with")
    if args.stick == "":
        parser.error("--stick: no image named (an empty path)")
    if args.stick is not None and not os.path.isfile(args.stick):
        parser.error("--stick: %s is not a regular file" % args.stick)
    return Options(build_dir=os.path.abspath(args.build_dir), timeout=args.timeout, firmware=firmware,
                   bios_version=args.bios_version, runtime_files=args.runtime_files,
                   preload_service=args.preload_service == "yes", cycles=args.cycles,
                   service_file=not args.no_service_file, secure_boot=args.secure_boot,
                   sign=(args.sign_key, args.sign_cert) if args.sign_key is not None else None,
                   leave_unsigned=tuple(args.leave_unsigned), flash=args.flash, save_flash=args.save_flash,
                   stick=args.stick, smbios=tuple(args.smbios),
                   attach=(args.stick_as or "usb") if args.stick else "plain", screen=args.screen,
                   when_done="wait-key" if args.screen else "power-off", log_dir=args.log_dir,
                   network=args.network, shell=args.shell, check_only=args.check_options)
