"""What the boot cases share: the statuses and the time limit, boots with the runner's options, the checks
of a finished run, of a cycle and of its variables, the run's folder and console, the comparison of a
case's runs in OVMF and another firmware, and the table of cases, which each theme's module fills with
`case` and its kin."""

import functools
import glob
import hashlib
import json
import os
import pickle
import re
import shutil

from emulator import runner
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
BOOT_TIMEOUT = 60
OVMF = runner.OVMF
# How many hex digits of the digest of what a kept run was made from stand in its name.
SHARED_DIGEST_DIGITS = 20
# A status as an x86-64 launcher writes it, in 16 digits: its top bit, 32 bits that are 0, and its code.
WIDE_STATUS = re.compile(r"0x([08])0{8}([0-9A-F]{7})(?![0-9A-F])")
# Each architecture's own folder on a disk, which holds its module and its service: IA32's where a stick
# has always held them, x86-64's below it. It is the "boot-path" its module records.
MODULE_FOLDERS = {"IA32": "/EFI/diags/", "X64": "/EFI/diags/X64/"}
# What runner.boot sets on a console beside what it reads from the log.
BOOT_ATTRIBUTES = ("enrolment", "firmware", "stayed_on", "report_only", "flash_file", "network")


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
    (in a firmware that keeps the machine on) stopped by the runner once the launcher was done."""
    expect(console.started, "the launcher never started")
    expect(console.abort is None, "the launcher stopped: %s" % console.abort)
    expect(console.done, "the launcher did not finish")
    expect_equal([c.number for c in console.cycles], list(range(1, cycles + 1)), "cycles run")
    # A console read back from a run's folder names no firmware: the run booted the default, OVMF.
    firmware = console.firmware or OVMF
    if console.done_as == "power-off":
        expect_equal(console.stayed_on, firmware.keeps_machine_on, "the runner stopped the emulator after the "
                     "power-off (%s keeps the machine on: %s)" % (firmware.title, firmware.keeps_machine_on))


def run_options(build_dir, **values):
    """Returns the runner's options for a boot of the build with the values given, the time limit the
    case's unless they give one."""
    return runner.Options(build_dir, **dict({"timeout": BOOT_TIMEOUT}, **values))


def boot(build_dir, log_dir, firmware=OVMF, **options):
    """Boots once in `firmware` with the runner's options; returns the console, with the report pair
    the runner copied off the disk as `report_text` and `report_json` (None when there is none)."""
    console, _ = runner.boot(run_options(build_dir, firmware=firmware, **options), log_dir)
    return as_read(console, firmware, log_dir)


def as_read(console, firmware, folder):
    """Returns the console of a run in `firmware` as the cases compare it: naming the firmware, read with
    IA32's status widths (narrowed), with the report pair the runner copied into the run's `folder` as
    `report_text` and `report_json` (None when there is none)."""
    console.firmware = firmware
    if firmware.architecture != OVMF.architecture:
        console = narrowed(console)
    console.report_text = console.report_json = None
    if console.report is not None and console.report[0] == "written":
        copies = [os.path.join(folder, name) for name in runner.REPORT_COPIES]
        with open(copies[0], encoding="ascii") as text, open(copies[1], encoding="ascii") as json_text:
            console.report_text, console.report_json = text.read(), json_text.read()
        if firmware.architecture != OVMF.architecture:
            console.report_text, console.report_json = map(narrow_statuses, (console.report_text, console.report_json))
    return console


def narrow_statuses(text):
    """Returns text with each status written in x86-64's 16 digits written in IA32's 8."""
    return WIDE_STATUS.sub(lambda found: "0x%s%s" % found.groups(), text)


def narrowed(console):
    """Returns the console of a boot of another architecture than IA32's (x86-64's), whose launcher writes each
    status in 16 digits, as an IA32 launcher's console reads: read again with each status in 8, so that the
    cases compare it with their IA32 figures. Checks first that every LOAD line's status is 16 digits wide."""
    loads = [line for line in console.lines if line.startswith("LOAD|")]
    expect(all(re.fullmatch(r"LOAD\|[^|]*\|0x[0-9A-F]{16}", line) for line in loads),
           "a LOAD line's status is not 16 digits wide: %s" % loads)
    again = runner.Console(narrow_statuses(console.text))
    for name in BOOT_ATTRIBUTES:
        setattr(again, name, getattr(console, name))
    return again


def narrowed_enrolment(enrolment):
    """Returns the enrolment of an x86-64 boot with each status of its steps and its end in 8 digits."""
    enrolment.steps = {name: (step, narrow_statuses(status)) for name, (step, status) in enrolment.steps.items()}
    enrolment.done = narrow_statuses(enrolment.done) if enrolment.done is not None else None
    return enrolment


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


