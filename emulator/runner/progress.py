"""The boot's progress as the runner shows it."""

import time

from .console import CYCLE_NUMBER, DONE, LAUNCHER_START


class Progress:
    """Shows the boot's progress: a dot per second and a line per phase the console reaches, each line
    led by the seconds since QEMU started while it runs ("emulator: [3.2 s] launcher started")."""

    def __init__(self, stream, clock=time.monotonic):
        self.stream = stream
        self.phase = None
        self.column = 0
        self.clock = clock
        self.started = None
        self.next_dot = 0

    def qemu_started(self):
        """Notes that QEMU has just started: the lines that follow give the time since."""
        self.started = self.clock()
        self.phase = None

    def say(self, text):
        """Writes a phase line."""
        if self.stream is None:
            return
        if self.column:
            self.stream.write("\n")
            self.column = 0
        since = "" if self.started is None else "[%.1f s] " % (self.clock() - self.started)
        self.stream.write("emulator: " + since + text + "\n")
        self.stream.flush()

    def tick(self, console_text):
        """Writes a line when the console shows a new phase, else a dot once a second."""
        if self.stream is None:
            return
        phase = "firmware starting" if not console_text else "firmware booting: console output"
        if LAUNCHER_START in console_text:
            phase = "launcher started"
            cycles = CYCLE_NUMBER.findall(console_text)
            if cycles:
                phase = "cycle " + cycles[-1]
            if DONE in console_text:
                phase = "shutting down"
        if phase != self.phase:
            self.phase = phase
            self.say(phase)
            self.next_dot = self.clock() + 1
        elif self.clock() >= self.next_dot:
            self.stream.write(".")
            self.column += 1
            self.stream.flush()
            self.next_dot = self.clock() + 1

    def end(self):
        """Ends a line of dots, and the time since QEMU started: QEMU has stopped."""
        if self.stream is not None and self.column:
            self.stream.write("\n")
            self.column = 0
        self.started = None
