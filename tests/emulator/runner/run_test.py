#!/usr/bin/env python3
"""Tests of one run and its folder: a stopped, killed or interrupted runner takes the emulator
along, and the log directory holds whole runs only; with a fake emulator.
Silent on success; prints the failures otherwise."""

import os
import re
import shutil
import signal
import tempfile
import time
import unittest

from emulator import runner
from tests.emulator import quiet_unittest
from tests.support.fake_qemu import (FAKE_QEMU, FAKE_QEMU_REFUSING, FAKE_QEMU_RUN, FAKE_QEMU_SIGNALLED, FakeEmulatorCase,
                                     RUN_WITH_FAKE_QEMU)
from tests.support.small_disk import on_small_disk


class StoppedRun(FakeEmulatorCase):
    """However a run ends, no emulator process and no temporary file outlives it, and it leaves the
log directory as it was but for one folder of its own holding a whole run."""

    def test_terminated_runner_stops_the_emulator_and_cleans_up(self):
        child = self._start()
        pid = self._emulator_pid(child)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate()
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE)
        self.assertIn(b"stopped (SIGTERM)", err)
        self._assert_gone(pid)
        self.assertEqual(os.listdir(self.temp), [])

    def test_killed_runner_takes_the_emulator_along(self):
        child = self._start()
        pid = self._emulator_pid(child)
        child.kill()
        child.communicate()
        # The kernel delivers the emulator's signal as the runner exits; allow it a moment to land (the
        # limit only ends the wait for an emulator that never ends, on however busy a machine).
        deadline = time.monotonic() + 30
        while self._running(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        self._assert_gone(pid)

    def test_interrupted_runner_says_so_and_stops_the_emulator(self):
        child = self._start()
        pid = self._emulator_pid(child)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate()
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE)
        self.assertIn(b"emulator: interrupted before the boot ended", err)
        self.assertNotIn(b"Traceback", err)
        self._assert_gone(pid)
        self.assertEqual(os.listdir(self.temp), [])

    def test_log_directory_that_is_a_file(self):
        path = os.path.join(self.work, "logs")
        open(path, "w").close()
        child = self._start()
        out, err = child.communicate()
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE)
        self.assertIn(b"is not a directory", err)
        self.assertNotIn(b"Traceback", err)
        self.assertFalse(os.path.exists(self.pid_file))

    def test_a_log_folder_with_files_keeps_them(self):
        logs = os.path.join(self.work, "logs")
        os.makedirs(logs)
        earlier = {}
        for name in ("report.txt", "report.json", "screen.png", "console.log", "launcher.cfg"):
            earlier[name] = ("an earlier run's " + name).encode()
            with open(os.path.join(logs, name), "wb") as handle:
                handle.write(earlier[name])
        child = self._run_with(FAKE_QEMU_RUN, "--screen")
        out, err = (text.decode() for text in child.communicate(timeout=60))
        self.assertEqual(child.returncode, runner.EXIT_FAIL, err)
        log = self._shown(out, "console log")
        folder = os.path.dirname(log)
        self.assertEqual(os.path.dirname(folder), logs)
        self.assertRegex(os.path.basename(folder), r"^run-[0-9]{8}-[0-9]{6}-%d$" % child.pid)
        files = self._files(logs)
        for name, data in earlier.items():
            self.assertEqual(files.pop(name), data, name)
        self.assertEqual(sorted(files), [os.path.join(os.path.basename(folder), name)
                                         for name in ("console.log", "launcher.cfg")])
        with open(log, "rb") as handle:
            self.assertIn(b"FAKE|%d" % child.pid, handle.read())
        # What a person reads: the settings file's line in words, the version plainly, why no report
        # and no screen was saved.
        for wanted in ('settings refused: launcher.cfg line 3: cycles must be a number\n',
                       'firmware-version "1.0\\x09\\xC3\\xBCx\"", component name',
                       "report: not saved: the volume is write-protected (0x80000008), while checking the volume",
                       "screen: not saved: the settings file says when-done=power-off, so the launcher powered"):
            self.assertIn(wanted, out)
        self.assertNotIn("|", out.replace("|---", ""))

    def test_runs_side_by_side_each_get_a_folder_and_say_which(self):
        runners = [self._run_with(FAKE_QEMU_RUN, FAKE_QEMU_DELAY="1") for _ in range(3)]
        logs = set()
        for child in runners:
            out, err = (text.decode() for text in child.communicate(timeout=60))
            self.assertEqual(child.returncode, runner.EXIT_FAIL, err)
            log = self._shown(out, "console log")
            with open(log, "rb") as handle:
                self.assertIn(b"FAKE|%d" % child.pid, handle.read(), "the log of another run")
            logs.add(os.path.dirname(log))
        self.assertEqual(len(logs), 3)
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "logs"))), sorted(map(os.path.basename, logs)))

    def test_an_interrupted_run_leaves_the_log_directory_as_it_was(self):
        rows = [(None, []), ("kept.txt", ["kept.txt"])]
        for kept, wanted in rows:
            with self.subTest(kept=kept):
                logs = os.path.join(self.work, "deep", "logs")
                if kept:
                    os.makedirs(logs)
                    open(os.path.join(logs, kept), "w").close()
                child = self._run_with(FAKE_QEMU, "--log-dir", logs)
                self._emulator_pid(child)
                os.remove(self.pid_file)
                child.send_signal(signal.SIGINT)
                _, err = child.communicate(timeout=60)
                self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, err)
                self.assertIn(b"the run's log folder removed", err)
                if kept:
                    self.assertEqual(os.listdir(logs), wanted)
                else:
                    self.assertFalse(os.path.exists(os.path.join(self.work, "deep")), "the folders made stay")
                shutil.rmtree(os.path.join(self.work, "deep"), ignore_errors=True)

    def test_a_stop_that_reaches_the_emulator_first_is_a_stop(self):
        # A script's background job starts with Ctrl-C's signal ignored, and QEMU takes it all the same; or
        # the signal reaches QEMU alone. Either way the run was interrupted (or stopped), as in a terminal.
        def ignoring():
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        rows = [("the group, the runner ignoring it", signal.SIGINT, True, "interrupted before the boot ended"),
                ("the emulator alone", signal.SIGINT, False, "interrupted before the boot ended"),
                ("the emulator alone", signal.SIGTERM, False, "stopped (SIGTERM) before the boot ended")]
        for sent_to, number, group, wanted in rows:
            with self.subTest(sent_to=sent_to, signal=number.name):
                with open(self.qemu, "w") as handle:
                    handle.write(FAKE_QEMU_SIGNALLED)
                child = self._start(start_new_session=True, preexec_fn=ignoring)
                self.addCleanup(lambda: child.poll() is None and os.killpg(child.pid, signal.SIGKILL))
                pid = self._emulator_pid(child)
                os.remove(self.pid_file)
                if group:
                    os.killpg(child.pid, number)
                else:
                    os.kill(pid, number)
                _, err = (text.decode() for text in child.communicate(timeout=60))
                self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, err)
                self.assertIn("emulator: %s; the emulator was stopped and the run's log folder removed" % wanted, err)
                self.assertNotIn("exited with status", err)
                self._assert_gone(pid)
                self.assertFalse(os.path.exists(os.path.join(self.work, "logs")), "the run's folder is kept")
                self.assertEqual(os.listdir(self.temp), [])

    def test_an_interrupt_while_the_disk_is_made_is_an_interrupt_where_it_started_ignored(self):
        # The file system maker takes its time; the runner, a script's background job, took Ctrl-C's
        # signal ignored from its start.
        fakes = os.path.join(self.work, "bin")
        os.makedirs(fakes)
        started = os.path.join(self.work, "mkfs-started")
        with open(os.path.join(fakes, "mkfs.vfat"), "w") as handle:
            handle.write("#!/bin/sh\ntouch '%s'\nexec sleep 60\n" % started)
        os.chmod(os.path.join(fakes, "mkfs.vfat"), 0o755)
        self.addCleanup(os.environ.__setitem__, "PATH", os.environ["PATH"])
        os.environ["PATH"] = fakes + os.pathsep + os.environ["PATH"]
        child = self._start(start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        self.addCleanup(lambda: child.poll() is None and os.killpg(child.pid, signal.SIGKILL))
        deadline = time.monotonic() + 60
        while not os.path.exists(started):
            self.assertIsNone(child.poll(), "the runner ended before it made the disk")
            self.assertLess(time.monotonic(), deadline, "the file system maker never started")
            time.sleep(0.02)
        os.killpg(child.pid, signal.SIGINT)
        _, err = (text.decode() for text in child.communicate(timeout=30))
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, err)
        self.assertIn("emulator: interrupted before the boot ended", err)
        self.assertFalse(os.path.exists(self.pid_file), "an emulator was started")
        self.assertFalse(os.path.exists(os.path.join(self.work, "logs")), "the run's folder is kept")

    def test_a_full_log_directory_is_named(self):
        # The log directory on a small disk of its own, filled to leave no page for the settings file's
        # copy, or one page, which that copy takes, and none for the console log's. The temporary
        # folder, elsewhere, is not full.
        logs = os.path.join(self.work, "logs")
        os.makedirs(logs)
        with open(self.qemu, "w") as handle:
            handle.write(FAKE_QEMU_RUN)
        command, env = self._command()
        for free_pages, file in ((0, "launcher.cfg"), (1, "console.log")):
            with self.subTest(file=file):
                run = on_small_disk(logs, command, "16k", 16384 - 4096 * free_pages, env=env, capture_output=True,
                                    text=True, timeout=60)
                self.assertEqual(run.returncode, runner.EXIT_INCOMPLETE, run.stderr)
                self.assertIn("emulator: no space left on the disk of the log directory %s (writing %s)" % (logs, file),
                              run.stderr)
                self.assertNotIn(self.temp, run.stderr)
                self.assertNotIn("Errno", run.stderr)
                self.assertEqual(os.listdir(self.temp), [])

    def test_a_stop_once_the_run_has_ended_keeps_the_whole_run(self):
        # The signal comes while the results are shown: the run's folder already holds the whole run.
        stopping = RUN_WITH_FAKE_QEMU.replace("sys.exit(", "import os, signal, time\n"
                                              "runner.summary.results_table = lambda console: (os.kill(os.getpid(), "
                                              "signal.SIGTERM), time.sleep(30))\nsys.exit(")
        with open(self.qemu, "w") as handle:
            handle.write(FAKE_QEMU_RUN)
        child = self._start(code=stopping)
        _, err = (text.decode() for text in child.communicate(timeout=60))
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, err)
        self.assertNotIn("Traceback", err)
        self.assertIn("stopped (SIGTERM)", err)
        logs = os.path.join(self.work, "logs")
        [folder] = os.listdir(logs)
        self.assertRegex(folder, r"^run-[0-9]{8}-[0-9]{6}-%d$" % child.pid)
        self.assertEqual(sorted(os.listdir(os.path.join(logs, folder))), ["console.log", "launcher.cfg"])
        self.assertIn(os.path.join(logs, folder), err)

    def test_a_failed_run_keeps_its_folder_and_names_it(self):
        child = self._run_with(FAKE_QEMU_REFUSING, FAKE_QEMU_STATUS="Not Found")
        out, err = (text.decode() for text in child.communicate(timeout=60))
        self.assertEqual(child.returncode, runner.EXIT_INCOMPLETE, err)
        self.assertIn("the firmware found nothing to boot", err)
        log = re.search(r"console log: (.*)$", err, re.M).group(1)
        self.assertTrue(os.path.isfile(log), err)
        self.assertEqual(os.path.dirname(os.path.dirname(log)), os.path.join(self.work, "logs"))
        self.assertNotIn(".partial", err)


class RunFolderPlace(unittest.TestCase):
    def test_the_run_writes_inside_a_log_directory_that_it_makes(self):
        with tempfile.TemporaryDirectory() as top:
            for parent in (os.path.join(top, "logs"), os.path.join(top, "deep, with space", "logs")):
                with self.subTest(parent=parent):
                    folder = runner.run.RunFolder(parent)
                    self.assertEqual(os.path.dirname(folder.work), parent)
                    self.assertEqual(os.listdir(top), [os.path.relpath(parent, top).split(os.sep)[0]])
                    folder.discard()
                    self.assertEqual(os.listdir(top), [])


if __name__ == "__main__":
    quiet_unittest.run(__name__)