def module_folder(firmware=OVMF):
    """Returns the folder of the firmware's architecture on the disk, '/' between its names."""
    return MODULE_FOLDERS[firmware.architecture]


def module_file(firmware=OVMF):
    """Returns the module's file on the disk as the firmware's architecture loads it, in backslashes."""
    return module_folder(firmware).replace("/", "\\") + "BootRom.efi"


def check_provisioned(console, cycle):
    """Checks the variables of a module that provisioned the service itself from its architecture's
    folder (that of the firmware the console was booted in; OVMF's when it names none)."""
    expect(console.disk, "no disk path reported")
    expect_equal(cycle.variables, {"boot-device": console.disk, "boot-path": module_folder(console.firmware or OVMF),
                                   "TestSupport": "1"}, "cycle %d variables" % cycle.number)


def check_png(picture):
    """Checks that the saved screen `picture` is a PNG picture."""
    with open(picture, "rb") as handle:
        expect(handle.read(8) == b"\x89PNG\r\n\x1a\n", "screen.png is no PNG picture")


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
    return runner.Console(runner.read_log(os.path.join(folder, "console.log")))


def check_secure_boot(state, mode, secure_boot, setup_mode):
    """Checks a reported Secure Boot state and the two variables it was read from."""
    expect(state is not None, "no Secure Boot state reported")
    expect_equal((state.mode, state.variables), (mode, {"SecureBoot": secure_boot, "SetupMode": setup_mode}),
                 "Secure Boot state")


def check_report_copy(console, log_dir):
    """Checks that the JSON report the runner copied off the disk agrees with the console."""
    expect(console.report is not None and console.report[0] == "written", "report line %r" % (console.report,))
    with open(os.path.join(log_dir, "report.json"), encoding="ascii") as handle:
        expect_equal(runner.report_disagreements(console, handle.read()), [], "report against the console")


# What the report pair says of the machine rather than of the run: the firmware's name and revision,
# its clock and the machine its SMBIOS table names, in the JSON report and in the text report.
MACHINE_FIELDS = ("firmware_vendor", "firmware_revision", "time", "machine")
MACHINE_REPORT_LINES = ("time:", "firmware vendor:", "firmware revision:", "machine:", "machine uuid:", "firmware:",
                        "smbios:")
# What the report pair says of the architecture that ran, which is each firmware's own.
ARCHITECTURE_REPORT_LINES = ("architecture:",)
# What the report pair says of the machine's flash: the explanation and its lines of reason, which the
# save_flash cases check against romcheck on each firmware's own flash.
FLASH_FIELDS = ("explanation",)
FLASH_REPORT_LINES = ("     why:",)


def cycle_outcome(cycle, with_results, firmware):
    """Returns what a cycle in `firmware` should give in any firmware: all but the boot device's path,
    which each firmware writes in its own nodes (checked against the launcher's own disk path in each
    run), and the results unless `with_results`; a boot path of the architecture's own folder is
    given as that."""
    variables = dict(cycle.variables)
    variables.pop("boot-device", None)
    if variables.get("boot-path") == module_folder(firmware):
        variables["boot-path"] = "the architecture's own folder"
    outcome = (cycle.load, cycle.entry, cycle.image, cycle.installed, cycle.service, cycle.holds, cycle.attributes,
               cycle.drivers, variables, cycle.unload, cycle.after_unload, cycle.clean, cycle.leftovers)
    return outcome + ((cycle.results, cycle.reports) if with_results else ())


