#!/usr/bin/env python3
"""Tests of the runner's options: the values it accepts and refuses, the options that do nothing
or clash, the log directory and build folder checks, and the settings file made from them.
Silent on success; prints the failures otherwise."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from emulator import runner
from tests.emulator import quiet_unittest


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
                (["--shell", "--cycles", "2", "--firmware", "u-boot"], "--cycles: --shell boots OVMF's own shell "
                 "without the launcher, and takes only --firmware, --preload-service, --timeout and --log-dir"),
                (["--shell", "--firmware", "u-boot"], "--shell cannot be used with --firmware u-boot: U-Boot's EFI "
                 "loader carries no EFI shell: with nothing to boot it falls to U-Boot's own command line"),
                (["--shell", "--firmware", "u-boot-x64", "--preload-service", "yes"], "--shell cannot be used with "
                 "--firmware u-boot-x64: U-Boot's EFI loader carries no EFI shell"),
                (["--shell", "--secure-boot", "--bios-version", "1"], "--secure-boot, --bios-version: --shell boots"),
                (["--shell", "--stick", __file__, "--screen", "--smbios", "type=1,serial=x"],
                 "--stick, --screen, --smbios: --shell boots"),
                (["--shell", "--sign-key", __file__, "--leave-unsigned", "module"],
                 "--sign-key, --leave-unsigned: --shell boots"),
                (["--shell", "--stick-as", "usb", "--firmware", "u-boot", "--smbios", "type=1,serial=x"],
                 "--stick-as, --smbios: --shell boots"),
                (["--shell", "--sign-cert", __file__], "--sign-cert: --shell boots")]
        for argv, reason in rows:
            with self.subTest(argv=argv), contextlib.redirect_stderr(io.StringIO()) as err:
                with self.assertRaises(SystemExit):
                    runner.main(["--check-options"] + argv, prog="run.sh")
                self.assertIn("run.sh: error: " + reason, err.getvalue())

    def test_the_shell_session_takes_the_service_preloaded_and_the_run_options(self):
        for firmware in ("ovmf", "ovmf-x64"):
            with self.subTest(firmware=firmware):
                self.assertEqual(runner.main(["--check-options", "--shell", "--firmware", firmware, "--preload-service",
                                              "yes", "--timeout", "90"]), runner.EXIT_PASS)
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

    def test_a_boot_from_the_network_has_a_minute_more_for_its_download(self):
        self.assertEqual(runner.Options("/b", network="http").time_limit(), 120)
        self.assertEqual(runner.Options("/b", network="http", cycles=1000).time_limit(), 220)
        self.assertEqual(runner.Options("/b", network="http", timeout=30).time_limit(), 30)
        self.assertEqual(runner.Options("/b").time_limit(), 60)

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
            [sys.executable, "-c", "import os, sys\nfrom emulator import runner\n"
             "if os.geteuid() == 0:\n os.setgid(65534); os.setuid(65534)\n"
             "sys.exit(runner.main(['--check-options', '--log-dir', sys.argv[1]]))",
             os.path.join(locked, "logs")],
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


class NetworkOption(unittest.TestCase):
    """--network takes http and pxe; what cannot be done from the network is refused with its reason."""

    def test_http_and_pxe_are_taken(self):
        options = runner.options.parse(["--network", "http", "--cycles", "2", "--smbios", "type=1,serial=S"])
        self.assertEqual((options.network, options.cycles), ("http", 2))
        self.assertEqual(runner.options.parse(["--network", "pxe"]).network, "pxe")
        self.assertEqual(runner.Options("/b", network="pxe").time_limit(), 120)
        self.assertEqual(runner.options.parse([]).network, None)

    def test_refusals_give_their_reason(self):
        rows = [(["--network", "tftp"], "argument --network: invalid choice: 'tftp'"),
                (["--network", "http", "--firmware", "u-boot"],
                 "--network cannot be used with --firmware u-boot: U-Boot's EFI loader does not boot a disk image "
                 "over HTTP as a RAM disk"),
                (["--network", "pxe", "--firmware", "u-boot"],
                 "--network cannot be used with --firmware u-boot: U-Boot's EFI loader does not boot a disk image "
                 "over HTTP as a RAM disk, and its PXE base code reads no file by TFTP for an EFI program"),
                (["--network", "pxe", "--stick", __file__], "--stick cannot be used with --network"),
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


class SettingsText(unittest.TestCase):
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
        # On an x86-64 machine a relative folder lies in \EFI\diags\X64\, an absolute one where it says.
        rows = [(None, "EFI/diags/X64/Runtime_Files"), ("/Tools", "Tools"), ("Extra/Dir/", "EFI/diags/X64/Extra/Dir")]
        for runtime_files, wanted in rows:
            with self.subTest(runtime_files=runtime_files, architecture="X64"):
                self.assertEqual(runner.service_directory(runtime_files, "X64"), wanted)
                options = runner.Options("build", firmware=runner.FIRMWARE["ovmf-x64"], runtime_files=runtime_files)
                self.assertEqual(options.service_folder(), wanted)


if __name__ == "__main__":
    quiet_unittest.run(__name__)
