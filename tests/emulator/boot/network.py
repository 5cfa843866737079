"""Boot cases of machines without a disk booted from a web server that the runner starts on 127.0.0.1
(or by PXE from QEMU's TFTP server), reached through QEMU's user network."""

import contextlib
import dataclasses
import io
import json
import os
import re

from emulator import runner
from emulator.runner import network, web_server
from emulator.runner.qemu import check_ended
from emulator.runner.web_server import WebServer
from tests.emulator.boot.helpers import (OK, OVMF, CaseFailure, boot, case, case_in_every_firmware_taking,
                                         check_exercised, check_finished, expect, expect_equal, module_folder,
                                         run_options)
from tools import reports
from tests.emulator.boot.stick import HARD_DRIVE_NODE, path_nodes

# Device-path nodes (type, subtype) of a disk image booted over HTTP as a RAM disk: the card's MAC
# address, IPv4, the URI it came from and the RAM disk, with the partition on it behind them.
MAC_NODE, IPV4_NODE, URI_NODE, RAM_DISK_NODE = (0x03, 0x0B), (0x03, 0x0C), (0x03, 0x18), (0x04, 0x09)

# A boot from the network downloads its image first: slower than a disk's on a busy host.
NETWORK_TIMEOUT = 200


@case_in_every_firmware_taking("--network")
def case_network_http(build_dir, log_dir, firmware=OVMF):
    """A machine with no disk boots the runner's disk image, with the firmware's architecture's images,
    over HTTP from the run's web server: the launcher runs unchanged from the RAM disk the firmware made
    of it, the module provisions the service from there, and the report pair is saved on the RAM disk."""
    console = boot(build_dir, log_dir, firmware, timeout=NETWORK_TIMEOUT, network="http")
    check_finished(console, 1)
    cycle = console.cycles[0]
    check_exercised(cycle, "?", firmware=firmware)
    expect_equal(cycle.variables.get("boot-device"), console.disk, "boot-device")
    nodes = [node[:2] for node in path_nodes(console.disk)]
    expect(all(node in nodes for node in (MAC_NODE, IPV4_NODE, URI_NODE, RAM_DISK_NODE, HARD_DRIVE_NODE)),
           "the boot device's path is not a RAM disk's behind a network card: %s" % console.disk)
    expect(nodes.index(MAC_NODE) < nodes.index(URI_NODE) < nodes.index(RAM_DISK_NODE), "node order: %s" % nodes)
    expect_equal(cycle.variables.get("boot-path"), module_folder(firmware), "boot-path")
    expect_equal(console.report[0], "written", "the report pair on the RAM disk")
    # The pair came back to the server under the card's MAC address (QEMU's machine has no serial),
    # and the runner copied it beside the log.
    expect_equal([fields[0] for fields in console.uploads], ["arrived", "arrived"], "uploads")
    expect_equal([fields[2] for fields in console.uploads], ["201", "201"], "the server's answers")
    expect(all(re.fullmatch(r"mac-525400123456-[0-9]{8}-[0-9]{6}-run-0001\.(txt|json)", fields[1])
               for fields in console.uploads), "upload names: %s" % console.uploads)
    expect_equal(json.loads(console.report_json)["run"], 1, "the uploaded JSON report's run")
    expect_equal(sorted(os.listdir(os.path.join(log_dir, network.SERVER_REPORTS))),
                 sorted(fields[1] for fields in console.uploads), "the server's folder as the run keeps it")
    return console


# The RAM disk node's type for a disk image, the virtual disk (77AB535A-45FC-624B-5560-F7B281D1F96E), in
# the byte order of a device path.
VIRTUAL_DISK_TYPE = bytes.fromhex("5A53AB77FC454B625560F7B281D1F96E")


