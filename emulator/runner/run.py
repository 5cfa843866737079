"""One boot of the module in the emulator, and one run from the command line: the run's own folder
for what it leaves, romcheck's verdict on a ROM image to lay in, and the boot."""

import dataclasses
import datetime
import os
import shutil
import signal
import sys
import tempfile

from .. import flash_layin, make_disk, signing

from . import qemu, shell
from .console import Console, screen_problem
from .disks import build_lock, new_disk, stick_disk
from .network import DEFAULT_MAC, boot_from_network, copy_uploads
from .outcome import RunError, Stopped, raise_stopped, stops_fail
from .progress import Progress
from .qemu import check_ended, run_qemu
from .report import copy_flash_file, copy_reports, new_report_pair
from .secure_boot import enrol_keys
from .summary import format_results


def boot(options, log_dir, progress=None, rom=None):
    """Builds the disk that the Options call for, boots it once in their firmware and returns
    (Console, log path); the console's `firmware` is that Firmware, its `stayed_on` whether the
    firmware kept the machine on after the launcher's power-off, so that the runner stopped the
    emulator. With `secure_boot` the signing certificate (of a key pair made for the run when the
    options name none) is first enrolled in the run's variable store, so that the disk boots with
    Secure Boot enforcing (or a copy of the store that `enrolled` names is booted instead); the
    console's `enrolment` then holds what the enrolment application wrote. `rom`, romcheck's Verdict
    on the options' ROM image, has the bytes it names laid into the flash when the launcher waits for
    them. A stick is booted as it is and in place. When the
    launcher waits for a key, the screen is saved as screen.png beside the log (with `screen`) and
    a key is pressed; when it returns to the firmware, the emulator is stopped. The report pair the
    launcher wrote is copied beside the log, and the flash file it names as FLASH_COPY (the
    console's `flash_file` is then its path on the disk, else None). `log_dir` is a new or empty
    folder (a run from the command line gives each boot its own): what is there is written over. `progress` shows how
    far the boot has come. Raises RunError when the emulator cannot be started, fails, or does not
    end within the time limit."""
    firmware, timeout = options.firmware.for_run(options.secure_boot), options.time_limit()
    missing = firmware.missing()
    if missing:
        raise RunError(missing)
    refusal = firmware.refusal(options.secure_boot, rom is not None, bool(options.smbios),
                               options.network is not None or options.module_as_network_boot, options.stick is not None)
    if refusal:
        raise RunError(refusal)
    if shutil.which(firmware.qemu) is None:
        raise RunError(f"{firmware.qemu} not found (scripts/setup.sh installs qemu-system-x86)")
    if options.screen and shutil.which("pnmtopng") is None:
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
        sign = options.sign
        if options.secure_boot and options.enrolled is not None:
            store, enrolment = options.enrolled
            shutil.copyfile(store, vars_copy)
        elif options.secure_boot:
            if sign is None:
                try:
                    sign = signing.make_key_pair(work)
                except signing.SigningError as error:
                    raise RunError(str(error)) from None
            enrolment = enrol_keys(options, work, vars_copy, *sign, log_dir, progress)
        earlier = set()
        if options.network is not None:
            run, uploads = boot_from_network(options, work, vars_copy, sign, log_dir, log, timeout, progress)
        else:
            if options.stick is not None:
                disk = options.stick
                offset, earlier = stick_disk(disk, firmware, progress, options.build_dir)
            else:
                disk = os.path.join(work, "disk.img")
                offset = new_disk(disk, options, sign, rom is not None, log_dir)
            progress.say("booting %s in QEMU, time limit %d s" % (firmware.title, timeout))
            lay_in = flash_layin.LayIn(rom, progress) if rom is not None else None
            # The module loaded under a network boot's path needs a network card beside the disk.
            nic = firmware.network_options(None, None, DEFAULT_MAC) if options.module_as_network_boot else None
            run = run_qemu(vars_copy, disk, work, log, timeout, progress, lay_in, options.attach, options.screen,
                           firmware, options.smbios, nic=nic)
        console = Console(run.console)
        console.network = options.network
        if options.network is not None:
            copy_uploads(console, uploads, log_dir)
        ended = not (run.gave_up or run.timed_out or (run.returncode != 0 and not run.stopped_by_runner()))
        if ended and console.report is not None and console.report[0] == "written" and options.network is None:
            copy_reports(disk, offset, console.report[1:], log_dir)
            console.flash_file = copy_flash_file(disk, offset, log_dir)
        if ended and run.screen_done:
            problem = screen_problem(console)
            if problem:
                raise RunError(f"the launcher wrote no machine lines, and its screen says: {problem}: no results; "
                               f"console log: {log}")
            console.report_only = new_report_pair(disk, offset, earlier) if options.stick is not None else None
            if console.report_only is None:
                raise RunError(f"the launcher wrote no machine lines, and though its screen says it is done, no new "
                               f"report pair is on the disk: no results; console log: {log}")
            copy_reports(disk, offset, console.report_only, log_dir)
            console.flash_file = copy_flash_file(disk, offset, log_dir)
    check_ended(run, log, timeout, console.started)
    console.enrolment = enrolment
    console.firmware = firmware
    console.stayed_on = run.stayed_on
    return console, log


