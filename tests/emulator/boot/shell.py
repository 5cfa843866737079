"""Boot cases in the firmware's own shell, without the launcher: what the shell's commands show of the
module and the service."""

import re

from emulator import runner
from emulator.runner import shell
from tests.emulator.boot.helpers import OVMF, CaseFailure, case, case_in_every_firmware_taking, expect, expect_equal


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


# What `dh -v` shows of a loaded image that is the module's own rather than the firmware's: its
# revision, file path, load options' size and memory types (no addresses, no image size).
LOADED_IMAGE_FIELDS = ("Revision", "FilePath", "OptionsSize", "CodeType", "DataType")


def shell_outcome(transcript):
    """Returns what a shell session showed of the module, in terms that hold in any build of the shell's
    firmware: each command with the module's handle written as MODULE_HANDLE, and what it showed (a
    load's or an unload's status, the module's row of `drivers` but for its handle, the handles that a
    `dh -p` listed beyond its first listing of that protocol, the module's being "module", the
    protocols and the module's own fields of `dh -v`, the variables but "boot-device")."""
    loads = [number for number, command in enumerate(transcript.commands)
             if command.line.casefold() == ("load " + SHELL_MODULE).casefold()]
    outcome, first = [], {}
    for start, end in zip([0] + loads, loads + [None]):
        # The module's handle from its load on: the one the test-module protocol's listings show.
        module = shell.module_handle(shell.shell_part(transcript, start, end)) if start in loads else None
        for command in transcript.commands[start:end]:
            outcome.append(_command_outcome(command, module, first))
    return outcome


def _command_outcome(command, module, first):
    """Returns one command of shell_outcome, `module` being the module's handle (or None) and `first` the
    first listing of each `dh -p` command so far, which it adds to."""
    line = command.line
    if line.startswith("load "):
        shown = shell.load_status(command)
    elif line.startswith("unload "):
        shown = shell.unload_status(command)
    elif line == "drivers":
        shown = sorted((column, text) for column, text in shell.driver_rows(command).get(module, {}).items()
                       if column != "DRV")
    elif line.startswith("dh -p "):
        name, handles = shell.handle_dump(command)
        known = first.setdefault(line, set(handles))
        shown = (name, sorted("module" if handle == module else "another" for handle in set(handles) - known))
    elif line.startswith("dh -v "):
        protocols = shell.handle_protocols(command)
        shown = None if protocols is None else [
            (name, sorted((key, value) for key, value in fields.items() if key in LOADED_IMAGE_FIELDS))
            for name, fields in protocols]
    elif line.startswith("dmpstore "):
        shown = sorted((name, words, data) for name, (words, data) in shell.variables(command).items()
                       if name != "boot-device")
    else:
        shown = None
    return re.sub(r"\b%s\b" % re.escape(module), shell.MODULE_HANDLE, line) if module else line, shown


def compare_shell_sessions(reference, other):
    """Checks that a shell session in another firmware showed what the session in OVMF showed
    (shell_outcome), command by command."""
    wanted, got = shell_outcome(reference), shell_outcome(other)
    expect_equal([line for line, _ in got], [line for line, _ in wanted], "the commands the two shells ran")
    for (line, shown), (_, shown_first) in zip(got, wanted):
        expect_equal(shown, shown_first, "what %r showed against %s's shell" % (line, OVMF.title))


@case_in_every_firmware_taking("--shell", compare=compare_shell_sessions)
def case_shell(build_dir, log_dir, firmware=OVMF):
    """The firmware's own shell, without the launcher, loads, lists and unloads the module (twice), which
    provisions the service on its first load."""
    transcript, _ = shell.boot(runner.Options(build_dir, firmware=firmware), log_dir)
    check_shell_session(transcript, False)
    return transcript


@case
def case_shell_preload_service(build_dir, log_dir):
    """The same with the service loaded by the shell first: the module provisions nothing."""
    transcript, _ = shell.boot(runner.Options(build_dir, preload_service=True), log_dir)
    check_shell_session(transcript, True)
