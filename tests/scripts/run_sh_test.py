#!/usr/bin/env python3
"""Tests of ./run.sh with a fake cmake: runs started side by side take turns to build, an interrupted
build ends with exit 2 and says so, and paths in options are taken from where the user stands. The
images are never built, so each run ends at the runner with "missing file" (exit 2)."""

import glob
import os
import shutil
import signal
import subprocess
import sys

from tests.scripts import fake_tools

# A build takes a moment and notes when another build ran at the same time. It is a program of its own
# that ends on Ctrl-C, as a real build does: a shell script in its place may take a Ctrl-C that comes
# between two of its commands, or while one runs, and carry on as if none came.
FAKE_CMAKE = """import os, signal, sys, time
state = os.environ["FAKE_STATE"]
if sys.argv[1:2] != ["--build"]:
    with open(os.path.join(state, "configures"), "a") as configures:
        configures.write(sys.argv[sys.argv.index("-B") + 1] + "\\n")
    sys.exit(0)
try:
    os.mkdir(os.path.join(state, "building"))
    note = "build"
except FileExistsError:
    note = "overlap"
with open(os.path.join(state, "builds"), "a") as builds:
    builds.write(note + "\\n")
if note == "build":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    open(os.path.join(state, "build-started"), "w").close()
    time.sleep(float(os.environ["FAKE_BUILD_SECONDS"]))
    os.rmdir(os.path.join(state, "building"))
"""


