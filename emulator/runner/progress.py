"""The boot's progress as the runner shows it."""

from .console import CYCLE_NUMBER, DONE, LAUNCHER_START


class Progress:
    """Shows the boot's progress: a dot per second and a line per phase the console reaches."""

    def __init__(self, stream):
        self.stream = stream
        self.phase = None
        self.column = 0

    def say(self, text):
        """Writes a phase line."""
        if self.stream is None:
            return
        if self.column:
            self.stream.write("\n")
            self.column = 0
        self.stream.write("emulator: " + text + "\n")
        self.stream.flush()

    def tick(self, console_text):
        """Writes a dot, or a line when the console shows a new phase."""
        if self.stream is None:
            return
        phase = "firmware booting"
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
        else:
            self.stream.write(".")
            self.column += 1
            self.stream.flush()

    def end(self):
        """Ends a line of dots."""
        if self.stream is not None and self.column:
            self.stream.write("\n")
            self.column = 0
