"""Boot cases of the stick image: attached as a USB stick, a SATA disk or write-protected, grown, full,
without its boot file, signed, made for people, refused settings on it, and one stick booted on both
kinds of machine, IA32 and x86-64, summed up by tools/reports.py."""

import contextlib
import io
import os
import re
import subprocess

from emulator import launcher_report, make_disk, make_stick, runner
from tests.emulator.boot.helpers import (BOOT_TIMEOUT, CaseFailure, EFI_VOLUME_FULL, EFI_WRITE_PROTECTED, OK, OVMF,
                                         boot, case, case_in_every_firmware_taking, case_in_every_firmware_where,
                                         case_in_firmware_that, check_exercised, check_finished, check_png,
                                         check_provisioned, check_secure_boot, expect, expect_equal, expected_rows,
                                         run_console, run_folder, run_options)
from tests.emulator.boot.secure_boot import shared_enrolment
from tools import reports


# The device-path node (type, subtype) of a hard drive's partition, which ends the path of a stick.
HARD_DRIVE_NODE = (0x04, 0x01)


def path_nodes(hex_path):
    """Returns the (type, subtype, data) of each node of a device path given in hex, end node left out."""
    data = bytes.fromhex(hex_path)
    nodes, offset = [], 0
    while offset + 4 <= len(data):
        length = data[offset + 2] | data[offset + 3] << 8
        if length < 4 or data[offset] == 0x7F:
            break
        nodes.append((data[offset], data[offset + 1], data[offset + 4:offset + length]))
        offset += length
    return nodes


def new_stick(build_dir, log_dir, **options):
    """Makes the folder `log_dir` when it is missing and writes a new stick image there with
    make_stick's `options`; returns its path."""
    os.makedirs(log_dir, exist_ok=True)
    image = os.path.join(log_dir, "stick.img")
    make_stick.make_stick(image, build_dir, force=True, **options)
    return image


def stick_tool(tool, image, *args):
    """Runs one mtools command on the stick image's FAT partition; returns its output as bytes."""
    offset = make_stick.esp_partition(image)[0] * make_disk.SECTOR_BYTES
    done = make_disk.fat_tool(image, offset, tool, *args)
    done.check_returncode()
    return done.stdout


def stick_results(image):
    """Returns the names in the stick's results folder, or [] when it has none."""
    try:
        listing = stick_tool("mdir", image, "-b", "::/results").decode()
    except subprocess.CalledProcessError:
        return []
    return sorted(line.rsplit("/", 1)[1] for line in listing.split() if line.startswith("::/results/"))


def stick_file(image, name):
    """Returns one file of the stick's results folder."""
    return stick_tool("mtype", image, "::/results/" + name)


# The stick settings of the runner's own sticks: those of a stick for people, with the machine lines on
# the console output where the firmware offers no serial port (U-Boot copies its console to its own).
RUNNER_STICK_SETTINGS = make_stick.STICK_SETTINGS + "machine-lines=%s\n" % runner.MACHINE_LINES


def check_stick_run(console, image, attach, number, log_dir, screen, firmware=OVMF):
    """Checks one boot of the stick image: the launcher ran from the stick (its path holds the
    controller's node and the partition's), provisioned the service from it, wrote report pair
    `number`, which agrees with the console, waited for the key and returned to the firmware."""
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?", firmware=firmware)
    check_provisioned(console, console.cycles[0])
    kinds = [node[:2] for node in path_nodes(console.disk)]
    node = firmware.disk_nodes[attach]
    expect(node in kinds, "no %s node %02X/%02X in %s" % (attach, node[0], node[1], console.disk))
    expect_equal(kinds[-1], HARD_DRIVE_NODE, "last node of the boot device's path")
    expect_equal(int.from_bytes(path_nodes(console.disk)[-1][2][:4], "little"), 1, "partition number")
    names = ("run-%04d.txt" % number, "run-%04d.json" % number)
    expect_equal(console.report, ("written", "\\results\\" + names[0], "\\results\\" + names[1]),
                 "report line")
    report_json = stick_file(image, names[1]).decode("ascii")
    expect_equal(runner.report_disagreements(console, report_json), [], "report against the console")
    text = stick_file(image, names[0]).decode("ascii")
    expect("run:               %04d\n" % number in text, "run number in the text report")
    for number_text, name, code, outcome, message in console.cycles[0].results:
        row = re.compile(r"^%s +%s +%s +%s  %s$" % (number_text, re.escape(name), outcome, code, re.escape(message)),
                         re.M)
        expect(row.search(text), "row %s of the text report:\n%s" % (number_text, text))
    expect(console.waited and console.key == OK, "the launcher did not wait for the key (key %r)" % console.key)
    expect_equal(console.done_as, "return", "how the launcher ended")
    if screen:
        check_png(os.path.join(log_dir, "screen.png"))


