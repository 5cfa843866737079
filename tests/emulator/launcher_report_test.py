#!/usr/bin/env python3
"""Tests of the reader of the launcher's JSON report: a whole report read into typed values, an older
report without a machine, and reports that are not what the launcher writes refused with the reason.
Silent on success; prints the failures otherwise."""

import json
import unittest

from emulator import launcher_report
from tests.emulator import quiet_unittest
from tests.emulator.runner.sample_report import REPORT

# The explanation of a flash whose main volume and MAC-address record both fail, in romcheck's form.
EXPLANATION = {"image_start": 0xFFE00000, "volumes_code": 0x40000001,
               "volumes": [{"number": 1, "name": "main", "address": 0xFFE00000, "code": 0x40000001,
                            "reason": "no _FVH signature"}],
               "mac_record": {"address": 0xFFFFFF00, "code": 0x40000008, "reason": "the magic byte reads 0x23"}}


class Reading(unittest.TestCase):
    """What the launcher writes is read into typed values; the rest is refused with the reason."""

    def test_a_whole_report(self):
        report = launcher_report.read(json.dumps(dict(REPORT, explanation=EXPLANATION, flash_file="flash-0001.rom")))
        self.assertEqual(report.tests, [
            (1, "Boot ROM Checksum Test", 0x40000001, "Primary Checksum Signature Not Found", False),
            (2, "Boot ROM FW GUID MAC Addr Checksum Test", 0x40000008, "Boot ROM MAC Address Magic Number Not Found",
             False)])
        self.assertEqual([test.json_form() for test in report.tests], REPORT["tests"])
        self.assertEqual((report.firmware_vendor, report.firmware_revision, report.run), ("EDK II", 65536, 1))
        self.assertEqual(report.machine.system.product, "Standard PC (Q35 + ICH9, 2009)")
        self.assertEqual(report.machine.firmware.release_date, "02/06/2015")
        self.assertIsNone(report.machine.system.serial)
        self.assertEqual(report.secure_boot.json_form(), REPORT["secure_boot"])
        self.assertEqual(report.explained, {1: "the main volume at 0xFFE00000: no _FVH signature",
                                            2: "the MAC-address record at 0xFFFFFF00: the magic byte reads 0x23"})
        self.assertEqual(report.explanation, EXPLANATION)
        self.assertEqual((report.firmware_version, report.cycles, report.flash_file), ("?", 1, "flash-0001.rom"))
        self.assertEqual(report.diagnostics, launcher_report.Diagnostics("1.0.0", "0123456789ab", "clean", "IA32"))
        self.assertEqual(report.diagnostics.text, "1.0.0 (commit 0123456789ab, clean)")

    def test_the_build_that_wrote_it(self):
        rows = [
            ({"version": "2.3.4", "commit": "fedcba987654", "tree": "modified", "architecture": "X64"},
             ("2.3.4", "fedcba987654", "modified", "X64"), "2.3.4 (commit fedcba987654, modified)"),
            ({"version": "2.3.4", "commit": None, "tree": None, "architecture": "IA32"},
             ("2.3.4", None, None, "IA32"), "2.3.4 (commit unknown)"),
        ]
        for given, fields, text in rows:
            with self.subTest(given=given):
                found = launcher_report.read(json.dumps(dict(REPORT, diagnostics=given))).diagnostics
                self.assertEqual(found, launcher_report.Diagnostics(*fields))
                self.assertEqual(found.text, text)
        # A report written before the launcher named its build, or by one that did not note it, names none.
        older = {key: value for key, value in REPORT.items() if key != "diagnostics"}
        self.assertIsNone(launcher_report.read(json.dumps(older)).diagnostics)
        self.assertIsNone(launcher_report.read(json.dumps(dict(REPORT, diagnostics=None))).diagnostics)

    def test_tests_come_by_number_and_an_older_report_names_no_machine(self):
        older = {key: value for key, value in REPORT.items() if key != "machine"}
        report = launcher_report.read(json.dumps(dict(older, tests=REPORT["tests"][::-1], secure_boot=None)))
        self.assertEqual([test.number for test in report.tests], [1, 2])
        self.assertIsNone(report.machine)
        self.assertIsNone(report.secure_boot)

    def test_what_the_launcher_does_not_write_is_refused(self):
        test = REPORT["tests"][0]
        rows = [
            ("[]", "wrong fields: the report is not a JSON object"),
            (json.dumps(dict(REPORT, tests=[dict(test, number=0)])), "wrong fields: tests[0].number is out of range"),
            (json.dumps(dict(REPORT, tests=[dict(test, code=True)])), "wrong fields: tests[0].code is true or false"),
            (json.dumps(dict(REPORT, tests=[test, test])), "wrong fields: a test number appears twice"),
            (json.dumps({key: value for key, value in REPORT.items() if key != "run"}), "wrong fields: run is missing"),
            (json.dumps(dict(REPORT, machine=None)), "wrong fields: machine is not an object"),
            (json.dumps(dict(REPORT, machine=dict(REPORT["machine"], system=[]))),
             "wrong fields: machine.system is not an object or null"),
            (json.dumps(dict(REPORT, time="2027-01-03 10:11:51")), "wrong fields: time is not YYYY-MM-DDTHH:MM:SS"),
            (json.dumps(dict(REPORT, time_zone_minutes=1441)), "wrong fields: time_zone_minutes is out of range"),
            (json.dumps(dict(REPORT, diagnostics="1.0.0")), "wrong fields: diagnostics is not an object or null"),
            (json.dumps(dict(REPORT, diagnostics=dict(REPORT["diagnostics"], architecture=None))),
             "wrong fields: diagnostics.architecture is not a text"),
            (json.dumps(dict(REPORT, diagnostics=dict(REPORT["diagnostics"], tree="dirty"))),
             "wrong fields: diagnostics.tree is not clean, modified or null"),
            (json.dumps(dict(REPORT, diagnostics={"commit": None, "tree": None, "architecture": "X64"})),
             "wrong fields: diagnostics.version is missing"),
            (json.dumps(dict(REPORT, explanation=dict(EXPLANATION, mac_record=[]))),
             "wrong fields: explanation.mac_record is not an object"),
            ('{"run": 1, "run": 2}', "wrong fields: run given twice"),
            ('{"run": NaN}', "not JSON: NaN"),
            ('{"tests": [', "cut short: the JSON ends after 11 bytes"),
            ('{"problem": "\\ud800"}', "not JSON: a text holds \\uD800, half of a UTF-16 pair"),
        ]
        for text, wanted in rows:
            with self.subTest(wanted=wanted):
                with self.assertRaises(launcher_report.Unreadable) as refused:
                    launcher_report.read(text)
                self.assertEqual(str(refused.exception), wanted)


if __name__ == "__main__":
    quiet_unittest.run(__name__)
