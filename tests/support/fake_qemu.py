"""A fake emulator for the runner's tests: shell scripts that stand in for QEMU (and U-Boot in it),
noting their process id and writing a serial log as the launcher would, and the test case that points
the runner at them, starts it in a child and checks that nothing outlives a run."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from emulator import runner


FAKE_QEMU = """#!/bin/sh
echo $$ > "$FAKE_QEMU_PID.tmp" && mv "$FAKE_QEMU_PID.tmp" "$FAKE_QEMU_PID"
exec sleep 600
"""


# A fake emulator's start: notes its process id, finds the serial log's path in $serial, read as QEMU reads
# it, a doubled comma standing for one.
FAKE_QEMU_SERIAL = """#!/bin/sh
echo $$ > "$FAKE_QEMU_PID.tmp" && mv "$FAKE_QEMU_PID.tmp" "$FAKE_QEMU_PID"
for arg in "$@"; do
  case "$arg" in
    file,id=console,path=*) serial=$(printf '%s\\n' "${arg#file,id=console,path=}" | sed 's/,,/,/g') ;;
  esac
done
"""


# Writes what the firmware writes when it refuses the boot file, then waits at its boot menu.
FAKE_QEMU_REFUSING = FAKE_QEMU_SERIAL + """
printf 'BdsDxe: failed to load Boot0001 "UEFI QEMU HARDDISK" from PciRoot(0x0): %s\\r\\n' "$FAKE_QEMU_STATUS" >> "$serial"
printf 'BdsDxe: No bootable option or device was found.\\r\\n' >> "$serial"
exec sleep 600
"""


# U-Boot that runs the launcher to its power-off and then spins, as its power-off does.
FAKE_UBOOT_STAYING_ON = FAKE_QEMU_SERIAL + """
printf 'Hit any key to stop autoboot:  0 \\r\\nLAUNCHER|start\\r\\nCYCLE|1\\r\\nDONE|power-off\\r\\n' >> "$serial"
exec sleep 600
"""


# U-Boot that finds nothing to boot and waits at its prompt.
FAKE_UBOOT_GIVING_UP = FAKE_QEMU_SERIAL + """
printf 'scanning bus for devices...\\r\\nEFI boot manager: Cannot load any image\\r\\n=> ' >> "$serial"
exec sleep 600
"""


# U-Boot that copies to its serial port what FAKE_UBOOT_SERIAL holds, and then spins.
FAKE_UBOOT_WRITING = FAKE_QEMU_SERIAL + """
printf '%s' "$FAKE_UBOOT_SERIAL" >> "$serial"
exec sleep 600
"""


# An emulator that ends on a stop signal as QEMU does: whatever its start left of the signal's handling, it
# says so on its standard error and exits with status 0.
FAKE_QEMU_SIGNALLED = """#!/usr/bin/env python3
import os, signal, sys, time
with open(os.environ["FAKE_QEMU_PID"] + ".tmp", "w") as handle:
    handle.write(str(os.getpid()))
os.rename(os.environ["FAKE_QEMU_PID"] + ".tmp", os.environ["FAKE_QEMU_PID"])
def stop(number, frame):
    sys.stderr.write("qemu-system-i386: terminating on signal %d from pid 1 (sh)\\n" % number)
    sys.exit(0)
for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, stop)
time.sleep(600)
"""

# An emulator that answers its monitor (QMP) as QEMU does: the machine's status is FAKE_QMP_STATUS, and
# with "io-error" it has stopped as its disk ("stick", listed after its variable store) found no space left
# on the disk holding its file.
FAKE_QEMU_MONITORED = """#!/usr/bin/env python3
import json, os, socket, sys, time
with open(os.environ["FAKE_QEMU_PID"] + ".tmp", "w") as handle:
    handle.write(str(os.getpid()))
