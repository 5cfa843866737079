#!/usr/bin/env python3
"""Tests of the emulator tooling that need no boot: option checks, the
settings file, the console reader, the exit status and the flash oracle.
Silent on success; prints the failures otherwise."""

import contextlib
import io
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "emulator"))
sys.path.insert(0, HERE)
import flash_oracle  # noqa: E402
import make_disk  # noqa: E402
import quiet_unittest  # noqa: E402
import runner  # noqa: E402

CONSOLE = (
    "\x1b[2J\x1b[01;01HBdsDxe: starting Boot0002\r\n"
    "RESULT|1|spoofed before the launcher|0x0|PASS|\r\n"
    "LAUNCHER|start\r\n"
    "DISK|0201\r\n"
    "SETTINGS|read|preload-service=no|cycles=1\r\n"
    "PRESET|bios-version|0x00000000\r\n"
    "CYCLE|1\r\n"
    "LOAD|BootRom.efi|0x00000000\r\n"
    "ENTRY|BootRom.efi|0x00000000\r\n"
    "\x1b[0m\x1b[37m\x1b[40mRESULT|1|Boot ROM Checksum Test|0x40000001|FAIL|Primary Checksum Signature Not Found\r\n"
    "RESULT|2|Boot ROM FW GUID MAC Addr Checksum Test|0x00000000|PASS|\r\n"
    "ATTR|class|BootROM\r\n"
    "VAR|boot-path|/EFI/diags/\r\n"
    "LEFTOVER|component-name|module-handle\r\n"
    "DONE\r\n")


