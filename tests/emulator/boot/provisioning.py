"""Boot cases of the module's provisioning: the service found on the disk, preloaded or missing, the
runtime-files folder and the bios-version preset as given, and a settings file the launcher refuses."""

import os
import tempfile

from emulator import runner
from tests.emulator.boot.helpers import (EFI_NOT_FOUND, OK, OVMF, boot, case, case_in_every_firmware, check_exercised,
                                         check_finished, check_provisioned, check_secure_boot, expect, expect_equal,
                                         module_folder, run_options)


@case_in_every_firmware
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


@case_in_every_firmware
def case_preload_service(build_dir, log_dir, firmware=OVMF):
    """With the service started first, the module binds to it and writes no variables."""
    console = boot(build_dir, log_dir, firmware, preload_service=True)
    check_finished(console, 1)
    expect_equal(console.preload, {"load": OK, "entry": OK}, "service preload")
    check_exercised(console.cycles[0], "?", firmware=firmware)
    expect_equal(console.cycles[0].variables,
                 {"boot-device": "absent", "boot-path": "absent", "TestSupport": "absent"}, "variables")
    return console


@case_in_every_firmware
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
    expect_equal(cycle.variables, {"boot-device": console.disk, "boot-path": module_folder(firmware),
                                   "TestSupport": "absent"}, "variables")
    expect(cycle.clean and not cycle.leftovers, "left behind: %s" % cycle.leftovers)
    expect_equal(runner.verdict(console)[0], runner.EXIT_INCOMPLETE, "runner verdict")
    return console


@case
def case_absolute_runtime_files(build_dir, log_dir):
    """An absolute "runtime-files" of /Tools makes the module start \\Tools\\EFI\\Drivers\\TestSupport.efi,
    the only copy of the service on the disk."""
    console, _ = runner.boot(run_options(build_dir, runtime_files="/Tools"), log_dir)
    check_finished(console, 1)
    expect_equal(console.presets, {"runtime-files": OK}, "variables preset")
    check_exercised(console.cycles[0], "?")
    check_provisioned(console, console.cycles[0])
    return console


@case
def case_bios_version_blanks(build_dir, log_dir):
    """A "bios-version" with leading blanks gives a firmware version without them; inner and
    trailing blanks stay."""
    console, _ = runner.boot(run_options(build_dir, bios_version="   OVMF 1.02 build 7 "), log_dir)
    check_finished(console, 1)
    expect_equal(console.presets, {"bios-version": OK}, "variables preset")
    check_exercised(console.cycles[0], "OVMF 1.02 build 7 ")
    return console


@case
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


@case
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