os.rename(os.environ["FAKE_QEMU_PID"] + ".tmp", os.environ["FAKE_QEMU_PID"])
options = dict(zip(sys.argv[1:], sys.argv[2:]))
values = [sys.argv[i + 1] for i, word in enumerate(sys.argv[:-1]) if word in ("-chardev", "-drive")]
fields = [dict(f.split("=", 1) for f in v.replace(",,", "\\0").split(",") if "=" in f) for v in values]
fields = [{key: value.replace("\\0", ",") for key, value in row.items()} for row in fields]
serial = next(row["path"] for row in fields if row.get("id") == "console")
monitor = socket.socket(fileno=int(next(row["fd"] for row in fields if row.get("id") == "monitor")))
disk = next(row["file"] for row in fields if row.get("id") == "stick")
with open(serial, "a") as handle:
    handle.write("LAUNCHER|start\\r\\nCYCLE|1\\r\\n")
status = os.environ["FAKE_QMP_STATUS"]
answers = {"qmp_capabilities": {}, "query-status": {"status": status, "running": status == "running"},
           "query-block": [{"device": "pflash1", "io-status": "ok", "inserted": {"file": "vars.fd"}},
                           {"device": "stick", "io-status": "nospace" if status == "io-error" else "ok",
                            "inserted": {"file": disk}}]}
stream = monitor.makefile("rw")
stream.write(json.dumps({"QMP": {"version": {}, "capabilities": []}}) + "\\n")
stream.flush()
for line in stream:
    name = json.loads(line)["execute"]
    if name == "query-status" and status == "io-error":
        stream.write(json.dumps({"event": "STOP", "timestamp": {}}) + "\\n")
    stream.write(json.dumps({"return": answers.get(name, {})}) + "\\n")
    stream.flush()