def stick_case(build_dir, log_dir, attach, firmware=OVMF):
    """Boots a new stick image twice: each boot adds its own report pair and keeps the earlier one.
    Returns the first boot's console, which waited for its key with the screen saved. In the firmware of
    another architecture the stick boots once: one_stick_both_architectures numbers on across boots there."""
    image = new_stick(build_dir, log_dir, settings=RUNNER_STICK_SETTINGS)
    first = os.path.join(log_dir, "boot-1")
    console = boot(build_dir, first, firmware, stick=image, attach=attach, screen=True)
    check_stick_run(console, image, attach, 1, first, True, firmware)
    expect_equal(stick_results(image), ["run-0001.json", "run-0001.txt"], "results after the first boot")
    if firmware.architecture != OVMF.architecture:
        return console
    kept = [stick_file(image, name) for name in ("run-0001.txt", "run-0001.json")]
    second = os.path.join(log_dir, "boot-2")
    following = boot(build_dir, second, firmware, stick=image, attach=attach)
    check_stick_run(following, image, attach, 2, second, False, firmware)
    expect_equal(stick_results(image), ["run-0001.json", "run-0001.txt", "run-0002.json", "run-0002.txt"],
                 "results after the second boot")
    expect_equal([stick_file(image, name) for name in ("run-0001.txt", "run-0001.json")], kept,
                 "the first boot's reports after the second")
    return console


@case_in_every_firmware_taking("--stick")
def case_stick_usb(build_dir, log_dir, firmware=OVMF):
    """The stick image as a USB stick on an xHCI controller (EHCI in U-Boot)."""
    return stick_case(build_dir, log_dir, "usb", firmware)


def boots_ia32_sticks(firmware):
    """Returns whether `firmware` boots sticks and is of OVMF's architecture, IA32: the cases of a
    firmware's own drivers (SATA, no serial port) run there; the x86-64 rows take the stick on USB, the
    way a technician plugs it in."""
    return "--stick" not in firmware.refuses and firmware.architecture == OVMF.architecture


def boots_ia32_sticks_without_serial_port(firmware):
    """Returns whether `firmware` boots sticks as IA32 (boots_ia32_sticks) and offers no serial port: the
    cases of a stick whose machine lines have nowhere but the screen to go run there."""
    return not firmware.serial_port and boots_ia32_sticks(firmware)


@case_in_every_firmware_where(boots_ia32_sticks)
def case_stick_sata(build_dir, log_dir, firmware=OVMF):
    """The stick image as a partitioned SATA disk."""
    return stick_case(build_dir, log_dir, "sata", firmware)


