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
import os
import signal
import sys

import flash_layin
import make_disk
import signing

from .disks import build_lock
from .firmware import FIRMWARE, OVMF
from .options import (ATTACH_CHOICES, BIOS_VERSION_MAX, CYCLES_MAX, TIMEOUT_DEFAULT, TIMEOUT_PER_CYCLE, check_bios_version,
                      check_cycles, check_flash_file, check_log_dir, check_runtime_files, check_timeout, default_timeout)
from .outcome import EXIT_INCOMPLETE, EXIT_PASS, RunError, Stopped
from .progress import Progress
from .run import RunFolder, boot
from .summary import _summary, format_results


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
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


def _romcheck_verdict(build_dir, path):
    """Returns romcheck's Verdict on the ROM image, or None when there is none or the image cannot be laid in
    safely; says why, with romcheck's results for a refused image."""
    romcheck = os.path.join(build_dir, "tools", "romcheck", "romcheck")
    try:
        with build_lock(build_dir):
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
