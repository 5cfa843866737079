#!/usr/bin/env python3
"""Tests of a boot from the network that need no boot: the report line of a pair left on the RAM
disk, and what the runner serves to a machine of each architecture. Silent on success; prints the
failures otherwise."""

import os
import tempfile
import unittest
from unittest import mock

from emulator import make_disk, make_stick, runner
from emulator.runner import network
from emulator.runner.progress import Progress
from tests.emulator import quiet_unittest


class ReportLine(unittest.TestCase):
    """The report line of a network boot: the pair on the RAM disk, and what became of its upload."""

    def test_where_the_pair_went_what_reached_the_server_or_why_it_was_not_saved(self):
        saved = "LAUNCHER|start\r\nREPORT|written|\\results\\run-0001.txt|\\results\\run-0001.json\r\n"
        ram = "report: \\results\\run-0001.txt and \\results\\run-0001.json on the RAM disk the firmware made of " \
              "the image, gone with it at power-off"
        rows = [
            ("", (), ram),
            ("UPLOAD|arrived|a.txt|201\r\nUPLOAD|arrived|a.json|201\r\n", ("/l/report.txt", "/l/report.json"),
             ram + "; sent to the server as a.txt and a.json (201, 201), copied to /l/report.txt, /l/report.json"),
            ("UPLOAD|arrived|a.txt|201\r\nUPLOAD|refused|a.json|409|the server answered 409\r\n", (),
             ram + "; not all sent to the server: a.txt arrived (201); a.json did not arrive: the server answered 409"),
            ("UPLOAD|failed|a.txt|0x80000012|no answer\r\nUPLOAD|failed|a.json|0x80000012|no answer\r\n", (),
             ram + "; not all sent to the server: a.txt did not arrive: no answer; a.json did not arrive: no answer"),
            ("UPLOAD|skipped|the report pair is not saved on this disk\r\n", (),
             ram + "; not sent to the server: the report pair is not saved on this disk"),
        ]
        for lines, copies, wanted in rows:
            with self.subTest(lines=lines):
                self.assertEqual(network.network_report_text(runner.Console(saved + lines), copies), wanted)
        full = runner.Console("LAUNCHER|start\r\nREPORT|failed|checking the volume|0x8000000B|the volume is full\r\n")
        self.assertEqual(network.network_report_text(full, ()), "report: not saved: the volume is full (0x8000000B), "
                         "while checking the volume; nothing was written on the disk")
        self.assertIsNone(network.network_report_text(runner.Console(""), ()))


class UploadCopies(unittest.TestCase):
    """Only the pair the console says arrived is copied off the server's folder, and only from it."""

    def test_the_pair_that_arrived_is_copied_beside_the_log(self):
        with tempfile.TemporaryDirectory() as scratch:
            reports, log_dir = os.path.join(scratch, "reports"), os.path.join(scratch, "log")
            os.makedirs(reports)
            os.makedirs(log_dir)
            for name in ("a.txt", "a.json"):
                with open(os.path.join(reports, name), "w") as handle:
                    handle.write(name)
            rows = [("UPLOAD|arrived|a.txt|201\r\nUPLOAD|arrived|a.json|201\r\n", True),
                    ("UPLOAD|arrived|a.txt|201\r\nUPLOAD|refused|a.json|409|x\r\n", False),
                    ("UPLOAD|arrived|../a.txt|201\r\nUPLOAD|arrived|a.json|201\r\n", False),
                    ("UPLOAD|arrived|b.txt|201\r\nUPLOAD|arrived|a.json|201\r\n", False)]
            for lines, copied in rows:
                with self.subTest(lines=lines):
                    for name in runner.REPORT_COPIES:
                        if os.path.exists(os.path.join(log_dir, name)):
                            os.remove(os.path.join(log_dir, name))
                    console = runner.Console("LAUNCHER|start\r\n" + lines)
                    self.assertEqual(network.copy_uploads(console, reports, log_dir), copied)
                    if copied:
                        with open(os.path.join(log_dir, "report.json")) as handle:
                            self.assertEqual(handle.read(), "a.json")


class ServedSet(unittest.TestCase):
    """A network boot serves the images of the firmware's architecture: the network boot program by TFTP,
    and the disk image whose removable-media boot file is that architecture's launcher."""

    def test_each_firmware_gets_its_own_architecture(self):
        rows = [("ovmf", "image", "EFI/BOOT/BOOTIA32.EFI"), ("ovmf-x64", "image-x64", "EFI/BOOT/BOOTX64.EFI")]
        with tempfile.TemporaryDirectory(prefix="a b,c ") as build:
            # Each image a file of its own bytes, told apart by architecture.
            for folder in ("image", "image-x64"):
                os.makedirs(os.path.join(build, folder))
                for name in ("Launcher.efi", "BootRom.efi", "TestSupport.efi", "DoNothing.efi", "Netboot.efi"):
                    with open(os.path.join(build, folder, name), "wb") as handle:
                        handle.write(("%s/%s" % (folder, name)).encode())
            for firmware, folder, boot_file in rows:
                with self.subTest(firmware=firmware), tempfile.TemporaryDirectory() as work:
                    served = {}

                    def boot(vars_copy, disk, work_dir, log, timeout, progress, *rest, **named):
                        tftp = os.path.join(work_dir, network.TFTP_FOLDER)
                        image = os.path.join(tftp, network.IMAGE_NAME)
                        offset = make_stick.esp_partition(image)[0] * make_disk.SECTOR_BYTES
                        launcher = make_disk.fat_tool(image, offset, "mtype", "::/" + boot_file)
                        with open(os.path.join(tftp, network.NETBOOT_NAME), "rb") as handle:
                            served.update(netboot=handle.read(), launcher=launcher.stdout, nic=named["nic"])
                        return None

                    options = runner.Options(build, firmware=runner.FIRMWARE[firmware], network="pxe")
                    with mock.patch.object(network, "run_qemu", boot):
                        network.boot_from_network(options, work, None, None, work, os.path.join(work, "log"), 10,
                                                  Progress(None))
                    self.assertEqual((served["netboot"], served["launcher"]),
                                     (("%s/Netboot.efi" % folder).encode(), ("%s/Launcher.efi" % folder).encode()))
                    self.assertIn("bootfile=" + network.NETBOOT_NAME, " ".join(served["nic"]))


if __name__ == "__main__":
    quiet_unittest.run(__name__)
