#!/usr/bin/env python3
"""Tests of the shell session's reader and typist (emulator/runner/shell.py) that need no boot: a
serial log as the firmware's shell writes it, with its terminal escapes and line ends, cut into
commands; each command's output read; the commands typed in turn. Silent on success; prints the
failures otherwise."""

import contextlib
import io
import os
import tempfile
import unittest
from unittest import mock

from emulator import make_disk, runner
from emulator.runner import qemu, shell
from emulator.runner.console import console_lines
from tests.emulator import quiet_unittest

# The shell's prompt as it writes it: yellow, then the colours put back.
PROMPT = "\x1b[1m\x1b[33m\x1b[40mFS0:\\> \x1b[0m\x1b[37m\x1b[40m"
TEST_MODULE = "FC9F6DC9-07AA-4313-A855-0B1906D75D0C"
# A session's log up to the prompt after the script, in the shape Debian's OVMF writes it.
SCRIPT_LOG = (
    "\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01HBdsDxe: starting Boot0002 \"EFI Internal Shell\"\r\n"
    "\x1b[2J\x1b[01;01H\x1b[01;01HUEFI Interactive Shell v2.2\r\n"
    "\x1b[1m\x1b[33m\x1b[40mMapping table\x1b[0m\x1b[37m\x1b[40m\r\n"
    "\x1b[1m\x1b[33m\x1b[40m      FS0:\x1b[0m\x1b[37m\x1b[40m \x1b[1m\x1b[37m\x1b[40mAlias(s):\x1b[0m\x1b[37m\x1b[40m"
    "F0a65535a:;BLK0:\r\n"
    "          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)\r\n"
    "\x1b[07;01HPress ESC in 2 seconds to skip startup.nsh.\x1b[07;01HPress ESC in 1 seconds to skip startup.nsh.\r\n"
    "\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40mfs0:\r\n" +
    PROMPT + "load \\EFI\\diags\\BootRom.efi\r\n"
    "Image 'FS0:\\EFI\\diags\\BootRom.efi' loaded at 400000 - Success\r\n" +
    PROMPT + "dh -p " + TEST_MODULE + "\r\n"
    "Handle dump by protocol '" + TEST_MODULE + "'\r\n"
    "\x1b[1m\x1b[37m\x1b[40mC0\x1b[0m\x1b[37m\x1b[40m: \x1b[1m\x1b[37m\x1b[40m" + TEST_MODULE +
    "\x1b[0m\x1b[37m\x1b[40m \x1b[1m\x1b[37m\x1b[40mComponentName\x1b[0m\x1b[37m\x1b[40m \r\n" +
    PROMPT + "echo " + shell.SCRIPT_DONE + "\r\n" + shell.SCRIPT_DONE + "\r\n"
    "\x1b[17;01H" + PROMPT)


def transcript(text):
    """Returns the Transcript of a raw serial log."""
    return shell.Transcript(console_lines(text))


def command(*output):
    """Returns a Command whose output is the lines given."""
    ran = shell.Command("FS0:\\", "any")
    ran.output = list(output)
    return ran


