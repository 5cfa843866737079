"""Boot cases of machines without a disk booted from a web server that the runner starts on 127.0.0.1,
reached through QEMU's user network."""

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
