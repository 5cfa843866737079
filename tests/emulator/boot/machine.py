"""Boot cases of the machine the report names: QEMU's SMBIOS values in OVMF, U-Boot's own table."""

import json

from emulator import runner
from tests.emulator.boot.helpers import (MACHINE_REPORT_LINES, boot, case, case_in_firmware_that, check_finished,
                                         expect, expect_equal, kept_run)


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


@case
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


@case_in_firmware_that(lambda firmware: firmware.own_smbios is not None, name="smbios", booting_as="provision")
def case_own_smbios(build_dir, log_dir, firmware):
    """A firmware that publishes an SMBIOS table of its own (U-Boot: through a 3.0 entry point) takes no
    values of QEMU's: the screen and both reports name it as the firmware, with the version its system
    table gives as its revision (0xYYYYMM00 for YYYY.MM), and the machine it was built for. The boot is
    the runner's default one, the provisioning case's run in that firmware when it kept one."""
    console = kept_run(build_dir, "provision", firmware) or boot(build_dir, log_dir, firmware)
    check_finished(console, 1)
    report = json.loads(console.report_json)
    machine = report["machine"]
    entry_point, vendor = firmware.own_smbios
    expect_equal((machine["smbios"], machine["problem"], machine["firmware"]["vendor"]), (entry_point, None, vendor),
                 "the entry point, the problem and the firmware's vendor")
    revision = "%04X.%02X" % (report["firmware_revision"] >> 16, (report["firmware_revision"] >> 8) & 0xFF)
    expect(machine["firmware"]["version"].startswith(revision), "%s's version %r is not its revision %s" % (
        firmware.title, machine["firmware"]["version"], revision))
    system = machine["system"]
    expect(system is not None and system["manufacturer"] and system["product"], "no system named: %r" % system)
    named = "%s %s (serial %s)" % (system["manufacturer"], system["product"], system["serial"] or "unknown")
    screen, text = machine_lines(console)
    expect_equal((screen, text[0], text[-1]), (["Machine:                  " + named], "machine:           " + named,
                                               "smbios:            " + entry_point),
                 "the machine on the screen and in the text")