class Reading(unittest.TestCase):
    """The serial log is cut into the shell's commands at its prompts, escapes and line ends removed."""

    def test_commands_of_a_log(self):
        read = transcript(SCRIPT_LOG)
        self.assertEqual([ran.line for ran in read.commands],
                         ["fs0:", "load \\EFI\\diags\\BootRom.efi", "dh -p " + TEST_MODULE,
                          "echo " + shell.SCRIPT_DONE, ""])
        self.assertEqual(read.commands[2].output, ["Handle dump by protocol '%s'" % TEST_MODULE,
                                                   "C0: %s ComponentName " % TEST_MODULE])
        self.assertTrue(read.waiting())
        self.assertEqual(read.after_script(), 4)
        self.assertEqual(read.mapped(), {"FS0": "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"})
        self.assertEqual(read.preamble[0], "BdsDxe: starting Boot0002 \"EFI Internal Shell\"")
        self.assertEqual(shell.module_handle(read), "C0")

    def test_a_log_read_too_early_does_not_wait(self):
        rows = [("the echo of a typed command begun", SCRIPT_LOG + "d"),
                ("the prompt cut short", SCRIPT_LOG[:-len(PROMPT) + 5]),
                ("the prompt's colours not yet put back", SCRIPT_LOG[:-12]),
                ("no prompt after the script's output", SCRIPT_LOG[:-len("\x1b[17;01H" + PROMPT)]),
                ("a command's output after the prompt", SCRIPT_LOG + "\r\nImage 'x' loaded at 0 - Success\r\n")]
        for name, text in rows:
            with self.subTest(name):
                self.assertFalse(transcript(text).waiting())
        with self.subTest("the prompt whole, its colours still to come"):
            self.assertTrue(transcript(SCRIPT_LOG[:-len("\x1b[0m\x1b[37m\x1b[40m")]).waiting())

    def test_readers_of_command_output(self):
        rows = [
            ("load", shell.load_status, ["Image 'FS0:\\x.efi' loaded at DCDF000 - Success"], "Success"),
            ("load refused", shell.load_status, ["Image 'FS0:\\x.efi' loaded at 0 - Access Denied"], "Access Denied"),
            ("load without the file", shell.load_status, ["load: File not found - '\\x.efi'"],
             "load: File not found - '\\x.efi'"),
            ("load silent", shell.load_status, [], "(no output)"),
            ("unload", shell.unload_status, ["Unload - Handle [DCEAD90] Result Success."], "Success"),
            ("unload failing", shell.unload_status, ["Unload - Handle [DCEAD90] Result Invalid Parameter."],
             "Invalid Parameter"),
            ("dump of no handle", shell.handle_dump, ["Handle dump by protocol 'DriverBinding'"], ("DriverBinding", {})),
            ("dump of two", shell.handle_dump, ["Handle dump by protocol 'X'", "6b: DriverBinding ", "C0: A B"],
             ("X", {"6B": "DriverBinding", "C0": "A B"})),
            ("dump refused", shell.handle_dump, ["dh: Invalid argument - 'x'"], (None, {})),
            ("handle gone", shell.handle_protocols, ["dh: Handle - 'C0' not found"], None),
            ("handle", shell.handle_protocols,
             ["C0: DD4D090", TEST_MODULE + "(4040B4)", "ComponentName(40408C)", "ImageDevicePath(DD4C410)",
              "  PciRoot(0x0)/\\EFI\\diags\\BootRom.efi", "LoadedImage(DCF8028)", "  Revision......: 0x00001000",
              "  FilePath......: ", ""],
             [(TEST_MODULE, {}), ("ComponentName", {}), ("ImageDevicePath", {"": "PciRoot(0x0)/\\EFI\\diags\\BootRom.efi"}),
              ("LoadedImage", {"Revision": "0x00001000", "FilePath": ""})]),
            ("variables none", shell.variables, ["dmpstore: No matching variables found. Guid X"], {}),
            ("variables", shell.variables,
             ["Variable BS 'BCDE375E-0999-4EE4-8691-B573FD1FFCB0:boot-path' DataSize = 0x0C",
              "  00000000: 2F 45 46 49 2F 64 69 61-67 73 2F 00              */EFI/diags/.*",
              "Variable NV+BS 'BCDE375E-0999-4EE4-8691-B573FD1FFCB0:TestSupport' DataSize = 0x01",
              "  00000000: 2A                                               ***"],
             {"boot-path": (["BS"], b"/EFI/diags/\x00"), "TestSupport": (["NV", "BS"], b"*")}),
        ]
        for name, reader, output, wanted in rows:
            with self.subTest(name):
                self.assertEqual(reader(command(*output)), wanted)

    def test_a_variable_dumped_short_is_refused(self):
        with self.assertRaisesRegex(ValueError, "boot-path: 1 bytes dumped, DataSize 0x2"):
            shell.variables(command("Variable BS 'BCDE375E-0999-4EE4-8691-B573FD1FFCB0:boot-path' DataSize = 0x02",
                                    "  00000000: 2F    */*"))

    def test_driver_table(self):
        table = command("            T   D",
                        "D           Y C I",
                        "R           P F A",
                        "V  VERSION  E G G #D #C DRIVER NAME                         IMAGE NAME",
                        "== ======== = = = == == =================================== ==========",
                        "69 0000000A B - -  1  4 PCI Bus Driver                      PciBusDxe",
                        "C0 00000010 ? - -  -  - BootROM                             ",
                        "c1 00000010 ? - X  -  - Partition Driver(MBR/GPT/El Torito) Partition Driver Image")
        rows = shell.driver_rows(table)
        self.assertEqual(sorted(rows), ["69", "C0", "C1"])
        self.assertEqual(rows["C0"], {"DRV": "C0", "VERSION": "00000010", "TYPE": "?", "CFG": "-", "DIAG": "-",
                                      "#D": "-", "#C": "-", "DRIVER NAME": "BootROM", "IMAGE NAME": ""})
        self.assertEqual((rows["C1"]["DIAG"], rows["C1"]["DRIVER NAME"], rows["C1"]["IMAGE NAME"]),
                         ("X", "Partition Driver(MBR/GPT/El Torito)", "Partition Driver Image"))
        self.assertEqual(shell.driver_rows(command("drivers: no drivers")), {})

    def test_device_paths(self):
        end = "7FFF0400"
        rows = [("a SATA disk", "02010C00D041030A00000000" "01010600021F" "03120A000000FFFF0000" + end,
                 "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"),
                ("a USB stick with a partition", "01010600000D" "030506000100" "04012A00" + "00" * 38 + end,
                 "Pci(0xD,0x0)/USB(0x1,0x0)/Path(4,1,%s)" % ("00" * 38)),
                ("another root bridge", "02010C00D0410A0A01000000" + end, "Path(2,1,D0410A0A01000000)"),
                ("the end node alone", end, "")]
        for name, data, wanted in rows:
            with self.subTest(name):
                self.assertEqual(shell.device_path_text(bytes.fromhex(data)), wanted)
        refused = [("no end node", "01010600021F"), ("a node shorter than its header", "01010200" + end),
                   ("a node longer than the data", "01011000021F" + end), ("bytes after the end", end + "00"),
                   ("nothing", "")]
        for name, data in refused:
            with self.subTest(name), self.assertRaises(ValueError):
                shell.device_path_text(bytes.fromhex(data))


