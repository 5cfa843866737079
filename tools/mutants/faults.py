#!/usr/bin/env python3
"""The project's planted-fault check: each fault of a list replaces one text of a source file by another,
and the tests that run with it in place must catch it.

Usage: tools/mutants/faults.py [options] LIST [CHECKOUT]                   the host tests
       tools/mutants/faults.py [options] LIST [CHECKOUT] --cases CASE...  the boot cases
       tools/mutants/faults.py --check [LIST...]                          the lists' rows, nothing run

LIST holds one fault a line, five tab-separated fields: id (once in the list), file (a path below the
checkout's root), old text (standing exactly once in that file), new text, and what the fault breaks. In
the texts \\\\ is a backslash, \\n a newline and \\t a tab. Lines starting with # and empty lines are
skipped.

A check clones HEAD of the git checkout CHECKOUT (default: the one holding this script) into a scratch
folder, configures and builds it there once (no sanitizer or fuzz build) and runs the tests unchanged;
then, for each fault: applies it, rebuilds what it touches, runs the tests and puts the file back. Your
working tree is never touched. The host tests: a fault in a Python file runs every Python test that boots
nothing (but the check of the lists' rows, which a planted fault always fails); any other rebuilds the GoogleTest programs below tests/ (the launcher's among them, and the
images the image tests read) and runs them side by side, and when they all pass, builds the rest and runs
those Python tests too, which run programs of the build (romcheck, the machine-line table). With --cases it rebuilds the EFI images and
boots each CASE of tests/emulator/boot_cases.py side by side.

A fault is
  KILLED        a test failed, crashed or ran out of time, or a static assertion stopped the build,
  SURVIVED      every test passed with the fault in place,
  GONE          its old text no longer stands exactly once in its file,
  BUILD-FAILED  the changed code did not build (write another old/new pair).
Output: one line per fault, then the survivors' ids.

--check reads the lists named (default: every tools/mutants/*.tsv of this checkout) and says of each row
whose old text does not stand exactly once in its file which list, row and file it is; it runs nothing.

Exit status: 0 when every fault is KILLED or GONE (with --check: every row stands), 1 otherwise, 2 when
the check could not run (a bad list or option, the clone, the build or the unchanged tests failing)."""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The checkout this script belongs to: tools/mutants/ below its root.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# GoogleTest program targets below tests/ that belong to stages the host check leaves out.
EXCLUDED_PROGRAMS = re.compile(r"fuzz|bench|sanitize", re.I)
# The targets that --cases rebuilds: the images a boot reads, of both architectures.
IMAGES = [name + kind for name in ("BootRom", "TestSupport", "Launcher", "DoNothing", "Enrol", "Netboot")
          for kind in ("_efi", "_x64_efi")]
CASE_SECONDS = 300
VERDICTS = ("KILLED", "SURVIVED", "GONE", "BUILD-FAILED")


class SetupError(Exception):
    """The check itself cannot run: exit status 2."""


def unescape(text):
    """Returns a field of a list with \\\\ read as a backslash, \\n as a newline and \\t as a tab; any
    other backslash stays."""
    return re.sub(r"\\([\\nt])", lambda match: {"\\": "\\", "n": "\n", "t": "\t"}[match.group(1)], text)


def read_faults(path):
    """Returns the faults of the list at `path`: {id, file, old, new, breaks, line} each; raises
    SetupError naming the list and the line of a row that is not five fields, names no file below the
    checkout or repeats an id."""
    faults, seen = [], set()
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        where = "%s:%d" % (path, number)
        if len(fields) != 5 or not all(fields[:3]):
            raise SetupError("%s: want 5 tab-separated fields (id, file, old, new, breaks)" % where)
        ident, name = fields[0], fields[1]
        if ident in seen:
            raise SetupError("%s: the id %s stands twice in the list" % (where, ident))
        if os.path.isabs(name) or ".." in name.split("/"):
            raise SetupError("%s: row %s names %s, which is not a path below the checkout's root" % (
                where, ident, name))
        seen.add(ident)
        faults.append({"id": ident, "file": name, "old": unescape(fields[2]), "new": unescape(fields[3]),
                       "breaks": fields[4], "line": number})
    return faults


