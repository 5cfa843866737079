#!/usr/bin/env python3
"""Emulator tests: each case boots the real firmware once with its own disk
and settings, and asserts on what the launcher wrote to the serial console.
Silent on success; on failure it prints what differed and where the console
log is.

Usage: boot_cases.py --build-dir DIR CASE"""

import argparse
import contextlib
import io
import json
import os
import shutil
import re
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
from emulator import gdb_stub, make_disk, make_stick, runner, signing
from emulator.runner import shell
from tests.emulator import flash_oracle

OK = "0x00000000"
EFI_NOT_FOUND = "0x8000000E"
# How firmware refuses an image that fails its signature check: at LoadImage (Debian's OVMF), or
# with the decision deferred.
EFI_ACCESS_DENIED = "0x8000000F"
EFI_SECURITY_VIOLATION = "0x8000001A"
REFUSALS = (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION)
EFI_VOLUME_FULL = "0x8000000B"
EFI_WRITE_PROTECTED = "0x80000008"
# Device-path nodes (type, subtype) that the stick's path must hold, by how it is attached.
USB_NODE, USB_CLASS_NODE, SATA_NODE, SCSI_NODE, HARD_DRIVE_NODE = (
    (0x03, 0x05), (0x03, 0x0F), (0x03, 0x12), (0x03, 0x02), (0x04, 0x01))
BOOT_TIMEOUT = 60
OVMF = runner.OVMF
UBOOT = runner.FIRMWARE["u-boot"]


class CaseFailure(Exception):
    """An assertion of a case did not hold."""


def expect(condition, message):
    """Raises CaseFailure with the message unless the condition holds."""
    if not condition:
        raise CaseFailure(message)


def expect_equal(actual, wanted, what):
    """Raises CaseFailure unless actual equals wanted."""
    expect(actual == wanted, "%s: got %r, wanted %r" % (what, actual, wanted))


def expected_rows(firmware=OVMF):
    """Returns the results that an independent reading of the firmware's code flash calls for."""
    return flash_oracle.expected_results(firmware.code_file())


def check_finished(console, cycles):
    """Checks that the launcher started, ran every cycle and ended the run: powered off by itself, or
    (U-Boot, whose power-off spins) stopped by the runner once the launcher was done."""
    expect(console.started, "the launcher never started")
    expect(console.abort is None, "the launcher stopped: %s" % console.abort)
    expect(console.done, "the launcher did not finish")
    expect_equal([c.number for c in console.cycles], list(range(1, cycles + 1)), "cycles run")
    if console.done_as == "power-off":
        expect_equal(console.stayed_on, console.firmware is UBOOT, "the runner stopped the emulator after the "
                     "power-off (only U-Boot keeps the machine on)")


def run_options(build_dir, **values):
    """Returns the runner's options for a boot of the build with the case's time limit and the values
    given."""
    return runner.Options(build_dir, timeout=BOOT_TIMEOUT, **values)


def boot(build_dir, log_dir, firmware=OVMF, **options):
    """Boots once in `firmware` with the runner's options; returns the console, with the report pair
    the runner copied off the disk as `report_text` and `report_json` (None when there is none)."""
    console, _ = runner.boot(run_options(build_dir, firmware=firmware, **options), log_dir)
    console.report_text = console.report_json = None
    if console.report is not None and console.report[0] == "written":
        copies = [os.path.join(log_dir, name) for name in runner.REPORT_COPIES]
        with open(copies[0], encoding="ascii") as text, open(copies[1], encoding="ascii") as json_text:
            console.report_text, console.report_json = text.read(), json_text.read()
    return console


def check_exercised(cycle, firmware_version, rows=None, firmware=OVMF):
    """Checks one cycle in which the module started, was run through the service and was unloaded
    without leaving anything behind; its results must be `rows`, by default those of the firmware's
    stock flash."""
    where = "cycle %d" % cycle.number
    expect_equal(cycle.load, OK, where + " LoadImage")
    expect_equal(cycle.entry, OK, where + " entry point")
    expect_equal(cycle.image, "loaded", where + " image after the entry point")
    expect_equal(cycle.installed, ["driver-binding", "component-name", "test-module"],
                 where + " protocols on the module's handle")
    expect_equal(cycle.service, "found", where + " service")
    expect_equal(cycle.holds, {"contexts": "1", "registrations": "1"}, where + " service holds")
    rows = rows if rows is not None else expected_rows(firmware)
    expect_equal(cycle.results, rows, where + " results")
    expect_equal(cycle.reports, [(row[0], "1", "module-handle", "1", row[2]) for row in rows],
                 where + " reports made to the service")
    expect_equal(cycle.attributes, {"class": "BootROM", "firmware-version": firmware_version},
                 where + " context attributes")
    expect_equal(cycle.drivers, ["BootROM|module-handle"], where + " component name")
    expect_equal(cycle.unload, OK, where + " UnloadImage")
    expect_equal(cycle.after_unload, {"contexts": "0", "registrations": "0", "results": "0"},
                 where + " service after the unload")
    expect(cycle.clean and not cycle.leftovers, "%s left behind: %s" % (where, cycle.leftovers))


def check_provisioned(console, cycle):
    """Checks the variables of a module that provisioned the service itself."""
    expect(console.disk, "no disk path reported")
    expect_equal(cycle.variables, {"boot-device": console.disk, "boot-path": "/EFI/diags/", "TestSupport": "1"},
                 "cycle %d variables" % cycle.number)


def case_provision(build_dir, log_dir, firmware=OVMF):
    """The module finds no service, records its boot location, starts the service from Runtime_Files
    and registers; without "bios-version" the firmware version is "?". The run's fresh variable
    store holds no platform key: the launcher reports setup mode."""
    console = boot(build_dir, log_dir, firmware)
    check_finished(console, 1)
    check_secure_boot(console.secure_boot, "setup-mode", "0", "1")
    expect_equal(console.presets, {}, "variables preset")
    check_exercised(console.cycles[0], "?", firmware=firmware)
    check_provisioned(console, console.cycles[0])
    return console


def case_preload_service(build_dir, log_dir, firmware=OVMF):
    """With the service started first, the module binds to it and writes no variables."""
    console = boot(build_dir, log_dir, firmware, preload_service=True)
    check_finished(console, 1)
    expect_equal(console.preload, {"load": OK, "entry": OK}, "service preload")
    check_exercised(console.cycles[0], "?", firmware=firmware)
    expect_equal(console.cycles[0].variables,
                 {"boot-device": "absent", "boot-path": "absent", "TestSupport": "absent"}, "variables")
    return console


