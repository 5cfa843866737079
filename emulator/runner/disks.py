"""The disks the runner boots: its own disk made from the build's images (under the build's lock),
or a stick image and what its settings file says."""

import contextlib
import fcntl
import os

from .. import launcher_settings, make_disk, make_stick

from .options import MACHINE_LINES
from .outcome import RunError
from .report import report_names


# Held shared while the disk is made from the build's images, exclusive while run.sh builds them.
BUILD_LOCK = ".build.lock"


@contextlib.contextmanager
def build_lock(build_dir):
    """Holds the build directory's lock shared while the block runs, so that a build in progress (another
    run.sh) finishes before its images are copied, and none starts meanwhile."""
    if not os.path.isdir(build_dir):
        yield
        return
    with open(os.path.join(build_dir, BUILD_LOCK), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        yield


def disk_settings(disk, offset, build_dir):
    """Returns the launcher_settings.Settings that the launcher takes from the settings file on the disk,
    read by the launcher's own parser from the build directory `build_dir`: the defaults where the disk
    holds no such file. Raises RunError when the parser cannot run."""
    result = make_disk.fat_tool(disk, offset, "mtype", "::/" + make_disk.SETTINGS_PATH)
    try:
        return launcher_settings.parse(result.stdout if result.returncode == 0 else b"",
                                       launcher_settings.program(build_dir))
    except launcher_settings.SettingsError as error:
        raise RunError(str(error)) from None


def new_disk(disk, options, sign, wait_for_flash, log_dir, partitioned=None):
    """Builds the runner's own disk at `disk` for the Options: the launcher, the module, the service
    (unless left off) and the image that does nothing, signed with the (key, certificate) pair `sign`
    but for the roles left unsigned, and the settings file (waiting for the flash to be laid in when
    `wait_for_flash`), of which a copy goes in `log_dir`; partitioned where the firmware boots only
    such a disk, or when `partitioned` gives its size in MiB. Returns the offset in bytes of its FAT file system; raises RunError."""
    image_dir = options.firmware.images(options.build_dir)
    launcher = os.path.join(image_dir, "Launcher.efi")
    module = os.path.join(image_dir, "BootRom.efi")
    service = os.path.join(image_dir, "TestSupport.efi") if options.service_file else None
    probe = os.path.join(image_dir, "DoNothing.efi")
    text = options.settings_file(wait_for_flash)
    try:
        if partitioned:
            partition = make_stick.partitioned_image(disk, partitioned)
        else:
            partition = make_stick.partitioned_image(disk) if options.firmware.partitioned_disk else None
        with build_lock(options.build_dir):
            make_disk.build_disk(disk, launcher, module, service, text, options.service_folder(), partition,
                                 signing=sign, leave_unsigned=options.leave_unsigned,
                                 extra=[(probe, make_disk.probe_path(options.firmware.architecture))],
                                 launcher_path=options.firmware.boot_file,
                                 module_path=make_disk.module_path(options.firmware.architecture))
    except (make_disk.DiskError, make_stick.StickError) as error:
        raise RunError(str(error)) from None
    make_disk.write_file(os.path.join(log_dir, "launcher.cfg"), text.encode("ascii"))
    return partition[0] * make_disk.SECTOR_BYTES if partition else 0


def stick_disk(stick, firmware, progress, build_dir):
    """Returns the offset in bytes of the stick image's FAT file system, and the names its results
    folder holds before the boot where `firmware` offers no serial port (an empty set elsewhere):
    a stick for people keeps its machine lines to a serial port, and without one its report tells.
    Its settings are read with the launcher's parser from the build directory `build_dir`. Raises RunError, at once for a stick whose settings have the launcher wait for a ROM image to be
    laid into the flash, which a run of a stick never does."""
    try:
        offset = make_stick.esp_partition(stick)[0] * make_disk.SECTOR_BYTES
    except make_stick.StickError as error:
        raise RunError(str(error)) from None
    settings = disk_settings(stick, offset, build_dir).values
    if settings["wait-for-flash"] == "yes":
        raise RunError("the stick's settings file asks the launcher to wait for a ROM image to be laid into the "
                       "flash (wait-for-flash=yes), which a run of a stick does not do: set wait-for-flash=no in "
                       "its \\EFI\\diags\\launcher.cfg")
    if firmware.serial_port:
        return offset, set()
    earlier = report_names(stick, offset)
    if settings["machine-lines"] != MACHINE_LINES:
        progress.say("the stick writes its machine lines to a serial port only, which %s does not offer: "
                     "the results are read from the report pair it saves" % firmware.title)
    return offset, earlier