class OptionChecks(unittest.TestCase):
    """The runner refuses option values that could change what the settings file or the disk say."""

    def test_values_accepted_and_refused(self):
        rows = [
            (runner.check_bios_version, "  1.02 build 7", "  1.02 build 7"),
            (runner.check_bios_version, "x" * 127, "x" * 127),
            (runner.check_bios_version, "x" * 128, None),
            (runner.check_bios_version, "1.0\ncycles=20", None),
            (runner.check_bios_version, "caf\u00e9", None),
            (runner.check_runtime_files, "/Tools", "/Tools"),
            (runner.check_runtime_files, "Runtime_Files/", "Runtime_Files/"),
            (runner.check_runtime_files, "", None),
            (runner.check_runtime_files, "a b", None),
            (runner.check_runtime_files, "/EFI/../x", None),
            (runner.check_runtime_files, "$(reboot)", None),
            (runner.check_runtime_files, "x" * 128, None),
            (runner.check_runtime_files, "/", "/"),
            (runner.check_runtime_files, "Tools/Sub.1", "Tools/Sub.1"),
            (runner.check_runtime_files, "./x", None),
            (runner.check_runtime_files, "x/.", None),
            (runner.check_runtime_files, "//Tools", None),
            (runner.check_runtime_files, "a//b", None),
            # FAT ignores case: these are the disk's own directories, spelled otherwise.
            (runner.check_runtime_files, "/efi", "/efi"),
            (runner.check_runtime_files, "/Efi/Diags", "/Efi/Diags"),
            (runner.check_runtime_files, "/EFI/Boot", "/EFI/Boot"),
            # Device names, names FAT would change, and directories where the disk's files lie.
            (runner.check_runtime_files, "CON", None),
            (runner.check_runtime_files, "/NUL", None),
            (runner.check_runtime_files, "Tools/lpt1.txt", None),
            (runner.check_runtime_files, "...", None),
            (runner.check_runtime_files, "Tools.", None),
            (runner.check_runtime_files, "/EFI/diags/launcher.cfg", None),
            (runner.check_runtime_files, "/efi/DIAGS/Launcher.CFG/x", None),
            (runner.check_runtime_files, "launcher.cfg", None),
            (runner.check_runtime_files, "/EFI/BOOT/BOOTIA32.EFI", None),
            (runner.check_runtime_files, "/EFI/diags/BootRom.efi", None),
            (runner.check_runtime_files, "/CONSOLE", "/CONSOLE"),
            (runner.check_cycles, "1", 1),
            (runner.check_cycles, "20", 20),
            (runner.check_cycles, "1000", 1000),
            (runner.check_cycles, "0", None),
            (runner.check_cycles, "1001", None),
            (runner.check_cycles, "01", None),
            (runner.check_cycles, "3; ls", None),
            (runner.check_smbios, "type=1,manufacturer=Acme,serial=SN-1", "type=1,manufacturer=Acme,serial=SN-1"),
            (runner.check_smbios, "type=0,vendor=A,,B,version=1.0,date=07/08/2025",
             "type=0,vendor=A,,B,version=1.0,date=07/08/2025"),
            (runner.check_smbios, "type=1,uuid=01020304-0506-0708-090a-0B0C0D0E0F10",
             "type=1,uuid=01020304-0506-0708-090a-0B0C0D0E0F10"),
            (runner.check_smbios, "type=1,product=" + "x" * 64, "type=1,product=" + "x" * 64),
            (runner.check_smbios, "type=1,product=" + "x" * 65, None),
            (runner.check_smbios, "type=1,product=", None),
            (runner.check_smbios, "type=1,product", None),
            (runner.check_smbios, "type=1,product=caf\u00e9", None),
            (runner.check_smbios, "type=1", None),
            (runner.check_smbios, "type=2,product=x", None),
            (runner.check_smbios, "type=4,version=x", None),
            (runner.check_smbios, "serial=x,type=1", None),
            (runner.check_smbios, "file=/etc/passwd", None),
            (runner.check_smbios, "type=1,file=/etc/passwd", None),
            (runner.check_smbios, "type=0,serial=x", None),
            (runner.check_smbios, "type=1,serial=a,serial=b", None),
            (runner.check_smbios, "type=1,uuid=0102030405060708090a0b0c0d0e0f10", None),
            (runner.check_smbios, "type=1,uuid=01020304-0506-0708-090a-0b0c0d0e0f1", None),
            (runner.check_smbios, "type=1,serial=a,", None),
            (runner.check_smbios, "type=1,uuid=00000000-0000-0000-0000-000000000000", None),
            (runner.check_smbios, "type=1,uuid=ffffffff-FFFF-ffff-ffff-ffffffffffff", None),
            (runner.check_smbios, "type=1,uuid=00000000-0000-0000-0000-000000000001",
             "type=1,uuid=00000000-0000-0000-0000-000000000001"),
            (runner.check_timeout, "60", 60),
            (runner.check_timeout, "4", None),
            (runner.check_timeout, "901", None),
        ]
        for check, value, wanted in rows:
            with self.subTest(check=check.__name__, value=value):
                if wanted is None:
                    with self.assertRaises(ValueError):
                        check(value)
                else:
                    self.assertEqual(check(value), wanted)

    def test_command_line_refuses_bad_values_with_status_2(self):
        for argv in (["--cycles", "0"], ["--bios-version", "a\nb"], ["--timeout", "1"],
                     ["--runtime-files", "../x"], ["--preload-service", "maybe"],
                     ["--preload-service", "yes", "--no-service-file"], ["--sign-key", __file__],
                     ["--sign-cert", __file__], ["--sign-key", "/nonexistent", "--sign-cert", __file__],
                     ["--leave-unsigned", "module"], ["--secure-boot", "--leave-unsigned", "stick"],
                     ["--secure-boot", "--leave-unsigned", "service", "--no-service-file"],
                     ["--stick", __file__, "--secure-boot"], ["--stick", __file__, "--sign-key", __file__,
                                                              "--sign-cert", __file__],
                     ["--stick", __file__, "--secure-boot", "--sign-key", __file__, "--sign-cert", __file__,
                      "--leave-unsigned", "module"],
                     ["--flash", "/nonexistent.rom"], ["--flash", "/"], ["--firmware", "other"],
                     ["--firmware", "u-boot", "--secure-boot"], ["--firmware", "u-boot", "--flash", __file__],
                     ["--smbios", "type=2,serial=x"], ["--firmware", "u-boot", "--smbios", "type=1,serial=x"],
                     ["--stick-as", "sata"], ["--sign-key", __file__, "--sign-cert", __file__, "--leave-unsigned",
                                              "module"]):
            with self.subTest(argv=argv), contextlib.redirect_stderr(io.StringIO()):
                with self.assertRaises(SystemExit) as stop:
                    runner.main(argv)
                self.assertEqual(stop.exception.code, runner.EXIT_INCOMPLETE)

    def test_options_that_would_do_nothing_are_refused_with_their_reason(self):
        rows = [(["--stick-as", "usb-read-only"], "--stick-as says how the --stick image is attached, and no --stick "
                 "was given"),
                (["--sign-key", __file__, "--sign-cert", __file__, "--leave-unsigned", "service"],
                 "--leave-unsigned needs --secure-boot: without it the firmware loads unsigned files"),
                (["--firmware", "u-boot", "--leave-unsigned", "module"],
                 "--leave-unsigned needs --secure-boot: without it the firmware loads unsigned files, so nothing "
                 "would be refused; and --secure-boot cannot be used with --firmware u-boot"),
                (["--stick", ""], "--stick: no image named (an empty path)"),
                (["--stick", __file__, "--save-flash"], "--save-flash: a stick image carries its own settings file"),
                (["--firmware", "u-boot", "--smbios", "type=1,serial=x"], "--smbios cannot be used with --firmware "
                 "u-boot: U-Boot publishes an SMBIOS table of its own and does not take QEMU's values"),
                (["--smbios", "file=table.bin"], "argument --smbios: smbios takes type=0 or type=1 values, not a raw "
                 "table (file=)"),
                (["--smbios", "type=1,serial=a,"], "argument --smbios: smbios type=1 has an empty field (a lone "
                 "comma; a comma in a text is doubled)"),
                (["--smbios", "type=1,uuid=00000000-0000-0000-0000-000000000000"], "argument --smbios: smbios uuid "
                 "00000000-0000-0000-0000-000000000000 says that the machine has none"),
                (["--shell", "--cycles", "2", "--firmware", "u-boot"], "--firmware, --cycles: --shell boots OVMF's "
                 "own shell without the launcher, and takes only --preload-service, --timeout and --log-dir"),
                (["--shell", "--secure-boot", "--bios-version", "1"], "--secure-boot, --bios-version: --shell boots"),
                (["--shell", "--stick", __file__, "--screen", "--smbios", "type=1,serial=x"],
                 "--stick, --screen, --smbios: --shell boots"),
                (["--shell", "--sign-key", __file__, "--leave-unsigned", "module"],
                 "--sign-key, --leave-unsigned: --shell boots"),
                (["--shell", "--stick-as", "usb", "--firmware", "u-boot", "--smbios", "type=1,serial=x"],
                 "--firmware, --stick-as, --smbios: --shell boots"),
                (["--shell", "--sign-cert", __file__], "--sign-cert: --shell boots")]
        for argv, reason in rows:
            with self.subTest(argv=argv), contextlib.redirect_stderr(io.StringIO()) as err:
                with self.assertRaises(SystemExit):
                    runner.main(["--check-options"] + argv, prog="run.sh")
                self.assertIn("run.sh: error: " + reason, err.getvalue())

    def test_the_shell_session_takes_the_service_preloaded_and_the_run_options(self):
        self.assertEqual(runner.main(["--check-options", "--shell", "--preload-service", "yes", "--timeout", "90"]),
                         runner.EXIT_PASS)

    def test_refusals_give_their_reason(self):
        rows = [(runner.check_runtime_files, "CON", "'CON' is a device name on FAT"),
                (runner.check_runtime_files, "...", "'...' ends in '.'"),
                (runner.check_runtime_files, "/EFI/BOOT/BOOTIA32.EFI",
                 "the directory /EFI/BOOT/BOOTIA32.EFI would take the place of the disk's file "
                 "/EFI/BOOT/BOOTIA32.EFI"),
                (runner.check_cycles, "1001", "from 1 to 1000 (a cycle takes some 15 ms"),
                (runner.check_flash_file, "/nonexistent/M\u00fcller's.rom",
                 "the ROM image must be a readable regular file: /nonexistent/M\\xC3\\xBCller's.rom")]
        for check, value, reason in rows:
            with self.subTest(value=value):
                with self.assertRaises(ValueError) as refused:
                    check(value)
                self.assertIn(reason, str(refused.exception))

    def test_default_time_limit_grows_with_the_cycles(self):
        self.assertEqual(runner.default_timeout(1), 60)
        self.assertEqual(runner.default_timeout(1000), 160)

    def test_log_directory_is_checked_with_the_options(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        a_file = os.path.join(work, "file")
        open(a_file, "w").close()
        self.assertEqual(runner.check_log_dir(os.path.join(work, "new", "logs")),
                         os.path.join(work, "new", "logs"))
        # A folder that looks writable and is not: one is made there to find out, and removed again.
        for path, reason in ((a_file, "is not a directory"), (os.path.join(a_file, "logs"), "which is not a directory"),
                             ("/proc/logs", "cannot be written (making a folder in /proc fails"),
                             ("", "no log directory named (an empty path)")):
            with self.subTest(path=path):
                with self.assertRaises(ValueError) as refused:
                    runner.check_log_dir(path)
                self.assertIn(reason, str(refused.exception))
                with contextlib.redirect_stderr(io.StringIO()) as err:
                    with self.assertRaises(SystemExit) as stop:
                        runner.main(["--check-options", "--log-dir", path])
                self.assertEqual(stop.exception.code, runner.EXIT_INCOMPLETE)
                self.assertIn(reason, err.getvalue())
        # A relative directory is taken from where the runner is started.
        here = os.getcwd()
        self.addCleanup(os.chdir, here)
        os.chdir(work)
        self.assertEqual(runner.check_log_dir("mylogs"), os.path.join(os.path.realpath(work), "mylogs"))

    def test_an_unwritable_log_directory_is_refused(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        locked = os.path.join(work, "locked")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        os.chmod(work, 0o755)
        # Root writes anywhere, so the check runs in a child that gives up root first.
        child = subprocess.run(
            # Everything is imported first: the interpreter's own files may not be readable without root.
            [sys.executable, "-c", "import os, sys\nsys.path.insert(0, sys.argv[1])\nimport runner\n"
             "if os.geteuid() == 0:\n os.setgid(65534); os.setuid(65534)\n"
             "sys.exit(runner.main(['--check-options', '--log-dir', sys.argv[2]]))",
             os.path.join(HERE, "..", "..", "emulator"), os.path.join(locked, "logs")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, child.stderr)
        self.assertIn("cannot be written", child.stderr)

    def test_a_missing_build_folder_is_refused_and_nothing_is_made_below_it(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        missing = os.path.join(work, "missing", "build")
        with contextlib.redirect_stderr(io.StringIO()) as err:
            status = runner.main(["--build-dir", missing])
        self.assertEqual(status, runner.EXIT_INCOMPLETE)
        self.assertIn("the build folder %s does not exist" % missing, err.getvalue())
        self.assertEqual(os.listdir(work), [])

    def test_check_options_accepts_good_values_without_booting(self):
        self.assertEqual(runner.main(["--check-options", "--cycles", "3", "--runtime-files", "/",
                                      "--bios-version", " a;b $(c)", "--build-dir", "/nonexistent"]),
                         runner.EXIT_PASS)
        self.assertEqual(runner.main(["--check-options", "--secure-boot", "--leave-unsigned", "module",
                                      "--leave-unsigned", "launcher"]), runner.EXIT_PASS)
        self.assertEqual(runner.main(["--check-options", "--stick", __file__, "--secure-boot", "--sign-key",
                                      __file__, "--sign-cert", __file__]), runner.EXIT_PASS)


class SettingsFile(unittest.TestCase):
    """The settings file and the service's place on the disk follow the options."""

    def test_settings_text(self):
        self.assertEqual(runner.settings_text(), "# launcher settings, written by run_emulator.py\n"
                         "preload-service=no\ncycles=1\nwhen-done=power-off\n")
        text = runner.settings_text("  1.0", "/Tools", True, 3, when_done="wait-key")
        self.assertIn("\nbios-version=  1.0\nruntime-files=/Tools\npreload-service=yes\ncycles=3\nwhen-done=wait-key\n",
                      text)
        self.assertTrue(runner.settings_text(wait_for_flash=True).endswith(
            "\ncycles=1\nwait-for-flash=yes\nwhen-done=power-off\n"))
        self.assertTrue(runner.settings_text(save_flash=True).endswith("\nwhen-done=power-off\nsave-flash=yes\n"))
        self.assertTrue(runner.Options("build", save_flash=True).settings_file(False).endswith("\nsave-flash=yes\n"))

    def test_service_directory(self):
        rows = [(None, "EFI/diags/Runtime_Files"), ("/Tools", "Tools"), ("/Tools/", "Tools"), ("/", ""),
                ("Extra", "EFI/diags/Extra"), ("Extra/Dir/", "EFI/diags/Extra/Dir")]
        for runtime_files, wanted in rows:
            with self.subTest(runtime_files=runtime_files):
                self.assertEqual(runner.service_directory(runtime_files), wanted)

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


class DiskBuilder(unittest.TestCase):
    """The disk holds each file where the module and the launcher look for it."""

    def _read(self, image, path):
        """Returns the bytes of one file on the disk image, read back with mtools."""
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        return subprocess.run(["mtype", "-i", image, "::/" + path], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True).stdout

    def test_service_in_the_root_and_below_a_directory(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        sources = {}
        for name in ("launcher", "module", "service"):
            sources[name] = os.path.join(work, name + ".efi")
            with open(sources[name], "wb") as handle:
                handle.write(name.encode() * 3)
        image = os.path.join(work, "disk.img")
        for service_dir, wanted in (("", "EFI/Drivers/TestSupport.efi"),
                                    ("Tools/Sub", "Tools/Sub/EFI/Drivers/TestSupport.efi")):
            with self.subTest(service_dir=service_dir):
                make_disk.build_disk(image, sources["launcher"], sources["module"], sources["service"],
                                     "cycles=1\n", service_dir)
                self.assertEqual(self._read(image, wanted), b"service" * 3)
                self.assertEqual(self._read(image, "EFI/BOOT/BOOTIA32.EFI"), b"launcher" * 3)
                self.assertEqual(self._read(image, "EFI/diags/launcher.cfg"), b"cycles=1\n")
        self.assertEqual(sorted(os.listdir(work)), ["disk.img", "launcher.efi", "module.efi", "service.efi"])
        with self.assertRaises(make_disk.DiskError):
            make_disk.build_disk(image, sources["launcher"], sources["module"], sources["service"], "", "a/../b")

    def test_directories_that_differ_only_in_case_are_made_once(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        sources = {}
        for name in ("launcher", "module", "service"):
            sources[name] = os.path.join(work, name + ".efi")
            with open(sources[name], "wb") as handle:
                handle.write(name.encode())
        image = os.path.join(work, "disk.img")
        for service_dir in ("efi", "Efi/Diags", "EFI/Boot"):
            with self.subTest(service_dir=service_dir):
                make_disk.build_disk(image, sources["launcher"], sources["module"], sources["service"],
                                     "cycles=1\n", service_dir)
                self.assertEqual(self._read(image, service_dir.upper() + "/EFI/DRIVERS/TESTSUPPORT.EFI"), b"service")
                self.assertEqual(self._read(image, "EFI/BOOT/BOOTIA32.EFI"), b"launcher")

    def test_a_failing_tool_says_why(self):
        with self.assertRaises(make_disk.DiskError) as failed:
            make_disk._run(["false"], dict(os.environ))
        self.assertIn("exit status 1", str(failed.exception))


FAKE_QEMU = """#!/bin/sh
echo $$ > "$FAKE_QEMU_PID.tmp" && mv "$FAKE_QEMU_PID.tmp" "$FAKE_QEMU_PID"
exec sleep 600
"""

# A fake emulator's start: notes its process id, finds the serial log's path in $serial, read as QEMU reads
# it, a doubled comma standing for one.
FAKE_QEMU_SERIAL = """#!/bin/sh
echo $$ > "$FAKE_QEMU_PID.tmp" && mv "$FAKE_QEMU_PID.tmp" "$FAKE_QEMU_PID"
for arg in "$@"; do
  case "$arg" in
    file,id=console,path=*) serial=$(printf '%s\\n' "${arg#file,id=console,path=}" | sed 's/,,/,/g') ;;
  esac
done
"""

# Writes what the firmware writes when it refuses the boot file, then waits at its boot menu.
FAKE_QEMU_REFUSING = FAKE_QEMU_SERIAL + """
printf 'BdsDxe: failed to load Boot0001 "UEFI QEMU HARDDISK" from PciRoot(0x0): %s\\r\\n' "$FAKE_QEMU_STATUS" >> "$serial"
printf 'BdsDxe: No bootable option or device was found.\\r\\n' >> "$serial"
exec sleep 600
"""

# U-Boot that runs the launcher to its power-off and then spins, as its power-off does.
FAKE_UBOOT_STAYING_ON = FAKE_QEMU_SERIAL + """
printf 'Hit any key to stop autoboot:  0 \\r\\nLAUNCHER|start\\r\\nCYCLE|1\\r\\nDONE|power-off\\r\\n' >> "$serial"
exec sleep 600
"""

# U-Boot that finds nothing to boot and waits at its prompt.
FAKE_UBOOT_GIVING_UP = FAKE_QEMU_SERIAL + """
printf 'scanning bus for devices...\\r\\nEFI boot manager: Cannot load any image\\r\\n=> ' >> "$serial"
exec sleep 600
"""

# U-Boot that copies to its serial port what FAKE_UBOOT_SERIAL holds, and then spins.
FAKE_UBOOT_WRITING = FAKE_QEMU_SERIAL + """
printf '%s' "$FAKE_UBOOT_SERIAL" >> "$serial"
exec sleep 600
"""

RUN_WITH_FAKE_QEMU = """
import sys
sys.path.insert(0, sys.argv[1])
import runner
runner.qemu.QEMU, runner.OVMF.CODE, runner.OVMF.VARS = sys.argv[2:5]
sys.exit(runner.main(sys.argv[5:]))
"""


# Writes a whole run of the launcher with the runner's process id in it, after FAKE_QEMU_DELAY seconds,
# and powers off.
FAKE_QEMU_RUN = FAKE_QEMU_SERIAL + """
sleep "${FAKE_QEMU_DELAY:-0}"
printf 'LAUNCHER|start\\r\\nFAKE|%s\\r\\nSETTINGS|refused|line 3|cycles must be a number\\r\\n' "$PPID" >> "$serial"
printf 'CYCLE|1\\r\\nLOAD|BootRom.efi|0x00000000\\r\\nENTRY|BootRom.efi|0x00000000\\r\\n' >> "$serial"
printf 'RESULT|1|Boot ROM Checksum Test|0x40000001|FAIL|Primary Checksum Signature Not Found\\r\\n' >> "$serial"
printf 'ATTR|class|BootROM\\r\\nATTR|firmware-version|1.0%%09%%u00FCx"\\r\\nCLEAN\\r\\n' >> "$serial"
printf 'REPORT|failed|checking the volume|0x80000008|the volume is write-protected\\r\\n' >> "$serial"
printf 'DONE|power-off\\r\\n' >> "$serial"
"""


class StoppedRun(unittest.TestCase):
    """However a run ends, no emulator process and no temporary file outlives it, and it leaves the
    log directory as it was but for one folder of its own holding a whole run."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.temp = os.path.join(self.work, "tmp")
        self.build = os.path.join(self.work, "build")
        os.makedirs(self.temp)
        os.makedirs(os.path.join(self.build, "image"))
        for name in ("Launcher.efi", "BootRom.efi", "TestSupport.efi", "DoNothing.efi", "code.fd", "vars.fd"):
            folder = self.work if name.endswith(".fd") else os.path.join(self.build, "image")
            with open(os.path.join(folder, name), "wb") as handle:
                handle.write(b"\0" * 512)
        self.qemu = os.path.join(self.work, "fake-qemu")
        with open(self.qemu, "w") as handle:
            handle.write(FAKE_QEMU)
        os.chmod(self.qemu, 0o755)
        self.pid_file = os.path.join(self.work, "qemu.pid")

    def _start(self, *options, code=RUN_WITH_FAKE_QEMU):
        """Starts the runner (`code`, Python code) with the fake emulator; returns the process."""
        env = dict(os.environ, TMPDIR=self.temp, FAKE_QEMU_PID=self.pid_file)
        return subprocess.Popen([sys.executable, "-c", code, os.path.join(HERE, "..", "..", "emulator"),
                                 self.qemu, os.path.join(self.work, "code.fd"), os.path.join(self.work, "vars.fd"),
                                 "--build-dir", self.build, "--log-dir", os.path.join(self.work, "logs")] +
                                list(options), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def _emulator_pid(self, child):
        """Waits until the fake emulator has written its process id; returns it."""
        while not os.path.exists(self.pid_file):
            self.assertIsNone(child.poll(), "the runner ended before the emulator started")
            try:
                child.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
        with open(self.pid_file) as handle:
            pid = int(handle.read())
        self.addCleanup(self._stop, pid)
        return pid

    def _stop(self, pid):
        """Stops the fake emulator if a failed check left it running."""
        if self._running(pid):
            os.kill(pid, signal.SIGKILL)

    @staticmethod
    def _running(pid):
        """Returns whether the process runs (a zombie awaiting its reaper has ended)."""
        try:
            with open("/proc/%d/stat" % pid) as handle:
                return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def _assert_gone(self, pid):
        """Asserts that the fake emulator has ended."""
        self.assertFalse(self._running(pid), "the emulator %d outlived the runner" % pid)

    def _assert_boot_left_nothing(self):
        """Asserts that the fake emulator of the boot that just ended has ended too and that no
        temporary file is left; removes its process id file for the next boot."""
        with open(self.pid_file) as handle:
            self._assert_gone(int(handle.read()))
        os.remove(self.pid_file)
        self.assertEqual(os.listdir(self.temp), [])

    def test_terminated_runner_stops_the_emulator_and_cleans_up(self):
        child = self._start()
        pid = self._emulator_pid(child)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate()
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE)
        self.assertIn(b"stopped (SIGTERM)", err)
        self._assert_gone(pid)
        self.assertEqual(os.listdir(self.temp), [])

    def test_killed_runner_takes_the_emulator_along(self):
        child = self._start()
        pid = self._emulator_pid(child)
        child.kill()
        child.communicate()
        # The kernel delivers the emulator's signal as the runner exits; allow it a moment to land (the
        # limit only ends the wait for an emulator that never ends, on however busy a machine).
        deadline = time.monotonic() + 30
        while self._running(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        self._assert_gone(pid)

    def test_a_stop_while_the_emulator_starts_still_stops_it(self):
        # SIGTERM lands the moment QEMU has been started, before the runner holds its process.
        self._fake_qemu_here()
        previous = signal.signal(signal.SIGTERM, runner.outcome.raise_stopped)
        self.addCleanup(signal.signal, signal.SIGTERM, previous)
        real_popen = subprocess.Popen
        started = []

        def popen_then_stop(command, *args, **kwargs):
            process = real_popen(command, *args, **kwargs)
            if command[0] == runner.qemu.QEMU:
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

    def _fake_qemu_here(self, script=FAKE_QEMU):
        """Points this process's runner at a fake emulator running `script`, until the test ends."""
        saved = (runner.qemu.QEMU, runner.OVMF.CODE, runner.OVMF.VARS, tempfile.tempdir)
        self.addCleanup(self._restore, saved)
        with open(self.qemu, "w") as handle:
            handle.write(script)
        runner.qemu.QEMU = self.qemu
        runner.OVMF.CODE = os.path.join(self.work, "code.fd")
        runner.OVMF.VARS = os.path.join(self.work, "vars.fd")
        tempfile.tempdir = self.temp
        os.environ["FAKE_QEMU_PID"] = self.pid_file
        self.addCleanup(os.environ.pop, "FAKE_QEMU_PID")

    def _fake_u_boot_here(self, script):
        """Points this process's runner at a fake U-Boot running `script`, until the test ends; returns
        the runner's U-Boot."""
        uboot = runner.FIRMWARE["u-boot"]
        self.addCleanup(setattr, uboot, "ROM", uboot.ROM)
        uboot.ROM = os.path.join(self.work, "code.fd")
        self._fake_qemu_here(script)
        return uboot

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

    @staticmethod
    def _restore(saved):
        """Puts back the runner's emulator and firmware paths and the temporary folder."""
        runner.qemu.QEMU, runner.OVMF.CODE, runner.OVMF.VARS, tempfile.tempdir = saved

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

    def test_interrupted_runner_says_so_and_stops_the_emulator(self):
        child = self._start()
        pid = self._emulator_pid(child)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate()
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE)
        self.assertIn(b"emulator: interrupted before the boot ended", err)
        self.assertNotIn(b"Traceback", err)
        self._assert_gone(pid)
        self.assertEqual(os.listdir(self.temp), [])

    def test_log_directory_that_is_a_file(self):
        path = os.path.join(self.work, "logs")
        open(path, "w").close()
        child = self._start()
        out, err = child.communicate()
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE)
        self.assertIn(b"is not a directory", err)
        self.assertNotIn(b"Traceback", err)
        self.assertFalse(os.path.exists(self.pid_file))


    # Each run writes into a folder of its own in the log directory and says where; what was there
    # stays as it was.
    def _run_with(self, script, *options, **env):
        """Starts the runner with `script` as the emulator; returns the process."""
        with open(self.qemu, "w") as handle:
            handle.write(script)
        os.environ.update(env)
        for name in env:
            self.addCleanup(os.environ.pop, name, None)
        return self._start(*options)

    @staticmethod
    def _files(top):
        """Returns {path below `top`: bytes} of every file below it."""
        found = {}
        for folder, _, names in os.walk(top):
            for name in names:
                with open(os.path.join(folder, name), "rb") as handle:
                    found[os.path.relpath(os.path.join(folder, name), top)] = handle.read()
        return found

    def _shown(self, out, label):
        """Returns the path that the runner's line `label: PATH` names."""
        found = re.search(r"^%s: (.*)$" % label, out, re.M)
        self.assertIsNotNone(found, out)
        return found.group(1)

    def test_a_log_folder_with_files_keeps_them(self):
        logs = os.path.join(self.work, "logs")
        os.makedirs(logs)
        earlier = {}
        for name in ("report.txt", "report.json", "screen.png", "console.log", "launcher.cfg"):
            earlier[name] = ("an earlier run's " + name).encode()
            with open(os.path.join(logs, name), "wb") as handle:
                handle.write(earlier[name])
        child = self._run_with(FAKE_QEMU_RUN, "--screen")
        out, err = (text.decode() for text in child.communicate(timeout=60))
        self.assertEqual(child.returncode, runner.EXIT_FAIL, err)
        log = self._shown(out, "console log")
        folder = os.path.dirname(log)
        self.assertEqual(os.path.dirname(folder), logs)
        self.assertRegex(os.path.basename(folder), r"^run-[0-9]{8}-[0-9]{6}-%d$" % child.pid)
        files = self._files(logs)
        for name, data in earlier.items():
            self.assertEqual(files.pop(name), data, name)
        self.assertEqual(sorted(files), [os.path.join(os.path.basename(folder), name)
                                         for name in ("console.log", "launcher.cfg")])
        with open(log, "rb") as handle:
            self.assertIn(b"FAKE|%d" % child.pid, handle.read())
        # What a person reads: the settings file's line in words, the version plainly, why no report
        # and no screen was saved.
        for wanted in ('settings refused: launcher.cfg line 3: cycles must be a number\n',
                       'firmware-version "1.0\\x09\\xC3\\xBCx\"", component name',
                       "report: not saved: the volume is write-protected (0x80000008), while checking the volume",
                       "screen: not saved: the settings file says when-done=power-off, so the launcher powered"):
            self.assertIn(wanted, out)
        self.assertNotIn("|", out.replace("|---", ""))

    def test_runs_side_by_side_each_get_a_folder_and_say_which(self):
        runners = [self._run_with(FAKE_QEMU_RUN, FAKE_QEMU_DELAY="1") for _ in range(3)]
        logs = set()
        for child in runners:
            out, err = (text.decode() for text in child.communicate(timeout=60))
            self.assertEqual(child.returncode, runner.EXIT_FAIL, err)
            log = self._shown(out, "console log")
            with open(log, "rb") as handle:
                self.assertIn(b"FAKE|%d" % child.pid, handle.read(), "the log of another run")
            logs.add(os.path.dirname(log))
        self.assertEqual(len(logs), 3)
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "logs"))), sorted(map(os.path.basename, logs)))

    def test_an_interrupted_run_leaves_the_log_directory_as_it_was(self):
        rows = [(None, []), ("kept.txt", ["kept.txt"])]
        for kept, wanted in rows:
            with self.subTest(kept=kept):
                logs = os.path.join(self.work, "deep", "logs")
                if kept:
                    os.makedirs(logs)
                    open(os.path.join(logs, kept), "w").close()
                child = self._run_with(FAKE_QEMU, "--log-dir", logs)
                self._emulator_pid(child)
                os.remove(self.pid_file)
                child.send_signal(signal.SIGINT)
                _, err = child.communicate(timeout=60)
                self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, err)
                self.assertIn(b"the run's log folder removed", err)
                if kept:
                    self.assertEqual(os.listdir(logs), wanted)
                else:
                    self.assertFalse(os.path.exists(os.path.join(self.work, "deep")), "the folders made stay")
                shutil.rmtree(os.path.join(self.work, "deep"), ignore_errors=True)

    def test_a_stop_once_the_run_has_ended_keeps_the_whole_run(self):
        # The signal comes while the results are shown: the run's folder already holds the whole run.
        stopping = RUN_WITH_FAKE_QEMU.replace("sys.exit(", "import os, signal, time\n"
                                              "runner.summary.results_table = lambda console: (os.kill(os.getpid(), "
                                              "signal.SIGTERM), time.sleep(30))\nsys.exit(")
        with open(self.qemu, "w") as handle:
            handle.write(FAKE_QEMU_RUN)
        child = self._start(code=stopping)
        _, err = (text.decode() for text in child.communicate(timeout=60))
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, err)
        self.assertNotIn("Traceback", err)
        self.assertIn("stopped (SIGTERM)", err)
        logs = os.path.join(self.work, "logs")
        [folder] = os.listdir(logs)
        self.assertRegex(folder, r"^run-[0-9]{8}-[0-9]{6}-%d$" % child.pid)
        self.assertEqual(sorted(os.listdir(os.path.join(logs, folder))), ["console.log", "launcher.cfg"])
        self.assertIn(os.path.join(logs, folder), err)

    def test_a_failed_run_keeps_its_folder_and_names_it(self):
        child = self._run_with(FAKE_QEMU_REFUSING, FAKE_QEMU_STATUS="Not Found")
        out, err = (text.decode() for text in child.communicate(timeout=60))
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, err)
        self.assertIn("the firmware found nothing to boot", err)
        log = re.search(r"console log: (.*)$", err, re.M).group(1)
        self.assertTrue(os.path.isfile(log), err)
        self.assertEqual(os.path.dirname(os.path.dirname(log)), os.path.join(self.work, "logs"))
        self.assertNotIn(".partial", err)


