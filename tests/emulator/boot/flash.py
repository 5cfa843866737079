"""Boot cases of the flash window: the romcheck sample laid into the flash, as made and with each check
broken, and the flash the launcher saves, against romcheck on the same file."""

import contextlib
import io
import json
import os
import re
import socket
import subprocess
import tempfile

from emulator import gdb_stub, runner
from tests.emulator.boot.helpers import (BOOT_TIMEOUT, OK, OVMF, as_read, boot, case, case_in_every_firmware_taking,
                                         case_in_firmware_that, check_exercised, check_finished, check_provisioned,
                                         expect, expect_equal, register, run_console, run_folder)


# Each check of the romcheck sample that --break makes fail, and the code and message the module's
# error table gives for it; None is the sample as made, which passes both tests.
FLASH_BREAKS = {
    None: (OK, None, OK, None),
    "main-signature": ("0x40000001", "Primary Checksum Signature Not Found", OK, None),
    "main-checksum": ("0x40000000", "Main Checksum Failed", OK, None),
    "recovery-signature": ("0x40000002", "Recovery Checksum Signature Not Found", OK, None),
    "recovery-checksum": ("0x40000004", "Recovery Checksum Failed", OK, None),
    "configuration-signature": ("0x40000003", "Configuration Checksum Signature Not Found", OK, None),
    "configuration-checksum": ("0x40000005", "Configuration Checksum Failed", OK, None),
    "fffe0000-signature": ("0x40000006", "FFFE0000 Checksum Signature Not Found", OK, None),
    "fffe0000-checksum": ("0x40000007", "FFFE0000 Checksum Failed", OK, None),
    "mac-magic": (OK, None, "0x40000008", "Boot ROM MAC Address Magic Number Not Found"),
    "mac-checksum": (OK, None, "0x40000009", "Boot ROM MAC Address Checksum Failed"),
}


@contextlib.contextmanager
def _recorded_ports(ports):
    """Notes in `ports` the port of each debugger stub socket the runner opens while the block runs."""
    opened = gdb_stub.listening_socket

    def recording():
        listener = opened()
        ports.append(listener.getsockname()[1])
        return listener
    gdb_stub.listening_socket = recording
    try:
        yield
    finally:
        gdb_stub.listening_socket = opened


def _port_open(port):
    """Returns whether something accepts connections on the loopback port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except OSError:
        return False
    return True


# The checks broken in every firmware that takes --flash, beside OVMF for IA32, which has them all: the
# sample as made, the first volume's checksum, the fourth volume's signature (the walk past three
# volumes) and the MAC-address record's checksum.
FLASH_BREAKS_EVERYWHERE = (None, "main-checksum", "fffe0000-signature", "mac-checksum")


def flash_case(check):
    """Returns the case that lays the sample, with `check` broken (None: none), into the flash through
    ./run.sh's runner, in the firmware it is given (OVMF by default): the module's results in firmware
    must be the check's own code, the run's exit status must follow them, and the runner must name the
    file and find romcheck of the same mind. The case returns the run's console (as_read)."""
    def laid_in(build_dir, log_dir, firmware=OVMF):
        code1, message1, code2, message2 = FLASH_BREAKS[check]
        rows = [("1", "Boot ROM Checksum Test", code1, "PASS" if code1 == OK else "FAIL", message1 or ""),
                ("2", "Boot ROM FW GUID MAC Addr Checksum Test", code2, "PASS" if code2 == OK else "FAIL",
                 message2 or "")]
        with tempfile.TemporaryDirectory(prefix="flash-case-") as work:
            image = os.path.join(work, "sample.rom")
            make = [os.path.join(build_dir, "tools", "romcheck", "romcheck"), "--make-sample", image]
            subprocess.run(make + (["--break", check] if check else []), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, check=True)
            output = io.StringIO()
            ports = []
            with contextlib.redirect_stdout(output), _recorded_ports(ports):
                status = runner.main(["--build-dir", build_dir, "--log-dir", log_dir, "--flash", image,
                                      "--timeout", str(BOOT_TIMEOUT), "--firmware", firmware.name])
        text = output.getvalue()
        # The debugger's port went with the emulator.
        expect_equal(len(ports), 1, "debugger ports opened")
        expect(not _port_open(ports[0]), "port %d still accepts connections after the run" % ports[0])
        folder = run_folder(text, log_dir)
        console = as_read(run_console(folder), firmware, folder)
        check_finished(console, 1)
        # The unbroken sample's bytes laid in: four whole headers of 72 bytes (the 64 that the module
        # sums and the 8 more of HeaderLength that the explanation sums by the standard's rule) and the
        # 8-byte record.
        expect("wait" in console.flash and "laid-in" in console.flash and
               (check is not None or console.flash["laid-in"] == "296"), "lay-in lines: %r" % console.flash)
        check_exercised(console.cycles[0], "?", rows)
        check_provisioned(console, console.cycles[0])
        passes = code1 == OK and code2 == OK
        expect_equal(status, runner.EXIT_PASS if passes else runner.EXIT_FAIL, "exit status")
        expect("Results with %s laid into the emulated flash" % image in text, "the table names no file:\n" + text)
        expect("the same verdict as in firmware" in text, "romcheck's verdict not agreed:\n" + text)
        expect("explanation: the report's agrees with romcheck's on %s" % image in text,
               "the explanations were not found alike:\n" + text)
        return console
    laid_in.__name__ = "case_flash_" + (check or "sample").replace("-", "_")
    return laid_in