def case_missing_service(build_dir, log_dir, firmware=OVMF):
    """Without the service file the entry point fails, the firmware releases the image, nothing is
    registered and nothing is left installed; the boot location stays recorded."""
    console = boot(build_dir, log_dir, firmware, service_file=False)
    check_finished(console, 1)
    cycle = console.cycles[0]
    expect_equal(cycle.load, OK, "LoadImage")
    expect(cycle.entry is not None and int(cycle.entry, 16) & 0x80000000,
           "entry point status %r is not an error" % cycle.entry)
    expect_equal(cycle.entry, EFI_NOT_FOUND, "entry point status")
    expect_equal(cycle.image, "released", "image after the failed entry point")
    expect_equal(cycle.service, "absent", "service")
    expect_equal(cycle.results, [], "results")
    expect_equal(cycle.drivers, ["none"], "component name")
    expect_equal(cycle.variables, {"boot-device": console.disk, "boot-path": "/EFI/diags/",
                                   "TestSupport": "absent"}, "variables")
    expect(cycle.clean and not cycle.leftovers, "left behind: %s" % cycle.leftovers)
    expect_equal(runner.verdict(console)[0], runner.EXIT_INCOMPLETE, "runner verdict")
    return console


def case_absolute_runtime_files(build_dir, log_dir):
    """An absolute "runtime-files" of /Tools makes the module start \\Tools\\EFI\\Drivers\\TestSupport.efi,
    the only copy of the service on the disk."""
    console, _ = runner.boot(run_options(build_dir, runtime_files="/Tools"), log_dir)
    check_finished(console, 1)
    expect_equal(console.presets, {"runtime-files": OK}, "variables preset")
    check_exercised(console.cycles[0], "?")
    check_provisioned(console, console.cycles[0])
    return console


def case_bios_version_blanks(build_dir, log_dir):
    """A "bios-version" with leading blanks gives a firmware version without them; inner and
    trailing blanks stay."""
    console, _ = runner.boot(run_options(build_dir, bios_version="   OVMF 1.02 build 7 "), log_dir)
    check_finished(console, 1)
    expect_equal(console.presets, {"bios-version": OK}, "variables preset")
    check_exercised(console.cycles[0], "OVMF 1.02 build 7 ")
    return console


def case_awkward_values(build_dir, log_dir):
    """A "bios-version" holding the console's separator and escape character comes back as given; a
    "runtime-files" of /efi (the disk's \\EFI spelled otherwise: FAT ignores case) works; and the
    temporary folder's name holds commas, which QEMU's options must escape."""
    scratch = os.path.join(log_dir, "tmp,with,commas")
    os.makedirs(scratch, exist_ok=True)
    tempfile.tempdir = scratch
    console, _ = runner.boot(run_options(build_dir, bios_version=" A|B 100%", runtime_files="/efi"), log_dir)
    check_finished(console, 1)
    expect_equal(console.presets, {"bios-version": OK, "runtime-files": OK}, "variables preset")
    check_exercised(console.cycles[0], "A|B 100%")
    check_provisioned(console, console.cycles[0])
    return console


# What the firmware's own shell must show of the module: the GUIDs of the protocols on its handle (the three it
# installs and the two the firmware's loader puts on every image), the service's and the diagnostics
# variables' GUIDs, the driver binding's version and the component name's English text.
SHELL_PROTOCOLS = {"test-module": "FC9F6DC9-07AA-4313-A855-0B1906D75D0C",
                   "driver-binding": "18A031AB-B443-4D1A-A5C0-0C09261E9F71",
                   "component-name": "107A772C-D5E1-11D4-9A46-0090273FC14D",
                   "loaded-image": "5B1B31A1-9562-11D2-8E3F-00A0C969723B",
                   "image-device-path": "BC62157E-3E33-4FEC-9920-2D3B36D750DF"}
MODULE_INSTALLS = ("test-module", "driver-binding", "component-name")
SERVICE_GUID = "77C56676-07B3-43F4-B390-195DB017AEAB"
DIAGS_GUID = "BCDE375E-0999-4EE4-8691-B573FD1FFCB0"
SHELL_DRIVER_VERSION = "00000010"
SHELL_DRIVER_NAME = "BootROM"
SHELL_MODULE = "\\EFI\\diags\\BootRom.efi"
SHELL_SERVICE = "\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi"
# Attribute words of dmpstore: boot-service access alone, neither non-volatile nor runtime.
BOOT_SERVICE_ONLY = ["BS"]


def shell_command(transcript, line, start, what):
    """Returns the place of the shell's first command `line` at or after `start`; fails when it never ran."""
    number = transcript.index(line, start)
    expect(number is not None, "%s: the shell never ran %r after command %d (see the console log)" % (
        what, line, start))
    return number


def shell_listing(transcript, guid, start, what):
    """Returns the handles that the first `dh -p GUID` at or after `start` listed, and the shell's name of
    the protocol."""
    command = transcript.commands[shell_command(transcript, "dh -p " + guid, start, what)]
    name, handles = shell.handle_dump(command)
    expect(name is not None, "%s: dh -p %s printed no handle dump: %s" % (what, guid, command.output))
    return set(handles), name


def shell_listings(transcript, start, what):
    """Returns {protocol: (handles, the shell's name)} for every protocol of SHELL_PROTOCOLS and "service",
    listed after `start`."""
    guids = dict(SHELL_PROTOCOLS, service=SERVICE_GUID)
    return {name: shell_listing(transcript, guid, start, what) for name, guid in guids.items()}


def shell_variables(transcript, start, what):
    """Returns the diagnostics variables that the first `dmpstore` at or after `start` showed."""
    command = transcript.commands[shell_command(transcript, "dmpstore -guid " + DIAGS_GUID, start, what)]
    try:
        return shell.variables(command)
    except ValueError as error:
        raise CaseFailure("%s: dmpstore: %s" % (what, error)) from None


