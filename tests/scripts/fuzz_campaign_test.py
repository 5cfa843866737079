#!/usr/bin/env python3
"""Tests of scripts/fuzz-campaign.sh with fake harnesses: a time of 0 (libFuzzer's "no limit") is
refused, stopping the script stops every process of its campaigns, and each finding is kept in
tests/regressions/fuzz/<harness>/ and named in the summary."""

import os
import signal
import subprocess
import sys

from tests.scripts import fake_tools

# A harness in fork mode: a worker beside the main process. It either finds something at once or runs
# until it is stopped, noting the process ids of both.
FAKE_HARNESS = """for arg; do case "$arg" in -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;; esac; done
if [ "$FAKE_MODE" = find ]; then
  printf 'bad input' > "${prefix}crash-0123abcd"
  echo "#42: cov: 7 ft: 9"
  echo "INFO: exiting: 0 time: 1s"
  exit 0
fi
sleep 600 &
echo $! > "$FAKE_STATE/worker.$(basename "$0")"
echo $$ > "$FAKE_STATE/main.$(basename "$0")"
wait
"""


class Campaign(fake_tools.ScratchTree):
    """The script in a scratch copy of the checkout, with a fuzz build of fake harnesses."""

    COPIED = ("scripts/fuzz-campaign.sh",)

    def setUp(self):
        super().setUp()
        self.fake("cmake", "exit 0\n")
        build = os.path.join(self.tree, "build-asan")
        os.makedirs(os.path.join(build, "fuzz"))
        open(os.path.join(build, "CMakeCache.txt"), "w").close()
        for harness in ("format", "devpath", "flash", "bootpath", "entry"):
            os.makedirs(os.path.join(build, "fuzz", "seeds", harness))
            path = os.path.join(build, "fuzz", "fuzz_" + harness)
            with open(path, "w") as handle:
                handle.write("#!/bin/sh\n" + FAKE_HARNESS)
            os.chmod(path, 0o755)
        self.script = os.path.join(self.tree, "scripts", "fuzz-campaign.sh")

    def test_no_time_limit_is_refused(self):
        for seconds in ("0", "00", "", "10s"):
            with self.subTest(seconds=seconds):
                done = subprocess.run([self.script, "devpath", seconds], env=self.env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual(done.returncode, 2)
                self.assertIn("seconds must be a whole number from 1", done.stderr)
        self.assertEqual(os.listdir(self.state), [])

    def test_stopping_the_script_stops_its_campaigns(self):
        run = self.start([self.script, "all", "600"], self.env(FAKE_MODE="run"))
        names = ["%s.fuzz_%s" % (kind, h) for h in ("format", "devpath", "flash", "bootpath", "entry")
                 for kind in ("main", "worker")]
        for name in names:
            self.wait_for(os.path.join(self.state, name), run)
        pids = []
        for name in names:
            with open(os.path.join(self.state, name)) as handle:
                pids.append(int(handle.read()))
        run.send_signal(signal.SIGTERM)
        out, err = run.communicate(timeout=30)
        self.assertEqual(run.returncode, 2, err)
        self.assertIn("the campaigns were stopped", err)
        self.assert_gone(pids)

    def test_a_finding_is_kept_as_a_regression_case(self):
        done = subprocess.run([self.script, "format", "5"], env=self.env(FAKE_MODE="find"), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        kept = os.path.join(self.tree, "tests", "regressions", "fuzz", "format", "crash-0123abcd")
        with open(kept) as handle:
            self.assertEqual(handle.read(), "bad input")
        self.assertIn("kept as a regression case in tests/regressions/fuzz/<harness>/", done.stdout)
        self.assertRegex(done.stdout, r"format +42 +1 +1")


if __name__ == "__main__":
    fake_tools.main(sys.modules[__name__])