for broken in FLASH_BREAKS:
    if broken in FLASH_BREAKS_EVERYWHERE:
        case_in_every_firmware_taking("--flash")(flash_case(broken))
    else:
        register(flash_case(broken).__name__[len("case_"):], flash_case(broken))


def romcheck_json(build_dir, image):
    """Returns romcheck's --json report on the image, as a dictionary."""
    done = subprocess.run([os.path.join(build_dir, "tools", "romcheck", "romcheck"), "--json", "--", image],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=False)
    expect(done.returncode in (0, 1), "romcheck on %s ended with status %d" % (image, done.returncode))
    return json.loads(done.stdout)


def check_saved_flash(build_dir, folder, report, firmware):
    """Checks the flash file that a run saved with save-flash=yes and the runner copied into its
    `folder`: named by the JSON `report`, 2 MiB, the window of the firmware's flash as the machine
    maps it, and romcheck on it gives the report's verdicts and its explanation. Returns its path."""
    expect_equal((report.get("flash_file"), report.get("flash_problem")), ("flash-0001.rom", None),
                 "the report's flash file and problem")
    saved = os.path.join(folder, runner.FLASH_COPY)
    expect(os.path.isfile(saved), "the flash file was not copied off the disk")
    with open(saved, "rb") as handle:
        data = handle.read()
    expect_equal(len(data), 0x200000, "bytes in the flash file")
    # The window is the top 2 MiB of OVMF's code flash; U-Boot's ROM of 1 MiB is its upper half.
    with open(firmware.code_file(), "rb") as handle:
        code = handle.read()
    top = min(len(code), len(data))
    expect(data[-top:] == code[-top:], "the flash file is not the top of %s" % firmware.code_file())
    checked = romcheck_json(build_dir, saved)
    expect_equal(checked["tests"], report["tests"], "romcheck's verdicts on the flash file")
    expect_equal(checked["explanation"], report["explanation"], "romcheck's explanation of the flash file")
    return saved


@case
def case_save_flash(build_dir, log_dir):
    """With --save-flash the launcher saves the flash window beside its report pair and the report
    names it; the runner copies it off the disk. romcheck on the file gives the report's verdicts and
    explanation, and ./run.sh --flash FILE replays it in the emulator with the same verdicts, the
    report's explanation of the emulated flash agreeing with romcheck's of the file."""
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        status = runner.main(["--build-dir", build_dir, "--log-dir", log_dir, "--save-flash",
                              "--timeout", str(BOOT_TIMEOUT)])
    text = output.getvalue()
    folder = run_folder(text, log_dir)
    console = run_console(folder)
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?")
    expect_equal(status, runner.EXIT_FAIL, "exit status of the stock flash's run")
    expect_equal(console.flash_save, ("saved", "flash-0001.rom"), "the launcher's line on the flash file")
    expect("flash: \\results\\flash-0001.rom on the disk, copied to %s" % os.path.join(folder, runner.FLASH_COPY)
           in text, "no flash line:\n" + text)
    with open(os.path.join(folder, runner.REPORT_COPIES[0]), encoding="ascii") as handle:
        report_text = handle.read()
    expect("\nflash file:        \\results\\flash-0001.rom (the 2 MiB from 0xFFE00000 up to 4 GiB)\n" in report_text,
           "the text report names no flash file:\n" + report_text)
    # Each failed row of the text report has its line of reason below it.
    for row in console.cycles[0].results:
        if row[3] != "PASS":
            expect(re.search(r"^%s .*\n     why: \S" % row[0], report_text, re.M),
                   "no reason under test %s:\n%s" % (row[0], report_text))
    with open(os.path.join(folder, runner.REPORT_COPIES[1]), encoding="ascii") as handle:
        report = json.loads(handle.read())
    saved = check_saved_flash(build_dir, folder, report, OVMF)

    replayed = io.StringIO()
    with contextlib.redirect_stdout(replayed):
        status = runner.main(["--build-dir", build_dir, "--log-dir", log_dir, "--flash", saved,
                              "--timeout", str(BOOT_TIMEOUT)])
    text = replayed.getvalue()
    replay = run_console(run_folder(text, log_dir))
    check_finished(replay, 1)
    expect_equal(replay.cycles[0].results, console.cycles[0].results, "the replay's results")
    expect_equal(status, runner.EXIT_FAIL, "exit status of the replay")
    expect("the same verdict as in firmware" in text, "romcheck's verdict not agreed:\n" + text)
    expect("explanation: the report's agrees with romcheck's on %s" % saved in text,
           "the explanations were not found alike:\n" + text)
    return console


@case_in_firmware_that(lambda firmware: "--flash" in firmware.refuses, name="save_flash")
def case_save_flash_of_a_rom(build_dir, log_dir, firmware):
    """In a firmware that runs from a ROM, which nothing is laid into, the flash window reads too (U-Boot:
    its 1 MiB ROM at the top, what QEMU gives for nothing mapped below it). The launcher saves it as in
    OVMF, and romcheck on the file gives the report's verdicts and explanation."""
    console = boot(build_dir, log_dir, firmware, save_flash=True)
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?", firmware=firmware)
    expect_equal(console.flash_save, ("saved", "flash-0001.rom"), "the launcher's line on the flash file")
    expect_equal(console.flash_file, "\\results\\flash-0001.rom", "the flash file the runner copied")
    check_saved_flash(build_dir, log_dir, json.loads(console.report_json), firmware)
    return console