def compare_firmware(reference, other):
    """Checks that the run of a case in another firmware gave what its run in OVMF gave: results,
    variables, unload and the report pair, but for what is the firmware's own."""
    firmware = other.firmware
    # Flashes that read alike give the same results: nothing is mapped at 0xFFE00000 in U-Boot's machine
    # and OVMF's holds no volume header there, and neither holds the record at 0xFFFFFF00. Flashes that
    # read otherwise give other results, each run's checked against its own flash.
    alike = expected_rows(OVMF) == expected_rows(firmware)
    expect_equal([cycle_outcome(c, alike, firmware) for c in other.cycles],
                 [cycle_outcome(c, alike, OVMF) for c in reference.cycles],
                 "%s's cycles against %s's" % (firmware.title, OVMF.title))
    expect_equal((other.preload, other.presets, other.secure_boot and repr(other.secure_boot)),
                 (reference.preload, reference.presets, reference.secure_boot and repr(reference.secure_boot)),
                 "%s's preload, presets and Secure Boot state" % firmware.title)
    expect_equal((other.report, other.done_as, other.waited), (reference.report, reference.done_as, reference.waited),
                 "%s's report line and end of the run" % firmware.title)
    # A firmware that keeps the machine on leaves the runner to stop the emulator, which OVMF powers off.
    if reference.done_as == "power-off":
        expect_equal((reference.stayed_on, other.stayed_on or other.power_off_returned),
                     (OVMF.keeps_machine_on, firmware.keeps_machine_on),
                     "how the two firmware kept the machine on after the power-off")
    expect_equal(other.report_json is None, reference.report_json is None, "a report pair in both runs")
    if reference.report_json is not None and alike:
        reports = [json.loads(console.report_json) for console in (reference, other)]
        for console, report in zip((reference, other), reports):
            for field in MACHINE_FIELDS + FLASH_FIELDS:
                report.pop(field)
            # Each names the architecture of its own firmware, and the same build.
            build = report.get("diagnostics") or {}
            expect_equal(build.pop("architecture", None), console.firmware.architecture,
                         "the architecture %s's JSON report names" % console.firmware.title)
        expect_equal(reports[1], reports[0], "%s's JSON report but for %s and the architecture" % (
            firmware.title, ", ".join(MACHINE_FIELDS + FLASH_FIELDS)))
        left_out = MACHINE_REPORT_LINES + FLASH_REPORT_LINES + ARCHITECTURE_REPORT_LINES
        for console in (reference, other):
            expect(ARCHITECTURE_REPORT_LINES[0] + "      " + console.firmware.architecture in
                   console.report_text.split("\n"), "the architecture %s's text report names" % console.firmware.title)
        texts = [[line for line in console.report_text.split("\n") if not line.startswith(left_out)]
                 for console in (reference, other)]
        expect_equal(texts[1], texts[0], "%s's text report but for its lines %s" % (firmware.title,
                                                                                   ", ".join(left_out)))


