"""One boot of the module in the emulator, and the run's own folder for what it leaves."""

import datetime
import os
import shutil
import tempfile

import flash_layin
import make_disk
import make_stick
import signing

from . import qemu
from .console import Console, screen_problem
from .disks import build_lock, lines_on_console
from .firmware import OVMF
from .options import MACHINE_LINES, service_directory, settings_text
from .outcome import RunError
from .progress import Progress
from .report import copy_reports, new_report_pair, report_names
from .qemu import check_ended, run_qemu
from .secure_boot import enrol_keys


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
    if shutil.which(qemu.QEMU) is None:
        raise RunError(f"{qemu.QEMU} not found (scripts/setup.sh installs qemu-system-x86)")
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
                with build_lock(build_dir):
                    make_disk.build_disk(disk, launcher, module, service, text, service_dir, partition, signing=sign,
                                         leave_unsigned=leave_unsigned, extra=[(probe, make_disk.PROBE_PATH)])
            except (make_disk.DiskError, make_stick.StickError) as error:
                raise RunError(str(error)) from None
            offset = partition[0] * make_disk.SECTOR_BYTES if partition else 0
            with open(os.path.join(log_dir, "launcher.cfg"), "w", encoding="ascii") as handle:
                handle.write(text)
        progress.say("booting %s in QEMU, time limit %d s" % (firmware.title, timeout))
        lay_in = flash_layin.LayIn(flash, progress) if flash is not None else None
        run = run_qemu(vars_copy, disk, work, log, timeout, progress, lay_in, attach, screen, firmware)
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
    check_ended(run, log, timeout, console.started)
    console.enrolment = enrolment
    console.firmware = firmware
    console.stayed_on = run.stayed_on
    return console, log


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
