#!/usr/bin/env python3
"""Tests of the runner's QEMU command line and of the emulator's ends: the time limit, a firmware
that has given up or keeps the machine on, a stop as the emulator starts; with a fake emulator.
Silent on success; prints the failures otherwise."""

import contextlib
import io
import os
import signal
import subprocess
import tempfile
import time
import unittest
from unittest import mock

from emulator import runner
from tests.emulator import quiet_unittest
from tests.support.fake_qemu import (FAKE_QEMU_MONITORED, FAKE_QEMU_REFUSING, FAKE_UBOOT_GIVING_UP,
                                     FAKE_UBOOT_STAYING_ON, FAKE_UBOOT_WRITING, FakeEmulatorCase)


class QemuCommand(unittest.TestCase):
    """QEMU's command line holds the paths, the values and the devices of the options, in QEMU's syntax."""

    def test_qemu_paths_escape_commas(self):
        command = runner.qemu_command("/tmp/a,b/vars.fd", "/tmp/d.img", "/tmp/c,d/log")
        self.assertIn("if=pflash,format=raw,unit=1,file=/tmp/a,,b/vars.fd", command)
        self.assertIn("file,id=console,path=/tmp/c,,d/log", command)
        self.assertIn("-nic", command)
        self.assertIn("-no-reboot", command)

    def test_smbios_values_reach_qemu_as_given(self):
        values = ("type=0,vendor=A,,B", "type=1,serial=S,uuid=01020304-0506-0708-090A-0B0C0D0E0F10")
        command = runner.qemu_command("/v.fd", "/s.img", "/log", smbios=values)
        self.assertEqual([command[index + 1] for index, option in enumerate(command) if option == "-smbios"],
                         list(values))
        self.assertNotIn("-smbios", runner.qemu_command("/v.fd", "/s.img", "/log"))
        with contextlib.redirect_stdout(io.StringIO()):
            options = runner.options.parse(["--smbios", values[0], "--smbios", values[1]])
        self.assertEqual(options.smbios, values)

    def test_how_the_stick_is_attached(self):
        rows = [("usb", "if=none,id=stick,format=raw,file=/s,,t.img", "usb-storage,bus=xhci.0,drive=stick"),
                ("usb-read-only", "if=none,id=stick,format=raw,readonly=on,file=/s,,t.img",
                 "usb-storage,bus=xhci.0,drive=stick"),
                ("sata", "if=none,id=stick,format=raw,file=/s,,t.img", "ide-hd,bus=ide.0,drive=stick")]
        for attach, drive, device in rows:
            with self.subTest(attach=attach):
                command = runner.qemu_command("/v.fd", "/s,t.img", "/log", 7, attach, True)
                self.assertIn(drive, command)
                self.assertIn(device, command)
                self.assertIn("socket,id=monitor,fd=7", command)
                self.assertEqual(command[command.index("-mon") + 1], "chardev=monitor,mode=control")
                self.assertIn("VGA", command)
        self.assertNotIn("VGA", runner.qemu_command("/v.fd", "/s.img", "/log"))

    def test_how_u_boot_is_given_the_stick_and_the_screen(self):
        uboot = runner.FIRMWARE["u-boot"]
        rows = [("plain", "ide-hd,bus=ide.0,drive=stick"), ("sata", "ide-hd,bus=ide.0,drive=stick"),
                ("usb", "usb-storage,bus=ehci.0,drive=stick"), ("usb-read-only", "usb-storage,bus=ehci.0,drive=stick")]
        for attach, device in rows:
            with self.subTest(attach=attach), mock.patch.object(uboot, "ROM", "/u,b/u-boot.rom"):
                command = runner.qemu_command(None, "/s,t.img", "/log", 7, attach, True, uboot)
                self.assertEqual(command[command.index("-bios") + 1], "/u,,b/u-boot.rom")
                self.assertNotIn("-global", command)
                self.assertFalse(any("pflash" in option for option in command))
                self.assertIn(device, command)
                # No xHCI driver, and PCI 00:01.0 stays free: EHCI and the graphics card take fixed slots.
                self.assertEqual("usb-ehci,id=ehci,addr=5" in command, attach.startswith("usb"))
                self.assertNotIn("qemu-xhci,id=xhci", command)
                self.assertIn("VGA,addr=2", command)
                self.assertNotIn("VGA", command)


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
        nic = runner.OVMF.network_options("http", "http://10.0.2.2:1/a,b.img", "52:54:00:12:34:56")
        self.assertEqual(option_value(nic, "-netdev"), ["user,id=net0,ipv6=off,bootfile=http://10.0.2.2:1/a,,b.img"])