def check_shell_module(transcript, start, names, file_path, what):
    """Checks the module loaded by the first `load` at or after `start`: it loaded, `drivers` lists its
    handle with the binding's version and the component name, and `dh -v` shows on it exactly the
    protocols of SHELL_PROTOCOLS (by the shell's `names` of them), its loaded image's FilePath being
    `file_path`. Returns (the place of that load, the module's handle, the listings after the load)."""
    load = shell_command(transcript, "load " + SHELL_MODULE, start, what)
    expect_equal(shell.load_status(transcript.commands[load]), "Success", what + ": load")
    listed = shell_listings(transcript, load, what + " after the load")
    modules = listed["test-module"][0]
    expect(len(modules) == 1, "%s: dh -p of the test-module protocol lists %s, not one handle" % (what, modules))
    module = next(iter(modules))
    for name in SHELL_PROTOCOLS:
        expect(module in listed[name][0], "%s: dh -p of %s does not list the module's handle %s" % (
            what, name, module))
    rows = shell.driver_rows(transcript.commands[shell_command(transcript, "drivers", load, what)])
    expect(module in rows, "%s: drivers does not list the module's handle %s" % (what, module))
    expect_equal((rows[module]["VERSION"], rows[module]["DRIVER NAME"]), (SHELL_DRIVER_VERSION, SHELL_DRIVER_NAME),
                 what + ": drivers' version and name of the module")
    shown = shell.handle_protocols(
        transcript.commands[shell_command(transcript, "dh -v " + module, load, what)])
    expect(shown is not None, "%s: dh -v %s found no such handle" % (what, module))
    expect_equal(sorted(name for name, _ in shown), sorted(names[name] for name in SHELL_PROTOCOLS),
                 what + ": the protocols dh -v shows on the module's handle")
    loaded = dict(shown)[names["loaded-image"]]
    expect_equal(loaded.get("FilePath"), file_path, what + ": the loaded image's FilePath")
    return load, module, listed


def check_shell_unload(transcript, start, module, before, service, what):
    """Checks the unload of `module` at or after `start`: it succeeds, and afterwards no handle carries
    the test-module protocol, the handles with a driver binding or a component name are those of
    `before`, the module's handle is gone and the service's handles are `service`. Returns the place of
    the unload."""
    unload = shell_command(transcript, "unload -n " + module, start, what)
    expect_equal(shell.unload_status(transcript.commands[unload]), "Success", what + ": unload")
    listed = shell_listings(transcript, unload, what + " after the unload")
    for name in ("test-module", "driver-binding", "component-name"):
        expect_equal(listed[name][0], before[name][0], "%s: the handles with the %s protocol after the unload" % (
            what, name))
    for name in ("loaded-image", "image-device-path"):
        expect(module not in listed[name][0], "%s: the module's handle %s still carries the %s protocol" % (
            what, module, name))
    expect_equal(listed["service"][0], service, what + ": the service's handles after the unload")
    return unload


def check_shell_session(transcript, preload_service):
    """Checks a session in the firmware's shell (emulator/runner/shell.py): the module loads, `drivers`
    and `dh` show it with its version, its component name and exactly its protocols, the variables hold
    what the launcher's runs find (nothing when the service was loaded first), `unload` removes every
    protocol of the module, and a second load and unload work the same, without provisioning."""
    expect(transcript.after_script() is not None, "the shell did not run startup.nsh to its end")
    before = shell_listings(transcript, 0, "before the load")
    expect_equal(before["test-module"][0], set(), "handles with the test-module protocol before the load")
    names = {name: shown for name, (_, shown) in before.items()}
    start = 0
    if preload_service:
        start = shell_command(transcript, "load " + SHELL_SERVICE, 0, "the service's load")
        expect_equal(shell.load_status(transcript.commands[start]), "Success", "the service's load")
    services = shell_listing(transcript, SERVICE_GUID, start, "before the module's load")[0]
    expect_equal(len(services), 1 if preload_service else 0, "the service's handles before the module's load")
    # A module that provisioned the service leaves its loaded image's FilePath cut at the file-path node.
    load, module, listed = check_shell_module(transcript, start, names, "" if not preload_service else SHELL_MODULE,
                                              "first load")
    for name in ("driver-binding", "component-name"):
        expect_equal(listed[name][0] - before[name][0], {module}, "handles that gained the %s protocol" % name)
    service = listed["service"][0]
    expect_equal(len(service), 1, "the service's handles after the load")
    if preload_service:
        expect_equal(service, services, "the service's handles: the module started none of its own")
    stored = shell_variables(transcript, load, "after the load")
    if preload_service:
        expect_equal(stored, {}, "the diagnostics variables")
    else:
        mapped = transcript.mapped()
        expect("FS0" in mapped, "the shell's mapping table names no FS0: %s" % transcript.preamble)
        device = stored.get("boot-device", (None, b""))[1]
        try:
            device_text = shell.device_path_text(device)
        except ValueError as error:
            raise CaseFailure("boot-device %s is no device path: %s" % (device.hex(), error)) from None
        expect_equal(device_text, mapped["FS0"], "boot-device (the disk's device path)")
        expect_equal(stored, {"boot-device": (BOOT_SERVICE_ONLY, device),
                              "boot-path": (BOOT_SERVICE_ONLY, b"/EFI/diags/\x00"),
                              "TestSupport": (BOOT_SERVICE_ONLY, b"\x01")}, "the diagnostics variables")
    unload = check_shell_unload(transcript, load, module, before, service, "first unload")
    gone = transcript.commands[shell_command(transcript, "dh -v " + module, unload, "after the unload")]
    expect(shell.handle_protocols(gone) is None, "the module's handle %s is still there: %s" % (
        module, gone.output))
    expect_equal(shell_variables(transcript, unload, "after the unload"), stored,
                 "the diagnostics variables after the unload")
    # The service stays loaded, so the second load finds it and its FilePath stays whole.
    load, module, listed = check_shell_module(transcript, unload, names, SHELL_MODULE, "second load")
    check_shell_unload(transcript, load, module, before, service, "second unload")


def case_shell(build_dir, log_dir):
    """The firmware's own shell, without the launcher, loads, lists and unloads the module (twice), which
    provisions the service on its first load."""
    transcript, _ = shell.boot(runner.Options(build_dir), log_dir)
    check_shell_session(transcript, False)


def case_shell_preload_service(build_dir, log_dir):
    """The same with the service loaded by the shell first: the module provisions nothing."""
    transcript, _ = shell.boot(runner.Options(build_dir, preload_service=True), log_dir)
    check_shell_session(transcript, True)


def check_png(picture):
    """Checks that the saved screen `picture` is a PNG picture."""
    with open(picture, "rb") as handle:
        expect(handle.read(8) == b"\x89PNG\r\n\x1a\n", "screen.png is no PNG picture")


