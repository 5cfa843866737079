"""Boots BootRom.efi inside real firmware: builds a FAT disk holding the
launcher, the module and the test-support service (or boots a stick image as
a USB stick or a partitioned disk), starts OVMF for IA32 or U-Boot's EFI
loader (--firmware) in QEMU with the serial console captured to a log file,
waits for the launcher to power the machine off (or answers its wait for a
key, and stops the emulator when it returns to the firmware or the firmware
keeps the machine on), reads the report pair back off the disk, and prints
the results it reported.

Exit status: 0 when every test passed, 1 when a test failed, 2 when the run
could not complete."""

import os
import sys

from . import shell
from .options import parse
from .outcome import EXIT_INCOMPLETE, EXIT_PASS, RunError, stops_fail
from .run import run
from .summary import print_summary


def main(argv, prog=None):
    """Command-line entry: one boot with the given options, then its results; returns the exit status.
    `prog` is the command it was called as, for its messages (run.sh gives its own)."""
    options = parse(argv, prog, __doc__)
    if options.check_only:
        return EXIT_PASS
    try:
        console, log, rom = run(options)
        with stops_fail("after the boot ended; the run's log folder %s holds the whole run" % os.path.dirname(log)):
            if options.shell:
                return shell.print_summary(console, log, options.firmware)
            return print_summary(options, console, log, rom)
    except RunError as error:
        fail(error)
        return EXIT_INCOMPLETE


def fail(error):
    """Says why the run failed: the RunError's text on standard error (on a line of its own after a stop
    from outside, which may come in the middle of a line) and what it had found on standard output."""
    print(("\n" if error.stopped else "") + "emulator: " + str(error), file=sys.stderr)
    if error.found is not None:
        print(error.found)