def option_value(command, option):
    """Returns the values that follow each `option` in a command line."""
    return [command[index + 1] for index, word in enumerate(command[:-1]) if word == option]


class MonitorReady(unittest.TestCase):
    """The monitor is asked only once QEMU has greeted on it, and finding that out waits for nothing."""

    def test_a_monitor_not_greeted_on_is_not_waited_for(self):
        monitor = runner.qemu.Monitor()
        self.addCleanup(monitor.close)
        started = time.monotonic()
        self.assertFalse(monitor.ready())
        self.assertLess(time.monotonic() - started, 1, "the look at the monitor waited for its greeting")
        monitor.peer.sendall(b'{"QMP": {}}\n')
        self.assertTrue(monitor.ready())
        self.assertEqual(monitor.socket.gettimeout(), 10, "the monitor's time-out for its commands")


class EmulatorEnds(FakeEmulatorCase):
    """The emulator is stopped at the time limit, at once when the firmware has given up or keeps the machine on,
    and when the run is stopped as it starts; none is started for a run that cannot save its screen."""

    def test_hung_emulator_is_stopped_at_the_time_limit(self):
        self._fake_qemu_here()
        with self.assertRaises(runner.RunError) as stop:
            runner.boot(runner.Options(self.build, timeout=1), os.path.join(self.work, "logs"))
        self.assertIn("did not power off within 1 s", str(stop.exception))
        self._assert_boot_left_nothing()
        self.assertTrue(os.path.isfile(os.path.join(self.work, "logs", "console.log")))

    def test_firmware_waiting_at_its_boot_menu_ends_the_run_at_once(self):
        self._fake_qemu_here(FAKE_QEMU_REFUSING)
        self.addCleanup(os.environ.pop, "FAKE_QEMU_STATUS")
        rows = [("Access Denied", "the firmware refused the boot file \\EFI\\BOOT\\BOOTIA32.EFI (Access Denied)"),
                ("Not Found", "the firmware found nothing to boot and waits at its boot menu")]
        for status, wanted in rows:
            with self.subTest(status=status):
                os.environ["FAKE_QEMU_STATUS"] = status
                started = time.monotonic()
                with self.assertRaises(runner.RunError) as stop:
                    runner.boot(runner.Options(self.build, timeout=60), os.path.join(self.work, "logs"))
                self.assertLess(time.monotonic() - started, 30, "the run waited for the time limit")
                self.assertIn(wanted, str(stop.exception))
                self._assert_boot_left_nothing()

    def test_ovmf_starting_its_shell_ends_the_run_at_once(self):
        # OVMF falls to its own shell when the disk holds no boot file (its FAT unreadable, or the file
        # deleted): the run ends as soon as it starts the shell, or shows its prompt, not at the time limit.
        self._fake_qemu_here(FAKE_UBOOT_WRITING)
        self.addCleanup(os.environ.pop, "FAKE_UBOOT_SERIAL")
        failed = ('BdsDxe: failed to load Boot0001 "UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1" from '
                  'PciRoot(0x0)/Pci(0x1,0x0)/USB(0x0,0x0): Not Found\r\n')
        starting = ('BdsDxe: starting Boot0002 "EFI Internal Shell" from Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/'
                    'FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)\r\n')
        banner = "\x1b[2J\x1b[01;01H\x1b[01;01HUEFI Interactive Shell v2.2\r\nEDK II\r\n"
        prompt = ("to continue.\r\n\x1b[11;01H\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40m")
        no_boot_file = "the firmware found no boot file on the %s (it started its shell) (OVMF (IA32)): no results"
        rows = [("usb", failed + starting + banner, 60, no_boot_file % "stick"),
                ("sata", prompt, 60, no_boot_file % "stick"),
                ("plain", failed + starting + banner + prompt, 60, no_boot_file % "disk"),
                # With Secure Boot on, the shell may be refused and the disk booted next.
                ("usb", starting + starting.replace("starting", "failed to start").replace("\r\n", ": Security "
                 "Violation\r\n") + "LAUNCHER|start\r\n", 2, "did not power off within 2 s"),
                # The launcher's own words are not the shell.
                ("usb", "LAUNCHER|start\r\nFAILED|Shell> |0x80000001\r\n", 2, "did not power off within 2 s")]
        disk = os.path.join(self.work, "stick.img")
        log = os.path.join(self.work, "console.log")
        for attach, serial, timeout, wanted in rows:
            with self.subTest(attach=attach, serial=serial):
                os.environ["FAKE_UBOOT_SERIAL"] = serial
                started = time.monotonic()
                with tempfile.TemporaryDirectory(dir=self.temp) as work:
                    run = runner.qemu.run_qemu(os.path.join(self.work, "vars.fd"), disk, work, log, timeout,
                                               runner.progress.Progress(None), attach=attach)
                with self.assertRaises(runner.RunError) as stop:
                    runner.qemu.check_ended(run, log, timeout)
                self.assertLess(time.monotonic() - started, 30, "the run waited for the time limit")
                self.assertIn(wanted, str(stop.exception))
                self._assert_boot_left_nothing()

    def test_a_full_disk_under_the_stick_ends_the_run_at_once(self):
        # A stick image whose blocks are not all taken yet, on a disk that is full: QEMU stops the machine
        # when the firmware writes to it, and its monitor says why.
        self._fake_qemu_here(FAKE_QEMU_MONITORED)
        self.addCleanup(os.environ.pop, "FAKE_QMP_STATUS")
        disk = os.path.join(self.work, "full", "stick.img")
        log = os.path.join(self.work, "console.log")
        rows = [("io-error", 60, "the disk holding %s is full: the emulator stopped" % disk),
                ("running", 3, "did not power off within 3 s"),
                # Stopped for another reason (a debugger, say), the machine is left to the time limit.
                ("paused", 3, "did not power off within 3 s")]
        for status, timeout, wanted in rows:
            with self.subTest(status=status):
                os.environ["FAKE_QMP_STATUS"] = status
                started = time.monotonic()
                with tempfile.TemporaryDirectory(dir=self.temp) as work:
                    run = runner.qemu.run_qemu(os.path.join(self.work, "vars.fd"), disk, work, log, timeout,
                                               runner.progress.Progress(None), attach="usb")
                with self.assertRaises(runner.RunError) as stop:
                    runner.qemu.check_ended(run, log, timeout, started=True)
                self.assertLess(time.monotonic() - started, 30, "the run waited for the time limit")
                self.assertIn(wanted, str(stop.exception))
                self._assert_boot_left_nothing()

    def test_u_boot_ends_at_once_after_the_power_off_and_at_its_prompt(self):
        uboot = self._fake_u_boot_here(FAKE_UBOOT_STAYING_ON)
        started = time.monotonic()
        console, _ = runner.boot(runner.Options(self.build, timeout=60, firmware=uboot),
                                 os.path.join(self.work, "logs"))
        self.assertLess(time.monotonic() - started, 30, "the run waited for the time limit")
        self.assertTrue(console.stayed_on)
        self.assertEqual((console.done_as, console.firmware), ("power-off", uboot))
        self._assert_boot_left_nothing()
        with open(self.qemu, "w") as handle:
            handle.write(FAKE_UBOOT_GIVING_UP)
        started = time.monotonic()
        with self.assertRaises(runner.RunError) as stop:
            runner.boot(runner.Options(self.build, timeout=60, firmware=uboot), os.path.join(self.work, "logs"))
        self.assertLess(time.monotonic() - started, 30, "the run waited for the time limit")
        self.assertIn("found nothing to boot and waits at its boot menu or prompt (U-Boot's EFI loader "
                      "(qemu-x86)): no results", str(stop.exception))
        self._assert_boot_left_nothing()

    def test_u_boot_without_machine_lines_ends_at_once_and_says_why(self):
        # U-Boot copies the launcher's screen to its serial port: a launcher that writes no machine
        # lines there is done when its screen says so, and the screen tells why it gave no results.
        # U-Boot passing over the disk to its other devices (some time out only after a minute) ends
        # the run as its prompt does.
        uboot = self._fake_u_boot_here(FAKE_UBOOT_WRITING)
        self.addCleanup(os.environ.pop, "FAKE_UBOOT_SERIAL")
        booted = "Found EFI removable media binary efi/boot/bootia32.efi\r\nBooting /efi\\boot\\bootia32.efi\r\n"
        title = "\x1b[0;37;40m\x1b[2J\x1b[1;1H\x1b[1;37;44m Boot ROM diagnostics\r\r\n\x1b[0;37;40m Starting.\r\r\n"
        warn = "\x1b[1;33;40m"
        wait_key = "\x1b[0;37;40m\r\r\n\x1b[1;37;40m Press any key to return to the firmware.\r\r\n\x1b[0;37;40m"
        power_off = "\r\r\n The machine powers off now.\r\r\n"
        rows = [
            ("settings refused", booted + title + warn + " The settings file \\EFI\\diags\\launcher.cfg was refused:"
             "\r\r\n" + warn + "   line 19: key given twice\r\r\n" + warn + " The run stopped: bad settings file"
             "\r\r\n" + wait_key, 60,
             "the launcher wrote no machine lines, and its screen says: the settings file "
             "\\EFI\\diags\\launcher.cfg was refused (line 19: key given twice), so the run stopped: no results"),
            ("settings unread", booted + title + warn + " The run stopped: cannot read \\EFI\\diags\\launcher.cfg"
             "\r\r\n" + power_off, 60,
             "its screen says: the run stopped: cannot read \\EFI\\diags\\launcher.cfg: no results"),
            ("report not saved", booted + title + " The report could not be saved: device error (0x80000007)\r\r\n"
             + warn + " while writing the text report\r\r\n" + wait_key, 60,
             "its screen says: the report could not be saved: device error (0x80000007); the results are only on "
             "its screen, copied in the console log: no results"),
            ("done, no reason, no report", booted + title + power_off, 60,
             "though its screen says it is done, no new report pair is on the disk: no results"),
            ("no boot file", "Scanning scsi 0:1...\r\nBootOrder not defined\r\nEFI boot manager: Cannot load any "
             "image\r\nDevice 0: unknown device\r\n", 60,
             "the firmware found no boot file \\EFI\\BOOT\\BOOTIA32.EFI on the disk and went on to its other "
             "devices (U-Boot's EFI loader (qemu-x86)): no results"),
            ("boot file would not start", booted + "No UEFI binary known at 0x1000000\r\nEFI LOAD FAILED: "
             "continuing...\r\n", 60,
             "the firmware could not start the boot file \\EFI\\BOOT\\BOOTIA32.EFI, or it returned, and went on"),
            # Still on the disk: its second partition is scanned next; the time limit ends this one.
            ("next partition", "Scanning usb 0:1...\r\nEFI boot manager: Cannot load any image\r\n"
             "Scanning usb 0:2...\r\n", 2, "did not power off within 2 s"),
            # A launcher that writes machine lines is left to them, whatever its screen says.
            ("machine lines", booted + "LAUNCHER|start\r\n" + title + wait_key, 2, "did not power off within 2 s"),
        ]
        for name, serial, timeout, wanted in rows:
            with self.subTest(name):
                os.environ["FAKE_UBOOT_SERIAL"] = serial
                started = time.monotonic()
                with self.assertRaises(runner.RunError) as stop:
                    runner.boot(runner.Options(self.build, timeout=timeout, firmware=uboot),
                                os.path.join(self.work, "logs"))
                self.assertLess(time.monotonic() - started, 30, "the run waited for the time limit")
                self.assertIn(wanted, str(stop.exception))
                self._assert_boot_left_nothing()

    def test_a_stop_while_the_emulator_starts_still_stops_it(self):
        # SIGTERM lands the moment QEMU has been started, before the runner holds its process.
        self._fake_qemu_here()
        previous = signal.signal(signal.SIGTERM, runner.outcome.raise_stopped)
        self.addCleanup(signal.signal, signal.SIGTERM, previous)
        real_popen = subprocess.Popen
        started = []

        def popen_then_stop(command, *args, **kwargs):
            process = real_popen(command, *args, **kwargs)
            if command[0] == runner.firmware.OVMF.qemu:
                started.append(process.pid)
                self.addCleanup(self._stop, process.pid)
                signal.raise_signal(signal.SIGTERM)
            return process

        with mock.patch.object(runner.qemu.subprocess, "Popen", popen_then_stop):
            with self.assertRaises(runner.Stopped):
                runner.boot(runner.Options(self.build, timeout=60), os.path.join(self.work, "logs"))
        self.assertEqual(len(started), 1)
        self._assert_gone(started[0])
        self.assertEqual(os.listdir(self.temp), [])

    def test_a_screen_without_its_converter_is_refused_before_the_boot(self):
        self._fake_qemu_here()
        saved_path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", saved_path)
        os.environ["PATH"] = self.temp  # an empty folder: no pnmtopng
        with self.assertRaises(runner.RunError) as stop:
            runner.boot(runner.Options(self.build, timeout=5, screen=True), os.path.join(self.work, "logs"))
        self.assertIn("pnmtopng, which saves the screen, not found (scripts/setup.sh installs netpbm)",
                      str(stop.exception))
        self.assertFalse(os.path.exists(self.pid_file), "an emulator was started")
        self.assertEqual(os.listdir(self.temp), [])


if __name__ == "__main__":
    quiet_unittest.run(__name__)
