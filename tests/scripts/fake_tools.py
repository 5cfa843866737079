"""What the script tests share: a copy of the checkout's scripts in a scratch tree, so that a test
never touches the checkout's own build or regression folders, fake programs put first on PATH,
and a quiet test runner."""

import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class ScratchTree(unittest.TestCase):
    """A test case with a scratch copy of some of the checkout's files and a folder of fake programs."""

    COPIED = ()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bootrom-scripts-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tree = os.path.join(self.work, "tree")
        for path in self.COPIED:
            os.makedirs(os.path.dirname(os.path.join(self.tree, path)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, path), os.path.join(self.tree, path))
        self.bin = os.path.join(self.work, "bin")
        self.state = os.path.join(self.work, "state")
        os.makedirs(self.bin)
        os.makedirs(self.state)

    def fake(self, name, text, interpreter="/bin/sh"):
        """Writes an executable script called `name`, run by `interpreter`, into the fake programs' folder."""
        path = os.path.join(self.bin, name)
        with open(path, "w") as handle:
            handle.write("#!%s\n%s" % (interpreter, text))
        os.chmod(path, 0o755)
        return path

    def link(self, *names):
        """Puts the real programs `names` into the fake programs' folder."""
        for name in names:
            os.symlink(shutil.which(name), os.path.join(self.bin, name))

    def env(self, path=None, **extra):
        """Returns an environment with the fake programs first on PATH (or PATH = `path`)."""
        env = dict(os.environ, FAKE_STATE=self.state, **extra)
        env["PATH"] = path if path is not None else self.bin + os.pathsep + os.environ["PATH"]
        return env

    def start(self, args, env, cwd=None):
        """Starts a script in a session of its own, as a terminal would run it; returns the process.
        Whatever of the session still runs when the test ends (after a failed check) is killed."""
        process = subprocess.Popen(args, env=env, cwd=cwd or self.work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        self.addCleanup(self._end_session, process)
        return process

    @staticmethod
    def _end_session(process):
        """Kills the session of a started script that still runs, and reaps the script."""
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.communicate()

    def wait_for(self, path, process, seconds=30):
        """Waits until `path` exists while `process` runs."""
        deadline = time.monotonic() + seconds
        while not os.path.exists(path):
            if process.poll() is not None:
                self.fail("the script ended early: %s" % (process.communicate(),))
            self.assertLess(time.monotonic(), deadline, "%s never appeared" % path)
            time.sleep(0.02)

    @staticmethod
    def running(pid):
        """Returns whether the process runs (a zombie has ended)."""
        try:
            with open("/proc/%d/stat" % pid) as handle:
                return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def assert_gone(self, pids, seconds=30):
        """Asserts that every process in `pids` ends soon (the limit only ends a wait for one that never
        does, on however busy a machine); kills any that does not."""
        deadline = time.monotonic() + seconds
        while any(self.running(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = [pid for pid in pids if self.running(pid)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "processes outlived the script")


def main(module):
    """Runs the tests of `module`; silent on success, prints the failures otherwise."""
    stream = io.StringIO()
    result = unittest.TextTestRunner(stream=stream, verbosity=1).run(
        unittest.defaultTestLoader.loadTestsFromModule(module))
    if not result.wasSuccessful():
        sys.stdout.write(stream.getvalue())
        sys.exit(1)
