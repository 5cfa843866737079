"""QEMU: its command line, its monitor, and one boot of a disk in it until the machine is done."""

import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import time

from .. import flash_layin, make_disk

from .console import (DONE_POWER_OFF, DONE_RETURN, ESCAPE, LAUNCHER_START, POWER_OFF_RETURNED, WAIT_KEY,
                      timed_log)
from .firmware import OVMF
from .firmware.base import qemu_path
from .outcome import RunError, raise_stop


def qemu_command(vars_copy, disk, log, qmp=None, attach="plain", display=False, firmware=OVMF, smbios=(),
                 typed=False, nic=None):
    """Returns the QEMU command line for one boot of `firmware`; `qmp` is the descriptor of QEMU's end of
    the monitor's connected socket (a socket pair: no path, so no limit on its length), `display` adds a
    graphics card whose screen the monitor can save, `smbios` holds the -smbios values QEMU is given.
    With `typed` the serial port also takes input: `log` ends in ".out", and what is written to the named
    pipe beside it, ending in ".in" instead, reaches the machine (a socket would refuse the machine's
    output whenever the runner reads it late, and QEMU then loses bytes of it). Every path goes in an
    option list, where a comma is written twice; the serial log too, through a character device (-serial
    file: takes no such escape). A machine without a disk (`disk` None) has the network card `nic` (its
    options) instead; every other machine has none."""
    command = [firmware.qemu] + firmware.machine_options(vars_copy)
    command += firmware.disk_options(disk, attach) if disk is not None else []
    if typed:
        serial = "pipe,id=console,path=" + qemu_path(log[:-len(".out")])
    else:
        serial = "file,id=console,path=" + qemu_path(log)
    command += ["-nodefaults"] + (firmware.display_options() if display else []) + [
        "-display", "none", "-chardev", serial, "-serial", "chardev:console"]
    if qmp is not None:
        command += ["-chardev", "socket,id=monitor,fd=%d" % qmp, "-mon", "chardev=monitor,mode=control"]
    for value in smbios:
        command += ["-smbios", value]
    return command + ["-monitor", "none", "-parallel", "none"] + (nic or ["-nic", "none"]) + ["-no-reboot", "-m", "256"]


class Monitor:
    """The emulator's QMP monitor on one end of a socket pair whose other end QEMU inherits: saves the
    screen, presses a key and stops the emulator."""

    def __init__(self):
        self.socket, self.peer = socket.socketpair()
        self.socket.settimeout(10)
        self.stream = None

    def qemu_end(self):
        """Returns the descriptor that QEMU must inherit as its end of the monitor's socket."""
        return self.peer.fileno()

    def release(self):
        """Closes the runner's copy of QEMU's end, once QEMU holds its own or never will."""
        self.peer.close()

    def command(self, name, arguments=None):
        """Runs one QMP command and returns its answer; raises RunError when the monitor fails."""
        try:
            if self.stream is None:
                self.stream = self.socket.makefile("rw", encoding="utf-8")
                self.stream.readline()
                self.command("qmp_capabilities")
            message = {"execute": name}
            if arguments:
                message["arguments"] = arguments
            self.stream.write(json.dumps(message) + "\n")
            self.stream.flush()
            while True:
                line = self.stream.readline()
                if not line:
                    raise RunError("the emulator's monitor closed during %s" % name)
                answer = json.loads(line)
                if "error" in answer:
                    raise RunError("the emulator's monitor refused %s: %s" % (name, answer["error"].get("desc")))
                if "return" in answer:
                    return answer["return"]
        except (OSError, ValueError) as error:
            raise RunError("the emulator's monitor failed during %s: %s" % (name, error)) from None

    def ready(self):
        """Returns whether the monitor can be asked without waiting: QEMU has greeted on it and not closed
        it (a stand-in for QEMU that has no monitor never greets)."""
        if self.stream is not None:
            return True
        # Without its time-out for the look: a socket with one waits that long for a byte, whatever the flags say.
        timeout = self.socket.gettimeout()
        self.socket.settimeout(0)
        try:
            return bool(self.socket.recv(1, socket.MSG_PEEK))
        except OSError:
            return False  # nothing yet (EWOULDBLOCK), or the socket failed
        finally:
            self.socket.settimeout(timeout)

    def close(self):
        """Closes the runner's end of the socket."""
        self.release()
        if self.stream is not None:
            try:
                self.stream.close()
            except OSError:
                pass  # what it still held for QEMU, which has gone
        self.socket.close()


