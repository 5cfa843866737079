"""The disks the runner boots: the lock on the build's images they are made from, and what a
stick's settings file says."""

import contextlib
import fcntl
import os

import make_disk

from .options import MACHINE_LINES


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


def lines_on_console(disk, offset):
    """Returns whether the settings file on the disk sends the machine lines to the console output
    where the firmware offers no serial port."""
    result = make_disk.fat_tool(disk, offset, "mtype", "::/" + make_disk.SETTINGS_PATH)
    wanted = "machine-lines=" + MACHINE_LINES
    return result.returncode == 0 and wanted in result.stdout.decode("latin-1").replace("\r", "").split("\n")
