"""The boot case of awkward places: a checkout, a temporary folder and a stick whose paths are long and
hold spaces, commas and '@@'."""

import os
import subprocess
import sys
import tempfile

import emulator
from emulator import make_stick, runner
from tests.emulator.boot.helpers import (BOOT_TIMEOUT, case, check_exercised, check_finished, check_png,
                                         check_report_copy, expect, expect_equal, run_console, run_folder)


def padded_path(base, length, names):
    """Makes and returns a folder below `base` whose path is at least `length` characters long, made of
    `names` (folder names holding spaces, commas or '@@') in turn, the last one cut to fit."""
    path = base
    for index in range(length):
        name = names[index % len(names)]
        if len(path) + 1 + len(name) >= length:
            return os.path.join(path, name[:max(1, length - len(path) - 1)])
        path = os.path.join(path, name)
    return path


# Folder names as users give them: spaces, commas (QEMU's option separator) and '@@' (mtools' offset syntax).
AWKWARD_NAMES = ("My Projects, 2026", "boot rom @@ copy,1", "a b,c")
CHECKOUT_PATH_LENGTH = 150
TMPDIR_LENGTH = 100


@case
def case_awkward_paths(build_dir, log_dir):
    """The runner started from a checkout at a path of 150 characters holding spaces and commas, with a
    TMPDIR of 100 characters holding them and '@@', boots a new disk and then a stick image whose name holds
    them too (with the screen saved and a key pressed through the monitor): both runs complete, give the
    stock flash's results and copy their report pair off the disk."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(emulator.__file__)))
    place = padded_path(log_dir, CHECKOUT_PATH_LENGTH - len("/checkout, of it"), AWKWARD_NAMES)
    os.makedirs(place)
    checkout = os.path.join(place, "checkout, of it")
    os.symlink(root, checkout)
    build = os.path.join(place, "build, of it")
    os.symlink(build_dir, build)
    with tempfile.TemporaryDirectory(prefix="awkward ") as base:
        temporary = padded_path(base, TMPDIR_LENGTH, AWKWARD_NAMES)
        os.makedirs(temporary)
        stick = os.path.join(place, "stick @@1, a.img")
        make_stick.make_stick(stick, build_dir)
        env = dict(os.environ, TMPDIR=temporary, PYTHONDONTWRITEBYTECODE="1")
        runs = [("disk", []), ("stick", ["--stick", stick, "--screen"])]
        for name, options in runs:
            logs = os.path.join(place, name + " logs, here")
            command = [sys.executable, os.path.join(checkout, "emulator", "run_emulator.py"), "--build-dir", build,
                       "--log-dir", logs, "--timeout", str(BOOT_TIMEOUT)] + options
            done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            expect_equal(done.returncode, runner.EXIT_FAIL, "%s run's exit status (output:\n%s)" % (
                name, done.stdout))
            folder = run_folder(done.stdout, logs)
            console = run_console(folder)
            check_finished(console, 1)
            check_exercised(console.cycles[0], "?")
            check_report_copy(console, folder)
            expect(os.listdir(temporary) == [], "left in TMPDIR: %s" % os.listdir(temporary))
        check_png(os.path.join(folder, "screen.png"))
    expect(len(checkout) >= CHECKOUT_PATH_LENGTH and len(temporary) >= TMPDIR_LENGTH,
           "paths of %d and %d characters" % (len(checkout), len(temporary)))
    return console