def padded_path(base, length, names):
    """Makes and returns a folder below `base` whose path is at least `length` characters long, made of
    `names` (folder names holding spaces, commas or '@@') in turn, the last one cut to fit."""
    path = base
    for index in range(length):
        name = names[index % len(names)]
        if len(path) + 1 + len(name) >= length:
            return os.path.join(path, name[:max(1, length - len(path) - 1)])
        path = os.path.join(path, name)
    return path


# Folder names as users give them: spaces, commas (QEMU's option separator) and '@@' (mtools' offset syntax).
AWKWARD_NAMES = ("My Projects, 2026", "boot rom @@ copy,1", "a b,c")
CHECKOUT_PATH_LENGTH = 150
TMPDIR_LENGTH = 100


def run_folder(output, log_dir):
    """Returns the folder of its own that the runner made for a run in `log_dir`, as its output names
    it in the console log's line."""
    shown = re.search(r"^console log: (.*)$", output, re.M)
    expect(shown is not None, "no console log named:\n" + output)
    folder = os.path.dirname(shown.group(1))
    expect_equal(os.path.dirname(folder), log_dir, "log directory of the run")
    expect(re.fullmatch(r"run-[0-9]{8}-[0-9]{6}-[0-9]+", os.path.basename(folder)), "run folder %s" % folder)
    return folder


def run_console(folder):
    """Returns the Console of the console log in a run's folder."""
    with open(os.path.join(folder, "console.log"), "rb") as handle:
        return runner.Console(handle.read().decode("latin-1"))


def case_awkward_paths(build_dir, log_dir):
    """The runner started from a checkout at a path of 150 characters holding spaces and commas, with a
    TMPDIR of 100 characters holding them and '@@', boots a new disk and then a stick image whose name holds
    them too (with the screen saved and a key pressed through the monitor): both runs complete, give the
    stock flash's results and copy their report pair off the disk."""
    root = os.path.dirname(os.path.dirname(HERE))
    place = padded_path(log_dir, CHECKOUT_PATH_LENGTH - len("/checkout, of it"), AWKWARD_NAMES)
    os.makedirs(place)
    checkout = os.path.join(place, "checkout, of it")
    os.symlink(root, checkout)
    build = os.path.join(place, "build, of it")
    os.symlink(build_dir, build)
    with tempfile.TemporaryDirectory(prefix="awkward ") as base:
        temporary = padded_path(base, TMPDIR_LENGTH, AWKWARD_NAMES)
        os.makedirs(temporary)
        stick = os.path.join(place, "stick @@1, a.img")
        make_stick.make_stick(stick, build_dir)
        env = dict(os.environ, TMPDIR=temporary, PYTHONDONTWRITEBYTECODE="1")
        runs = [("disk", []), ("stick", ["--stick", stick, "--screen"])]
        for name, options in runs:
            logs = os.path.join(place, name + " logs, here")
            command = [sys.executable, os.path.join(checkout, "emulator", "run_emulator.py"), "--build-dir", build,
                       "--log-dir", logs, "--timeout", str(BOOT_TIMEOUT)] + options
            done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            expect_equal(done.returncode, runner.EXIT_FAIL, "%s run's exit status (output:\n%s)" % (
                name, done.stdout))
            folder = run_folder(done.stdout, logs)
            console = run_console(folder)
            check_finished(console, 1)
            check_exercised(console.cycles[0], "?")
            check_report_copy(console, folder)
            expect(os.listdir(temporary) == [], "left in TMPDIR: %s" % os.listdir(temporary))
        check_png(os.path.join(folder, "screen.png"))
    expect(len(checkout) >= CHECKOUT_PATH_LENGTH and len(temporary) >= TMPDIR_LENGTH,
           "paths of %d and %d characters" % (len(checkout), len(temporary)))
    return console


def case_cycles(build_dir, log_dir, firmware=OVMF):
    """Three load/unload cycles in one boot: the first provisions the service, the later ones find it;
    every cycle gives the same results and leaves nothing behind."""
    console = boot(build_dir, log_dir, firmware, bios_version="  1.0", cycles=3)
    check_finished(console, 3)
    for cycle in console.cycles:
        check_exercised(cycle, "1.0", firmware=firmware)
        check_provisioned(console, cycle)
    first = console.cycles[0].outcome()
    for cycle in console.cycles[1:]:
        expect_equal(cycle.outcome(), first, "cycle %d compared with cycle 1" % cycle.number)
    return console


# Pages of conventional memory a long run may end with fewer than it began: the firmware keeps 2 pages after the
# module's first load (so measured at 1, 2, 10, 50 and 200 cycles), and no more however many cycles follow. A
# launcher that leaked one pool block (its ~100-byte device path) a cycle lost 5 pages in 100 cycles.
MEMORY_TOLERANCE_PAGES = 2
LONG_RUN_CYCLES = 100


def case_long_run(build_dir, log_dir):
    """100 load/unload cycles with the service started first: every cycle gives the same results and leaves
    nothing behind, and the firmware's free memory after the last cycle is within a small tolerance of
    what it was before the first."""
    options = runner.Options(build_dir, timeout=runner.default_timeout(LONG_RUN_CYCLES), preload_service=True,
                             cycles=LONG_RUN_CYCLES)
    console, _ = runner.boot(options, log_dir)
    check_finished(console, LONG_RUN_CYCLES)
    check_exercised(console.cycles[0], "?")
    first = console.cycles[0].outcome()
    for cycle in console.cycles[1:]:
        expect_equal(cycle.outcome(), first, "cycle %d compared with cycle 1" % cycle.number)
    expect("before" in console.memory and "after" in console.memory, "free memory not reported: %s" % console.memory)
    lost = console.memory["before"] - console.memory["after"]
    expect(lost <= MEMORY_TOLERANCE_PAGES, "%d pages of free memory lost over %d cycles (%s), tolerance %d" % (
        lost, LONG_RUN_CYCLES, console.memory, MEMORY_TOLERANCE_PAGES))
    return console


def case_settings_refused(build_dir, log_dir):
    """A bad settings line is refused with its line number before anything is preset or loaded, and
    the machine still powers off."""
    text = "bios-version=1.0\ncycles=0\n"
    console, _ = runner.boot(run_options(build_dir, settings=text), log_dir)
    expect(console.started, "the launcher never started")
    expect_equal(console.refused, "line 2|cycles must be a number from 1 to 1000", "refusal")
    expect(console.abort is not None and console.abort.startswith("bad settings file"),
           "abort line: %r" % console.abort)
    expect(console.done, "the launcher did not power off")
    expect_equal(console.presets, {}, "variables preset")
    expect_equal(console.cycles, [], "cycles run")
    return console