def row_problem(fault, root):
    """Returns why the row of `fault` no longer applies to the files below `root`, or None when its old
    text stands exactly once in its file."""
    path = os.path.join(root, fault["file"])
    if not os.path.isfile(path):
        return "its file %s is not there" % fault["file"]
    with open(path, "rb") as handle:
        count = handle.read().count(fault["old"].encode())
    if count != 1:
        return "its old text stands %d times in %s, not once" % (count, fault["file"])
    return None


def check_rows(lists, root, out):
    """Writes a line for each row of `lists` that does not apply to the files below `root`; returns the
    exit status."""
    status = 0
    for path in lists:
        try:
            faults = read_faults(path)
        except (SetupError, OSError, UnicodeDecodeError) as error:
            print("faults: %s" % error, file=out)
            status = 2
            continue
        for fault in faults:
            problem = row_problem(fault, root)
            if problem:
                print("faults: %s:%d: row %s: %s; mend the row (the code it plants its fault in has moved or "
                      "changed)" % (os.path.relpath(path, root), fault["line"], fault["id"], problem), file=out)
                status = max(status, 1)
    return status


def run(args, cwd, seconds=None, env=None):
    """Runs a command with no terminal in a session of its own, killed whole at the time limit; returns
    (exit status, or None after the time limit, its output)."""
    process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="replace", env=env,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=seconds)
        return process.returncode, output
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        return None, process.communicate()[0]
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def first_error(output):
    """Returns the line of a build's output that says what went wrong."""
    for pattern in (r"\b(fatal )?error:", r"^FAILED:", r"error"):
        for line in output.splitlines():
            if re.search(pattern, line, re.I):
                return line.strip()[:200]
    lines = [line for line in output.splitlines() if line.strip()]
    return lines[-1][:200] if lines else "no output"