time.sleep(600)
"""

RUN_WITH_FAKE_QEMU = """
import sys
from emulator import runner
runner.OVMF.qemu, runner.OVMF.CODE, runner.OVMF.VARS = sys.argv[1:4]
sys.exit(runner.main(sys.argv[4:]))
"""


# Writes a whole run of the launcher with the runner's process id in it, after FAKE_QEMU_DELAY seconds,
# and powers off.
FAKE_QEMU_RUN = FAKE_QEMU_SERIAL + """
sleep "${FAKE_QEMU_DELAY:-0}"
printf 'LAUNCHER|start\\r\\nFAKE|%s\\r\\nSETTINGS|refused|line 3|cycles must be a number\\r\\n' "$PPID" >> "$serial"
printf 'CYCLE|1\\r\\nLOAD|BootRom.efi|0x00000000\\r\\nENTRY|BootRom.efi|0x00000000\\r\\n' >> "$serial"
printf 'RESULT|1|Boot ROM Checksum Test|0x40000001|FAIL|Primary Checksum Signature Not Found\\r\\n' >> "$serial"
printf 'ATTR|class|BootROM\\r\\nATTR|firmware-version|1.0%%09%%u00FCx"\\r\\nCLEAN\\r\\n' >> "$serial"
printf 'REPORT|failed|checking the volume|0x80000008|the volume is write-protected\\r\\n' >> "$serial"
printf 'DONE|power-off\\r\\n' >> "$serial"
"""


class FakeEmulatorCase(unittest.TestCase):
    """A test case whose runner boots a fake emulator: a scratch build folder, temporary folder and
    firmware files, and ways to start the runner in a child or point this process's runner at a fake."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.temp = os.path.join(self.work, "tmp")
        self.build = os.path.join(self.work, "build")
        os.makedirs(self.temp)
        os.makedirs(os.path.join(self.build, "image"))
        for name in ("Launcher.efi", "BootRom.efi", "TestSupport.efi", "DoNothing.efi", "code.fd", "vars.fd"):
            folder = self.work if name.endswith(".fd") else os.path.join(self.build, "image")
            with open(os.path.join(folder, name), "wb") as handle:
                handle.write(b"\0" * 512)
        self.qemu = os.path.join(self.work, "fake-qemu")
        with open(self.qemu, "w") as handle:
            handle.write(FAKE_QEMU)
        os.chmod(self.qemu, 0o755)
        self.pid_file = os.path.join(self.work, "qemu.pid")

    def _command(self, *options, code=RUN_WITH_FAKE_QEMU):
        """Returns (command, environment) that run the runner (`code`, Python code) with the fake emulator."""
        env = dict(os.environ, TMPDIR=self.temp, FAKE_QEMU_PID=self.pid_file)
        return [sys.executable, "-c", code, self.qemu, os.path.join(self.work, "code.fd"),
                os.path.join(self.work, "vars.fd"), "--build-dir", self.build, "--log-dir",
                os.path.join(self.work, "logs")] + list(options), env

    def _start(self, *options, code=RUN_WITH_FAKE_QEMU, **popen):
        """Starts the runner (`code`, Python code) with the fake emulator, `popen` the further arguments of
        its Popen; returns the process."""
        command, env = self._command(*options, code=code)
        return subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **popen)

    def _emulator_pid(self, child):
        """Waits until the fake emulator has written its process id; returns it."""
        while not os.path.exists(self.pid_file):
            self.assertIsNone(child.poll(), "the runner ended before the emulator started")
            try:
                child.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
        with open(self.pid_file) as handle:
            pid = int(handle.read())
        self.addCleanup(self._stop, pid)
        return pid

    def _stop(self, pid):
        """Stops the fake emulator if a failed check left it running."""
        if self._running(pid):
            os.kill(pid, signal.SIGKILL)

    @staticmethod
    def _running(pid):
        """Returns whether the process runs (a zombie awaiting its reaper has ended)."""
        try:
            with open("/proc/%d/stat" % pid) as handle:
                return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def _assert_gone(self, pid):
        """Asserts that the fake emulator has ended."""
        self.assertFalse(self._running(pid), "the emulator %d outlived the runner" % pid)

    def _assert_boot_left_nothing(self):
        """Asserts that the fake emulator of the boot that just ended has ended too and that no
        temporary file is left; removes its process id file for the next boot."""
        with open(self.pid_file) as handle:
            self._assert_gone(int(handle.read()))
        os.remove(self.pid_file)
        self.assertEqual(os.listdir(self.temp), [])

    def _fake_qemu_here(self, script=FAKE_QEMU):
        """Points this process's runner at a fake emulator running `script`, until the test ends."""
        saved = ({firmware: firmware.qemu for firmware in runner.FIRMWARE.values()}, runner.OVMF.CODE,
                 runner.OVMF.VARS, tempfile.tempdir)
        self.addCleanup(self._restore, saved)
        with open(self.qemu, "w") as handle:
            handle.write(script)
        for firmware in runner.FIRMWARE.values():
            firmware.qemu = self.qemu
        runner.OVMF.CODE = os.path.join(self.work, "code.fd")
        runner.OVMF.VARS = os.path.join(self.work, "vars.fd")
        tempfile.tempdir = self.temp
        os.environ["FAKE_QEMU_PID"] = self.pid_file
        self.addCleanup(os.environ.pop, "FAKE_QEMU_PID")

    def _fake_u_boot_here(self, script):
        """Points this process's runner at a fake U-Boot running `script`, until the test ends; returns
        the runner's U-Boot."""
        uboot = runner.FIRMWARE["u-boot"]
        self.addCleanup(setattr, uboot, "ROM", uboot.ROM)
        uboot.ROM = os.path.join(self.work, "code.fd")
        self._fake_qemu_here(script)
        return uboot

    @staticmethod
    def _restore(saved):
        """Puts back the runner's emulators and firmware paths and the temporary folder."""
        emulators, runner.OVMF.CODE, runner.OVMF.VARS, tempfile.tempdir = saved
        for firmware, emulator in emulators.items():
            firmware.qemu = emulator

    def _run_with(self, script, *options, **env):
        """Starts the runner with `script` as the emulator; returns the process."""
        with open(self.qemu, "w") as handle:
            handle.write(script)
        os.environ.update(env)
        for name in env:
            self.addCleanup(os.environ.pop, name, None)
        return self._start(*options)

    @staticmethod
    def _files(top):
        """Returns {path below `top`: bytes} of every file below it."""
        found = {}
        for folder, _, names in os.walk(top):
            for name in names:
                with open(os.path.join(folder, name), "rb") as handle:
                    found[os.path.relpath(os.path.join(folder, name), top)] = handle.read()
        return found

    def _shown(self, out, label):
        """Returns the path that the runner's line `label: PATH` names."""
        found = re.search(r"^%s: (.*)$" % label, out, re.M)
        self.assertIsNotNone(found, out)
        return found.group(1)
