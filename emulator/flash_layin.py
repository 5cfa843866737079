"""Laying a ROM image into the emulated flash, so that the module's two tests
read that image inside real firmware: romcheck names the bytes the tests read
in the image (and gives its own verdict on it), the launcher says where its
flag lies once the firmware's start-up is over and waits on it, and the bytes
and then the flag are written through QEMU's debugger stub while the machine
is stopped.

Which parts of the flash may be written was found by trying (see docs/romcheck.md):
before the firmware's start-up code has run, even the 64 bytes at 0xFFE00000
or the 8 at 0xFFFFFF00 hang the boot, and the whole window written during the
first second resets the machine; once the launcher waits, every byte of the
window from 0xFFE00000 may change and the run still ends as it should. Below the
window lie the variable store, which the firmware writes during the run, and
the firmware's own code; the module never reads there, and nothing is laid
there."""

import json
import os
import re
import subprocess

from . import gdb_stub

FOUR_GIB = 1 << 32
# The start of the boot flash window that the module's tests read, up to 4 GiB: the Python side's one
# copy of include/boot_flash.h's BOOT_ROM_BASE (tests/emulator/flash_layin_test.py holds the two alike).
BOOT_ROM_BASE = 0xFFE00000
# The part of the emulated flash that the firmware no longer needs once the launcher waits.
SAFE_START, SAFE_END = BOOT_ROM_BASE, FOUR_GIB
# The lowest byte of the emulated flash: the variable store begins there.
FLASH_START = 0xFFC00000
ROMCHECK_SECONDS = 60

# The launcher's wait line, once it is whole; the firmware's console may put terminal escapes before it.
_WAIT_LINE = re.compile(r"FLASH\|wait\|0x([0-9A-F]{8}|[0-9A-F]{16})\r?\n")


class FlashError(Exception):
    """The image cannot be, or could not be, laid into the emulated flash."""


class Verdict:
    """romcheck's results on one image: (number, name, code, passed, message) per test, its
    explanation (the JSON object, or None) and the (address, bytes) ranges to lay in: those the
    tests read and, once `explained` has been given the image, those the explanation reads too."""

    def __init__(self, document):
        try:
            self.tests = [(int(t["number"]), str(t["name"]), int(t["code"]), bool(t["pass"]), str(t["message"]))
                          for t in document["tests"]]
            self.ranges = [(int(r["address"]), bytes.fromhex(r["data"])) for r in document["flash_reads"]]
        except (KeyError, TypeError, ValueError) as error:
            raise FlashError("romcheck's report could not be read: %s" % error) from None
        self.explanation = document.get("explanation")
        # The module reads at least the first volume's length and signature, so a report without reads is wrong,
        # and a flag of 0 bytes laid in would never end the launcher's wait.
        if not self.ranges:
            raise FlashError("romcheck reported no flash reads")
        for address, data in self.ranges:
            if len(data) == 0 or address < 0 or address + len(data) > FOUR_GIB:
                raise FlashError("romcheck reported a read of %d bytes at 0x%X" % (len(data), address))

    def explained(self, image):
        """Adds to the ranges the bytes of the image that the explanation reads beyond the tests' own
        reads (each walked volume's whole header, as far as the standard's HeaderLength sum goes, and
        the whole MAC-address record), so that the launcher's explanation of the emulated flash is
        romcheck's of the image; a report without an explanation adds nothing. Raises FlashError when the
        image or the explanation cannot be read."""
        if self.explanation is None:
            return
        try:
            wanted = [(int(volume["address"]),
                       max(int(volume["header_bytes"]),
                           int(volume["header_length"]) if volume["standard_sum"] is not None else 0))
                      for volume in self.explanation["volumes"] if volume["inside_window"]]
            wanted.append((int(self.explanation["mac_record"]["address"]), 8))
        except (KeyError, TypeError, ValueError) as error:
            raise FlashError("romcheck's explanation could not be read: %s" % error) from None
        try:
            with open(image, "rb") as handle:
                start = FOUR_GIB - os.fstat(handle.fileno()).st_size
                found = []
                for address, count in wanted:
                    # Below the image's first byte the flash reads as erased, as romcheck reads it.
                    below = min(count, max(0, start - address))
                    data = b"\xFF" * below
                    if below < count:
                        handle.seek(address + below - start)
                        data += handle.read(count - below)
                    found.append((address, data))
        except OSError as error:
            raise FlashError("the ROM image cannot be read: %s" % error.strerror) from None
        self.ranges = merged(self.ranges + found)

    def total_bytes(self):
        """Returns the number of bytes in every range together."""
        return sum(len(data) for _, data in self.ranges)

    def rows(self):
        """Returns the results as the emulator's RESULT lines give them: number, name, code, outcome, message."""
        return [(str(number), name, "0x%08X" % code, "PASS" if passed else "FAIL", message)
                for number, name, code, passed, message in self.tests]