@case
def case_one_stick_both_architectures(build_dir, log_dir):
    """One stick from the stick maker booted as a USB stick in OVMF for IA32, then in each x86-64 firmware
    that boots sticks: each launcher finds its own architecture's module and service on it (its module
    records its own folder as "boot-path"), and each boot adds its report pair to the one \\results,
    numbered on from the boots before, whatever their architecture. tools/reports.py, given the stick,
    sums it up as one run per boot, in the order of the boots, each with the firmware and the
    architecture it ran on, in its summary and in its table."""
    image = new_stick(build_dir, log_dir, settings=RUNNER_STICK_SETTINGS)
    machines = [OVMF] + [firmware for firmware in runner.FIRMWARE.values()
                         if firmware.architecture != OVMF.architecture and "--stick" not in firmware.refuses]
    expect(len(machines) > 1, "no x86-64 firmware boots the stick")
    consoles = []
    for number, firmware in enumerate(machines, 1):
        folder = os.path.join(log_dir, "boot-%d" % number)
        console = boot(build_dir, folder, firmware, stick=image, attach="usb")
        check_stick_run(console, image, "usb", number, folder, False, firmware)
        consoles.append(console)
    expect_equal(stick_results(image), ["run-%04d.%s" % (number, kind) for number in range(1, len(machines) + 1)
                                        for kind in ("json", "txt")], "the stick's results")
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = reports.main([image])
    text = out.getvalue()
    expect_equal((status, err.getvalue()), (reports.EXIT_RUN_FAILED, ""), "exit status and errors of the summary")
    expect("runs: %d (0 passed, %d failed, 0 no results)\n" % ((len(machines),) * 2) in text, "the counts:\n" + text)
    summary = reports.Summary()
    summary.read_path(image)
    runs = sorted(summary.runs, key=lambda run: run.order)
    expect_equal([run.name for run in runs], ["%s:/results/run-%04d.json" % (image, number)
                                              for number in range(1, len(machines) + 1)], "the runs read")
    expect_equal([run.architecture for run in runs], [firmware.architecture for firmware in machines],
                 "the architectures of the runs")
    expect_equal(sorted(set(run.architecture for run in runs)), ["IA32", "X64"], "the architectures summed up")
    lines = text.split("\n")[2:2 + len(machines)]
    for run, firmware, console, line in zip(runs, machines, consoles, lines):
        expect(run.firmware.startswith(launcher_report.read(console.report_json).machine.firmware.vendor),
               "run %s names the firmware %r" % (run.name, run.firmware))
        expect_equal([test[2] for test in run.tests], [int(row[2], 16) for row in expected_rows(firmware)],
                     "the codes of run %s" % run.name)
        expect(line.endswith(run.name) and "  %s  " % firmware.architecture in line,
               "the table's row of %s does not name %s: %s" % (run.name, firmware.architecture, line))


@case
def case_stick_grown(build_dir, log_dir):
    """A stick image read back from a larger stick (longer, its backup partition table no longer at the
    end) boots as it is. Its new report pair is numbered after the highest number in \\results, not in
    the first gap; once run-9999 is there, nothing more is written and the runner says why. It is laid
    out as a stick made before the x86-64 set was added, the IA32 set alone in its places, which boots
    as it did."""
    image = new_stick(build_dir, log_dir)
    for path in ("EFI/BOOT/BOOTX64.EFI", "EFI/diags/X64"):
        stick_tool("mdeltree" if path.endswith("X64") else "mdel", image, "::/" + path)
    os.truncate(image, 128 << 20)
    earlier = os.path.join(log_dir, "earlier.txt")
    with open(earlier, "w") as handle:
        handle.write("an earlier run's report\n")
    stick_tool("mmd", image, "::/results")
    for name in ("run-0002.txt", "RUN-0041.JSON"):
        stick_tool("mcopy", image, earlier, "::/results/" + name)
    console, _ = runner.boot(run_options(build_dir, stick=image, attach="usb"), os.path.join(log_dir, "boot-1"))
    check_stick_run(console, image, "usb", 42, os.path.join(log_dir, "boot-1"), False)
    stick_tool("mcopy", image, earlier, "::/results/run-9999.txt")
    before = stick_results(image)
    console, _ = runner.boot(run_options(build_dir, stick=image, attach="usb"), os.path.join(log_dir, "boot-2"))
    check_finished(console, 1)
    expect_equal(console.report, ("failed", "numbering the report: move \\results off this disk", "0x80000009",
                                  "no number is left after run-9999"), "report line")
    expect_equal(stick_results(image), before, "results after the last number")