class Check:
    """One clone of the checkout, its build and the tests a fault is judged by."""

    def __init__(self, scratch, jobs, timeout):
        self.clone, self.build = os.path.join(scratch, "clone"), os.path.join(scratch, "build")
        self.jobs, self.timeout = jobs, timeout
        # The tests' temporary folder, inside the scratch folder: what a test stopped at its time limit
        # leaves behind goes with it.
        self.temp = os.path.join(scratch, "tmp")
        os.mkdir(self.temp)
        self.env = dict(os.environ, GTEST_COLOR="no", TMPDIR=self.temp)

    def set_up(self, checkout):
        """Clones HEAD of `checkout`, configures and builds it; returns the commit. Raises SetupError."""
        status, top = run(["git", "-C", checkout, "rev-parse", "--show-toplevel", "HEAD"], None)
        if status != 0:
            raise SetupError("%s: not a git checkout" % checkout)
        top, commit = top.splitlines()
        for args in (["git", "clone", "--quiet", "--no-hardlinks", top, self.clone],
                     ["git", "-C", self.clone, "checkout", "--quiet", "--detach", commit],
                     ["cmake", "-S", self.clone, "-B", self.build, "-G", "Ninja"],
                     ["cmake", "--build", self.build, "-j", str(self.jobs)]):
            status, output = run(args, None)
            if status != 0:
                raise SetupError("%s failed: %s" % (" ".join(args[:3]), first_error(output)))
        return commit

    def programs(self):
        """Returns (target, path) of every GoogleTest program below tests/, from CMake's list of targets."""
        found = []
        with open(os.path.join(self.build, "CMakeFiles", "TargetDirectories.txt")) as handle:
            for line in handle.read().splitlines():
                match = re.match(r"(.*)/CMakeFiles/([\w.+-]+)\.dir$", line.strip())
                if not match:
                    continue
                relative = os.path.relpath(match.group(1), self.build)
                name = match.group(2)
                if relative.split(os.sep)[0] == "tests" and re.search(r"_tests?$", name) and \
                        not EXCLUDED_PROGRAMS.search(os.path.join(relative, name)):
                    found.append((name, os.path.join(match.group(1), name)))
        return sorted(found)

    def python_tests(self):
        """Returns the names of the CTest tests that run Python and boot nothing (no "boot" label), the
        check of the lists' rows left out (label "mutants"): a planted fault takes its row's old text away."""
        status, output = run(["ctest", "--test-dir", self.build, "--show-only=json-v1"], None)
        if status != 0:
            raise SetupError("ctest cannot list the tests: %s" % first_error(output))
        names = []
        for test in json.loads(output)["tests"]:
            labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
            runs_python = any(os.path.basename(arg).startswith("python") for arg in test["command"])
            if runs_python and not {"boot", "mutants"} & set(labels):
                names.append(test["name"])
        return names

    def run_programs(self, programs):
        """Runs the GoogleTest programs side by side; returns what failed (empty when all passed)."""
        def one(program):
            status, output = run([program[1], "--gtest_brief=1"], self.build, self.timeout, self.env)
            if status == 0:
                return []
            if status is None:
                return ["%s: time limit" % program[0]]
            failed = sorted({line[len("[  FAILED  ]"):].split("(")[0].split(",")[0].strip()
                             for line in output.splitlines() if line.startswith("[  FAILED  ]") and "." in line})
            return ["%s:%s" % (program[0], name) for name in failed] or ["%s: exit %d" % (program[0], status)]
        with concurrent.futures.ThreadPoolExecutor(max(1, len(programs))) as pool:
            return [what for failed in pool.map(one, programs) for what in failed]

    def run_ctest(self, names):
        """Runs the CTest tests of `names`; returns what failed."""
        pattern = "^(%s)$" % "|".join(re.escape(name) for name in names)
        status, output = run(["ctest", "--test-dir", self.build, "-j", str(self.jobs), "--timeout", str(self.timeout),
                              "-R", pattern], None, None, self.env)
        if status == 0:
            return []
        return [line.split(" - ", 1)[-1].split()[0] for line in output.splitlines()
                if re.match(r"\s*\d+ - ", line)] or ["ctest status %s" % status]

    def run_cases(self, cases):
        """Boots each boot case side by side; returns what failed, with the first line it printed."""
        script = os.path.join(self.clone, "tests", "emulator", "boot_cases.py")
        env = dict(self.env, PYTHONPATH=self.clone)

        def one(case):
            status, output = run([sys.executable, "-P", script, "--build-dir", self.build, case], self.clone,
                                 CASE_SECONDS, env)
            if status == 0:
                return None
            return "%s: %s" % (case, output.strip().splitlines()[0] if output.strip() else "status %s" % status)
        with concurrent.futures.ThreadPoolExecutor(max(1, len(cases))) as pool:
            return [failed for failed in pool.map(one, cases) if failed]

    def judge(self, fault, cases, programs, python):
        """Plants `fault`, rebuilds, runs the tests and puts the file back; returns (verdict, note)."""
        if row_problem(fault, self.clone):
            return "GONE", row_problem(fault, self.clone)
        path = os.path.join(self.clone, fault["file"])
        with open(path, "rb") as handle:
            original = handle.read()
        try:
            with open(path, "wb") as handle:
                handle.write(original.replace(fault["old"].encode(), fault["new"].encode(), 1))
            in_python = fault["file"].endswith(".py")
            if cases:
                targets = IMAGES
            else:
                targets = [] if in_python else [name for name, _ in programs]
            if targets:
                status, output = run(["cmake", "--build", self.build, "-j", str(self.jobs), "--target"] + targets,
                                     None)
                if status != 0:
                    if "static_assert failed" in output or "static assertion failed" in output:
                        return "KILLED", "by a static assertion"
                    return "BUILD-FAILED", first_error(output).replace(self.clone + "/", "")
            whole = False
            if cases:
                failed = self.run_cases(cases)
            elif in_python:
                failed = self.run_ctest(python)
            else:
                failed = self.run_programs(programs)
                if not failed:
                    # The Python tests run programs of the build too (romcheck, the machine-line table): a
                    # fault the test programs pass is judged by them as well, on the whole build.
                    whole = True
                    status, output = run(["cmake", "--build", self.build, "-j", str(self.jobs)], None)
                    failed = self.run_ctest(python) if status == 0 else ["the whole build: " + first_error(output)]
        finally:
            with open(path, "wb") as handle:
                handle.write(original)
        if whole:
            # The next fault's tests must not run programs that still hold this one.
            status, output = run(["cmake", "--build", self.build, "-j", str(self.jobs)], None)
            if status != 0:
                raise SetupError("the build without %s failed: %s" % (fault["id"], first_error(output)))
        if failed:
            return "KILLED", "by " + ", ".join(failed[:2]) + (" (+%d more)" % (len(failed) - 2) if len(failed) > 2
                                                             else "")
        return "SURVIVED", "%s: %s" % (fault["file"], fault["breaks"])


