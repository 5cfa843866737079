#!/usr/bin/env python3
"""A second opinion from the field's own firmware parser: Debian's uefitool-cli
(UEFIExtract) reads the sample that romcheck makes, each --break variant, and
Debian's OVMF IA32 code flash, and its list of top-level volumes is compared
with the volumes romcheck's explanation walks. Where the module's 64-byte rule
and the standard's HeaderLength rule differ, the two are expected to differ
too, and the explanation must say so. Silent when everything agrees; exit
status 1 with what differed otherwise.

Usage: uefitool_oracle.py --romcheck PROGRAM"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

UEFIEXTRACT = "UEFIExtract"
OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
TOP = 1 << 32
# Where the sample's four volumes begin in the file, in walking order, and the --break names of each.
SAMPLE_VOLUMES = [0x000000, 0x100000, 0x180000, 0x1E0000]
VOLUME_SWITCHES = ["main", "recovery", "configuration", "fffe0000"]
CHECKSUM_COMPLAINT = "volume header checksum is invalid"


class Mismatch(Exception):
    """The parser and romcheck disagree where they should not."""


def expect(condition, message):
    """Raises Mismatch with the message unless the condition holds."""
    if not condition:
        raise Mismatch(message)


def parse_volumes(image):
    """Runs UEFIExtract's report on a copy of `image` in a scratch folder; returns (the top-level volumes as
    (offset, size, subtype) tuples, the parser's messages)."""
    with tempfile.TemporaryDirectory(prefix="uefitool-") as work:
        copy = os.path.join(work, "image.bin")
        shutil.copyfile(image, copy)
        done = subprocess.run([UEFIEXTRACT, copy, "report"], cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        with open(copy + ".report.txt", encoding="latin-1") as handle:
            report = handle.read()
    volumes = []
    for line in report.splitlines():
        cells = [cell.strip() for cell in line.split("|")]
        # A top-level volume's name column begins with a single '-'; nested ones with more.
        if len(cells) == 6 and cells[0] == "Volume" and cells[5].startswith("- "):
            volumes.append((int(cells[2], 16), int(cells[3], 16), cells[1]))
    return volumes, done.stdout


def explain(romcheck, image):
    """Returns romcheck's JSON for `image`."""
    done = subprocess.run([romcheck, "--json", image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    expect(done.returncode in (0, 1), "romcheck %s: exit %d: %s" % (image, done.returncode, done.stderr))
    return json.loads(done.stdout)


def walked_offsets(report):
    """Returns the file offsets of the volumes romcheck's explanation walked, up to the failing one."""
    start = report["explanation"]["image_start"]
    return [volume["address"] - start for volume in report["explanation"]["volumes"]]


def make_sample(romcheck, path, switch=None):
    """Writes the sample, broken by one --break switch when given."""
    args = [romcheck, "--make-sample", path] + (["--break", switch] if switch else [])
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    expect(done.returncode == 0, "romcheck %s: %s" % (" ".join(args[1:]), done.stderr))


def check_sample(romcheck, work):
    """The unbroken sample: four valid volumes of the second firmware file system where romcheck walks them."""
    path = os.path.join(work, "sample.rom")
    make_sample(romcheck, path)
    volumes, messages = parse_volumes(path)
    report = explain(romcheck, path)
    expect([v[0] for v in volumes] == SAMPLE_VOLUMES, "parser's volumes: %s" % volumes)
    expect(walked_offsets(report) == SAMPLE_VOLUMES, "romcheck's volumes: %s" % walked_offsets(report))
    expect(all(v[2] == "FFSv2" for v in volumes), "parser's file systems: %s" % volumes)
    expect(all(v["file_system"] == "firmware file system 2" for v in report["explanation"]["volumes"]),
           "romcheck's file systems")
    expect(CHECKSUM_COMPLAINT not in messages, "the parser finds a bad checksum in the sample: %s" % messages)


def check_breaks(romcheck, work):
    """Each volume switch: a checksum break is flagged by the parser and leaves four volumes; a signature break
    leaves three, the broken one missing; romcheck's walk stops at the broken volume."""
    for number, name in enumerate(VOLUME_SWITCHES):
        for kind in ("checksum", "signature"):
            switch = "%s-%s" % (name, kind)
            path = os.path.join(work, switch + ".rom")
            make_sample(romcheck, path, switch)
            volumes, messages = parse_volumes(path)
            report = explain(romcheck, path)
            offsets = [v[0] for v in volumes]
            walked = walked_offsets(report)
            expect(walked == SAMPLE_VOLUMES[:number + 1], "%s: romcheck walked %s" % (switch, walked))
            failed = report["explanation"]["volumes"][-1]
            if kind == "checksum":
                expect(offsets == SAMPLE_VOLUMES, "%s: parser's volumes %s" % (switch, offsets))
                expect(messages.count(CHECKSUM_COMPLAINT) == 1, "%s: parser said %r" % (switch, messages))
                # Both rules agree here: the standard's sum over HeaderLength bytes is wrong as well.
                expect(failed["header_sum"] != 0 and failed["standard_sum"] != 0, "%s: %s" % (switch, failed))
            else:
                expected = SAMPLE_VOLUMES[:number] + SAMPLE_VOLUMES[number + 1:]
                expect(offsets == expected, "%s: parser's volumes %s, wanted %s" % (switch, offsets, expected))
                expect(CHECKSUM_COMPLAINT not in messages, "%s: parser said %r" % (switch, messages))
                expect(failed["signature_text"] == "_FVX", "%s: %s" % (switch, failed))
    for switch in ("mac-magic", "mac-checksum"):
        path = os.path.join(work, switch + ".rom")
        make_sample(romcheck, path, switch)
        volumes, messages = parse_volumes(path)
        expect([v[0] for v in volumes] == SAMPLE_VOLUMES, "%s: parser's volumes %s" % (switch, volumes))
        expect(walked_offsets(explain(romcheck, path)) == SAMPLE_VOLUMES, "%s: romcheck's walk" % switch)


def check_header_length_rule(romcheck, work):
    """The block map's terminator made non-zero: the module's 64 bytes still sum to 0, the standard's 72 do not.
    The parser flags the checksum, the module passes, and the explanation says the rules differ."""
    path = os.path.join(work, "terminator.rom")
    make_sample(romcheck, path)
    with open(path, "r+b") as handle:
        handle.seek(SAMPLE_VOLUMES[1] + 64)
        handle.write(b"\x01")
    volumes, messages = parse_volumes(path)
    expect(messages.count(CHECKSUM_COMPLAINT) == 1, "parser said %r" % messages)
    report = explain(romcheck, path)
    expect(report["tests"][0]["pass"], "the module's 64-byte rule should pass it: %s" % report["tests"][0])
    second = report["explanation"]["volumes"][1]
    expect(second["header_sum"] == 0 and second["standard_sum"] == 1, "romcheck's sums: %s" % second)
    text = subprocess.run([romcheck, "--explain", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          text=True).stdout
    expect("the standard's rule judges this header invalid" in text, "the explanation does not say so:\n" + text)


def check_ovmf(romcheck):
    """Debian's OVMF IA32 code flash: the parser finds no volume starting at 0xFFE00000, where romcheck's walk
    finds erased flash and stops; its two top-level volumes start at 0xFFC84000 and 0xFFFCC000."""
    volumes, _ = parse_volumes(OVMF_CODE)
    size = os.path.getsize(OVMF_CODE)
    addresses = [TOP - size + v[0] for v in volumes]
    expect(addresses == [0xFFC84000, 0xFFFCC000], "parser's volumes at %s" % [hex(a) for a in addresses])
    report = explain(romcheck, OVMF_CODE)
    walked = report["explanation"]["volumes"]
    expect(len(walked) == 1 and walked[0]["address"] == 0xFFE00000 and walked[0]["erased"],
           "romcheck's walk: %s" % walked)
    expect(0xFFE00000 not in addresses, "the parser finds a volume at 0xFFE00000")


def main(argv):
    """Runs every comparison; returns 0 when all agree."""
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--romcheck", required=True)
    args = parser.parse_args(argv)
    if shutil.which(UEFIEXTRACT) is None:
        print("%s not found (scripts/setup.sh installs uefitool-cli)" % UEFIEXTRACT)
        return 1
    try:
        with tempfile.TemporaryDirectory(prefix="romcheck-oracle-") as work:
            check_sample(args.romcheck, work)
            check_breaks(args.romcheck, work)
            check_header_length_rule(args.romcheck, work)
        check_ovmf(args.romcheck)
    except Mismatch as error:
        print(error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