@case
def case_secure_boot_stick(build_dir, log_dir):
    """The stick image as a user makes it for a machine with Secure Boot on: signed by the stick maker
    with a key pair of the user's, whose certificate is enrolled; booted as a USB stick with Secure
    Boot enforcing, both tests run and its report pair says so; then the same in each firmware of
    another architecture that enforces Secure Boot, whose launcher, module and service are signed too."""
    pair = shared_enrolment(build_dir, OVMF)["sign"]
    image = new_stick(build_dir, log_dir, sign=pair)
    machines = [OVMF] + [firmware for firmware in runner.FIRMWARE.values() if firmware.architecture != OVMF.architecture
                         and not {"--stick", "--secure-boot"} & set(firmware.refuses)]
    for number, firmware in enumerate(machines, 1):
        folder = os.path.join(log_dir, firmware.name)
        # The pair enrolled once in each firmware for the Secure Boot cases, booted from a copy of its store.
        console = boot(build_dir, folder, firmware, stick=image, attach="usb", secure_boot=True,
                       **shared_enrolment(build_dir, firmware))
        check_stick_run(console, image, "usb", number, folder, False, firmware)
        check_secure_boot(console.secure_boot, "enforcing", "1", "0")
        expect_equal(console.refusals, [], "refusals in %s" % firmware.title)


@case_in_firmware_that(boots_ia32_sticks_without_serial_port)
def case_stick_for_people(build_dir, log_dir, firmware):
    """A stick as ./run.sh --make-stick makes it for people keeps its machine lines off the screen, and
    the firmware offers no serial port: through ./run.sh's runner the run still ends as soon as the
    launcher's screen says it is done (it waits for a key, which nothing presses), with its screen
    saved when asked, and the results, from the report pair it saved, are those of the firmware's flash."""
    image = new_stick(build_dir, log_dir)
    rows = expected_rows(firmware)
    for number, options in enumerate(([], ["--screen"]), 1):
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            status = runner.main(["--build-dir", build_dir, "--log-dir", log_dir, "--firmware", firmware.name,
                                  "--stick", image, "--timeout", str(BOOT_TIMEOUT)] + options)
        text = output.getvalue()
        expect_equal(status, runner.EXIT_PASS if all(row[3] == "PASS" for row in rows)
                     else runner.EXIT_FAIL, "exit status")
        expect("\n".join(runner.format_results(rows)) in text, "the results table:\n" + text)
        expect('the results come from its report' in text and 'vendor "%s"' % firmware.vendor in text,
               "the runner does not say where the results come from:\n" + text)
        expect_equal(stick_results(image), ["run-%04d.%s" % (run, kind) for run in range(1, number + 1)
                                            for kind in ("json", "txt")], "results on the stick")
        folder = run_folder(text, log_dir)
        with open(os.path.join(folder, "report.json"), encoding="ascii") as handle:
            expect_equal(runner.report_rows(launcher_report.read(handle.read())), rows,
                         "the report copied off the stick")
        console = run_console(folder)
        expect(not console.started, "machine lines on the screen of a stick for people")
        picture = os.path.join(folder, "screen.png")
        expect_equal(("screen: " + picture in text.split("\n"), os.path.isfile(picture)), (bool(options),) * 2,
                     "the screen saved and named with %s" % options)
        if options:
            check_png(picture)