class RunFolderPlace(unittest.TestCase):
    def test_the_run_writes_inside_a_log_directory_that_it_makes(self):
        with tempfile.TemporaryDirectory() as top:
            for parent in (os.path.join(top, "logs"), os.path.join(top, "deep, with space", "logs")):
                with self.subTest(parent=parent):
                    folder = runner.run.RunFolder(parent)
                    self.assertEqual(os.path.dirname(folder.work), parent)
                    self.assertEqual(os.listdir(top), [os.path.relpath(parent, top).split(os.sep)[0]])
                    folder.discard()
                    self.assertEqual(os.listdir(top), [])


class ConsoleReader(unittest.TestCase):
    """The console reader keeps only the launcher's own lines and strips terminal escapes."""

    def test_parse(self):
        console = runner.Console(CONSOLE)
        self.assertTrue(console.started and console.done)
        self.assertEqual(console.disk, "0201")
        self.assertEqual(console.presets, {"bios-version": "0x00000000"})
        self.assertEqual(len(console.cycles), 1)
        cycle = console.cycles[0]
        self.assertEqual(cycle.entry, "0x00000000")
        self.assertEqual(cycle.results[0], ("1", "Boot ROM Checksum Test", "0x40000001", "FAIL",
                                            "Primary Checksum Signature Not Found"))
        self.assertEqual(cycle.results[1][3], "PASS")
        self.assertEqual(cycle.attributes, {"class": "BootROM"})
        self.assertEqual(cycle.variables, {"boot-path": "/EFI/diags/"})
        self.assertEqual(cycle.leftovers, ["component-name|module-handle"])
        self.assertFalse(cycle.clean)

    def test_screen_problem(self):
        # The reason for no results as the launcher's screen says it, copied to the serial log.
        refused = " The settings file \\EFI\\diags\\launcher.cfg was refused:\r\r\n"
        said = "the settings file \\EFI\\diags\\launcher.cfg was refused (%s), so the run stopped"
        rows = [
            ("refused, and why", refused + "   line 19: key given twice\r\r\n", said % "line 19: key given twice"),
            ("the log ends at the refusal", refused, said % ""),
            ("the log ends at the refusal, no line feed", refused.rstrip(), said % ""),
            ("the run stopped", " The run stopped: cannot read \\EFI\\diags\\launcher.cfg\r\r\n",
             "the run stopped: cannot read \\EFI\\diags\\launcher.cfg"),
            ("report not saved", " The report could not be saved: the volume is full (0x8000000B)\r\r\n",
             "the report could not be saved: the volume is full (0x8000000B); the results are only on its "
             "screen, copied in the console log"),
            ("no reason", " Boot ROM diagnostics\r\r\n The machine powers off now.\r\r\n", None),
        ]
        for name, log, wanted in rows:
            with self.subTest(name):
                self.assertEqual(runner.console.screen_problem(runner.Console(log)), wanted)

    def test_lines_the_reader_cannot_take_stay_messages(self):
        # A line of a known tag whose fields are not what the launcher writes, or a cycle's line after
        # the run is over, is kept as a message and changes nothing.
        cycle = "LAUNCHER|start\r\nCYCLE|1\r\nRESULT|1|Test|0x00000000|PASS|\r\n"
        rows = [
            ("a probe without a count", "PROBE|many|0x00000000", lambda c: c.probe, None),
            ("memory without a number", "MEMORY|before|lots", lambda c: c.memory, {}),
            ("a result after the run", "RESULT|2|Late|0x00000000|PASS|",
             lambda c: [len(cycle.results) for cycle in c.cycles], [1]),
        ]
        for name, line, read, wanted in rows:
            with self.subTest(name):
                after = name.endswith("after the run")
                console = runner.Console(cycle + ("DONE\r\n" + line if after else line + "\r\nDONE") + "\r\n")
                self.assertEqual(read(console), wanted)
                self.assertEqual(console.messages, [line])

    def test_fields_are_read_back_as_given(self):
        console = runner.Console("LAUNCHER|start\r\nCYCLE|1\r\nATTR|firmware-version|A%7CB%25%u20AC\r\n"
                                       "VAR|boot-path|/EFI/%7C/\r\nDONE\r\n")
        self.assertEqual(console.cycles[0].attributes, {"firmware-version": "A|B%\u20ac"})
        self.assertEqual(console.cycles[0].variables, {"boot-path": "/EFI/|/"})
        self.assertEqual(runner.unescape_field("100%25%7C%zz%u00"), "100%|%zz%u00")

    def test_free_memory_and_the_cycles_are_summed_up(self):
        text = "LAUNCHER|start\r\nMEMORY|before|52668\r\n"
        for number in range(1, 6):
            unload = "0x00000000" if number != 3 else "0x80000002"
            load = "0x00000000" if number != 5 else "0x8000000E"
            text += "CYCLE|%d\r\nLOAD|BootRom.efi|%s\r\nENTRY|BootRom.efi|0x00000000\r\nUNLOAD|BootRom.efi|%s\r\n" \
                    "CLEAN\r\n" % (number, load, unload)
        text += "MEMORY|after|52666\r\nDONE\r\n"
        console = runner.Console(text)
        self.assertEqual(console.memory, {"before": 52668, "after": 52666})
        self.assertEqual(runner.memory_text(console),
                         "free memory in OVMF (IA32): 52668 pages (205.7 MiB) of conventional memory before the "
                         "first cycle, 52666 after the last: 2 pages less")
        # A loader that keeps pages per load of any image: the module's share is what the loads leave.
        uboot = runner.Console(text.replace("MEMORY|after|52666", "MEMORY|after|52654"))
        self.assertEqual(runner.memory_text(uboot, runner.FIRMWARE["u-boot"]),
                         "free memory in U-Boot's EFI loader (qemu-x86): 52668 pages (205.7 MiB) of conventional "
                         "memory before the first cycle, 52654 after the last: 14 pages less; its loader keeps about "
                         "3 pages per load and unload of any image, 12 for 4 loads of the module, which leaves the "
                         "module's share at 2 pages")
        # Measured with the image that does nothing, loaded as often: that cost is the firmware's.
        probed = runner.Console(text.replace("MEMORY|after|52666", "MEMORY|after|52654") +
                                      "MEMORY|probe-before|52654\r\nMEMORY|probe-after|52639\r\nPROBE|5|0x00000000\r\n")
        for firmware in runner.FIRMWARE.values():
            with self.subTest(firmware=firmware.name):
                self.assertTrue(runner.memory_text(probed, firmware).endswith(
                    "14 pages less; an image that does nothing, loaded and unloaded 5 times, cost 15 pages, so the "
                    "module's share is 2 pages"))
        # A probe that failed measures nothing.
        failed = runner.Console(text + "MEMORY|probe-before|52654\r\nPROBE|0|0x80000003\r\n")
        self.assertTrue(runner.memory_text(failed).endswith("2 pages less"))
        self.assertEqual(runner.cycle_lines(console), [
            "cycles 1 to 2: entry point 0x00000000, unload 0x00000000, nothing left behind",
            "cycle 3: entry point 0x00000000, unload 0x80000002, nothing left behind",
            "cycle 4: entry point 0x00000000, unload 0x00000000, nothing left behind",
            "cycle 5: BootRom.efi not loaded (0x8000000E)"])
        self.assertIsNone(runner.memory_text(runner.Console("LAUNCHER|start\r\nMEMORY|before|1\r\n")))

    def test_verdict(self):
        failing = CONSOLE
        passing = CONSOLE.replace("0x40000001|FAIL|Primary Checksum Signature Not Found", "0x00000000|PASS|")
        rows = [
            (failing, runner.EXIT_FAIL),
            (passing, runner.EXIT_PASS),
            (passing.replace("DONE\r\n", ""), runner.EXIT_INCOMPLETE),
            (passing.replace("LAUNCHER|start", "LAUNCHER|gone"), runner.EXIT_INCOMPLETE),
            (passing.replace("DONE", "ABORT|bad settings file|0x80000002\r\nDONE"), runner.EXIT_INCOMPLETE),
            (passing.replace("LOAD|BootRom.efi|0x00000000", "LOAD|BootRom.efi|0x80000003"),
             runner.EXIT_INCOMPLETE),
            ("LAUNCHER|start\r\nCYCLE|1\r\nLOAD|BootRom.efi|0x00000000\r\nENTRY|BootRom.efi|0x8000000E\r\nDONE\r\n",
             runner.EXIT_INCOMPLETE),
        ]
        for text, wanted in rows:
            with self.subTest(wanted=wanted, text=text[-80:]):
                self.assertEqual(runner.verdict(runner.Console(text))[0], wanted)

    def test_end_of_run_lines(self):
        text = CONSOLE.replace("DONE\r\n", "REPORT|written|\\results\\run-0003.txt|\\results\\run-0003.json\r\n"
                               "\x1b[0m\x1b[37m\x1b[40mWAIT|key\r\nKEY|0x00000000\r\nDONE|return\r\n")
        console = runner.Console(text)
        self.assertEqual(console.report, ("written", "\\results\\run-0003.txt", "\\results\\run-0003.json"))
        self.assertTrue(console.waited)
        self.assertEqual((console.key, console.done, console.done_as), ("0x00000000", True, "return"))
        failed = runner.Console(CONSOLE.replace("DONE", "REPORT|failed|checking the room|0x8000000B\r\n"
                                                              "DONE|power-off"))
        self.assertEqual(failed.report, ("failed", "checking the room", "0x8000000B"))
        self.assertEqual((failed.waited, failed.done_as), (False, "power-off"))

    def test_report_compared_with_the_console(self):
        console = runner.Console(CONSOLE.replace("ATTR|class|BootROM", "ATTR|firmware-version|1.0"))
        tests = [{"number": 1, "name": "Boot ROM Checksum Test", "code": 0x40000001,
                  "message": "Primary Checksum Signature Not Found", "pass": False},
                 {"number": 2, "name": "Boot ROM FW GUID MAC Addr Checksum Test", "code": 0, "message": "",
                  "pass": True}]
        good = {"tests": tests, "firmware_version": "1.0", "cycles": 1}
        self.assertEqual(runner.report_disagreements(console, json.dumps(good)), [])
        rows = [dict(good, tests=tests[:1]), dict(good, tests=[dict(tests[0], code=1), tests[1]]),
                dict(good, tests=[tests[0], dict(tests[1], **{"pass": False})]), dict(good, firmware_version="?"),
                dict(good, cycles=2)]
        for report in rows:
            with self.subTest(report=report):
                self.assertEqual(len(runner.report_disagreements(console, json.dumps(report))), 1)
        self.assertIn("does not parse", runner.report_disagreements(console, "{")[0])

    def test_explanation_compared_with_romchecks(self):
        volume = {"number": 1, "name": "main", "address": 4292870144, "header_bytes": 64, "inside_window": True,
                  "below_image": False, "fv_length": 0, "code": 1073741825, "reason": "the signature ..."}
        record = {"address": 4294967040, "bytes": "EA00112233445500", "below_image": False, "code": 0}
        romcheck = {"image_start": 4292870144, "volumes": [volume], "volumes_code": 1073741825, "mac_record": record}
        report = lambda explanation: json.dumps({"tests": [], "explanation": explanation})
        self.assertEqual(runner.explanation_disagreements(report(romcheck), romcheck), [])
        # Where the flash began is left aside: the launcher reads the window in place.
        short = dict(romcheck, image_start=4294966272, volumes=[dict(volume, below_image=True)],
                     mac_record=dict(record, below_image=True))
        self.assertEqual(runner.explanation_disagreements(report(romcheck), short), [])
        rows = [("another volume's field", dict(romcheck, volumes=[dict(volume, fv_length=1)]),
                 "volume 1 fv_length: report 1, romcheck 0"),
                ("a volume more", dict(romcheck, volumes=[volume, volume]), "volume 2: report {"),
                ("a volume less", dict(romcheck, volumes=[]), "volume 1: report None"),
                ("the walk's code", dict(romcheck, volumes_code=0), "volumes_code: report 0"),
                ("a volume's code", dict(romcheck, volumes=[dict(volume, code=0)]), "volume 1 code: report 0"),
                ("the record's code", dict(romcheck, mac_record=dict(record, code=1)), "mac_record code: report 1"),
                ("the record's bytes", dict(romcheck, mac_record=dict(record, bytes="EA")),
                 "mac_record bytes: report 'EA', romcheck 'EA00112233445500'"),
                ("none in the report", None, "the report gives no explanation"),
                ("a report that is no object", [], "the report gives no explanation")]
        for what, explanation, said in rows:
            with self.subTest(what):
                found = runner.explanation_disagreements(report(explanation), romcheck)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(said), found)
        self.assertEqual(runner.explanation_disagreements(report(romcheck), None), ["romcheck gives no explanation"])
        self.assertIn("does not parse", runner.explanation_disagreements("{", romcheck)[0])

    def test_flash_file_lines(self):
        console = runner.Console(CONSOLE)
        self.assertIsNone(console.flash_save)
        self.assertIsNone(runner.summary.flash_text(console, "/logs"))
        console = runner.Console(CONSOLE.replace("DONE\r\n", "FLASHFILE|failed|flash-0001.rom: writing it failed, "
                                                 "the volume is full (0x8000000B)\r\nDONE\r\n"))
        self.assertEqual(console.flash_save, ("failed", "flash-0001.rom: writing it failed, the volume is full "
                                                        "(0x8000000B)"))
        self.assertEqual(runner.summary.flash_text(console, "/logs"), "flash: not saved: flash-0001.rom: writing "
                         "it failed, the volume is full (0x8000000B)")
        console.flash_file = "\\results\\flash-0001.rom"
        self.assertEqual(runner.summary.flash_text(console, "/logs"),
                         "flash: \\results\\flash-0001.rom on the disk, copied to /logs/flash.rom")

    def test_a_new_pair_beside_flash_files(self):
        # The results folder holds flash files too: only the report files make the pair.
        listing = lambda names: subprocess.CompletedProcess([], 0, "".join("::/results/%s\n" % n for n in names).encode(),
                                                            b"")
        before = {"run-0001.txt", "run-0001.json"}
        rows = [(["run-0001.txt", "run-0001.json", "flash-0001.rom", "run-0002.txt", "run-0002.json",
                  "flash-0002.rom", "notes.txt"], ["\\results\\run-0002.txt", "\\results\\run-0002.json"]),
                (["run-0001.txt", "run-0001.json", "flash-0002.rom"], None),
                (["run-0001.txt", "run-0001.json", "run-0002.txt", "flash-0002.rom"], None)]
        for names, wanted in rows:
            with self.subTest(names=names), mock.patch.object(runner.report.make_disk, "fat_tool",
                                                              return_value=listing(names)):
                self.assertEqual(runner.report.new_report_pair("disk.img", 0, before), wanted)

    def test_report_machine_compared_with_the_smbios_values(self):
        machine = {"smbios": "2.8", "problem": None,
                   "firmware": {"vendor": "A,B", "version": "4.5", "release_date": "07/08/2025"},
                   "system": {"manufacturer": "Acme", "product": "Board", "version": None, "serial": "SN-1",
                              "uuid": "01020304-0506-0708-090A-0B0C0D0E0F10"}}
        given = ("type=0,vendor=A,,B,date=07/08/2025", "type=1,manufacturer=Acme,serial=SN-0",
                 "type=1,serial=SN-1,uuid=01020304-0506-0708-090a-0b0c0d0e0f10")
        self.assertEqual(runner.machine_disagreements(machine, given), [])
        self.assertEqual(runner.machine_disagreements(None, ()), [])
        rows = [(dict(machine, system=dict(machine["system"], serial="SN-0")), "machine system serial: report 'SN-0', "
                 "--smbios 'SN-1'"),
                (dict(machine, system=dict(machine["system"], uuid="04030201-0605-0807-090A-0B0C0D0E0F10")),
                 "machine system uuid"),
                (dict(machine, firmware=None), "machine firmware release_date: report None"),
                (dict(machine, problem="the firmware publishes no SMBIOS table"),
                 "machine: SMBIOS '2.8', problem 'the firmware publishes"),
                (None, "machine: report None, --smbios gave type=0")]
        for report, wanted in rows:
            with self.subTest(wanted=wanted):
                found = runner.machine_disagreements(report, given)
                self.assertTrue(found and found[0].startswith(wanted), found)

    def test_machine_line(self):
        machine = {"smbios": "3.0", "problem": None,
                   "firmware": {"vendor": "U-Boot", "version": "2023.01", "release_date": None},
                   "system": {"manufacturer": "emulation", "product": "qemu-x86", "version": None, "serial": None,
                              "uuid": None}}
        rows = [(machine, "machine: emulation qemu-x86 (serial unknown), firmware U-Boot 2023.01 (release date "
                 "unknown), SMBIOS 3.0"),
                ({"smbios": None, "problem": "the firmware publishes no SMBIOS table", "firmware": None,
                  "system": None}, "machine: unknown (the firmware publishes no SMBIOS table)"),
                (None, None)]
        for value, wanted in rows:
            with self.subTest(wanted=wanted):
                self.assertEqual(runner.report.machine_text(json.dumps({"machine": value})), wanted)
        self.assertIsNone(runner.report.machine_text("{"))

    def test_results_table(self):
        table = runner.results_table(runner.Console(CONSOLE)).splitlines()
        self.assertEqual(table[0].split(), ["No.", "Test", "Result", "Code", "Message"])
        self.assertIn("FAIL", table[2])
        self.assertIn("0x40000001", table[2])
        self.assertIn("Primary Checksum Signature Not Found", table[2])
        self.assertIn("PASS", table[3])


