"""A boot from the network: a machine without a disk whose firmware boots the runner's disk image from
a web server on this machine's loopback, reached through QEMU's user network."""

import os

from .disks import new_disk
from .qemu import run_qemu
from .report import report_text
from .web_server import WebServer


# The name of the disk image on the server.
IMAGE_NAME = "diags.img"
# The MAC address of a machine when none is given (QEMU's own default).
DEFAULT_MAC = "52:54:00:12:34:56"
# Where a report pair saved on the RAM disk goes: nowhere once the machine is off.
RAM_DISK_NOTE = "on the RAM disk the firmware made of the image, gone with it at power-off"


def boot_from_network(options, work, vars_copy, sign, log_dir, log, timeout, progress):
    """Serves the runner's disk for the Options from a web server of the run's in `work` and boots a
    machine without a disk from it once (in `options.firmware`, with the variable store `vars_copy`),
    as run_qemu does; the server is stopped when the boot ends, however it ends. Returns the QemuRun."""
    server = WebServer(os.path.join(work, "server"))
    os.makedirs(server.site)
    new_disk(os.path.join(server.site, IMAGE_NAME), options, sign, False, log_dir, partitioned=True)
    with server:
        progress.say("serving %s at %s (%s on this machine)" % (IMAGE_NAME, server.guest_url(IMAGE_NAME),
                                                                server.host_url()))
        nic = options.firmware.network_options(options.network, server.guest_url(IMAGE_NAME),
                                               options.mac or DEFAULT_MAC)
        return run_qemu(vars_copy, None, work, log, timeout, progress, None, "plain", options.screen,
                        options.firmware, options.smbios, nic=nic)


def network_report_text(console):
    """Returns the line on the report pair of a network boot that was not uploaded: where the launcher
    saved it, or why it could not (as report_text says it); None when the launcher did not get that far."""
    if console.report is None:
        return None
    if console.report[0] == "written":
        return "report: %s and %s %s" % (console.report[1], console.report[2], RAM_DISK_NOTE)
    return report_text(console, ())
