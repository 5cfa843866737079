"""How a run ends: the runner's exit statuses, and the exceptions that end a run early."""


EXIT_PASS, EXIT_FAIL, EXIT_INCOMPLETE = 0, 1, 2


class RunError(Exception):
    """The run could not be set up or completed."""


class Stopped(Exception):
    """The runner was asked to stop (SIGTERM or SIGHUP) before the boot ended."""