class Typing(unittest.TestCase):
    """The typist types one command each time the shell waits at its prompt after the script."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.typist = shell.Typist(["dh -v " + shell.MODULE_HANDLE, "unload -n " + shell.MODULE_HANDLE, "reset -s"])
        self.typist.open(os.path.join(self.folder.name, "serial.in"))
        self.reader = os.open(os.path.join(self.folder.name, "serial.in"), os.O_RDONLY | os.O_NONBLOCK)

    def tearDown(self):
        os.close(self.reader)
        self.typist.close()
        self.folder.cleanup()

    def typed(self):
        """Returns what reached the pipe since the last call."""
        try:
            return os.read(self.reader, 4096).decode("ascii")
        except BlockingIOError:
            return ""

    def test_one_command_per_prompt(self):
        log = SCRIPT_LOG[:-len("\x1b[17;01H" + PROMPT)]
        self.assertIsNone(self.typist.on_console(log), "the script's last output, no prompt yet")
        log = SCRIPT_LOG
        self.assertEqual(self.typist.on_console(log), "dh -v C0")
        self.assertEqual(self.typed(), " dh -v C0\r", "the countdown's key, then the command")
        self.assertIsNone(self.typist.on_console(log), "the command typed does not show yet")
        log += "dh -v C0\r\nC0: DD4D090\r\n"
        self.assertIsNone(self.typist.on_console(log), "the command runs")
        log += PROMPT
        self.assertEqual(self.typist.on_console(log), "unload -n C0")
        log += "unload -n C0\r\nUnload - Handle [DD4D090] Result Success.\r\n" + PROMPT
        self.assertEqual(self.typist.on_console(log), "reset -s")
        log += "reset -s\r\n" + PROMPT
        self.assertIsNone(self.typist.on_console(log), "nothing left to type")
        self.assertEqual(self.typed(), "unload -n C0\rreset -s\r")

    def test_a_log_read_as_it_grows_gives_the_lines_of_the_whole(self):
        log = SCRIPT_LOG + "dh -v C0\r\r\nC0: \x1b[1mDD4D090\x1b[0m\r\n\r\n" + PROMPT
        for step in (1, 2, 7, len(log)):
            with self.subTest(step=step):
                typist = shell.Typist([])
                for end in range(step, len(log) + step, step):
                    self.assertEqual(typist.lines(log[:end]), console_lines(log[:end]), repr(log[:end][-20:]))

    def test_the_countdown_before_the_script_is_ended_with_one_key(self):
        # Any key but ESC runs startup.nsh at once; typed once, however often the count shows.
        before = SCRIPT_LOG[:SCRIPT_LOG.index("\x1b[07;01HPress ESC")]
        counting = before + ("\x1b[07;01HPress \x1b[1m\x1b[37m\x1b[40mESC\x1b[0m\x1b[37m\x1b[40m in 5 seconds to skip "
                             "\x1b[1m\x1b[33m\x1b[40mstartup.nsh\x1b[0m\x1b[37m\x1b[40m or any other key to continue.")
        for log, wanted in ((before, ""), (counting, " "), (counting + "\x1b[07;01HPress ESC in 4 seconds", "")):
            with self.subTest(log=log[-40:]):
                self.assertIsNone(self.typist.on_console(log))
                self.assertEqual(self.typed(), wanted)

    def test_without_a_module_handle_the_session_ends(self):
        log = SCRIPT_LOG.replace("C0\x1b[0m\x1b[37m\x1b[40m: ", "")
        self.assertEqual(self.typist.on_console(log), "reset -s")
        self.assertIsNone(self.typist.on_console(log + "reset -s\r\n" + PROMPT))
        self.assertEqual(self.typed(), " reset -s\r")

    def test_the_handle_of_the_latest_listing(self):
        later = (SCRIPT_LOG + "dh -p %s\r\nHandle dump by protocol '%s'\r\n" % (TEST_MODULE, TEST_MODULE) + PROMPT +
                 "load x\r\n" + PROMPT + "dh -p %s\r\nHandle dump\r\nC2: %s\r\n" % (TEST_MODULE, TEST_MODULE) + PROMPT)
        self.assertEqual(shell.module_handle(transcript(later)), "C2")
        two = later.replace("C2: ", "C2: x\r\nC3: ")
        self.assertIsNone(shell.module_handle(transcript(two)))


class Summary(unittest.TestCase):
    """./run.sh --shell prints what the shell showed and ends with the status the session calls for."""

    def session(self, after_unload, ended=True, firmware=None):
        """Returns the summary's output and exit status for the script's log followed by the module's unload,
        the listing after it holding `after_unload`, and the shutdown when `ended`, for the shell of
        `firmware` (None: not named)."""
        log = (SCRIPT_LOG + "unload -n C0\r\nUnload - Handle [DD4D090] Result Success.\r\n" + PROMPT +
               "dh -p %s\r\nHandle dump by protocol '%s'\r\n%s" % (TEST_MODULE, TEST_MODULE, after_unload) + PROMPT +
               ("reset -s\r\nReset with <null string> (0 bytes)\r\n" if ended else ""))
        with contextlib.redirect_stdout(io.StringIO()) as out:
            status = shell.print_summary(transcript(log), "/logs/run/console.log", firmware)
        return out.getvalue(), status

    def test_statuses(self):
        output, status = self.session("")
        self.assertEqual(status, runner.EXIT_PASS)
        self.assertIn("load \\EFI\\diags\\BootRom.efi: Success, the module's handle C0\n"
                      "unload -n C0: Success; afterwards the test-module protocol is on no handle\n", output)
        self.assertIn("console log: /logs/run/console.log (the transcript without terminal escapes: "
                      "/logs/run/shell.txt)", output)
        output, status = self.session("C0: %s\r\n" % TEST_MODULE)
        self.assertEqual(status, runner.EXIT_FAIL)
        self.assertIn("afterwards the test-module protocol is on C0", output)
        output, status = self.session("", ended=False)
        self.assertEqual(status, runner.EXIT_INCOMPLETE)
        self.assertIn("the shell session stopped before its end", output)

    def test_the_firmware_named(self):
        for firmware, line in ((None, "shell: startup.nsh ran; the runner typed 2 commands after it"),
                               (runner.FIRMWARE["ovmf"], "firmware: OVMF (IA32), its own shell"),
                               (runner.FIRMWARE["ovmf-x64"], "firmware: OVMF (X64), its own shell")):
            with self.subTest(firmware=firmware and firmware.name):
                output, status = self.session("", firmware=firmware)
                self.assertEqual((output.split("\n")[1], status), (line, runner.EXIT_PASS))


class SessionDisk(unittest.TestCase):
    """The session's disk holds the module and the service of the firmware's architecture."""

    def test_each_firmware_gets_its_own_architecture(self):
        with tempfile.TemporaryDirectory(prefix="a b,c ") as build:
            for folder in ("image", "image-x64"):
                os.makedirs(os.path.join(build, folder))
                for name in ("BootRom.efi", "TestSupport.efi"):
                    with open(os.path.join(build, folder, name), "wb") as handle:
                        handle.write(("%s/%s" % (folder, name)).encode())
            vars_store = os.path.join(build, "vars.fd")
            with open(vars_store, "wb") as handle:
                handle.write(bytes(16))
            for name, folder in (("ovmf", "image"), ("ovmf-x64", "image-x64")):
                with self.subTest(firmware=name), tempfile.TemporaryDirectory() as logs:
                    real = runner.FIRMWARE[name]
                    # The firmware as it is but for its files, which this machine need not have.
                    firmware = type("StandIn", (type(real),), {"missing": lambda self: None,
                                                               "variable_store": lambda self: vars_store})()
                    found = {}

                    # QEMU's stand-in: keeps what the session's disk holds at the module's and the service's
                    # paths; returns a run that ended by itself.
                    def boot(vars_copy, disk, work, log, timeout, progress, **named):
                        for path in (shell.MODULE_FILE, shell.SERVICE_FILE):
                            result = make_disk.fat_tool(disk, 0, "mtype", "::" + path.replace("\\", "/"))
                            found[path] = result.stdout
                        return qemu.QemuRun(0, False, None, None, "", firmware=named["firmware"])

                    with mock.patch.object(qemu, "run_qemu", boot), \
                            mock.patch.object(shell.shutil, "which", lambda program: "/usr/bin/" + program):
                        shell.boot(runner.Options(build, firmware=firmware), logs)
                    self.assertEqual(found, {shell.MODULE_FILE: ("%s/BootRom.efi" % folder).encode(),
                                             shell.SERVICE_FILE: ("%s/TestSupport.efi" % folder).encode()})


class Script(unittest.TestCase):
    """The script and the serial port that takes what is typed."""

    def test_script_lines(self):
        alone = shell.startup_script(False)
        preloaded = shell.startup_script(True)
        self.assertEqual(alone[0], "fs0:")
        self.assertEqual(alone[-1], "echo " + shell.SCRIPT_DONE)
        self.assertLess(alone.index("dh -p " + TEST_MODULE), alone.index("load " + shell.MODULE_FILE))
        self.assertLess(preloaded.index("load " + shell.SERVICE_FILE), preloaded.index("load " + shell.MODULE_FILE))
        self.assertNotIn("load " + shell.SERVICE_FILE, alone)
        self.assertEqual(shell.script_text(["fs0:", "drivers"]), b"fs0:\r\ndrivers\r\n")

    def test_serial_port_that_takes_input(self):
        command = runner.qemu_command("vars.fd", "disk.img", "/a,b/serial.out", typed=True)
        self.assertEqual(command[command.index("-chardev") + 1], "pipe,id=console,path=/a,,b/serial")
        command = runner.qemu_command("vars.fd", "disk.img", "/a,b/serial.log")
        self.assertEqual(command[command.index("-chardev") + 1], "file,id=console,path=/a,,b/serial.log")


if __name__ == "__main__":
    quiet_unittest.run(__name__)