@case_in_firmware_that(boots_ia32_sticks_without_serial_port, name="settings_refused")
def case_settings_refused_without_serial_port(build_dir, log_dir, firmware):
    """A settings file the launcher refuses leaves its machine lines where the defaults put them, on a
    serial port, which the firmware does not offer: the run still ends as soon as the launcher's screen says
    it stopped, with the refused line in the runner's words and no results (exit 2), on the runner's
    own disk (whose settings send the lines to the console) and on a stick for people."""
    refusal = ("the settings file \\EFI\\diags\\launcher.cfg was refused (line 3: cycles must be a number from 1 "
               "to 1000), so the run stopped: no results")
    text = "machine-lines=%s\nbios-version=1.0\ncycles=0\n" % runner.MACHINE_LINES
    try:
        runner.boot(run_options(build_dir, settings=text, firmware=firmware), os.path.join(log_dir, "disk"))
        raise CaseFailure("the run on the runner's disk gave results")
    except runner.RunError as error:
        expect(refusal in str(error), "the runner's disk: %s" % error)
    image = new_stick(build_dir, log_dir)
    settings = os.path.join(log_dir, "launcher.cfg")
    with open(settings, "wb") as handle:
        handle.write(b"preload-service=no\r\n\r\ncycles=0\r\n")
    stick_tool("mcopy", image, "-o", settings, "::/" + make_disk.SETTINGS_PATH)
    output, errors = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(output), contextlib.redirect_stderr(errors):
        status = runner.main(["--build-dir", build_dir, "--log-dir", os.path.join(log_dir, "stick"),
                              "--firmware", firmware.name, "--stick", image, "--timeout", str(BOOT_TIMEOUT)])
    expect_equal(status, runner.EXIT_INCOMPLETE, "exit status on the stick")
    expect(refusal in errors.getvalue(), "the stick: %s" % errors.getvalue())
    expect_equal(stick_results(image), [], "results on the stick")


@case
def case_stick_without_boot_file(build_dir, log_dir):
    """A stick whose boot file was deleted: OVMF starts its own shell, and the run ends there at once
    (long before the time limit), with the reason and no results; nothing is written on the stick."""
    image = new_stick(build_dir, log_dir)
    stick_tool("mdel", image, "::/" + make_disk.LAUNCHER_PATH)
    before = stick_tool("mdir", image, "-/", "::/")
    try:
        runner.boot(run_options(build_dir, stick=image, attach="usb"), log_dir)
        raise CaseFailure("the run on a stick without its boot file gave results")
    except runner.RunError as error:
        expect("the firmware found no boot file on the stick (it started its shell) (OVMF (IA32)): no results"
               in str(error), "the run's end: %s" % error)
    expect_equal(stick_tool("mdir", image, "-/", "::/"), before, "the stick's files after the run")


@case
def case_stick_full(build_dir, log_dir):
    """On a stick whose file system is full the results are still shown and the failure to save the
    report is reported; nothing on the stick changes, and the run still ends as the stick says."""
    image = new_stick(build_dir, log_dir)
    free = int(re.search(rb"([0-9 ]+) bytes free", stick_tool("mdir", image, "::/")).group(1).replace(b" ", b""))
    filler = os.path.join(log_dir, "filler")
    with open(filler, "wb") as handle:
        handle.truncate(free)
    stick_tool("mcopy", image, filler, "::/filler")
    os.remove(filler)
    before = stick_tool("mdir", image, "-/", "::/")
    expect(b"\n                         0 bytes free" in before or b" 0 bytes free" in before,
           "the stick is not full:\n%s" % before.decode())
    console, _ = runner.boot(run_options(build_dir, stick=image, attach="usb", screen=True), log_dir)
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?")
    expect(console.report is not None and console.report[0] == "failed", "report line %r" % (console.report,))
    expect_equal(console.report[2:], (EFI_VOLUME_FULL, "the volume is full"), "status of the failed save")
    expect(console.waited and console.done_as == "return", "the run did not end as the stick says")
    expect_equal(stick_tool("mdir", image, "-/", "::/"), before, "the stick's files after the run")
    expect_equal(stick_results(image), [], "results folder")


@case
def case_stick_read_only(build_dir, log_dir):
    """On a write-protected stick the results are still shown, the launcher says the report could not
    be saved, writes nothing, and the run ends as the stick says."""
    image = new_stick(build_dir, log_dir)
    with open(image, "rb") as handle:
        before = handle.read()
    console, _ = runner.boot(run_options(build_dir, stick=image, attach="usb-read-only"), log_dir)
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?")
    expect_equal(console.report, ("failed", "checking the volume", EFI_WRITE_PROTECTED,
                                  "the volume is write-protected"), "report line")
    expect(console.waited and console.done_as == "return", "the run did not end as the stick says")
    with open(image, "rb") as handle:
        expect(handle.read() == before, "the write-protected stick changed")
