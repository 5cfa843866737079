"""Boot cases under Secure Boot: signed files run, an unsigned one is refused, and a tampered enrolment
is refused."""

import fcntl
import os
import shutil
import tempfile

from emulator import runner, signing
from emulator.runner.progress import Progress
from emulator.runner.secure_boot import enrol_keys
from tests.emulator.boot.helpers import (OVMF, CaseFailure, EFI_SECURITY_VIOLATION, OK, REFUSALS, boot, case,
                                         case_in_firmware_that, check_exercised, check_finished, check_provisioned,
                                         check_report_copy, check_secure_boot, expect, expect_equal,
                                         module_file, narrowed_enrolment, remove_earlier, run_options,
                                         shared_run_path)


def kept_folder(build_dir, name, files, make):
    """Returns the folder that the cases of this build share as `name`, kept in the build's log folder under
    a name that changes with the `files` it is made from and the sources (shared_run_path): made by
    `make(folder)` in the first case that asks, which the others wait for, and replacing the folder of
    that name made from other files or sources. Raises what `make` raises, leaving nothing made."""
    folder = shared_run_path(build_dir, name, files, suffix="")
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(folder):
            partial = tempfile.mkdtemp(prefix=os.path.basename(folder) + ".", dir=os.path.dirname(folder))
            try:
                make(partial)
            except BaseException:
                shutil.rmtree(partial)
                raise
            os.rename(partial, folder)
            remove_earlier(folder)
    return folder


def shared_enrolment(build_dir, firmware):
    """Returns the Options values {"sign": key pair, "enrolled": (variable store, Enrolment)} of the one
    enrolment that the Secure Boot cases of this build share in `firmware`: one key pair for every firmware,
    made once, enrolled as PK, KEK and db in a fresh variable store of `firmware` by the enrolment
    application, booted once (kept_folder), with the enrolment's console log."""
    def make_keys(folder):
        """Makes the key pair in `folder`'s keys/; raises CaseFailure when the signing tools fail."""
        try:
            signing.make_key_pair(os.path.join(folder, "keys"))
        except signing.SigningError as error:
            raise CaseFailure("the shared enrolment's key pair: %s" % error) from None

    keys = os.path.join(kept_folder(build_dir, "enrolment-keys", [], make_keys), "keys")
    sign = (os.path.join(keys, "db.key"), os.path.join(keys, "db.crt"))
    secure = firmware.for_run(True)

    def enrol(folder):
        """Enrols the pair in a fresh variable store of `firmware` in `folder`, with the enrolment's log
        beside it; raises RunError when that boot or the enrolment of a key fails."""
        shutil.copyfile(secure.variable_store(), os.path.join(folder, "vars.fd"))
        with tempfile.TemporaryDirectory(prefix="bootrom-enrol-") as work:
            enrol_keys(run_options(build_dir, firmware=firmware, secure_boot=True), work,
                       os.path.join(folder, "vars.fd"), *sign, folder, Progress(None))

    made_from = [os.path.join(secure.images(build_dir), "Enrol.efi"), secure.code_file(), secure.variable_store()]
    folder = kept_folder(build_dir, "enrolment-" + firmware.name, made_from + list(sign), enrol)
    enrolment = runner.Enrolment(runner.read_log(os.path.join(folder, "enrol.log")))
    return {"sign": sign, "enrolled": (os.path.join(folder, "vars.fd"), enrolment)}


def secure_boot(build_dir, log_dir, leave_unsigned=(), firmware=OVMF):
    """Boots the disk signed with the key pair of the suite's enrolment in `firmware` (shared_enrolment)
    but for the files named, from a copy of the variable store in which it is enrolled as PK, KEK and db,
    and checks the enrolment; returns the console."""
    console = boot(build_dir, log_dir, firmware, secure_boot=True, leave_unsigned=leave_unsigned,
                   **shared_enrolment(build_dir, firmware))
    enrolment = (console.enrolment if firmware.architecture == OVMF.architecture
                 else narrowed_enrolment(console.enrolment))
    expect_equal(enrolment.steps, {name: ("set", OK) for name in ("db", "KEK", "PK")}, "enrolment")
    expect_equal(len(enrolment.states), 2, "Secure Boot states around the enrolment")
    check_secure_boot(enrolment.states[0], "setup-mode", "0", "1")
    expect_equal(enrolment.states[1].variables["SetupMode"], "0", "SetupMode once PK is set")
    check_finished(console, 1)
    check_secure_boot(console.secure_boot, "enforcing", "1", "0")
    check_report_copy(console, log_dir)
    return console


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
    # A warning wider than the screen (as x86-64's longer statuses make it) goes on to the next row.
    expect(problem in screen or problem in " ".join(screen), "no %r on the screen" % problem)


@case
def case_secure_boot_signed(build_dir, log_dir):
    """With Secure Boot enforcing, the signed launcher, module and service load and run both tests as
    without it, and nothing is left behind."""
    console = secure_boot(build_dir, log_dir)
    expect_equal(console.refusals, [], "refusals")
    check_exercised(console.cycles[0], "?")
    check_provisioned(console, console.cycles[0])
    return console


@case_in_firmware_that(lambda firmware: "--secure-boot" not in firmware.refuses, name="secure_boot_unsigned_module")
def case_secure_boot_unsigned_module(build_dir, log_dir, firmware=OVMF):
    """An unsigned module is refused by LoadImage, and the launcher says which file and why (in OVMF for IA32
    and in OVMF for x86-64, whose secure-boot code the run boots with SMM)."""
    console = secure_boot(build_dir, log_dir, leave_unsigned=("module",), firmware=firmware)
    cycle = console.cycles[0]
    expect(cycle.load in REFUSALS, "LoadImage of the unsigned module: %s" % cycle.load)
    expect_equal((cycle.entry, cycle.results, cycle.variables), (None, [], {}), "what ran after the refusal")
    check_refusal(console, "module", module_file(firmware))
    expect_equal(runner.verdict(console)[0], runner.EXIT_INCOMPLETE, "runner verdict")
    return console


@case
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


@case
def case_secure_boot_unsigned_launcher(build_dir, log_dir):
    """An unsigned boot file is refused by the firmware, which then waits at its boot menu: the run
    ends at once with that said, not at the time limit."""
    try:
        runner.boot(run_options(build_dir, secure_boot=True, leave_unsigned=("launcher",),
                                **shared_enrolment(build_dir, OVMF)), log_dir)
    except runner.RunError as error:
        expect("the firmware refused the boot file" in str(error) and "Access Denied" in str(error),
               "runner's error: %s" % error)
        return None
    raise CaseFailure("the unsigned launcher was booted")


@case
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
        enrolment = runner.Enrolment(runner.read_log(os.path.join(log_dir, "enrol.log")))
        expect_equal(enrolment.steps, {"db": ("set", OK), "KEK": ("set", OK), "PK": ("set", EFI_SECURITY_VIOLATION)},
                     "enrolment")
        check_secure_boot(enrolment.states[-1], "setup-mode", "0", "1")
        return None
    finally:
        signing.make_enrolment_payloads = make_payloads
    raise CaseFailure("the tampered platform key was enrolled")