def check_secure_boot(state, mode, secure_boot, setup_mode):
    """Checks a reported Secure Boot state and the two variables it was read from."""
    expect(state is not None, "no Secure Boot state reported")
    expect_equal((state.mode, state.variables), (mode, {"SecureBoot": secure_boot, "SetupMode": setup_mode}),
                 "Secure Boot state")


def secure_boot(build_dir, log_dir, leave_unsigned=()):
    """Enrols a key pair made now as PK, KEK and db in a fresh variable store, boots the disk signed
    with it but for the files named, and checks the enrolment; returns the console."""
    console, _ = runner.boot(run_options(build_dir, secure_boot=True, leave_unsigned=leave_unsigned), log_dir)
    enrolment = console.enrolment
    expect_equal(enrolment.steps, {name: ("set", OK) for name in ("db", "KEK", "PK")}, "enrolment")
    expect_equal(len(enrolment.states), 2, "Secure Boot states around the enrolment")
    check_secure_boot(enrolment.states[0], "setup-mode", "0", "1")
    expect_equal(enrolment.states[1].variables["SetupMode"], "0", "SetupMode once PK is set")
    check_finished(console, 1)
    check_secure_boot(console.secure_boot, "enforcing", "1", "0")
    check_report_copy(console, log_dir)
    return console


def check_report_copy(console, log_dir):
    """Checks that the JSON report the runner copied off the disk agrees with the console."""
    expect(console.report is not None and console.report[0] == "written", "report line %r" % (console.report,))
    with open(os.path.join(log_dir, "report.json"), encoding="ascii") as handle:
        expect_equal(runner.report_disagreements(console, handle.read()), [], "report against the console")


def check_refusal(console, role, path):
    """Checks that the launcher reported the firmware's refusal of one file, in its line and in words."""
    expect_equal(len(console.refusals), 1, "refusals reported")
    found_role, status, found_path = console.refusals[0]
    expect_equal((found_role, found_path), (role, path), "refused file")
    expect(status in REFUSALS, "refusal status %s" % status)
    words = "The firmware refused to load the %s %s (%s)." % (
        "module" if role == "module" else "test-support service that the module starts", path,
        runner.STATUS_NAMES[status])
    expect(words in console.messages, "no %r among the launcher's messages %r" % (words, console.messages))
    expect(any("turn Secure Boot off" in line for line in console.messages), "no advice on what to do")
    # The result screen (the console output, which the firmware also copies to the serial port).
    screen = [line.strip() for line in console.messages]
    shown = "The firmware refused to load this file (%s):" % runner.STATUS_NAMES[status]
    expect(shown in screen and path in screen[screen.index(shown) + 1:][:1], "the screen does not name %s: %r" % (
        path, screen))
    problem = "The module gave no results: Secure Boot refused %s: %s" % (path.rsplit("\\", 1)[1], status)
    expect(problem in screen, "no %r on the screen" % problem)


def case_secure_boot_signed(build_dir, log_dir):
    """With Secure Boot enforcing, the signed launcher, module and service load and run both tests as
    without it, and nothing is left behind."""
    console = secure_boot(build_dir, log_dir)
    expect_equal(console.refusals, [], "refusals")
    check_exercised(console.cycles[0], "?")
    check_provisioned(console, console.cycles[0])
    return console


def case_secure_boot_unsigned_module(build_dir, log_dir):
    """An unsigned module is refused by LoadImage, and the launcher says which file and why."""
    console = secure_boot(build_dir, log_dir, leave_unsigned=("module",))
    cycle = console.cycles[0]
    expect(cycle.load in REFUSALS, "LoadImage of the unsigned module: %s" % cycle.load)
    expect_equal((cycle.entry, cycle.results, cycle.variables), (None, [], {}), "what ran after the refusal")
    check_refusal(console, "module", "\\EFI\\diags\\BootRom.efi")
    expect_equal(runner.verdict(console)[0], runner.EXIT_INCOMPLETE, "runner verdict")
    return console


def case_secure_boot_unsigned_service(build_dir, log_dir):
    """A signed module whose service is unsigned: the module's provisioning meets the refusal, its
    entry point fails with it, nothing of the module stays installed, and the launcher names the
    refused file."""
    console = secure_boot(build_dir, log_dir, leave_unsigned=("service",))
    cycle = console.cycles[0]
    expect_equal(cycle.load, OK, "LoadImage of the signed module")
    expect(cycle.entry in REFUSALS, "entry point status %s" % cycle.entry)
    expect_equal(cycle.image, "released", "image after the failed entry point")
    expect_equal((cycle.service, cycle.results, cycle.drivers), ("absent", [], ["none"]),
                 "service, results and component name")
    expect_equal(cycle.variables, {"boot-device": console.disk, "boot-path": "/EFI/diags/",
                                   "TestSupport": "absent"}, "variables")
    expect(cycle.clean and not cycle.leftovers, "left behind: %s" % cycle.leftovers)
    check_refusal(console, "service", "\\EFI\\diags\\Runtime_Files\\EFI\\Drivers\\TestSupport.efi")
    return console


def case_secure_boot_unsigned_launcher(build_dir, log_dir):
    """An unsigned boot file is refused by the firmware, which then waits at its boot menu: the run
    ends at once with that said, not at the time limit."""
    try:
        runner.boot(run_options(build_dir, secure_boot=True, leave_unsigned=("launcher",)), log_dir)
    except runner.RunError as error:
        expect("the firmware refused the boot file" in str(error) and "Access Denied" in str(error),
               "runner's error: %s" % error)
        return None
    raise CaseFailure("the unsigned launcher was booted")


def case_secure_boot_enrolment_refused(build_dir, log_dir):
    """A platform key payload whose signature does not verify is refused by the firmware: the
    enrolment stops there, says so, and the run goes no further."""
    make_payloads = signing.make_enrolment_payloads

    def tampered(directory, key, cert):
        payloads = make_payloads(directory, key, cert)
        with open(payloads["PK"], "r+b") as handle:
            data = bytearray(handle.read())
            data[-1] ^= 0xFF  # the last byte of the certificate, covered by the signature
            handle.seek(0)
            handle.write(data)
        return payloads

    signing.make_enrolment_payloads = tampered
    try:
        runner.boot(run_options(build_dir, secure_boot=True), log_dir)
    except runner.RunError as error:
        expect(str(error).startswith("enrolling the test keys failed: PK: set 0x8000001A"), "error: %s" % error)
        with open(os.path.join(log_dir, "enrol.log"), "rb") as handle:
            enrolment = runner.Enrolment(handle.read().decode("latin-1"))
        expect_equal(enrolment.steps, {"db": ("set", OK), "KEK": ("set", OK), "PK": ("set", EFI_SECURITY_VIOLATION)},
                     "enrolment")
        check_secure_boot(enrolment.states[-1], "setup-mode", "0", "1")
        return None
    finally:
        signing.make_enrolment_payloads = make_payloads
    raise CaseFailure("the tampered platform key was enrolled")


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