def save_screen(monitor, picture):
    """Saves the emulator's screen as a PNG picture at `picture` (QEMU writes PPM; pnmtopng converts)."""
    raw = picture + ".ppm"
    monitor.command("screendump", {"filename": raw})
    with open(raw, "rb") as source, open(picture, "wb") as target:
        result = subprocess.run(["pnmtopng", "-compression", "9"], stdin=source, stdout=target,
                                stderr=subprocess.PIPE)
    os.remove(raw)
    if result.returncode != 0:
        os.remove(picture)
        raise RunError("pnmtopng could not convert the screen picture: %s" % result.stderr.decode().strip())


# The signals that stop a run: Ctrl-C, and SIGTERM or SIGHUP (see _raise_stopped).
STOP_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
# What QEMU writes on its standard error when a signal ends it.
_QEMU_SIGNALLED = re.compile(r"terminating on signal (\d+)")


def _stop_with_runner():
    """Runs in the emulator's process before QEMU starts: takes the stop signals the runner held
    back while starting it, and asks the kernel to kill it when the runner dies, however that
    happens (Linux only; elsewhere nothing is done). Returns nothing."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


# The launcher's last words on its screen, once the report is saved: it waits for a key, or powers off.
LAUNCHER_LAST_WORDS = (" Press any key to return to the firmware.", " The machine powers off now.")
_BOOT_FILE_REFUSED = re.compile(r"failed to load Boot[0-9A-F]{4} .*: (Access Denied|Security Violation)")


class QemuRun:
    """How one emulator process ended: its exit status, whether the time limit stopped it, what
    the firmware did when it gave up booting the disk (None when it did not; and what it refused),
    whether the runner stopped it because the firmware kept the machine on after the launcher's
    power-off, and what QEMU wrote to stderr; `screen_done` says that the runner stopped it when
    the screen of a launcher writing no machine lines said that it was done, `disk_full` (None when
    not) that it stopped it as QEMU had stopped the machine for a full host disk, whose file it names;
    `console` is what the serial console showed (the log beside it gives each line its time since QEMU
    started)."""

    def __init__(self, returncode, timed_out, gave_up, refused, errors, stayed_on=False, firmware=OVMF,
                 screen_done=False, disk_full=None, console=""):
        self.returncode = returncode
        self.timed_out = timed_out
        self.gave_up = gave_up
        self.refused = refused
        self.errors = errors
        self.stayed_on = stayed_on
        self.firmware = firmware
        self.screen_done = screen_done
        self.disk_full = disk_full
        self.console = console  # what the serial console showed, without the log's times

    def stopped_by_runner(self):
        """Returns whether the runner stopped the emulator once the launcher was done."""
        return self.stayed_on or self.screen_done


def full_disk(monitor):
    """Returns the file of the disk whose host disk is full, when QEMU has stopped the machine for it (as it
    does when a write finds no space left, to go on once there is), or None while the machine is not
    stopped so or the monitor cannot tell; a stopped machine whose disk QEMU does not name gives ""."""
    if not monitor.ready():
        return None
    try:
        if monitor.command("query-status").get("status") != "io-error":
            return None
        devices = monitor.command("query-block")
    except RunError:
        return None  # the emulator is on its way out
    full = [device.get("inserted", {}).get("file", "") for device in devices if device.get("io-status") == "nospace"]
    return full[0] if full else ""


def run_qemu(vars_copy, disk, work, log, timeout, progress, lay_in=None, attach="plain", screen=False,
             firmware=OVMF, smbios=(), typist=None, nic=None):
    """Boots `disk` (attached as `attach` says; `screen` adds a graphics card, `smbios` gives QEMU its
    -smbios values) once in `firmware`
    with the variable store `vars_copy` and waits until the machine powers off or resets, the
    firmware gives up booting, or `timeout` seconds pass; the serial console is copied to `log`. A
    flash_layin.LayIn lays its image in when the launcher asks for it. When the launcher waits for a
    key, the screen is saved beside the log (with `screen`) and a key is pressed; when it returns to
    the firmware, or the firmware keeps the machine on after the launcher's power-off, the emulator
    is stopped. In a firmware without a serial port, which copies its console to the serial log, a
    launcher that writes no machine lines (its settings keep them to a serial port, or it refused
    them) is stopped, its screen saved first, once its screen says that it is done. A typist (the
    shell session's Typist) types on the serial port as the console shows. With `disk` None the machine
    boots from the network through the card `nic` (its options). Returns a QemuRun."""
    serial = os.path.join(work, "serial.out" if typist else "serial.log")
    open(serial, "wb").close()
    if typist is not None:
        typist.open(serial[:-len(".out")] + ".in")
    monitor = Monitor()
    command = qemu_command(vars_copy, disk, serial, monitor.qemu_end(), attach, screen, firmware, smbios,
                           typist is not None, nic)
    stderr_path = os.path.join(work, "qemu.err")
    # A stop asked for while QEMU starts is held back until the process is in hand and the
    # clean-up below is armed; taken earlier, it would leave the emulator running unseen.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        if lay_in is not None:
            command += lay_in.qemu_options()
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr,
                                       preexec_fn=_stop_with_runner,
                                       pass_fds=(monitor.qemu_end(),) + (lay_in.passed_fds() if lay_in else ()))
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        monitor.close()
        if typist is not None:
            typist.close()
        raise
    finally:
        # QEMU holds its own copies of the monitor's and the debugger's sockets now, or never will.
        monitor.release()
        if lay_in is not None:
            lay_in.close()
    started = time.monotonic()
    progress.qemu_started()
    deadline = started + timeout
    # The launcher's waits (for the flash, for a key) are answered within a fifth of a second at most;
    # until the launcher starts the console is read more often, so that the log's times are close.
    interval = 0.2 if lay_in is None else 0.1
    arrivals = []  # (bytes, seconds since QEMU started) each time the console was seen to grow
    next_tick = time.monotonic()
    gave_up = stop = disk_full = None
    timed_out = answered = stopped = stayed_on = screen_done = False
    powering_off = last_words = None
    # The stop signals stay held while the run is watched: one raised in the middle of a wait for the
    # emulator could leave that wait's lock taken, and the clean-up below would then wait on it forever.
    # A stop ends the watch instead and is taken once the emulator is gone.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    try:
        while process.poll() is None:
            if time.monotonic() >= deadline:
                timed_out = True
                break
            woken = signal.sigtimedwait(STOP_SIGNALS | {signal.SIGCHLD},
                                        interval if arrivals and LAUNCHER_START in text else 0.05)
            if woken is not None and woken.si_signo in STOP_SIGNALS:
                stop = woken.si_signo  # taken once the clean-up is done
                break
            with open(serial, "rb") as handle:
                text = handle.read().decode("latin-1")
            if not arrivals or len(text) > arrivals[-1][0]:
                arrivals.append((len(text), time.monotonic() - started))
            progress.tick(text)
            if time.monotonic() >= next_tick:
                next_tick = time.monotonic() + 1
                disk_full = full_disk(monitor)
                if disk_full is not None:
                    break
            if lay_in is not None:
                try:
                    lay_in.on_console(text)
                except flash_layin.FlashError as error:
                    raise RunError("laying the ROM image into the flash failed: %s" % error) from None
            if typist is not None:
                typist.on_console(text)
            plain = ESCAPE.sub("", text)
            if not answered and "\n" + WAIT_KEY in plain:
                answered = True
                if screen:
                    save_screen(monitor, os.path.join(os.path.dirname(log), "screen.png"))
                monitor.command("send-key", {"keys": [{"type": "qcode", "data": "ret"}]})
            if not stopped and "\n" + DONE_RETURN in plain:
                stopped = True
                monitor.command("quit")
            if powering_off is None and "\n" + DONE_POWER_OFF in plain:
                powering_off = time.monotonic()
            # A firmware that returns from the power-off has the launcher wait for a key instead. One
            # that keeps the machine on is stopped as QEMU stops on a signal: the report is written.
            if (not stopped and powering_off is not None and "\n" + POWER_OFF_RETURNED not in plain and
                    time.monotonic() - powering_off >= firmware.power_off_wait):
                stayed_on = True
                process.terminate()
                process.wait()
                break
            if (not firmware.serial_port and last_words is None and LAUNCHER_START not in plain and
                    any(words in plain for words in LAUNCHER_LAST_WORDS)):
                last_words = time.monotonic()
            if last_words is not None and time.monotonic() - last_words >= firmware.power_off_wait:
                if screen:
                    save_screen(monitor, os.path.join(os.path.dirname(log), "screen.png"))
                screen_done = True
                process.terminate()
                process.wait()
                break
            # Past this point the firmware only waits at its boot menu or prompt.
            gave_up = None if stopped else firmware.gave_up(plain)
            # The firmware's own shell is what it falls to without a boot file, unless a typist runs it.
            if not gave_up and not stopped and typist is None and firmware.started_shell(plain):
                gave_up = "found no boot file on the %s (it started its shell)" % ("disk" if attach == "plain" else
                                                                                   "stick")
            if gave_up:
                break
    finally:
        # Whatever ended the wait, the emulator does not outlive the run.
        monitor.close()
        if typist is not None:
            typist.close()
        if process.poll() is None:
            process.kill()
            process.wait()
        ended = time.monotonic()
        progress.end()
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    with open(stderr_path, "rb") as handle:
        errors = handle.read().decode("latin-1").strip()
    # A stop signal is the run's, whether the runner took it or it reached QEMU first (the runner may
    # ignore Ctrl-C's, as a script's background job does, and QEMU takes it all the same).
    if stop is None and disk_full is None and not (timed_out or stopped or stayed_on or screen_done):
        stop = _stop_signal(process.returncode, errors)
    if stop is not None:
        raise_stop(stop)
    with open(serial, "rb") as handle:
        text = handle.read()
    make_disk.write_file(log, timed_log(text, arrivals, ended - started))
    console = text.decode("latin-1")
    refused = _BOOT_FILE_REFUSED.search(console)
    return QemuRun(process.returncode, timed_out, gave_up, refused.group(1) if refused else None, errors, stayed_on,
                   firmware, screen_done, disk_full, console)


def _stop_signal(returncode, errors):
    """Returns the stop signal that ended an emulator that the runner did not stop, as its exit status
    `returncode` or its standard error `errors` tells, or None."""
    signalled = _QEMU_SIGNALLED.search(errors)
    for number in (-returncode, int(signalled.group(1)) if signalled else None):
        if number in STOP_SIGNALS:
            return signal.Signals(number)
    return None


def check_ended(run, log, timeout, started=False):
    """Raises RunError unless the emulator of `run` ended by itself or once the launcher was done;
    `started` says whether the launcher started."""
    if run.disk_full is not None:
        disk = run.disk_full or "the emulator's disk"
        raise RunError(f"the disk holding {disk} is full: the emulator stopped as the firmware wrote to it; no "
                       f"results; console log: {log}")
    if run.gave_up:
        if run.refused:
            boot_file = run.firmware.boot_file.replace("/", "\\")
            raise RunError(f"the firmware refused the boot file \\{boot_file} ({run.refused}): with "
                           f"Secure Boot on it must be signed with a key in the firmware's db; console log: {log}")
        if started:
            raise RunError(f"the firmware ({run.firmware.title}) came back to its boot menu or prompt before the "
                           f"launcher was done: no results; console log: {log}")
        raise RunError(f"the firmware {run.gave_up} ({run.firmware.title}): no results; console log: {log}")
    if run.timed_out:
        raise RunError(f"the emulator did not power off within {timeout} s and was stopped; console log: {log}")
    if run.returncode != 0 and not run.stopped_by_runner():
        raise RunError(f"{run.firmware.qemu} exited with status {run.returncode}: {run.errors}; console log: {log}")