def run(options):
    """Runs one boot from the command line in a folder of its own in the options' log directory (by
    default emulator-logs in the build), with the boot's progress on standard output; returns
    (Console, or the shell's Transcript with `shell`, log path, romcheck's Verdict on the ROM image
    laid in or None). Raises RunError for
    whatever stops the run before the boot ended, a stop from outside included."""
    # Nothing is made below a build folder that is not there (the default log folder lies in it).
    if not os.path.isdir(options.build_dir):
        raise RunError("the build folder %s does not exist (./run.sh --build-dir DIR builds in DIR)" %
                       options.build_dir)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, raise_stopped)
    # Ctrl-C's signal interrupts the run even where it started ignored (a script's background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rom = romcheck_verdict(options.build_dir, options.flash) if options.flash is not None else None
    folder = None
    log_dir = options.log_dir or os.path.join(options.build_dir, "emulator-logs")
    with stops_fail("before the boot ended; the emulator was stopped and the run's log folder removed"):
        try:
            folder = RunFolder(log_dir)
            if options.sign is not None:
                signing.check_key_pair(*options.sign)
                options = dataclasses.replace(options, sign=tuple(os.path.abspath(path) for path in options.sign))
            if options.shell:
                found, log = shell.boot(options, folder.work, Progress(sys.stdout))
            else:
                found, log = boot(options, folder.work, Progress(sys.stdout), rom)
            return found, os.path.join(folder.keep(), os.path.basename(log)), rom
        except (signing.SigningError, RunError, OSError) as error:
            text = make_disk.os_error_text(error) if isinstance(error, OSError) else str(error)
            if isinstance(error, OSError) and _inside(error.filename, log_dir):
                full = make_disk.full_disk_text(error, "the log directory " + log_dir)
                text = "%s (writing %s)" % (full, os.path.basename(error.filename)) if full else text
            if folder is not None:
                folder.keep()
                text = folder.shown(text)
            raise RunError(text) from None
        except (KeyboardInterrupt, Stopped):
            if folder is not None:
                folder.discard()
            raise


def _inside(path, folder):
    """Returns whether `path` (a file name, or None) lies below `folder`."""
    if not isinstance(path, str):
        return False
    return os.path.abspath(path).startswith(os.path.join(os.path.abspath(folder), ""))


def romcheck_verdict(build_dir, path):
    """Returns romcheck's Verdict on the ROM image; raises RunError when there is none or the image
    cannot be laid in safely, with romcheck's results for a refused image."""
    romcheck = os.path.join(build_dir, "tools", "romcheck", "romcheck")
    try:
        with build_lock(build_dir):
            rom = flash_layin.ask_romcheck(romcheck, path)
    except flash_layin.FlashError as error:
        raise RunError("romcheck on %s: %s" % (flash_layin.shown(path), error)) from None
    refused = flash_layin.refusals(rom.ranges)
    if not refused:
        return rom
    raise RunError("\n  ".join(["%s is not laid into the flash: the module's tests would read bytes that the "
                                "firmware still needs:" % flash_layin.shown(path)] + refused),
                   found="\n".join(["romcheck's verdict on %s instead:" % flash_layin.shown(path)] +
                                    format_results(rom.rows())))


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
        self.work = tempfile.mkdtemp(dir=self.parent, prefix="." + self.name + "-", suffix=".partial")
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
