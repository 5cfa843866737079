"""What the runner prints once the boot has ended: the results, what else the run found, and the
exit status they call for."""

import os

from .. import flash_layin, launcher_report

from .console import is_success
from .firmware import OVMF
from .network import network_report_text
from .outcome import EXIT_FAIL, EXIT_INCOMPLETE, EXIT_PASS
from .options import FLASH_COPY
from .report import (REPORT_COPIES, diagnostics_line, diagnostics_text, explanation_disagreements, machine_text,
                     report_disagreements, report_rows, report_text)


# The statuses with which firmware refuses an image that fails its signature check.
STATUS_NAMES = {"0x8000000F": "Access Denied", "0x8000001A": "Security Violation"}


def verdict(console):
    """Returns the exit status that the console's results call for, and a reason when incomplete."""
    if console.abort is not None:
        return EXIT_INCOMPLETE, "the launcher stopped: " + abort_text(console)
    if not console.started:
        return EXIT_INCOMPLETE, "the launcher never started (see the console log)"
    if not console.done:
        return EXIT_INCOMPLETE, "the launcher did not finish"
    if not console.cycles:
        return EXIT_INCOMPLETE, "no cycle ran"
    for cycle in console.cycles:
        if not is_success(cycle.load):
            return EXIT_INCOMPLETE, "cycle %d: the firmware did not load BootRom.efi (status %s)" % (
                cycle.number, cycle.load)
        if not cycle.results:
            return EXIT_INCOMPLETE, "cycle %d gave no test results (entry point status %s, service %s)" % (
                cycle.number, cycle.entry, cycle.service)
    failed = any(result[3] != "PASS" for cycle in console.cycles for result in cycle.results)
    return (EXIT_FAIL if failed else EXIT_PASS), None


