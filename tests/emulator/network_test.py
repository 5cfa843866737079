#!/usr/bin/env python3
"""Tests of the network runs that need no boot: the --network option and what it cannot go with,
the machine's QEMU command line (a network card and no disk), and the report line of a pair left
on the RAM disk. Silent on success; prints the failures otherwise."""

import contextlib
import io
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "emulator"))
sys.path.insert(0, HERE)
import quiet_unittest  # noqa: E402
import runner  # noqa: E402
from runner import network  # noqa: E402


def option_value(command, option):
    """Returns the values that follow each `option` in a command line."""
    return [command[index + 1] for index, word in enumerate(command[:-1]) if word == option]


class NetworkOption(unittest.TestCase):
    """--network takes http; what cannot be done from the network is refused with its reason."""

    def test_http_is_taken(self):
        options = runner.options.parse(["--network", "http", "--cycles", "2", "--smbios", "type=1,serial=S"])
        self.assertEqual((options.network, options.cycles), ("http", 2))
        self.assertEqual(runner.options.parse([]).network, None)

    def test_refusals_give_their_reason(self):
        rows = [(["--network", "tftp"], "argument --network: invalid choice: 'tftp'"),
                (["--network", "http", "--firmware", "u-boot"],
                 "--network cannot be used with --firmware u-boot: U-Boot's EFI loader does not boot a disk image "
                 "over HTTP as a RAM disk"),
                (["--network", "http", "--stick", __file__, "--secure-boot", "--sign-key", __file__, "--sign-cert",
                  __file__], "--stick, --secure-boot cannot be used with --network: the machine has no disk"),
                (["--network", "http", "--flash", __file__], "--flash cannot be used with --network"),
                (["--network", "http", "--shell"], "--network: --shell boots OVMF's own shell without the launcher")]
        for argv, reason in rows:
            with self.subTest(argv=argv), contextlib.redirect_stderr(io.StringIO()) as err:
                with self.assertRaises(SystemExit) as stop:
                    runner.main(["--check-options"] + argv, prog="run.sh")
                self.assertEqual(stop.exception.code, runner.EXIT_INCOMPLETE)
                self.assertIn("run.sh: error: " + reason, err.getvalue())


class MachineWithoutDisk(unittest.TestCase):
    """The QEMU command line of a network boot."""

    def test_a_network_card_instead_of_a_disk_and_no_pxe_in_an_http_boot(self):
        url = "http://10.0.2.2:8080/diags.img"
        nic = runner.OVMF.network_options("http", url, "52:54:00:00:00:07")
        command = runner.qemu_command("/v,ars.fd", None, "/l/console.log", nic=nic)
        self.assertNotIn("-nic", command)
        self.assertEqual([value for value in option_value(command, "-drive") if "pflash" not in value], [])
        self.assertEqual(option_value(command, "-netdev"), ["user,id=net0,ipv6=off,bootfile=" + url])
        self.assertEqual(option_value(command, "-device"), ["virtio-net-pci,netdev=net0,romfile=,mac=52:54:00:00:00:07"])
        self.assertEqual(option_value(command, "-fw_cfg"), ["name=opt/org.tianocore/IPv4PXESupport,string=n",
                                                            "name=opt/org.tianocore/IPv6PXESupport,string=n"])

    def test_a_machine_with_a_disk_has_no_network_card(self):
        command = runner.qemu_command("/vars.fd", "/d/disk.img", "/l/console.log")
        self.assertEqual(option_value(command, "-nic"), ["none"])
        self.assertEqual(option_value(command, "-netdev"), [])

    def test_a_comma_in_the_boot_file_is_doubled(self):
        nic = runner.OVMF.network_options("http", "http://10.0.2.2:1/a,b.img", network.DEFAULT_MAC)
        self.assertEqual(option_value(nic, "-netdev"), ["user,id=net0,ipv6=off,bootfile=http://10.0.2.2:1/a,,b.img"])


class ReportLine(unittest.TestCase):
    """The report line of a network boot whose pair stayed on the RAM disk."""

    def test_where_the_pair_went_or_why_it_was_not_saved(self):
        saved = runner.Console("LAUNCHER|start\r\nREPORT|written|\\results\\run-0001.txt|\\results\\run-0001.json\r\n")
        self.assertEqual(network.network_report_text(saved), "report: \\results\\run-0001.txt and "
                         "\\results\\run-0001.json on the RAM disk the firmware made of the image, gone with it "
                         "at power-off")
        full = runner.Console("LAUNCHER|start\r\nREPORT|failed|checking the volume|0x8000000B|the volume is full\r\n")
        self.assertEqual(network.network_report_text(full), "report: not saved: the volume is full (0x8000000B), "
                         "while checking the volume; nothing was written on the disk")
        self.assertIsNone(network.network_report_text(runner.Console("")))


if __name__ == "__main__":
    quiet_unittest.run(__name__)
