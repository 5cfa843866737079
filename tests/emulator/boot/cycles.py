"""Boot cases of many cycles in one boot: each cycle exercised alike, and the free memory they cost."""

from emulator import runner
from tests.emulator.boot.helpers import (OVMF, boot, case, case_in_every_firmware, check_exercised, check_finished,
                                         check_provisioned, expect, expect_equal)


@case_in_every_firmware
def case_cycles(build_dir, log_dir, firmware=OVMF):
    """Three load/unload cycles in one boot: the first provisions the service, the later ones find it;
    every cycle gives the same results and leaves nothing behind."""
    console = boot(build_dir, log_dir, firmware, bios_version="  1.0", cycles=3)
    check_finished(console, 3)
    for cycle in console.cycles:
        check_exercised(cycle, "1.0", firmware=firmware)
        check_provisioned(console, cycle)
    first = console.cycles[0].outcome()
    for cycle in console.cycles[1:]:
        expect_equal(cycle.outcome(), first, "cycle %d compared with cycle 1" % cycle.number)
    return console


# Pages of conventional memory a long run may end with fewer than it began: the firmware keeps 2 pages after the
# module's first load (so measured at 1, 2, 10, 50 and 200 cycles), and no more however many cycles follow. A
# launcher that leaked one pool block (its ~100-byte device path) a cycle lost 5 pages in 100 cycles.
MEMORY_TOLERANCE_PAGES = 2
LONG_RUN_CYCLES = 100


@case
def case_long_run(build_dir, log_dir):
    """100 load/unload cycles with the service started first: every cycle gives the same results and leaves
    nothing behind, and the firmware's free memory after the last cycle is within a small tolerance of
    what it was before the first."""
    options = runner.Options(build_dir, timeout=runner.default_timeout(LONG_RUN_CYCLES), preload_service=True,
                             cycles=LONG_RUN_CYCLES)
    console, _ = runner.boot(options, log_dir)
    check_finished(console, LONG_RUN_CYCLES)
    check_exercised(console.cycles[0], "?")
    first = console.cycles[0].outcome()
    for cycle in console.cycles[1:]:
        expect_equal(cycle.outcome(), first, "cycle %d compared with cycle 1" % cycle.number)
    expect("before" in console.memory and "after" in console.memory, "free memory not reported: %s" % console.memory)
    lost = console.memory["before"] - console.memory["after"]
    expect(lost <= MEMORY_TOLERANCE_PAGES, "%d pages of free memory lost over %d cycles (%s), tolerance %d" % (
        lost, LONG_RUN_CYCLES, console.memory, MEMORY_TOLERANCE_PAGES))
    return console