def format_results(results):
    """Returns results, (number, name, code, outcome, message) each, as the lines of a text table."""
    rows = [("No.", "Test", "Result", "Code", "Message")]
    for number, name, code, outcome, message in results:
        rows.append((number, name, outcome, code, message if outcome != "PASS" else ""))
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    text = ["  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip() for row in rows]
    text.insert(1, "  ".join("-" * w for w in widths))
    return text


def results_table(console):
    """Returns the results of the first cycle as a text table, with a note when later cycles differ."""
    first = console.cycles[0] if console.cycles else None
    text = format_results(first.results if first else [])
    for cycle in console.cycles[1:]:
        if cycle.results != first.results:
            text.append("note: cycle %d gave different results: %s" % (cycle.number, cycle.results))
    return "\n".join(text)


def _ending(cycle):
    """Returns what the summary line of a cycle says."""
    return cycle.load, cycle.entry, cycle.unload, cycle.clean, cycle.leftovers


def cycle_lines(console):
    """Returns one line per cycle's entry point, unload and leftovers; a run of cycles that ended alike shares
    one line ("cycles 2 to 1000: ...")."""
    lines = []
    first = None
    for index, cycle in enumerate(console.cycles):
        if not is_success(cycle.load):
            text = "BootRom.efi not loaded (%s)" % cycle.load
        else:
            text = "entry point %s, unload %s, %s" % (
                cycle.entry, cycle.unload or "not needed",
                "nothing left behind" if cycle.clean else "left behind: " + ", ".join(cycle.leftovers))
        following = console.cycles[index + 1] if index + 1 < len(console.cycles) else None
        if first is None:
            first = cycle.number
        if following is not None and _ending(following) == _ending(cycle):
            continue
        span = "cycle %d" % first if first == cycle.number else "cycles %d to %d" % (first, cycle.number)
        lines.append("%s: %s" % (span, text))
        first = None
    return lines


def memory_text(console, firmware=OVMF):
    """Returns the line on `firmware`'s free memory before the first cycle and after the last, or None
    when the launcher did not report both figures. What the firmware's loader keeps per load of any
    image, measured with the image that does nothing (or, without that, as the firmware is known to),
    is not the module's: the line gives the module's share of the change."""
    before, after = console.memory.get("before"), console.memory.get("after")
    if before is None or after is None:
        return None
    change = "no change" if after == before else "%d pages %s" % (abs(after - before), "less" if after < before
                                                                 else "more")
    text = "free memory in %s: %d pages (%.1f MiB) of conventional memory before the first cycle, %d after the " \
           "last: %s" % (firmware.title, before, before / 256.0, after, change)
    loads = sum(1 for cycle in console.cycles if is_success(cycle.load))
    probe = console.probe
    probe_before, probe_after = console.memory.get("probe-before"), console.memory.get("probe-after")
    if probe is not None and probe[0] > 0 and is_success(probe[1]) and None not in (probe_before, probe_after):
        kept = probe_before - probe_after
        text += "; an image that does nothing, loaded and unloaded %d time%s, cost %d pages, so the module's " \
                "share is %d pages" % (probe[0], "" if probe[0] == 1 else "s", kept,
                                       before - after - round(kept * loads / probe[0]))
    elif firmware.pages_per_load:
        kept = firmware.pages_per_load * loads
        text += "; its loader keeps about %d pages per load and unload of any image, %d for %d load%s of the " \
                "module, which leaves the module's share at %d pages" % (
                    firmware.pages_per_load, kept, loads, "" if loads == 1 else "s", before - after - kept)
    else:
        return text
    if console.cycles and console.cycles[0].variables.get("TestSupport", "absent") != "absent":
        text += " (the service it started, which stays loaded, counts in that)"
    return text


def quoted(value):
    """Returns a text the launcher or a report gave, for a person: between double quotes, characters
    outside printable ASCII and the backslash as \\xNN (flash_layin.shown); "(none)" for None."""
    return "(none)" if value is None else '"%s"' % flash_layin.shown(str(value))


def settings_refusal_text(console, where):
    """Returns the launcher's refusal of the settings file `where` in words ("launcher.cfg line 2:
    cycles must ...", or "launcher.cfg: settings file larger ..." for the file as a whole, which the
    launcher calls line 0), or None when it took the file."""
    if console.refused is None:
        return None
    line, _, reason = console.refused.partition("|")
    if not reason:
        return "%s: %s" % (where, line)
    return "%s: %s" % (where, reason) if line == "line 0" else "%s %s: %s" % (where, line, reason)


def abort_text(console):
    """Returns why the launcher stopped the run, in words, or None when it did not."""
    if console.abort is None:
        return None
    reason, _, status = console.abort.rpartition("|")
    return "%s (status %s)" % (reason, status) if reason else status


def screen_text(console, picture, asked):
    """Returns the line on the result screen: where it was saved (`picture`, when it exists), or, when
    it was `asked` for, why it was not; None when there is nothing to say."""
    if os.path.isfile(picture):
        return "screen: " + picture
    if not asked:
        return None
    if console.done_as == "power-off" and not console.waited:
        return ("screen: not saved: the settings file says when-done=power-off, so the launcher powered the "
                "machine off without waiting for a key, and the screen is saved while it waits")
    return "screen: not saved: the launcher never waited for a key (see the console log)"


def print_summary(options, console, log, rom):
    """Prints the results of a run with the Options that ended and what else it found (`rom` is
    romcheck's Verdict on the ROM image laid in, or None); returns the exit status."""
    firmware = options.firmware
    if console.report_only is not None:
        return _report_only_summary(console, log, firmware)
    status, reason = verdict(console)
    if rom is not None and reason is None and console.flash.get("laid-in") != str(rom.total_bytes()):
        status, reason = EXIT_INCOMPLETE, "the launcher did not confirm that the ROM image was laid in"
    print()
    print("firmware: " + ", ".join([firmware.title] + _power_off_text(console)))
    if console.cycles and console.cycles[0].results:
        if rom is not None:
            print("Results with %s laid into the emulated flash (%s in %s):" % (
                flash_layin.shown(options.flash), flash_layin.counted(rom.total_bytes(), "byte"),
                flash_layin.counted(len(rom.ranges), "range")))
        print(results_table(console))
        print()
    refusal = settings_refusal_text(console, "\\EFI\\diags\\launcher.cfg" if options.stick else "launcher.cfg")
    if refusal:
        print("settings refused: " + refusal)
    if console.secure_boot is not None:
        print("secure boot: %r%s" % (console.secure_boot, ", test keys enrolled as PK, KEK and db"
                                     if console.enrolment else ""))
    for role, refusal, path in console.refusals:
        print("refused: the firmware would not load the %s %s (%s): it is not signed with a key in its db" % (
            role, path, STATUS_NAMES.get(refusal, refusal)))
    if console.cycles and console.cycles[0].attributes:
        first = console.cycles[0]
        print("module: class %s, firmware-version %s, component name %s" % (
            first.attributes.get("class"), quoted(first.attributes.get("firmware-version")),
            "found" if any(d.startswith("BootROM|") for d in first.drivers) else "not found"))
        print("variables: " + ", ".join("%s=%s" % item for item in sorted(first.variables.items())))
    for line in cycle_lines(console):
        print(line)
    memory = memory_text(console, firmware)
    if memory:
        print(memory)
    copies = [os.path.join(os.path.dirname(log), name) for name in REPORT_COPIES]
    # A report pair saved on a RAM disk of a network boot is copied only when it was uploaded too.
    copied = console.report is not None and console.report[0] == "written" and (
        console.network is None or os.path.isfile(copies[1]))
    if copied:
        with open(copies[1], encoding="utf-8", errors="replace") as handle:
            report_json = handle.read()
        disagreements = report_disagreements(console, report_json, options.smbios)
        for line in (machine_text(report_json), diagnostics_text(report_json)):
            if line:
                print(line)
        if disagreements and not reason:
            status, reason = EXIT_INCOMPLETE, "the report disagrees with the console: " + "; ".join(disagreements)
    report_line = report_text(console, copies) if console.network is None else network_report_text(
        console, copies if copied else ())
    for line in (report_line, flash_text(console, os.path.dirname(log)),
                 screen_text(console, os.path.join(os.path.dirname(log), "screen.png"), options.screen)):
        if line:
            print(line)
    if rom is not None:
        status = _compare_with_romcheck(rom, console, options.flash, status, reason is None)
        if copied and reason is None:
            status = _compare_explanations(rom, copies[1], options.flash, status)
    if reason:
        print("emulator: run incomplete: " + reason)
    print("console log: " + log)
    return status


def flash_text(console, log_dir):
    """Returns the line on the flash window that the settings asked the launcher to save: where it
    went and where the runner copied it, or why it was not saved; None when it was not asked for."""
    if console.flash_file is not None:
        return "flash: %s on the disk, copied to %s" % (console.flash_file, os.path.join(log_dir, FLASH_COPY))
    if console.flash_save is not None and console.flash_save[0] == "failed":
        return "flash: not saved: " + console.flash_save[1]
    return None


def _compare_explanations(rom, report_json, path, status):
    """Prints whether the report's explanation of the emulated flash agrees with romcheck's of the same
    file; returns the exit status, EXIT_INCOMPLETE when they disagree."""
    with open(report_json, encoding="utf-8", errors="replace") as handle:
        differences = explanation_disagreements(handle.read(), rom.explanation)
    if differences:
        print("emulator: the explanations disagree:")
        for line in differences:
            print("  " + line)
        return EXIT_INCOMPLETE
    print("explanation: the report's agrees with romcheck's on %s" % flash_layin.shown(path))
    return status


def _report_only_summary(console, log, firmware):
    """Prints the results of a run whose launcher wrote no machine lines, from the report pair it saved
    (copied beside the log); returns the exit status they call for."""
    copies = [os.path.join(os.path.dirname(log), name) for name in REPORT_COPIES]
    with open(copies[1], encoding="utf-8", errors="replace") as handle:
        try:
            report = launcher_report.read(handle.read())
        except launcher_report.Unreadable as error:
            print("emulator: run incomplete: the JSON report does not parse: %s" % error)
            return EXIT_INCOMPLETE
    rows = report_rows(report)
    print()
    print("firmware: %s (vendor %s), the launcher's screen said it was done, so the runner stopped the emulator" % (
        firmware.title, quoted(report.firmware_vendor)))
    print("The stick writes no machine lines without a serial port; the results come from its report:")
    print("\n".join(format_results(rows)))
    print()
    print("module: firmware-version %s, cycles %s" % (quoted(report.firmware_version), report.cycles))
    if report.diagnostics is not None:
        print(diagnostics_line(report.diagnostics))
    print("report: %s and %s on the disk, copied to %s" % (console.report_only[0], console.report_only[1],
                                                            ", ".join(copies)))
    for line in (flash_text(console, os.path.dirname(log)),
                 screen_text(console, os.path.join(os.path.dirname(log), "screen.png"), False)):
        if line:
            print(line)
    print("console log: " + log)
    if not rows:
        print("emulator: run incomplete: the report holds no results: %s" % report.problem)
        return EXIT_INCOMPLETE
    return EXIT_FAIL if any(row[3] != "PASS" for row in rows) else EXIT_PASS


def _power_off_text(console):
    """Returns how the run ended, as texts for the firmware line."""
    texts = []
    if console.power_off_returned:
        texts.append("returned from the power-off, so the launcher waited for a key, which the runner pressed")
    elif console.stayed_on:
        texts.append("did not power the machine off; the launcher was done, so the runner stopped the emulator")
    elif console.done_as == "power-off":
        texts.append("powered the machine off")
    elif console.done_as == "return":
        texts.append("the launcher returned to it and the runner stopped the emulator")
    return texts


def _compare_with_romcheck(rom, console, path, status, complete):
    """Prints whether the results in firmware agree with romcheck's on the same file; returns the exit
    status, EXIT_INCOMPLETE when they disagree."""
    differences = flash_layin.compare(rom, console) if complete else []
    if differences:
        print("emulator: the verdicts disagree:")
        for line in differences:
            print("  " + line)
        return EXIT_INCOMPLETE
    print("romcheck on %s: %s%s" % (flash_layin.shown(path), flash_layin.codes(rom.rows()),
                                   ", the same verdict as in firmware" if complete else ""))
    return status