def flash_case(check):
    """Returns the case that lays the sample, with `check` broken (None: none), into the flash through
    ./run.sh's runner: the module's results in firmware must be the check's own code, the run's exit
    status must follow them, and the runner must name the file and find romcheck of the same mind."""
    def case(build_dir, log_dir):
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
                                      "--timeout", str(BOOT_TIMEOUT)])
        text = output.getvalue()
        # The debugger's port went with the emulator.
        expect_equal(len(ports), 1, "debugger ports opened")
        expect(not _port_open(ports[0]), "port %d still accepts connections after the run" % ports[0])
        console = run_console(run_folder(text, log_dir))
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
    return case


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


def case_u_boot_save_flash(build_dir, log_dir):
    """In U-Boot the flash window reads too: its 1 MiB ROM at the top, what QEMU gives for nothing
    mapped below it. The launcher saves it as in OVMF, and romcheck on the file gives the report's
    verdicts and explanation."""
    console = boot(build_dir, log_dir, UBOOT, save_flash=True)
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?", firmware=UBOOT)
    expect_equal(console.flash_save, ("saved", "flash-0001.rom"), "the launcher's line on the flash file")
    expect_equal(console.flash_file, "\\results\\flash-0001.rom", "the flash file the runner copied")
    check_saved_flash(build_dir, log_dir, json.loads(console.report_json), UBOOT)
    return console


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


def disk_node(attach, firmware):
    """Returns the device-path node that the path of a disk attached as `attach` must hold: OVMF
    describes a USB stick by its port and the AHCI disk with a SATA node, U-Boot the stick by its
    USB class and the disk with a SCSI node."""
    if attach == "usb":
        return USB_CLASS_NODE if firmware is UBOOT else USB_NODE
    return SCSI_NODE if firmware is UBOOT else SATA_NODE


def check_stick_run(console, image, attach, number, log_dir, screen, firmware=OVMF):
    """Checks one boot of the stick image: the launcher ran from the stick (its path holds the
    controller's node and the partition's), provisioned the service from it, wrote report pair
    `number`, which agrees with the console, waited for the key and returned to the firmware."""
    check_finished(console, 1)
    check_exercised(console.cycles[0], "?", firmware=firmware)
    check_provisioned(console, console.cycles[0])
    kinds = [node[:2] for node in path_nodes(console.disk)]
    expect(disk_node(attach, firmware) in kinds, "no %s node in %s" % (attach, console.disk))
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
    Returns the first boot's console, which waited for its key with the screen saved."""
    image = new_stick(build_dir, log_dir, settings=RUNNER_STICK_SETTINGS)
    first = os.path.join(log_dir, "boot-1")
    console = boot(build_dir, first, firmware, stick=image, attach=attach, screen=True)
    check_stick_run(console, image, attach, 1, first, True, firmware)
    expect_equal(stick_results(image), ["run-0001.json", "run-0001.txt"], "results after the first boot")
    kept = [stick_file(image, name) for name in ("run-0001.txt", "run-0001.json")]
    second = os.path.join(log_dir, "boot-2")
    following = boot(build_dir, second, firmware, stick=image, attach=attach)
    check_stick_run(following, image, attach, 2, second, False, firmware)
    expect_equal(stick_results(image), ["run-0001.json", "run-0001.txt", "run-0002.json", "run-0002.txt"],
                 "results after the second boot")
    expect_equal([stick_file(image, name) for name in ("run-0001.txt", "run-0001.json")], kept,
                 "the first boot's reports after the second")
    return console


def case_stick_usb(build_dir, log_dir, firmware=OVMF):
    """The stick image as a USB stick on an xHCI controller (EHCI in U-Boot)."""
    return stick_case(build_dir, log_dir, "usb", firmware)


def case_stick_sata(build_dir, log_dir, firmware=OVMF):
    """The stick image as a partitioned SATA disk."""
    return stick_case(build_dir, log_dir, "sata", firmware)


def case_stick_grown(build_dir, log_dir):
    """A stick image read back from a larger stick (longer, its backup partition table no longer at the
    end) boots as it is. Its new report pair is numbered after the highest number in \\results, not in
    the first gap; once run-9999 is there, nothing more is written and the runner says why."""
    image = new_stick(build_dir, log_dir)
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


def case_secure_boot_stick(build_dir, log_dir):
    """The stick image as a user makes it for a machine with Secure Boot on: signed by the stick maker
    with a key pair of the user's, whose certificate is enrolled; booted as a USB stick with Secure
    Boot enforcing, both tests run and its report pair says so."""
    os.makedirs(log_dir, exist_ok=True)
    keys = os.path.join(log_dir, "keys")
    shutil.rmtree(keys, ignore_errors=True)
    os.makedirs(keys)
    pair = signing.make_key_pair(keys)
    image = new_stick(build_dir, log_dir, sign=pair)
    console, _ = runner.boot(run_options(build_dir, stick=image, attach="usb", secure_boot=True, sign=pair), log_dir)
    check_stick_run(console, image, "usb", 1, log_dir, False)
    check_secure_boot(console.secure_boot, "enforcing", "1", "0")
    expect_equal(console.refusals, [], "refusals")


