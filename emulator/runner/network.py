"""A boot from the network: a machine without a disk whose firmware boots the runner's disk image from
a web server on this machine's loopback, reached through QEMU's user network, and sends its report
pair back to the same server."""

import dataclasses
import os
import shutil
import threading

from .console import Console
from .disks import build_lock, new_disk
from .outcome import RunError
from .progress import Progress
from .qemu import run_qemu
from .report import REPORT_COPIES, report_text
from .web_server import REPORTS, WebServer


# The name of the disk image on the server, and its size: the smallest that holds a FAT32 file system
# (a stick's 64 MiB would only take longer to download).
IMAGE_NAME = "diags.img"
IMAGE_MIB = 36
# The MAC address of a machine when none is given (QEMU's own default).
DEFAULT_MAC = "52:54:00:12:34:56"
# The network boot program on the TFTP server (for --network pxe), and the folder the runner serves by TFTP.
NETBOOT_NAME = "netboot.efi"
TFTP_FOLDER = "tftp"
# Where a report pair saved on the RAM disk goes: nowhere once the machine is off.
RAM_DISK_NOTE = "on the RAM disk the firmware made of the image, gone with it at power-off"
# The server's reports folder as the run's log folder keeps it.
SERVER_REPORTS = "server-reports"
# The HTTP statuses with which a report file arrived.
ARRIVED = "arrived"


def boot_from_network(options, work, vars_copy, sign, log_dir, log, timeout, progress):
    """Serves the runner's disk for the Options from a web server of the run's in `work`, its settings
    sending the report pair back to the server's reports folder, and boots a machine without a disk
    from it once (in `options.firmware`, with the variable store `vars_copy`), as run_qemu does; the
    server is stopped when the boot ends, however it ends, and what it took is kept in `log_dir` as
    SERVER_REPORTS. Returns the QemuRun and the folder that holds what the server took."""
    server = WebServer(os.path.join(work, "server"))
    with server:
        tftp_root = None
        if options.network == "pxe":
            tftp_root = os.path.join(work, TFTP_FOLDER)
            os.mkdir(tftp_root)
            serve_disk(server, options, sign, log_dir, folder=tftp_root)
            with build_lock(options.build_dir):
                shutil.copyfile(os.path.join(options.firmware.images(options.build_dir), "Netboot.efi"),
                                os.path.join(tftp_root, NETBOOT_NAME))
            progress.say("serving %s and %s by QEMU's TFTP server, reports to %s (%s on this machine)"
                         % (NETBOOT_NAME, IMAGE_NAME, server.guest_url(REPORTS + "/"), server.host_url()))
        else:
            serve_disk(server, options, sign, log_dir)
            progress.say("serving %s at %s (%s on this machine)" % (IMAGE_NAME, server.guest_url(IMAGE_NAME),
                                                                    server.host_url()))
        run = boot_machine(server, options, vars_copy, work, log, timeout, progress, tftp_root=tftp_root)
    shutil.copytree(server.reports, os.path.join(log_dir, SERVER_REPORTS))
    return run, server.reports


def serve_disk(server, options, sign, log_dir, image=IMAGE_NAME, folder=None):
    """Writes the runner's disk for the Options onto the server as `image` (or into `folder` instead), its
    settings (a copy of which goes in `log_dir`) sending the report pair to the server's reports folder,
    unless the Options name another report-url."""
    if options.report_url is None:
        options = dataclasses.replace(options, report_url=server.guest_url(REPORTS + "/"))
    new_disk(os.path.join(folder or server.site, image), options, sign, False, log_dir, partitioned=IMAGE_MIB)


def boot_machine(server, options, vars_copy, work, log, timeout, progress, image=IMAGE_NAME, tftp_root=None):
    """Boots one machine without a disk from the server's `image`, or by PXE from the network boot program
    in `tftp_root` (with the image beside it), with the Options' MAC address; returns the QemuRun."""
    if options.network == "pxe":
        nic = options.firmware.network_options("pxe", NETBOOT_NAME, options.mac or DEFAULT_MAC, tftp_root)
    else:
        nic = options.firmware.network_options(options.network, server.guest_url(image), options.mac or DEFAULT_MAC)
    return run_qemu(vars_copy, None, work, log, timeout, progress, None, "plain", options.screen, options.firmware,
                    options.smbios, nic=nic)


def boot_machines(server, machines, vars_store, timeout):
    """Boots machines without a disk from the server at once, each as boot_machine does: each of
    `machines` is (Options, image, work folder, log path), the work folder new, each machine with a copy of the
    variable store `vars_store` (or None) of its own. Waits for every machine to end; returns
    [(Console, QemuRun)] in their order, the QemuRun None and the Console None for a machine whose boot
    failed, with its RunError in place of the Console."""
    results = [None] * len(machines)

    def one(index, options, image, work, log):
        try:
            vars_copy = None
            if vars_store is not None:
                vars_copy = os.path.join(work, "vars.fd")
                shutil.copyfile(vars_store, vars_copy)
            run = boot_machine(server, options, vars_copy, work, log, timeout, Progress(None), image)
            console = Console(run.console)
            console.network = options.network
            results[index] = (console, run)
        except (RunError, OSError) as error:
            results[index] = (error, None)

    threads = [threading.Thread(target=one, args=(index,) + machine) for index, machine in enumerate(machines)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def copy_uploads(console, reports, log_dir):
    """Copies the report pair that the console says arrived on the server (in its folder `reports`) beside
    the log as REPORT_COPIES; returns whether both were there."""
    names = [fields[1] for fields in console.uploads if fields[0] == ARRIVED]
    if len(names) != 2:
        return False
    for name, copy in zip(names, REPORT_COPIES):
        path = os.path.join(reports, name)
        if os.path.dirname(name) or not os.path.isfile(path):
            return False
        shutil.copyfile(path, os.path.join(log_dir, copy))
    return True


def upload_text(console):
    """Returns what became of the report files sent to the server, for the report line: both names and
    the server's answers, or why each did not arrive; None when none was sent."""
    if not console.uploads:
        return None
    if console.uploads[0][0] == "skipped":
        return "not sent to the server: " + console.uploads[0][1]
    if all(fields[0] == ARRIVED for fields in console.uploads):
        return "sent to the server as %s (%s)" % (" and ".join(fields[1] for fields in console.uploads),
                                                   ", ".join(fields[2] for fields in console.uploads))
    return "not all sent to the server: " + "; ".join(
        "%s %s" % (fields[1], "arrived (%s)" % fields[2] if fields[0] == ARRIVED else
                   "did not arrive: " + (fields[3] if len(fields) > 3 else fields[2]))
        for fields in console.uploads)


def network_report_text(console, copies):
    """Returns the line on the report pair of a network boot: where the launcher saved it, what became of
    its upload and where the runner copied what arrived (`copies`, when it did), or why it could not be
    saved (as report_text says it); None when the launcher did not get that far."""
    if console.report is None:
        return None
    if console.report[0] != "written":
        return report_text(console, ())
    text = "report: %s and %s %s" % (console.report[1], console.report[2], RAM_DISK_NOTE)
    uploaded = upload_text(console)
    if uploaded:
        text += "; " + uploaded
    if copies:
        text += ", copied to " + ", ".join(copies)
    return text