def merged(ranges):
    """Returns (address, bytes) ranges in address order with those that touch or overlap joined (where
    two overlap, the bytes of the lower one are kept)."""
    joined = []
    for address, data in sorted(ranges, key=lambda item: item[0]):
        if joined and address <= joined[-1][0] + len(joined[-1][1]):
            last, kept = joined[-1]
            joined[-1] = (last, kept + data[last + len(kept) - address:])
        else:
            joined.append((address, data))
    return joined


def ask_romcheck(romcheck, image):
    """Runs romcheck --json on the image; returns its Verdict, with the bytes its explanation reads
    added to the ranges to lay in. Raises FlashError when romcheck cannot be run or could not complete,
    with its message."""
    try:
        done = subprocess.run([romcheck, "--json", "--", image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=ROMCHECK_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise FlashError("romcheck could not be run: %s" % error) from None
    message = done.stderr.decode("utf-8", "replace").strip()
    # romcheck begins with its own name and the file's; the runner names the file itself.
    for prefix in ("romcheck: ", shown(image) + ": "):
        if message.startswith(prefix):
            message = message[len(prefix):]
    if done.returncode not in (0, 1):
        raise FlashError(message or "romcheck ended with status %d" % done.returncode)
    try:
        document = json.loads(done.stdout.decode("utf-8"))
    except ValueError as error:
        raise FlashError("romcheck's report is not JSON: %s" % error) from None
    verdict = Verdict(document)
    verdict.explained(image)
    return verdict


def refusals(ranges):
    """Returns why ranges cannot be laid in: one text per range that the firmware may still need."""
    return ["0x%08X-0x%08X: the firmware still needs bytes outside 0x%08X-0x%08X once the launcher runs" % (
        address, address + len(data) - 1, SAFE_START, SAFE_END - 1)
        for address, data in ranges if address < SAFE_START or address + len(data) > SAFE_END]


class LayIn:
    """Waits for the launcher's FLASH|wait line and then lays the ranges and the flag in, once."""

    def __init__(self, verdict, progress=None):
        self.verdict = verdict
        self.progress = progress
        self.listener = gdb_stub.listening_socket()
        self.port = self.listener.getsockname()[1]
        self.flag = None

    def qemu_options(self):
        """Returns the QEMU options that serve the debugger stub on this run's own port."""
        return gdb_stub.qemu_options(self.listener)

    def passed_fds(self):
        """Returns the file descriptors QEMU must inherit."""
        return (self.listener.fileno(),)

    def close(self):
        """Closes the runner's copy of the listening socket, once QEMU holds its own or never will."""
        self.listener.close()

    def on_console(self, text):
        """Lays the image in when the console shows the launcher waiting and it has not been done yet.
        Raises FlashError when the flag's address is not in memory or the stub fails."""
        if self.flag is not None:
            return
        found = _WAIT_LINE.search(text)
        if found is None:
            return
        flag = int(found.group(1), 16)
        if flag == 0 or flag % 4 or flag + 4 > FLASH_START:
            raise FlashError("the launcher's flag at 0x%08X does not lie in memory below the flash" % flag)
        self.flag = flag
        total = self.verdict.total_bytes()
        if self.progress is not None:
            self.progress.say("laying %s in %s into the flash" % (counted(total, "byte"),
                                                                   counted(len(self.verdict.ranges), "range")))
        try:
            with gdb_stub.Stub(self.port) as stub:
                stub.stop()
                for address, data in self.verdict.ranges:
                    stub.write(address, data)
                    if stub.read(address, len(data)) != data:
                        raise FlashError("the emulated flash at 0x%08X did not take the bytes written" % address)
                stub.write(flag, total.to_bytes(4, "little"))
                stub.detach()
        except gdb_stub.StubError as error:
            raise FlashError(str(error)) from None


def compare(verdict, console):
    """Returns the texts that show where the firmware's results differ from romcheck's: the first cycle
    that differs, how many more do, and romcheck's results; empty when every cycle agrees."""
    wanted = verdict.rows()
    differing = [cycle for cycle in console.cycles if cycle.results != wanted]
    if not differing:
        return []
    first = differing[0]
    differences = ["cycle %d in firmware: %s" % (first.number, codes(first.results))]
    if len(differing) > 1:
        differences.append("and %d more cycles that differ from romcheck" % (len(differing) - 1))
    return differences + ["romcheck on the same file: %s" % codes(wanted)]


def shown(path):
    """Returns a path fit for a message, as romcheck shows it: the bytes of its name outside printable ASCII,
    and the backslash, as \\xNN."""
    return "".join(chr(b) if 0x20 <= b <= 0x7E and b != 0x5C else "\\x%02X" % b for b in os.fsencode(path))


def counted(number, unit):
    """Returns '1 byte', '2 bytes': the number and the unit, in the plural unless the number is 1."""
    return "%d %s%s" % (number, unit, "" if number == 1 else "s")


def codes(rows):
    """Returns results as 'test 1 PASS 0x00000000, test 2 ...'."""
    return ", ".join("test %s %s %s" % (row[0], row[3], row[2]) for row in rows) or "no results"