def case_u_boot_stick_for_people(build_dir, log_dir):
    """A stick as ./run.sh --make-stick makes it for people keeps its machine lines off the screen, and
    U-Boot offers no serial port: through ./run.sh's runner the run still ends as soon as the
    launcher's screen says it is done (it waits for a key, which nothing presses), with its screen
    saved when asked, and the results, from the report pair it saved, are those of U-Boot's flash."""
    image = new_stick(build_dir, log_dir)
    rows = expected_rows(UBOOT)
    for number, options in enumerate(([], ["--screen"]), 1):
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            status = runner.main(["--build-dir", build_dir, "--log-dir", log_dir, "--firmware", "u-boot",
                                  "--stick", image, "--timeout", str(BOOT_TIMEOUT)] + options)
        text = output.getvalue()
        expect_equal(status, runner.EXIT_PASS if all(row[3] == "PASS" for row in rows)
                     else runner.EXIT_FAIL, "exit status")
        expect("\n".join(runner.format_results(rows)) in text, "the results table:\n" + text)
        expect('the results come from its report' in text and 'vendor "Das U-Boot"' in text,
               "the runner does not say where the results come from:\n" + text)
        expect_equal(stick_results(image), ["run-%04d.%s" % (run, kind) for run in range(1, number + 1)
                                            for kind in ("json", "txt")], "results on the stick")
        folder = run_folder(text, log_dir)
        with open(os.path.join(folder, "report.json"), encoding="ascii") as handle:
            expect_equal(runner.report_rows(json.loads(handle.read())), rows, "the report copied off the stick")
        console = run_console(folder)
        expect(not console.started, "machine lines on the screen of a stick for people")
        picture = os.path.join(folder, "screen.png")
        expect_equal(("screen: " + picture in text.split("\n"), os.path.isfile(picture)), (bool(options),) * 2,
                     "the screen saved and named with %s" % options)
        if options:
            check_png(picture)


def case_u_boot_settings_refused(build_dir, log_dir):
    """A settings file the launcher refuses leaves its machine lines where the defaults put them, on a
    serial port, which U-Boot does not offer: the run still ends as soon as the launcher's screen says
    it stopped, with the refused line in the runner's words and no results (exit 2), on the runner's
    own disk (whose settings send the lines to the console) and on a stick for people."""
    refusal = ("the settings file \\EFI\\diags\\launcher.cfg was refused (line 3: cycles must be a number from 1 "
               "to 1000), so the run stopped: no results")
    text = "machine-lines=%s\nbios-version=1.0\ncycles=0\n" % runner.MACHINE_LINES
    try:
        runner.boot(run_options(build_dir, settings=text, firmware=UBOOT), os.path.join(log_dir, "disk"))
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
                              "--firmware", "u-boot", "--stick", image, "--timeout", str(BOOT_TIMEOUT)])
    expect_equal(status, runner.EXIT_INCOMPLETE, "exit status on the stick")
    expect(refusal in errors.getvalue(), "the stick: %s" % errors.getvalue())
    expect_equal(stick_results(image), [], "results on the stick")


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


# What the report pair says of the machine rather than of the run: the firmware's name and revision,
# its clock and the machine its SMBIOS table names, in the JSON report and in the text report.
MACHINE_FIELDS = ("firmware_vendor", "firmware_revision", "time", "machine")
MACHINE_REPORT_LINES = ("time:", "firmware vendor:", "firmware revision:", "machine:", "machine uuid:", "firmware:",
                        "smbios:")
# What the report pair says of the machine's flash: the explanation and its lines of reason, which the
# save_flash cases check against romcheck on each firmware's own flash.
FLASH_FIELDS = ("explanation",)
FLASH_REPORT_LINES = ("     why:",)


def cycle_outcome(cycle, with_results):
    """Returns what a cycle should give in any firmware: all but the boot device's path, which each
    firmware writes in its own nodes (checked against the launcher's own disk path in each run), and
    the results unless `with_results`."""
    variables = dict(cycle.variables)
    variables.pop("boot-device", None)
    outcome = (cycle.load, cycle.entry, cycle.image, cycle.installed, cycle.service, cycle.holds, cycle.attributes,
               cycle.drivers, variables, cycle.unload, cycle.after_unload, cycle.clean, cycle.leftovers)
    return outcome + ((cycle.results, cycle.reports) if with_results else ())


def compare_firmware(ovmf, uboot):
    """Checks that the U-Boot run of a case gave what the OVMF run gave: results, variables, unload and
    the report pair, but for what is the firmware's own."""
    # Both flashes read alike: nothing is mapped at 0xFFE00000 in U-Boot's machine and OVMF's holds no
    # volume header there, and neither holds the record at 0xFFFFFF00. Flashes that read otherwise give
    # other results, each run's checked against its own flash.
    alike = expected_rows(OVMF) == expected_rows(UBOOT)
    expect_equal([cycle_outcome(c, alike) for c in uboot.cycles], [cycle_outcome(c, alike) for c in ovmf.cycles],
                 "U-Boot's cycles against OVMF's")
    expect_equal((uboot.preload, uboot.presets, uboot.secure_boot and repr(uboot.secure_boot)),
                 (ovmf.preload, ovmf.presets, ovmf.secure_boot and repr(ovmf.secure_boot)),
                 "U-Boot's preload, presets and Secure Boot state")
    expect_equal((uboot.report, uboot.done_as, uboot.waited), (ovmf.report, ovmf.done_as, ovmf.waited),
                 "U-Boot's report line and end of the run")
    # U-Boot's power-off spins: the runner stops the emulator, which OVMF powers off by itself.
    if ovmf.done_as == "power-off":
        expect_equal((ovmf.stayed_on, uboot.stayed_on or uboot.power_off_returned), (False, True),
                     "how the two firmware kept the machine on after the power-off")
    expect_equal(uboot.report_json is None, ovmf.report_json is None, "a report pair in both runs")
    if ovmf.report_json is not None and alike:
        reports = [json.loads(console.report_json) for console in (ovmf, uboot)]
        for report in reports:
            for field in MACHINE_FIELDS + FLASH_FIELDS:
                report.pop(field)
        expect_equal(reports[1], reports[0], "U-Boot's JSON report but for %s" %
                     ", ".join(MACHINE_FIELDS + FLASH_FIELDS))
        left_out = MACHINE_REPORT_LINES + FLASH_REPORT_LINES
        texts = [[line for line in console.report_text.split("\n") if not line.startswith(left_out)]
                 for console in (ovmf, uboot)]
        expect_equal(texts[1], texts[0], "U-Boot's text report but for its lines %s" % ", ".join(left_out))


def in_both_firmware(case):
    """Returns `case` run in OVMF and in U-Boot, each with its own checks and logs, and the two runs
    compared."""
    def compared(build_dir, log_dir):
        ovmf = case(build_dir, os.path.join(log_dir, "ovmf"), OVMF)
        uboot = case(build_dir, os.path.join(log_dir, "u-boot"), UBOOT)
        compare_firmware(ovmf, uboot)
    compared.__doc__ = "In OVMF and in U-Boot, compared: " + case.__doc__
    return compared