def shared_run_path(build_dir, name, files=(), suffix=".pickle"):
    """Returns where the OVMF run of the case `name` is kept for the runs in other firmware that are
    compared with it, so that they need not boot OVMF again: in the build's log folder, under a name
    that changes with each image on the disk, OVMF's code, every source of the runner and the cases and
    the `files` given (what else a boot kept under `name`, ending in `suffix`, was made from)."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    sources = [os.path.join(build_dir, "image", image)
               for image in ("Launcher.efi", "BootRom.efi", "TestSupport.efi", "DoNothing.efi")]
    sources += sorted(glob.glob(os.path.join(root, "emulator", "**", "*.py"), recursive=True))
    sources += sorted(glob.glob(os.path.join(root, "tests", "emulator", "boot", "*.py"))) + [OVMF.code_file()]
    digest = hashlib.sha256()
    for source in sources + list(files):
        with open(source, "rb") as handle:
            digest.update(source.encode() + b"\0" + handle.read())
    return os.path.join(build_dir, "emulator-logs", "shared",
                        "%s-%s%s" % (name, digest.hexdigest()[:SHARED_DIGEST_DIGITS], suffix))


def remove_earlier(path):
    """Removes what was kept under the name and suffix of `path` (a shared_run_path) for images, firmware
    or sources that have changed since: the files and folders whose names differ from its own in the
    digest alone, not those kept under a longer name that starts with the same (enrolment-ovmf-x64's
    beside enrolment-ovmf's) nor one being written. Returns nothing."""
    folder, own = os.path.split(path)
    name, rest = own.rsplit("-", 1)
    pattern = glob.escape(os.path.join(folder, name + "-")) + "[0-9a-f]" * SHARED_DIGEST_DIGITS + glob.escape(
        rest[SHARED_DIGEST_DIGITS:])
    for earlier in glob.glob(pattern):
        if earlier == path:
            continue
        if os.path.isdir(earlier) and not os.path.islink(earlier):
            shutil.rmtree(earlier)
        else:
            os.remove(earlier)


def firmware_run_path(build_dir, name, firmware):
    """Returns where the run in `firmware` of the case `name` is kept (a shared_run_path that also changes
    with that firmware's images and code); OVMF's is shared_run_path(build_dir, name)."""
    if firmware is OVMF:
        return shared_run_path(build_dir, name)
    images = firmware.images(build_dir)
    files = [os.path.join(images, image) for image in ("Launcher.efi", "BootRom.efi", "TestSupport.efi")]
    return shared_run_path(build_dir, "%s_%s" % (firmware.name.replace("-", "_"), name),
                           files + [firmware.code_file()])


def keep_run(path, console):
    """Keeps `console` at `path` (a shared_run_path) for the cases that take it, removing what was kept for
    earlier images or sources; returns nothing."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Written whole under another name first: a suite beside this one reads no half of it.
    partial = "%s.%d.partial" % (path, os.getpid())
    with open(partial, "wb") as handle:
        pickle.dump(console, handle)
    os.replace(partial, path)
    remove_earlier(path)


def kept_run(build_dir, name, firmware):
    """Returns the Console that the case `name` kept of its run in `firmware` in this build, or None when it
    kept none (it failed, or has not run)."""
    try:
        with open(firmware_run_path(build_dir, name, firmware), "rb") as handle:
            return pickle.load(handle)
    except FileNotFoundError:
        return None


def kept_in_ovmf(case, name):
    """Returns `case` run in OVMF as the case `name`, which keeps its Console once every check held, for
    the runs in other firmware compared with it."""
    def in_ovmf(build_dir, log_dir):
        console = case(build_dir, log_dir, OVMF)
        keep_run(shared_run_path(build_dir, name), console)
        return console
    in_ovmf.__doc__ = case.__doc__
    return in_ovmf


def compared_with_ovmf(case, firmware, name, compare=compare_firmware):
    """Returns `case` run in OVMF and in `firmware`, each with its own checks and logs, and the two runs
    compared by `compare(OVMF's, the other's)`. The OVMF run is the one the case `name` kept in this build,
    when it did; else it boots. The run in `firmware` is kept in turn once every check held, when the case
    returned it, for the cases that boot that firmware alike (SHARED_RUNS)."""
    def compared(build_dir, log_dir):
        reference = kept_run(build_dir, name, OVMF)
        if reference is None:
            reference = case(build_dir, os.path.join(log_dir, OVMF.name), OVMF)
        other = case(build_dir, os.path.join(log_dir, firmware.name), firmware)
        compare(reference, other)
        if other is not None:
            keep_run(firmware_run_path(build_dir, name, firmware), other)
    compared.__doc__ = "In %s and in %s, compared: %s" % (OVMF.title, firmware.title, case.__doc__)
    return compared


# The boot cases by name, as the themes' modules register them.
CASES = {}
# The cases that take the OVMF run of another case, by name: the name of that case.
SHARED_RUNS = {}


def register(name, function):
    """Adds `function` to the cases as the case `name`, a name no other case has; returns `function`."""
    if name in CASES:
        raise ValueError("two boot cases named " + name)
    CASES[name] = function
    return function


def case_name(function, firmware=OVMF, name=None):
    """Returns the name of the boot case that the function case_NAME (or `name`) makes in `firmware`: NAME in
    OVMF, FIRMWARE_NAME in another (u_boot_NAME for --firmware u-boot)."""
    name = name or function.__name__[len("case_"):]
    return name if firmware is OVMF else "%s_%s" % (firmware.name.replace("-", "_"), name)


def case(function):
    """Registers the function case_NAME as the boot case NAME, in OVMF; returns it."""
    return register(case_name(function), function)


def case_in_every_firmware(function):
    """Registers the function case_NAME(build_dir, log_dir, firmware) as the boot case NAME, in OVMF, and,
    for each other firmware, as FIRMWARE_NAME: run in that firmware and compared with the run in OVMF,
    which NAME keeps for it (SHARED_RUNS); returns it."""
    return case_in_every_firmware_taking(None)(function)


def case_in_every_firmware_taking(option, compare=compare_firmware):
    """Returns what registers the function case_NAME as case_in_every_firmware does, but only in the firmware
    that takes `option` (not among its refusals; every firmware for None), its runs compared by `compare`."""
    return case_in_every_firmware_where(lambda firmware: option is None or option not in firmware.refuses, compare)


def case_in_every_firmware_where(habit, compare=compare_firmware):
    """Returns what registers the function case_NAME as case_in_every_firmware does, but only in the other
    firmware of which `habit(firmware)` holds, its runs compared by `compare`."""
    def registered(function):
        name = case_name(function)
        for firmware in runner.FIRMWARE.values():
            if firmware is not OVMF and habit(firmware):
                SHARED_RUNS[case_name(function, firmware)] = name
                register(case_name(function, firmware), compared_with_ovmf(function, firmware, name, compare))
        register(name, kept_in_ovmf(function, name))
        return function
    return registered


def case_in_firmware_that(habit, name=None, booting_as=None):
    """Returns what registers the function case_NAME(build_dir, log_dir, firmware) as the boot case
    FIRMWARE_NAME (NAME: `name` when given) in each firmware of which `habit(firmware)` holds. A case that
    boots as the case `booting_as` (one in every firmware) does there runs after it (SHARED_RUNS), and its
    function reads that run with kept_run(build_dir, booting_as, firmware) before booting itself."""
    def registered(function):
        for firmware in runner.FIRMWARE.values():
            if habit(firmware):
                own = case_name(function, firmware, name)
                if booting_as is not None:
                    SHARED_RUNS[own] = case_name(None, firmware, booting_as)
                register(own, functools.partial(function, firmware=firmware))
        return function
    return registered
