"""The web server of a network run: Debian's nginx with the project's configuration file, started
on 127.0.0.1 at a free port in a folder of its own, serving that folder's site/ (the disk image the
firmware boots over HTTP) and taking the report files the launchers upload into site/reports/.
It is always stopped: when the run ends, fails or is interrupted, and with the runner itself should
that die."""

import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time

from .outcome import RunError
from .qemu import STOP_SIGNALS, _stop_with_runner


# The configuration file kept in the project, used as it stands.
CONFIG = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "network", "nginx.conf")
# Where the guests of QEMU's user network find the host's loopback.
GUEST_HOST = "10.0.2.2"
# The folder below the site that takes uploads.
REPORTS = "reports"
# How long nginx is given to listen, and to stop once asked.
START_WAIT = 10
STOP_WAIT = 5
# Ports tried when another program takes the chosen one first.
ATTEMPTS = 5


def nginx_program():
    """Returns the path of Debian's nginx, or None when it is not installed."""
    found = shutil.which("nginx")
    if found is None and os.access("/usr/sbin/nginx", os.X_OK):
        found = "/usr/sbin/nginx"
    return found


def free_port():
    """Returns a TCP port on 127.0.0.1 that nothing listens on at this moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Returns whether something accepts connections on 127.0.0.1:`port`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class WebServer:
    """One nginx in `folder` (a new or empty folder of the run's): site/ is what it serves, site/reports/
    where uploads land. Use it as a context manager: the server runs inside the block and is stopped
    however the block ends."""

    def __init__(self, folder):
        self.folder = folder
        self.site = os.path.join(folder, "site")
        self.reports = os.path.join(self.site, REPORTS)
        self.process = None
        self.port = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stop()

    def guest_url(self, path=""):
        """Returns the URL under which a guest on QEMU's user network reaches `path` of the site."""
        return "http://%s:%d/%s" % (GUEST_HOST, self.port, path)

    def host_url(self, path=""):
        """Returns the URL under which this machine reaches `path` of the site."""
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def log_text(self):
        """Returns what the server wrote to its error log, or an empty text."""
        try:
            with open(os.path.join(self.folder, "error.log"), encoding="utf-8", errors="replace") as handle:
                return handle.read()
        except OSError:
            return ""

    def start(self):
        """Starts nginx on a free port of 127.0.0.1 and returns once it listens there; raises RunError
        when it is not installed or does not start."""
        program = nginx_program()
        if program is None:
            raise RunError("nginx, the web server of network runs, not found (scripts/setup.sh installs nginx)")
        os.makedirs(self.reports, exist_ok=True)
        config = os.path.join(self.folder, "nginx.conf")
        shutil.copyfile(CONFIG, config)
        for _ in range(ATTEMPTS):
            self.port = free_port()
            with open(os.path.join(self.folder, "listen.conf"), "w", encoding="ascii") as handle:
                handle.write("listen 127.0.0.1:%d;\n" % self.port)
            if self._launch(program, config):
                return
        raise RunError("the web server found no free port on 127.0.0.1 in %d tries" % ATTEMPTS)

    def _launch(self, program, config):
        """Starts nginx once and waits until it listens; returns False when its port was taken
        meanwhile (it has then ended), raises RunError when it fails otherwise."""
        command = _as_folder_owner([program, "-p", self.folder + os.sep, "-c", config, "-e",
                                    os.path.join(self.folder, "error.log")])
        # A stop that lands while the server starts is taken once the process is in hand, so that
        # the clean-up knows of it.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            with open(os.path.join(self.folder, "nginx.out"), "ab") as output:
                self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                                preexec_fn=_stop_with_runner)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        deadline = time.monotonic() + START_WAIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                text = self.log_text()
                if "Address already in use" in text:
                    return False
                last = [line for line in text.splitlines() if "[emerg]" in line or "[alert]" in line]
                raise RunError("the web server (nginx) did not start: %s" % (last[-1] if last else
                                                                              "see %s" % self.folder))
            if self._pid_written() and listening(self.port):
                return True
            time.sleep(0.05)
        self.stop()
        raise RunError("the web server (nginx) did not listen on 127.0.0.1:%d within %d s" % (self.port, START_WAIT))

    def _pid_written(self):
        """Returns whether nginx has written its process number, which it does once it holds its port."""
        try:
            with open(os.path.join(self.folder, "nginx.pid"), encoding="ascii") as handle:
                return handle.read().strip() == str(self.process.pid)
        except OSError:
            return False

    def stop(self):
        """Stops nginx, if it runs: asks it to end, and kills it when it has not within a few seconds."""
        process, self.process = self.process, None
        if process is None or process.poll() is not None:
            return
        process.terminate()
        try:
            process.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _as_folder_owner(command):
    """Returns the nginx command line as it is for a user other than root. For root, it meets the folders'
    permission bits as their owner would (so that a read-only reports folder refuses uploads), and its
    temporary folders stay root's (nginx gives them to the user its workers would switch to)."""
    if os.geteuid() != 0:
        return command
    group = grp.getgrgid(os.getegid()).gr_name
    command = command + ["-g", "user %s %s;" % (pwd.getpwuid(os.geteuid()).pw_name, group)]
    if shutil.which("setpriv") is None:
        return command
    return ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"] + command