def judge_all(args, faults, scratch):
    """Sets up the clone, checks that the unchanged tests pass, judges every fault; returns the exit status."""
    check = Check(scratch, args.jobs, args.timeout)
    commit = check.set_up(args.checkout)
    programs = check.programs() if not args.cases else []
    python = check.python_tests() if not args.cases else []
    if not args.cases and not programs:
        raise SetupError("no GoogleTest programs found below tests/")
    unchanged = check.run_cases(args.cases) if args.cases else (
        check.run_programs(programs) + check.run_ctest(python))
    if unchanged:
        raise SetupError("the unchanged tests fail, nothing to judge: " + ", ".join(unchanged[:5]))
    print("faults: HEAD %s, %d faults, %s" % (commit[:12], len(faults), "boot cases " + " ".join(args.cases)
                                                if args.cases else "%d test programs and %d Python tests" % (
                                                    len(programs), len(python))), flush=True)
    verdicts = {}
    for fault in faults:
        started = time.monotonic()
        verdict, note = check.judge(fault, args.cases, programs, python)
        verdicts[fault["id"]] = verdict
        print("%-13s %-24s %5.1fs  %s" % (verdict, fault["id"], time.monotonic() - started, note), flush=True)
    counts = ", ".join("%d %s" % (list(verdicts.values()).count(v), v.lower()) for v in VERDICTS)
    survivors = [ident for ident, verdict in verdicts.items() if verdict in ("SURVIVED", "BUILD-FAILED")]
    print("survivors: %s (%s of %d)" % (" ".join(survivors) or "none", counts, len(verdicts)))
    return 1 if survivors else 0


def main(argv):
    """Runs the check that the command line asks for; returns the exit status."""
    parser = argparse.ArgumentParser(prog="faults.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="check that every row of the lists still applies")
    parser.add_argument("--cases", nargs="+", metavar="CASE", default=[], help="boot these cases for each fault")
    parser.add_argument("--only", default="", help="the ids to plant, comma-separated (default: all)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--timeout", type=float, default=300, help="seconds a test may take (default 300)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("paths", nargs="*", metavar="LIST [CHECKOUT]")
    args = parser.parse_args(argv)
    if args.check:
        lists = args.paths or sorted(glob.glob(os.path.join(ROOT, "tools", "mutants", "*.tsv")))
        return check_rows(lists, ROOT, sys.stdout)
    if not 1 <= len(args.paths) <= 2:
        parser.error("give LIST and, if it is not this one, CHECKOUT")
    args.checkout = os.path.abspath(args.paths[1] if len(args.paths) > 1 else ROOT)
    try:
        faults = read_faults(args.paths[0])
    except (SetupError, OSError, UnicodeDecodeError) as error:
        print("faults: %s" % error)
        return 2
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - {fault["id"] for fault in faults}
        if unknown:
            print("faults: no such id in the list: %s" % " ".join(sorted(unknown)))
            return 2
        faults = [fault for fault in faults if fault["id"] in wanted]
    # A SIGTERM unwinds like an error, so that the scratch folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    scratch = tempfile.mkdtemp(prefix="faults-")
    try:
        return judge_all(args, faults, scratch)
    except SetupError as error:
        print("faults: %s" % error)
        return 2
    finally:
        if args.keep:
            print("faults: scratch folder kept: %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
