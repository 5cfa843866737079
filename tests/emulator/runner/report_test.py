#!/usr/bin/env python3
"""Tests of the runner's reading of the report pair: the new pair on the disk, and its agreement
with the console, romcheck's explanation and the --smbios values. Silent on success; prints the
failures otherwise."""

import json
import subprocess
import unittest
from unittest import mock

from emulator import launcher_report, runner
from tests.emulator import quiet_unittest
from tests.emulator.runner.sample_console import CONSOLE
from tests.emulator.runner.sample_report import REPORT


class ReportPair(unittest.TestCase):
    """The report pair is found among the results folder's files and held against the console, romcheck and
    the --smbios values; its machine is named in one line."""

    def test_report_compared_with_the_console(self):
        console = runner.Console(CONSOLE.replace("ATTR|class|BootROM", "ATTR|firmware-version|1.0"))
        tests = [{"number": 1, "name": "Boot ROM Checksum Test", "code": 0x40000001,
                  "message": "Primary Checksum Signature Not Found", "pass": False},
                 {"number": 2, "name": "Boot ROM FW GUID MAC Addr Checksum Test", "code": 0, "message": "",
                  "pass": True}]
        good = dict(REPORT, tests=tests, firmware_version="1.0", cycles=1, secure_boot=None)
        self.assertEqual(runner.report_disagreements(console, json.dumps(good)), [])
        rows = [dict(good, tests=tests[:1]), dict(good, tests=[dict(tests[0], code=1), tests[1]]),
                dict(good, tests=[tests[0], dict(tests[1], **{"pass": False})]), dict(good, firmware_version="?"),
                dict(good, cycles=2)]
        for report in rows:
            with self.subTest(report=report):
                self.assertEqual(len(runner.report_disagreements(console, json.dumps(report))), 1)
        self.assertIn("does not parse", runner.report_disagreements(console, "{")[0])

    def test_the_reports_architecture_is_the_firmwares(self):
        console = runner.Console(CONSOLE.replace("ATTR|class|BootROM", "ATTR|firmware-version|?"))
        good = dict(REPORT, tests=[], cycles=1, secure_boot=None, firmware_version=None)
        older = {key: value for key, value in good.items() if key != "diagnostics"}
        x64 = dict(good, diagnostics=dict(REPORT["diagnostics"], architecture="X64"))
        rows = [(runner.firmware.OVMF, good, []), (runner.firmware.FIRMWARE["ovmf-x64"], x64, []),
                (runner.firmware.FIRMWARE["ovmf-x64"], good, ["diagnostics architecture: report 'IA32', firmware 'X64'"]),
                (runner.firmware.OVMF, x64, ["diagnostics architecture: report 'X64', firmware 'IA32'"]),
                (runner.firmware.OVMF, older, ["diagnostics architecture: report None, firmware 'IA32'"])]
        for firmware, report, wanted in rows:
            with self.subTest(firmware=firmware.name, report=report.get("diagnostics")):
                console.firmware = firmware
                found = runner.report_disagreements(console, json.dumps(report))
                self.assertEqual([line for line in found if line.startswith("diagnostics")], wanted)

    def test_explanation_compared_with_romchecks(self):
        volume = {"number": 1, "name": "main", "address": 4292870144, "header_bytes": 64, "inside_window": True,
                  "below_image": False, "fv_length": 0, "code": 1073741825, "reason": "the signature ..."}
        record = {"address": 4294967040, "bytes": "EA00112233445500", "below_image": False, "code": 0,
                  "reason": "the checksum byte reads 0x00"}
        romcheck = {"image_start": 4292870144, "volumes": [volume], "volumes_code": 1073741825, "mac_record": record}
        report = lambda explanation: json.dumps(dict(REPORT, explanation=explanation))
        self.assertEqual(runner.explanation_disagreements(report(romcheck), romcheck), [])
        # Where the flash began is left aside: the launcher reads the window in place.
        short = dict(romcheck, image_start=4294966272, volumes=[dict(volume, below_image=True)],
                     mac_record=dict(record, below_image=True))
        self.assertEqual(runner.explanation_disagreements(report(romcheck), short), [])
        rows = [("another volume's field", dict(romcheck, volumes=[dict(volume, fv_length=1)]),
                 "volume 1 fv_length: report 1, romcheck 0"),
                ("a volume more", dict(romcheck, volumes=[volume, volume]), "volume 2: report {"),
                ("a volume less", dict(romcheck, volumes=[]), "volume 1: report None"),
                ("the walk's code", dict(romcheck, volumes_code=0), "volumes_code: report 0"),
                ("a volume's code", dict(romcheck, volumes=[dict(volume, code=0)]), "volume 1 code: report 0"),
                ("the record's code", dict(romcheck, mac_record=dict(record, code=1)), "mac_record code: report 1"),
                ("the record's bytes", dict(romcheck, mac_record=dict(record, bytes="EA")),
                 "mac_record bytes: report 'EA', romcheck 'EA00112233445500'"),
                ("none in the report", None, "the report gives no explanation"),
                ("a report that is no object", [],
                 "the JSON report does not parse: wrong fields: explanation is not an object")]
        for what, explanation, said in rows:
            with self.subTest(what):
                found = runner.explanation_disagreements(report(explanation), romcheck)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(said), found)
        self.assertEqual(runner.explanation_disagreements(report(romcheck), None), ["romcheck gives no explanation"])
        self.assertIn("does not parse", runner.explanation_disagreements("{", romcheck)[0])

    def test_a_new_pair_beside_flash_files(self):
        # The results folder holds flash files too: only the report files make the pair.
        listing = lambda names: subprocess.CompletedProcess([], 0, "".join("::/results/%s\n" % n for n in names).encode(),
                                                            b"")
        before = {"run-0001.txt", "run-0001.json"}
        rows = [(["run-0001.txt", "run-0001.json", "flash-0001.rom", "run-0002.txt", "run-0002.json",
                  "flash-0002.rom", "notes.txt"], ["\\results\\run-0002.txt", "\\results\\run-0002.json"]),
                (["run-0001.txt", "run-0001.json", "flash-0002.rom"], None),
                (["run-0001.txt", "run-0001.json", "run-0002.txt", "flash-0002.rom"], None)]
        for names, wanted in rows:
            with self.subTest(names=names), mock.patch.object(runner.report.make_disk, "fat_tool",
                                                              return_value=listing(names)):
                self.assertEqual(runner.report.new_report_pair("disk.img", 0, before), wanted)

    def test_report_machine_compared_with_the_smbios_values(self):
        machine = {"smbios": "2.8", "problem": None,
                   "firmware": {"vendor": "A,B", "version": "4.5", "release_date": "07/08/2025"},
                   "system": {"manufacturer": "Acme", "product": "Board", "version": None, "serial": "SN-1",
                              "uuid": "01020304-0506-0708-090A-0B0C0D0E0F10"}}
        given = ("type=0,vendor=A,,B,date=07/08/2025", "type=1,manufacturer=Acme,serial=SN-0",
                 "type=1,serial=SN-1,uuid=01020304-0506-0708-090a-0b0c0d0e0f10")
        typed = lambda value: value and launcher_report.machine({"machine": value})
        self.assertEqual(runner.machine_disagreements(typed(machine), given), [])
        self.assertEqual(runner.machine_disagreements(None, ()), [])
        rows = [(dict(machine, system=dict(machine["system"], serial="SN-0")), "machine system serial: report 'SN-0', "
                 "--smbios 'SN-1'"),
                (dict(machine, system=dict(machine["system"], uuid="04030201-0605-0807-090A-0B0C0D0E0F10")),
                 "machine system uuid"),
                (dict(machine, firmware=None), "machine firmware release_date: report None"),
                (dict(machine, problem="the firmware publishes no SMBIOS table"),
                 "machine: SMBIOS '2.8', problem 'the firmware publishes"),
                (None, "machine: report None, --smbios gave type=0")]
        for report, wanted in rows:
            with self.subTest(wanted=wanted):
                found = runner.machine_disagreements(typed(report), given)
                self.assertTrue(found and found[0].startswith(wanted), found)

    def test_machine_line(self):
        machine = {"smbios": "3.0", "problem": None,
                   "firmware": {"vendor": "U-Boot", "version": "2023.01", "release_date": None},
                   "system": {"manufacturer": "emulation", "product": "qemu-x86", "version": None, "serial": None,
                              "uuid": None}}
        rows = [(machine, "machine: emulation qemu-x86 (serial unknown), firmware U-Boot 2023.01 (release date "
                 "unknown), SMBIOS 3.0"),
                ({"smbios": None, "problem": "the firmware publishes no SMBIOS table", "firmware": None,
                  "system": None}, "machine: unknown (the firmware publishes no SMBIOS table)"),
                (None, None)]
        for value, wanted in rows:
            with self.subTest(wanted=wanted):
                self.assertEqual(runner.report.machine_text(json.dumps(dict(REPORT, machine=value))), wanted)
        self.assertIsNone(runner.report.machine_text("{"))

    def test_diagnostics_line(self):
        rows = [(REPORT["diagnostics"], "diagnostics: 1.0.0 (commit 0123456789ab, clean), IA32"),
                ({"version": "1.2.0", "commit": None, "tree": None, "architecture": "X64"},
                 "diagnostics: 1.2.0 (commit unknown), X64"),
                (None, None)]
        for value, wanted in rows:
            with self.subTest(wanted=wanted):
                self.assertEqual(runner.report.diagnostics_text(json.dumps(dict(REPORT, diagnostics=value))), wanted)
        self.assertIsNone(runner.report.diagnostics_text("{"))


if __name__ == "__main__":
    quiet_unittest.run(__name__)
