"""Boot cases of machines without a disk booted from a web server that the runner starts on 127.0.0.1,
reached through QEMU's user network."""

import json
import os
import re

from emulator import runner
from tests.emulator.boot.helpers import case, check_exercised, check_finished, expect, expect_equal, run_options
from tests.emulator.boot.stick import HARD_DRIVE_NODE, path_nodes

# Device-path nodes (type, subtype) of a disk image booted over HTTP as a RAM disk: the card's MAC
# address, IPv4, the URI it came from and the RAM disk, with the partition on it behind them.
MAC_NODE, IPV4_NODE, URI_NODE, RAM_DISK_NODE = (0x03, 0x0B), (0x03, 0x0C), (0x03, 0x18), (0x04, 0x09)


@case
def case_network_http(build_dir, log_dir):
    """A machine with no disk boots the runner's disk image over HTTP from the run's web server: the
    launcher runs unchanged from the RAM disk the firmware made of it, the module provisions the service
    from there, and the report pair is saved on the RAM disk."""
    console, _ = runner.boot(run_options(build_dir, network="http"), log_dir)
    check_finished(console, 1)
    cycle = console.cycles[0]
    check_exercised(cycle, "?")
    expect_equal(cycle.variables.get("boot-device"), console.disk, "boot-device")
    nodes = [node[:2] for node in path_nodes(console.disk)]
    expect(all(node in nodes for node in (MAC_NODE, IPV4_NODE, URI_NODE, RAM_DISK_NODE, HARD_DRIVE_NODE)),
           "the boot device's path is not a RAM disk's behind a network card: %s" % console.disk)
    expect(nodes.index(MAC_NODE) < nodes.index(URI_NODE) < nodes.index(RAM_DISK_NODE), "node order: %s" % nodes)
    expect_equal(cycle.variables.get("boot-path"), "/EFI/diags/", "boot-path")
    expect_equal(console.report[0], "written", "the report pair on the RAM disk")
    # The pair came back to the server under the card's MAC address (QEMU's machine has no serial),
    # and the runner copied it beside the log.
    expect_equal([fields[0] for fields in console.uploads], ["arrived", "arrived"], "uploads")
    expect_equal([fields[2] for fields in console.uploads], ["201", "201"], "the server's answers")
    expect(all(re.fullmatch(r"mac-525400123456-[0-9]{8}-[0-9]{6}-run-0001\.(txt|json)", fields[1])
               for fields in console.uploads), "upload names: %s" % console.uploads)
    with open(os.path.join(log_dir, "report.json"), encoding="ascii") as handle:
        report = json.load(handle)
    expect_equal(report["run"], 1, "the uploaded JSON report's run")