@case_in_every_firmware_taking("--network")
def case_network_pxe(build_dir, log_dir, firmware=OVMF):
    """A machine with no disk boots by PXE: the firmware fetches the project's network boot program of its
    architecture from QEMU's TFTP server, which reads the runner's disk image by TFTP, registers it as a
    RAM disk behind the card and starts the unchanged launcher from it; the screen says what it fetched,
    and the report pair comes back to the web server."""
    console = boot(build_dir, log_dir, firmware, timeout=NETWORK_TIMEOUT, network="pxe")
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?", firmware=firmware)
    expect_equal(console.cycles[0].variables.get("boot-device"), console.disk, "boot-device")
    nodes = path_nodes(console.disk)
    kinds = [node[:2] for node in nodes]
    expect(all(node in kinds for node in (MAC_NODE, IPV4_NODE, RAM_DISK_NODE, HARD_DRIVE_NODE)) and
           URI_NODE not in kinds, "the boot device's path is not a RAM disk's behind a network card: %s" % console.disk)
    expect(kinds.index(MAC_NODE) < kinds.index(RAM_DISK_NODE) < kinds.index(HARD_DRIVE_NODE), "node order: %s" % kinds)
    ram_disk = nodes[kinds.index(RAM_DISK_NODE)][2]
    expect_equal(ram_disk[16:32], VIRTUAL_DISK_TYPE, "the RAM disk's type")
    start, end = int.from_bytes(ram_disk[:8], "little"), int.from_bytes(ram_disk[8:16], "little")
    expect_equal(end - start + 1, network.IMAGE_MIB << 20, "the RAM disk's size")
    plain = runner.console.ESCAPE.sub("", console.text)
    for line in ("Fetching diags.img by TFTP from 10.0.2.2\r\n", "Fetched diags.img (%d KiB)\r\n" % (network.IMAGE_MIB << 10),
                 "Starting \\%s from the RAM disk\r\n" % firmware.boot_file.replace("/", "\\")):
        expect(line in plain, "the screen does not say %r" % line)
    expect_equal(console.report[0], "written", "the report pair on the RAM disk")
    expect_equal([fields[0] for fields in console.uploads], ["arrived", "arrived"], "uploads")
    expect_equal(sorted(os.listdir(os.path.join(log_dir, network.SERVER_REPORTS))),
                 sorted(fields[1] for fields in console.uploads), "the server's folder as the run keeps it")
    return console

# The fleet: five machines told apart by their MAC addresses and SMBIOS serial numbers.
FLEET = [("52:54:00:00:00:%02X" % number, "FLEET-%d" % number) for number in range(1, 6)]
# Seven machines booting at once on a busy host take longer than one.
FLEET_TIMEOUT = 240


def check_told_why(console, fate, what):
    """Checks a machine whose uploads did not arrive: its run ended as usual with the pair saved, each
    file's line says `fate` and why, and its screen said so."""
    check_finished(console, 1)
    expect_equal(console.report[0], "written", what + ": the report pair saved")
    expect_equal([fields[0] for fields in console.uploads], [fate, fate], what + ": uploads")
    expect(all(len(fields) == 4 and fields[3] for fields in console.uploads), what + ": reasons: %s" % console.uploads)
    plain = runner.console.ESCAPE.sub("", console.text)
    expect(" The report did not reach the server:" in plain and " The report pair on this disk is whole." in plain,
           what + ": the screen does not say why")


