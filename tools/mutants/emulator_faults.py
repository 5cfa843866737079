#!/usr/bin/env python3
"""Planted-fault check of emulator cases, which the host check of planted faults leaves out: clones HEAD of CHECKOUT into a scratch folder, configures and builds it, and then, for
every fault of LIST (the same five tab-separated fields as that check's lists), applies it, rebuilds
the EFI images, boots every CASE of tests/emulator/boot_cases.py side by side and puts the file back.

Usage: emulator_faults.py LIST CHECKOUT CASE...
       emulator_faults.py LIST CHECKOUT --host

With --host a fault is checked against host tests instead of boot cases, the launcher's test program among them,
which the host check of planted faults leaves out: a fault in a Python file runs the runner's, the machine-line and
the summary tool's tests; any other rebuilds the host test programs and the launcher's image and runs those tests,
the launcher's, the library's, the text code's, the explanation's, the regressions' and romcheck's. A build that a
static assertion stops counts as KILLED: the compile-time checks are checks too.

Output: one line per fault, KILLED (some case failed, and the first lines it printed), SURVIVED,
GONE (its old text no longer stands exactly once) or BUILD-FAILED.
Exit status: 0 when every fault is KILLED or GONE, 1 otherwise, 2 when the check could not run."""

import concurrent.futures
import os
import subprocess
import sys
import tempfile

IMAGES = ["BootRom_efi", "TestSupport_efi", "Launcher_efi", "DoNothing_efi", "Enrol_efi"]
CASE_SECONDS = 300
# The --host check: the targets a fault outside Python rebuilds, and the CTest runs, each a list of arguments.
HOST_TARGETS = ["Launcher_efi", "launcher_tests", "machine_lines", "explain_tests", "romcheck", "romcheck_test",
                "text_tests", "lib_tests", "regression_tests"]
HOST_PYTHON_RUNS = [["-R", r"^(emulator\.runner\..*|emulator\.make_disk|emulator\.machine_lines|tools\.reports)$"]]
HOST_RUNS = HOST_PYTHON_RUNS + [["-L", r"^(launcher|text|lib|explain|regressions|romcheck)$",
                                 "-E", r"^romcheck\.(matches_emulator|uefitool_oracle)$"]]


def unescape(text):
    """Returns a field of the list with \\\\ read as a backslash, \\n as a newline and \\t as a tab."""
    return text.replace("\\\\", "\0").replace("\\n", "\n").replace("\\t", "\t").replace("\0", "\\")


def read_faults(path):
    """Returns the faults of the list at `path`: {id, file, old, new, breaks} each; raises ValueError for a
    line that is not five tab-separated fields."""
    faults = []
    with open(path) as handle:
        for number, line in enumerate(handle.read().splitlines(), 1):
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 5:
                raise ValueError("%s:%d: want 5 tab-separated fields" % (path, number))
            faults.append(dict(zip(("id", "file", "old", "new", "breaks"),
                                   fields[:2] + [unescape(field) for field in fields[2:4]] + fields[4:])))
    return faults


def run(args, cwd, seconds=None):
    """Runs a command with no terminal; returns (exit status, its output)."""
    try:
        done = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=seconds)
    except subprocess.TimeoutExpired:
        return -1, "out of time"
    return done.returncode, done.stdout


def check(fault, clone, build, cases):
    """Applies one fault, rebuilds the images, runs the cases and restores the file; returns its line."""
    path = os.path.join(clone, fault["file"])
    with open(path) as handle:
        original = handle.read()
    if original.count(fault["old"]) != 1:
        return "GONE          %s" % fault["id"]
    with open(path, "w") as handle:
        handle.write(original.replace(fault["old"], fault["new"]))
    try:
        if cases == ["--host"]:
            return check_host(fault, clone, build)
        status, output = run(["cmake", "--build", build, "--target"] + IMAGES, clone)
        if status != 0:
            return "BUILD-FAILED  %s\n%s" % (fault["id"], output[-2000:])
        script = os.path.join(clone, "tests", "emulator", "boot_cases.py")
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(lambda case: (case, run(
                ["env", "PYTHONPATH=" + clone, sys.executable, "-P", script, "--build-dir", build, case], clone,
                CASE_SECONDS)), cases))
        failed = ["    %s: %s" % (case, output.strip().splitlines()[0] if output.strip() else "status %d" % status)
                  for case, (status, output) in results if status != 0]
        verdict = "KILLED        " if failed else "SURVIVED      "
        return "\n".join([verdict + "%s (%s)" % (fault["id"], fault["breaks"])] + failed)
    finally:
        with open(path, "w") as handle:
            handle.write(original)


def check_host(fault, clone, build):
    """Rebuilds what the fault in place touches and runs the host tests; returns its line."""
    runs = HOST_PYTHON_RUNS if fault["file"].endswith(".py") else HOST_RUNS
    if runs is HOST_RUNS:
        status, output = run(["cmake", "--build", build, "--target"] + HOST_TARGETS, clone)
        if status != 0 and ("static_assert failed" in output or "static assertion failed" in output):
            return "KILLED        %s (%s)\n    a static assertion" % (fault["id"], fault["breaks"])
        if status != 0:
            return "BUILD-FAILED  %s\n%s" % (fault["id"], output[-2000:])
    failed = []
    for arguments in runs:
        status, output = run(["ctest", "--test-dir", build, "-j", str(os.cpu_count() or 1), "--timeout",
                              str(CASE_SECONDS)] + arguments, clone)
        if status != 0:
            failed += ["    " + line for line in output.splitlines() if "***" in line or "(Failed)" in line][:5]
            failed = failed or ["    ctest status %d" % status]
    verdict = "KILLED        " if failed else "SURVIVED      "
    return "\n".join([verdict + "%s (%s)" % (fault["id"], fault["breaks"])] + failed)


def main(argv):
    """Runs the check; returns the exit status."""
    if len(argv) < 3:
        print(__doc__)
        return 2
    faults = read_faults(argv[0])
    checkout, cases = argv[1], argv[2:]
    with tempfile.TemporaryDirectory(prefix="emulator-faults-") as scratch:
        clone, build = os.path.join(scratch, "clone"), os.path.join(scratch, "build")
        for args, cwd in ((["git", "clone", "-q", "--no-hardlinks", os.path.abspath(checkout), clone], scratch),
                          (["cmake", "-S", clone, "-B", build, "-G", "Ninja"], clone),
                          (["cmake", "--build", build, "--target"] + (HOST_TARGETS if cases == ["--host"]
                                                                        else IMAGES), clone)):
            status, output = run(args, cwd)
            if status != 0:
                print("emulator_faults: %s failed:\n%s" % (" ".join(args[:3]), output[-3000:]))
                return 2
        lines = [check(fault, clone, build, cases) for fault in faults]
    for line in lines:
        print(line, flush=True)
    survivors = [fault["id"] for fault, line in zip(faults, lines) if not line.startswith(("KILLED", "GONE"))]
    print("survivors: " + (" ".join(survivors) if survivors else "none"))
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