class RunScript(fake_tools.ScratchTree):
    """./run.sh in a scratch copy of the checkout, with a fake cmake."""

    COPIED = ("run.sh", "scripts/setup.sh", "tools/__init__.py", "tools/build_identity.py") + tuple(
        os.path.relpath(path, fake_tools.ROOT)
        for path in glob.glob(os.path.join(fake_tools.ROOT, "emulator", "**", "*.py"), recursive=True))

    def setUp(self):
        super().setUp()
        self.fake("cmake", FAKE_CMAKE, interpreter="/usr/bin/env python3")
        self.run_sh = os.path.join(self.tree, "run.sh")

    def _builds(self):
        with open(os.path.join(self.state, "builds")) as handle:
            return handle.read().split()

    def test_runs_side_by_side_take_turns_to_build(self):
        runs = [self.start([self.run_sh], self.env(FAKE_BUILD_SECONDS="0.3")) for _ in range(3)]
        for run in runs:
            out, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 2, err)
            self.assertNotIn("the build failed", err)
            self.assertIn("missing file", err)
        self.assertEqual(self._builds(), ["build"] * 3)

    def test_a_configured_build_folder_is_not_configured_again(self):
        # The build runs cmake again by itself where a CMakeLists.txt changed.
        configures = os.path.join(self.state, "configures")
        build = os.path.join(self.tree, "build")
        for ninja_file, configured in ((False, [build]), (True, [build])):
            with self.subTest(ninja_file=ninja_file):
                if ninja_file:
                    open(os.path.join(build, "build.ninja"), "w").close()
                run = self.start([self.run_sh], self.env(FAKE_BUILD_SECONDS="0"))
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 2, err)
                self.assertIn("missing file", err)
                with open(configures) as handle:
                    self.assertEqual(handle.read().splitlines(), configured)

    def test_an_interrupted_build_says_so(self):
        # Ctrl-C in a terminal, and the same signal sent to the group of a script's background job, which
        # starts with it ignored (the build tools take it all the same).
        ignoring = ["sh", "-c", 'trap "" INT; exec "$@"', "sh"]
        for name, start in (("terminal", []), ("background job", ignoring)):
            with self.subTest(name):
                started = os.path.join(self.state, "build-started")
                if os.path.exists(started):
                    os.remove(started)
                    os.rmdir(os.path.join(self.state, "building"))
                run = self.start(start + [self.run_sh], self.env(FAKE_BUILD_SECONDS="60"))
                self.wait_for(started, run)
                os.killpg(run.pid, signal.SIGINT)  # what Ctrl-C in a terminal does
                out, err = run.communicate(timeout=30)
                self.assertEqual(run.returncode, 2, err)
                self.assertIn("run.sh: interrupted", err)
                self.assertNotIn("the build failed", err)

    def test_a_relative_log_directory_is_taken_from_where_the_user_stands(self):
        user = os.path.join(self.work, "elsewhere")
        os.makedirs(user)
        run = self.start([self.run_sh, "--log-dir", "mylogs"], self.env(FAKE_BUILD_SECONDS="0"), cwd=user)
        out, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 2, err)
        self.assertTrue(os.path.isdir(os.path.join(user, "mylogs")), err)
        self.assertFalse(os.path.exists(os.path.join(self.tree, "mylogs")))

    def test_bad_stick_options_are_refused_before_the_build(self):
        os.makedirs(os.path.join(self.work, "locked"), 0o555)
        rows = [(["out.img", "--bogus"], "run.sh --make-stick: error: unrecognized arguments: --bogus"),
                ([""], "run.sh --make-stick: no file named to write"),
                (["missing/out.img"], "run.sh --make-stick: the folder of missing/out.img, %s, does not exist" %
                 os.path.join(self.work, "missing")),
                (["out.img", "--sign-key", "nokey"], "--sign-key and --sign-cert go together"),
                (["out.img/"], "run.sh --make-stick: out.img/ names a folder, not a file to write"),
                # An empty, unquoted variable in place of OUT leaves no argument at all.
                ([], "run.sh: --make-stick needs OUT: ./run.sh --make-stick OUT.img [--force]"),
                (["--force"], "run.sh --make-stick: error: the following arguments are required: out"),
                # --version is the emulator run's; the stick maker takes none.
                (["out.img", "--version"], "run.sh --make-stick: error: unrecognized arguments: --version")]
        if os.geteuid() != 0:  # root writes in any folder
            rows.append((["locked/out.img"], "the folder of locked/out.img, %s, cannot be written" %
                         os.path.join(self.work, "locked")))
        rows = [(["--make-stick"] + options, reason) for options, reason in rows]
        rows.append((["--screen", "--make-stick", "out.img"], "run.sh: --make-stick comes first: ./run.sh --make-stick "
                     "OUT.img [--force] [--build-dir DIR] [--sign-key KEY --sign-cert CERT]"))
        for options, reason in rows:
            with self.subTest(options=options):
                run = self.start([self.run_sh] + options, self.env(FAKE_BUILD_SECONDS="0"))
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 2, err)
                self.assertIn(reason, err)
                self.assertNotIn("Traceback", err)
                self.assertFalse(os.path.exists(os.path.join(self.state, "builds")), "the build ran")

    def test_help_names_run_sh_and_the_stick(self):
        helps = []
        for options, usage in ((["--help"], "usage: run.sh "), (["--make-stick", "--help"], "usage: run.sh --make-stick ")):
            with self.subTest(options=options):
                run = self.start([self.run_sh] + options, self.env(FAKE_BUILD_SECONDS="0"))
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 0, err)
                self.assertTrue(out.startswith(usage), out)
                self.assertNotIn("run_emulator.py", out)
                self.assertFalse(os.path.exists(os.path.join(self.state, "builds")), "the build ran")
                helps.append(out)
        self.assertIn("./run.sh --make-stick OUT.img", helps[0])

    def test_version_names_the_build_and_builds_nothing(self):
        # The scratch tree is a copy without git, whose README states its own release.
        with open(os.path.join(self.tree, "README.md"), "w") as handle:
            handle.write("# A copy\n\nRelease: 3.2.1\n")
        for options in (["--version"], ["--cycles", "2", "--version"]):
            with self.subTest(options=options):
                run = self.start([self.run_sh] + options, self.env(FAKE_BUILD_SECONDS="0"))
                out, err = run.communicate(timeout=60)
                self.assertEqual((run.returncode, out, err), (0, "run.sh 3.2.1 (commit unknown)\n", ""))
                self.assertFalse(os.path.exists(os.path.join(self.state, "builds")), "the build ran")

    def test_a_bad_log_directory_is_refused_before_the_build(self):
        open(os.path.join(self.work, "afile"), "w").close()
        run = self.start([self.run_sh, "--log-dir", "afile"], self.env(FAKE_BUILD_SECONDS="0"))
        out, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 2, err)
        self.assertIn("is not a directory", err)
        self.assertFalse(os.path.exists(os.path.join(self.state, "builds")), "the build ran")

    def test_build_folders(self):
        """--build-dir builds in the folder given, making only that folder, and the runner is given the same
        folder; a folder that cannot be made is refused before anything is installed or built."""
        user = os.path.join(self.work, "elsewhere")
        os.makedirs(user)
        rows = [(["--build-dir", "new"], 2, os.path.join(user, "new"), "building in the new folder"),
                (["--cycles", "2", "--build-dir=new"], 2, os.path.join(user, "new"), None),
                (["--build-dir", "/nonexistent/deeper/build"], 2, None,
                 "cannot make the build folder /nonexistent/deeper/build: /nonexistent/deeper is not a folder"),
                (["--build-dir", ""], 2, None, "--build-dir needs a folder"),
                (["--build-dir"], 2, None, "--build-dir needs a folder")]
        for options, status, built, message in rows:
            with self.subTest(options=options):
                if os.path.exists(os.path.join(self.state, "builds")):
                    os.remove(os.path.join(self.state, "builds"))
                run = self.start([self.run_sh] + options, self.env(FAKE_BUILD_SECONDS="0"), cwd=user)
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, status, err)
                if message is not None:
                    self.assertIn(message, err)
                if built is None:
                    self.assertFalse(os.path.exists(os.path.join(self.state, "builds")), "the build ran")
                else:
                    self.assertTrue(os.path.isfile(os.path.join(built, ".build.lock")), err)
                    # The runner looks for the images in the same folder.
                    self.assertIn("missing file: %s/image/" % built, err)
                    self.assertFalse(os.path.exists(os.path.join(self.tree, "build")))
        self.assertFalse(os.path.exists("/nonexistent"))

    def test_a_read_only_checkout_is_refused_and_builds_elsewhere(self):
        """In a checkout mounted read-only, ./run.sh says why it cannot build and how to build elsewhere,
        with exit 2; with --build-dir it builds there."""
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        mount = ["unshare", "--map-root-user", "--mount", "sh", "-c",
                 'mount --bind -o ro "$1" "$1" && shift && exec "$@"', "sh", self.tree]
        probe = subprocess.run(mount + ["true"], stdin=subprocess.DEVNULL, capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no read-only mount in a namespace of its own: %s" % probe.stderr.decode().strip())
        run = self.start(mount + [self.run_sh], self.env(FAKE_BUILD_SECONDS="0"))
        out, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 2, err)
        self.assertIn("cannot make the build folder %s/build" % self.tree, err)
        self.assertIn("build elsewhere with --build-dir DIR", err)
        self.assertFalse(os.path.exists(os.path.join(self.state, "builds")), "the build ran")
        elsewhere = os.path.join(self.work, "build-here")
        run = self.start(mount + [self.run_sh, "--build-dir", elsewhere], self.env(FAKE_BUILD_SECONDS="0"))
        out, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 2, err)
        self.assertIn("missing file: %s/image/" % elsewhere, err)
        self.assertEqual(self._builds(), ["build"])


if __name__ == "__main__":
    fake_tools.main(sys.modules[__name__])