@case
def case_network_fleet(build_dir, log_dir):
    """Five machines boot at once from one server: every report pair arrives under names of its own, none
    written over another, and tools/reports.py on the server's folder shows the five machines. At the
    same time one machine sends its reports to a server that is down (a port where nothing listens), and
    one to a server whose reports folder is read-only: both runs end as usual, their screens say why, and
    their pairs are saved."""
    options = runner.Options(build_dir, timeout=FLEET_TIMEOUT, network="http")
    vars_store = options.firmware.variable_store()
    machines, refused_machine = [], None
    with WebServer(os.path.join(log_dir, "server")) as server, \
            WebServer(os.path.join(log_dir, "read-only server")) as read_only:
        for folder in ("diags", "down", "read-only"):
            os.makedirs(os.path.join(log_dir, folder))
        network.serve_disk(server, options, None, os.path.join(log_dir, "diags"))
        down = dataclasses.replace(options, report_url="http://%s:%d/reports/" % (web_server.GUEST_HOST,
                                                                                 web_server.free_port()))
        network.serve_disk(server, down, None, os.path.join(log_dir, "down"), image="down.img")
        network.serve_disk(read_only, options, None, os.path.join(log_dir, "read-only"))
        os.chmod(read_only.reports, 0o555)
        for index, (mac, serial) in enumerate(FLEET + [("52:54:00:00:00:10", "DOWN"), ("52:54:00:00:00:11", "RO")]):
            machine = dataclasses.replace(options, mac=mac, smbios=("type=1,serial=" + serial,))
            work = os.path.join(log_dir, "machine-%d" % (index + 1))
            os.makedirs(work)
            machines.append((machine, "down.img" if serial == "DOWN" else network.IMAGE_NAME, work,
                             os.path.join(work, "console.log")))
        refused_machine = machines.pop()
        results = network.boot_machines(server, machines, vars_store, FLEET_TIMEOUT)
        results += network.boot_machines(read_only, [refused_machine], vars_store, FLEET_TIMEOUT)
        os.chmod(read_only.reports, 0o755)
    for (console, run), (machine, _, _, log) in zip(results, machines + [refused_machine]):
        if run is None:
            raise CaseFailure("%s: %s" % (machine.smbios[0], console))
        check_ended(run, log, FLEET_TIMEOUT, console.started)

    for (console, _), (mac, serial) in zip(results, FLEET):
        check_finished(console, 1)
        check_exercised(console.cycles[0], "?")
        expect_equal([fields[:1] + fields[2:] for fields in console.uploads], [("arrived", "201")] * 2,
                     serial + ": uploads")
        for fields, extension in zip(console.uploads, ("txt", "json")):
            expect(re.fullmatch(r"serial-%s-[0-9]{8}-[0-9]{6}-run-0001\.%s" % (serial, extension), fields[1]),
                   "%s: the name %s" % (serial, fields[1]))
            with open(os.path.join(server.reports, fields[1]), encoding="ascii") as handle:
                text = handle.read()
            if extension == "json":
                expect_equal(json.loads(text)["machine"]["system"]["serial"], serial, "the serial of " + fields[1])
    names = sorted(os.listdir(server.reports))
    expect_equal(len(names), 2 * len(FLEET), "the files on the server: %s" % names)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = reports.main([server.reports])
    summary = out.getvalue()
    with open(os.path.join(log_dir, "runs.txt"), "w") as handle:
        handle.write(summary)
    expect_equal((status, err.getvalue()), (reports.EXIT_RUN_FAILED, ""), "the summary's status and errors")
    expect("runs: %d (0 passed, %d failed, 0 no results)\n" % (len(FLEET), len(FLEET)) in summary,
           "the counts:\n" + summary)
    for _, serial in FLEET:
        expect("(serial %s): failed in " % serial in summary, "%s is not among the latest failures:\n%s" %
               (serial, summary))

    check_told_why(results[len(FLEET)][0], "failed", "the machine whose server is down")
    check_told_why(results[len(FLEET) + 1][0], "refused", "the machine whose server's folder is read-only")
    expect_equal(os.listdir(read_only.reports), [], "the read-only folder")


# What Debian's OVMF answers LoadImage of a file by a path that ends in an IPv4 and a file-path node
# behind a network card: it loads no file that way.
EFI_NOT_FOUND = "0x8000000E"


@case
def case_module_network_path(build_dir, log_dir):
    """The launcher loads the module from memory under the path of a network boot (the card's path, an
    IPv4 node and a file-path node): the module records the card's path as "boot-device", finds a
    MAC-address node in what it wrote and writes "boot-device" again with the IPv4 node joined behind
    it (so both writes show in the second's value); "boot-path" comes from the file-path node; the
    service's load by the joined path finds no file in this firmware, and the entry point returns that
    status, with nothing registered. With the service loaded first, the module provisions nothing and
    the tests run."""
    console, _ = runner.boot(run_options(build_dir, module_as_network_boot=True), os.path.join(log_dir, "provisioning"))
    check_finished(console, 1)
    cycle = console.cycles[0]
    expect_equal((cycle.load, cycle.entry), (OK, EFI_NOT_FOUND), "the module's load and entry point")
    nodes = path_nodes(cycle.variables.get("boot-device", ""))
    expect(len(nodes) >= 2 and nodes[-2][:2] == MAC_NODE, "boot-device does not hold the card's path: %s" % nodes)
    expect_equal(nodes[-1], (0x03, 0x0C, bytes(15)), "the IPv4 node joined behind the card's path")
    expect_equal(cycle.variables.get("boot-path"), "/EFI/diags/", "boot-path from the file-path node")
    expect_equal(cycle.variables.get("TestSupport", "absent"), "absent", "the service's reference count")
    expect_equal(cycle.results, [], "results of a module without the service")

    console, _ = runner.boot(run_options(build_dir, module_as_network_boot=True, preload_service=True),
                             os.path.join(log_dir, "preloaded"))
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?")
    expect_equal(console.cycles[0].variables.get("boot-device", "absent"), "absent",
                 "boot-device with the service running")