# The machine as QEMU is told to describe it: the UUID's first three fields read alike in neither byte
# order, and a product name holds a comma (doubled in QEMU's option).
SMBIOS_VALUES = ("type=0,vendor=Acme BIOS Works,version=4.5.6,date=07/08/2025",
                 "type=1,manufacturer=Acme Systems,product=Shelf Board 9,, rack 4,version=rev C,serial=SN-1234,"
                 "uuid=01020304-0506-0708-090a-0b0c0d0e0f10")


def machine_lines(console):
    """Returns the machine line of the result screen and the text report's lines on the machine."""
    screen = [line.strip() for line in console.messages if line.strip().startswith("Machine:")]
    text = [line for line in console.report_text.split("\n") if line.startswith(MACHINE_REPORT_LINES[3:])]
    return screen, text


def case_smbios(build_dir, log_dir):
    """QEMU's -smbios values for the firmware (type 0) and the system (type 1) reach the screen and both
    reports through OVMF's SMBIOS table (its 2.x entry point), the UUID in its usual form."""
    console = boot(build_dir, log_dir, smbios=SMBIOS_VALUES)
    check_finished(console, 1)
    machine = json.loads(console.report_json)["machine"]
    expect_equal(machine, {"smbios": "2.8", "problem": None,
                           "firmware": {"vendor": "Acme BIOS Works", "version": "4.5.6", "release_date": "07/08/2025"},
                           "system": {"manufacturer": "Acme Systems", "product": "Shelf Board 9, rack 4",
                                      "version": "rev C", "serial": "SN-1234",
                                      "uuid": "01020304-0506-0708-090A-0B0C0D0E0F10"}}, "the JSON report's machine")
    expect_equal(machine_lines(console), (
        ["Machine:                  Acme Systems Shelf Board 9, rack 4 (serial SN-1234)"],
        ["machine:           Acme Systems Shelf Board 9, rack 4 (serial SN-1234)",
         "machine uuid:      01020304-0506-0708-090A-0B0C0D0E0F10",
         "firmware:          Acme BIOS Works 4.5.6 (07/08/2025)",
         "smbios:            2.8"]), "the screen's and the text report's machine lines")
    expect_equal(runner.report_disagreements(console, console.report_json, SMBIOS_VALUES), [],
                 "the report against the console and the -smbios values")


def case_u_boot_smbios(build_dir, log_dir):
    """U-Boot publishes an SMBIOS table of its own through a 3.0 entry point, which takes no values of
    QEMU's: the screen and both reports name U-Boot as the firmware, with the version its system table
    gives as its revision (0xYYYYMM00 for YYYY.MM), and the machine it was built for."""
    console = boot(build_dir, log_dir, UBOOT)
    check_finished(console, 1)
    report = json.loads(console.report_json)
    machine = report["machine"]
    expect_equal((machine["smbios"], machine["problem"], machine["firmware"]["vendor"]), ("3.0", None, "U-Boot"),
                 "the entry point, the problem and the firmware's vendor")
    revision = "%04X.%02X" % (report["firmware_revision"] >> 16, (report["firmware_revision"] >> 8) & 0xFF)
    expect(machine["firmware"]["version"].startswith(revision), "U-Boot's version %r is not its revision %s" % (
        machine["firmware"]["version"], revision))
    system = machine["system"]
    expect(system is not None and system["manufacturer"] and system["product"], "no system named: %r" % system)
    named = "%s %s (serial %s)" % (system["manufacturer"], system["product"], system["serial"] or "unknown")
    screen, text = machine_lines(console)
    expect_equal((screen, text[0], text[-1]), (["Machine:                  " + named], "machine:           " + named,
                                               "smbios:            3.0"), "the machine on the screen and in the text")


CASES = {
    "provision": case_provision,
    "preload_service": case_preload_service,
    "missing_service": case_missing_service,
    "absolute_runtime_files": case_absolute_runtime_files,
    "bios_version_blanks": case_bios_version_blanks,
    "awkward_values": case_awkward_values,
    "awkward_paths": case_awkward_paths,
    "cycles": case_cycles,
    "long_run": case_long_run,
    "settings_refused": case_settings_refused,
    "secure_boot_signed": case_secure_boot_signed,
    "secure_boot_unsigned_module": case_secure_boot_unsigned_module,
    "secure_boot_unsigned_service": case_secure_boot_unsigned_service,
    "secure_boot_unsigned_launcher": case_secure_boot_unsigned_launcher,
    "secure_boot_enrolment_refused": case_secure_boot_enrolment_refused,
    "stick_usb": case_stick_usb,
    "stick_sata": case_stick_sata,
    "stick_full": case_stick_full,
    "stick_grown": case_stick_grown,
    "secure_boot_stick": case_secure_boot_stick,
    "stick_read_only": case_stick_read_only,
    "u_boot_stick_for_people": case_u_boot_stick_for_people,
    "u_boot_settings_refused": case_u_boot_settings_refused,
    "save_flash": case_save_flash,
    "u_boot_save_flash": case_u_boot_save_flash,
    "smbios": case_smbios,
    "u_boot_smbios": case_u_boot_smbios,
    "shell": case_shell,
    "shell_preload_service": case_shell_preload_service,
}
CASES.update({"flash_" + (check or "sample").replace("-", "_"): flash_case(check) for check in FLASH_BREAKS})
# The main cases once more in U-Boot's EFI loader, each compared with its OVMF run.
CASES.update({"u_boot_" + name: in_both_firmware(CASES[name])
              for name in ("provision", "preload_service", "missing_service", "cycles", "stick_usb", "stick_sata")})


def main(argv):
    """Runs one case; returns 0 when it holds, 1 when it does not."""
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args(argv)
    build_dir = os.path.abspath(args.build_dir)
    # A folder of its own for each run of a case, so that two suites run side by side never meet; it is
    # kept when the case fails.
    logs = os.path.join(build_dir, "emulator-logs")
    os.makedirs(logs, exist_ok=True)
    log_dir = tempfile.mkdtemp(prefix="test-%s-" % args.case, dir=logs)
    try:
        CASES[args.case](build_dir, log_dir)
    except (CaseFailure, runner.RunError, make_stick.StickError, subprocess.CalledProcessError) as error:
        print("%s: %s" % (args.case, error))
        print("console log: " + os.path.join(log_dir, "console.log"))
        return 1
    shutil.rmtree(log_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