class SecureBootLines(unittest.TestCase):
    """The Secure Boot state, the refusals and the enrolment application's lines are read back."""

    def test_state_and_refusals(self):
        text = CONSOLE.replace("DISK|0201\r\n", "DISK|0201\r\nSECUREBOOT|enforcing|SecureBoot=1|SetupMode=0\r\n"
                               "Secure Boot is on.\r\n")
        text = text.replace("ENTRY|BootRom.efi|0x00000000\r\n", "ENTRY|BootRom.efi|0x8000000F\r\n"
                            "REFUSED|service|0x8000000F|\\EFI\\Drivers\\TestSupport.efi\r\n")
        console = runner.Console(text)
        self.assertEqual((console.secure_boot.mode, console.secure_boot.variables),
                         ("enforcing", {"SecureBoot": "1", "SetupMode": "0"}))
        self.assertEqual(console.refusals, [("service", "0x8000000F", "\\EFI\\Drivers\\TestSupport.efi")])
        self.assertIn("Secure Boot is on.", console.messages)
        self.assertIsNone(runner.Console(CONSOLE).secure_boot)

    def test_enrolment(self):
        good = ("ENROL|db|set|0x00000000\r\n"
                "SECUREBOOT|setup-mode|SecureBoot=0|SetupMode=1\r\n"
                "ENROL|start\r\n"
                "SECUREBOOT|setup-mode|SecureBoot=0|SetupMode=1\r\n"
                "ENROL|db|set|0x00000000\r\n"
                "ENROL|KEK|set|0x00000000\r\n"
                "ENROL|PK|set|0x00000000\r\n"
                "SECUREBOOT|enforcing|SecureBoot=1|SetupMode=0\r\n"
                "ENROL|done|0x00000000\r\n")
        enrolment = runner.Enrolment(good)
        self.assertIsNone(enrolment.failure())
        self.assertEqual([state.mode for state in enrolment.states], ["setup-mode", "enforcing"])
        rows = [
            ("", "never started"),
            (good.replace("ENROL|PK|set|0x00000000", "ENROL|PK|set|0x8000001A"), "PK: set 0x8000001A"),
            (good.replace("ENROL|KEK|set|0x00000000\r\n", "ENROL|KEK|open|0x8000000E\r\n").replace(
                "ENROL|PK|set|0x00000000\r\n", ""), "KEK: open 0x8000000E"),
            (good.replace("ENROL|PK|set|0x00000000\r\n", ""), "PK: not tried"),
            (good.replace("ENROL|done|0x00000000\r\n", ""), "did not finish"),
            (good.replace("ENROL|done|0x00000000", "ENROL|done|0x80000007"), "did not finish"),
        ]
        for text, wanted in rows:
            with self.subTest(wanted=wanted):
                self.assertIn(wanted, runner.Enrolment(text).failure())


