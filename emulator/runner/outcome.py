"""How a run ends: the runner's exit statuses, and the exceptions that end a run early."""

import contextlib
import signal

EXIT_PASS, EXIT_FAIL, EXIT_INCOMPLETE = 0, 1, 2


class RunError(Exception):
    """The run could not be set up or completed: the one way a run fails, whatever stopped it. `found`
    is what the run had found by then, for standard output; `stopped` says that it was stopped from
    outside (Ctrl-C, SIGTERM or SIGHUP)."""

    def __init__(self, text, found=None, stopped=False):
        super().__init__(text)
        self.found = found
        self.stopped = stopped


class Stopped(Exception):
    """The runner was asked to stop (SIGTERM or SIGHUP) before the boot ended."""


def raise_stopped(number, _frame):
    """Signal handler: turns SIGTERM or SIGHUP into Stopped, so that the emulator is stopped and the
    temporary files are removed on the way out. Returns nothing."""
    raise Stopped(signal.Signals(number).name)


def raise_stop(number):
    """Raises what the stop signal `number` asks of the run, whatever its handling in this process:
    KeyboardInterrupt for SIGINT (Ctrl-C), Stopped for SIGTERM or SIGHUP."""
    if number == signal.SIGINT:
        raise KeyboardInterrupt
    raise_stopped(number, None)


@contextlib.contextmanager
def stops_fail(when):
    """Turns a stop from outside while the block runs (Ctrl-C, SIGTERM or SIGHUP) into a RunError that
    says how the run was stopped ("interrupted", "stopped (SIGTERM)", ...) and then `when`."""
    try:
        yield
    except (KeyboardInterrupt, Stopped) as error:
        how = "interrupted" if isinstance(error, KeyboardInterrupt) else "stopped (%s)" % error
        raise RunError("%s %s" % (how, when), stopped=True) from None