class FlashOracle(unittest.TestCase):
    """The independent reading of the flash that the emulator tests compare against."""

    def _flash(self, volumes=(), mac=None):
        """Returns a 2 MiB flash image of 0xFF with the given volume headers and MAC record."""
        data = bytearray(b"\xff" * 0x200000)
        offset = 0
        for length in volumes:
            header = bytearray(64)
            struct.pack_into("<Q", header, 32, length)
            struct.pack_into("<I", header, 40, 0x4856465F)
            struct.pack_into("<H", header, 50, (-sum(struct.unpack("<32H", header))) & 0xFFFF)
            data[offset:offset + 64] = header
            offset += length
        if mac is not None:
            data[0x1FFF00:0x1FFF08] = bytes(mac)
        handle = tempfile.NamedTemporaryFile(delete=False)
        handle.write(data)
        handle.close()
        self.addCleanup(os.remove, handle.name)
        return flash_oracle.Flash(handle.name)

    def test_volume_walk(self):
        self.assertEqual(flash_oracle.volumes_code(self._flash()), 0x40000001)
        self.assertEqual(flash_oracle.volumes_code(self._flash([0x100000, 0x80000, 0x60000, 0x20000])), 0)
        self.assertEqual(flash_oracle.volumes_code(self._flash([0x100000, 0x80000])), 0x40000003)

    def test_mac_fold(self):
        rows = [(bytes([0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00]), 0),
                (bytes([0xEA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF]), 0x40000009),
                (bytes([0xEA] + [0xFF] * 7), 0),
                (bytes([0xEA, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01]), 0),
                (bytes([0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00]), 0),
                (bytes([0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x01]), 0x40000009),
                (bytes(8), 0x40000008)]
        for record, wanted in rows:
            with self.subTest(record=record.hex()):
                self.assertEqual(flash_oracle.mac_code(self._flash(mac=record)), wanted)


if __name__ == "__main__":
    quiet_unittest.run(__name__)
