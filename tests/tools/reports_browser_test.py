#!/usr/bin/env python3
"""Checks the summary's HTML page in a real browser: Debian's chromium, headless,
with the page's scripts switched off and every address but the page's own
pointed at a closed port. The page is rendered, its text read back as the
browser lays it out, the colours of its result cells read from the rendered
style, and a screenshot saved in the build folder (reports-page/page.png, beside
the page). Nothing but the page itself may be fetched.

Usage: tests/tools/reports_browser_test.py BUILD_DIR"""

import base64
import contextlib
import io
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from tests.emulator import quiet_unittest
from tests.tools import reports_test
from tools import reports

BUILD = None
BROWSER_SECONDS = 60
# A text that would load an image and run a script, were it not escaped.
ATTACK = '<img src="http://192.0.2.1/x.png"><script>document.title="owned"</script>'


def short_private_folder():
    """Makes a private folder whose path leaves room for a UNIX socket's name; returns its path."""
    for parent in (tempfile.gettempdir(), "/tmp", "/dev/shm", "/var/tmp"):
        if len(parent) <= 40 and os.access(parent, os.W_OK | os.X_OK):
            return tempfile.mkdtemp(prefix="chromium-", dir=parent)
    raise AssertionError("no short writable folder for the browser's socket (tried TMPDIR, /tmp, /dev/shm, /var/tmp)")


class Browser:
    """A headless chromium driven through its DevTools protocol on a pair of pipes (its
    --remote-debugging-pipe: commands on its descriptor 3, answers on 4, each ended by a NUL)."""

    def __init__(self, profile, log):
        to_browser, self.commands = os.pipe()
        self.answers, from_browser = os.pipe()

        def on_three_and_four():
            """In the child: puts the two pipe ends where chromium looks for them."""
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)

        options = ["--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                   "--disable-extensions", "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
                   "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1400,1000"]
        # Chromium refuses to run as root with its sandbox; CI runs the suite as root.
        if os.geteuid() == 0:
            options.append("--no-sandbox")
        # Chromium binds a UNIX socket inside a folder of TMPDIR, and a path past 107 bytes makes it abort:
        # it gets a folder of its own under a short parent, whatever TMPDIR holds.
        self.sockets = short_private_folder()
        environment = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile,
                           TMPDIR=self.sockets)
        self.process = subprocess.Popen([shutil.which("chromium")] + options + ["about:blank"], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log, env=environment, close_fds=False,
                                        preexec_fn=on_three_and_four)
        os.close(to_browser)
        os.close(from_browser)
        self.next_id = 0
        self.buffer = b""
        self.events = []
        self.session = None

    def close(self):
        """Ends the browser and waits for it."""
        with contextlib.suppress(OSError):
            os.close(self.commands)
        with contextlib.suppress(OSError):
            os.close(self.answers)
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.sockets, ignore_errors=True)

    def _message(self, deadline):
        """Returns the next message from the browser; raises AssertionError when none comes in time."""
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise AssertionError("chromium did not answer within %d s" % BROWSER_SECONDS)
            data = os.read(self.answers, 1 << 20)
            if not data:
                raise AssertionError("chromium ended (exit status %s)" % self.process.wait())
            self.buffer += data
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, **params):
        """Sends one command (to the page's session once attached) and returns its result; the events
        that come before it are kept in self.events."""
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params}
        if self.session is not None and not method.startswith("Target."):
            command["sessionId"] = self.session
        os.write(self.commands, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + BROWSER_SECONDS
        while True:
            message = self._message(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message["result"]
            self.events.append(message)

    def wait_for(self, method):
        """Waits for an event of `method`, among those seen already too; returns its parameters."""
        deadline = time.monotonic() + BROWSER_SECONDS
        while True:
            for event in self.events:
                if event.get("method") == method:
                    return event["params"]
            self.events.append(self._message(deadline))

    def evaluate(self, expression):
        """Returns the value of a JavaScript expression in the page, from the protocol's side (the
        page's own scripts are off)."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"]["value"]


def is_red(colour):
    """Returns whether a computed 'rgb(r, g, b)' colour is clearly red."""
    r, g, b = [int(part) for part in colour[colour.index("(") + 1:colour.index(")")].split(",")[:3]]
    return r > 150 and g < 100 and b < 100


def is_green(colour):
    """Returns whether a computed 'rgb(r, g, b)' colour is clearly green."""
    r, g, b = [int(part) for part in colour[colour.index("(") + 1:colour.index(")")].split(",")[:3]]
    return g > 120 and r < 100 and b < 100


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(shutil.which("chromium"), "chromium is not installed (scripts/setup.sh installs it)")
        scratch = tempfile.TemporaryDirectory(prefix="reports browser, ")
        self.addCleanup(scratch.cleanup)
        self.work = scratch.name
        self.out = os.path.join(BUILD, "reports-page")
        os.makedirs(self.out, exist_ok=True)

    def make_page(self):
        """Writes a page from a pass, a failure with its explanation, a run without results, a hostile
        report and a broken one; returns its path."""
        folder = reports_test.Folder(self)
        folder.put(1, reports_test.launcher_report(serial="PASS-1", time="2026-12-25T09:00:00"))
        failed = reports_test.launcher_report(serial="FAIL-2", time="2026-12-25T10:00:00", codes=(0x40000001, 0))
        failed["explanation"] = reports_test.explanation(volume_code=0x40000001)
        folder.put(2, failed)
        folder.put(3, reports_test.launcher_report(serial="NONE-3", time="2026-12-25T11:00:00", codes=None))
        folder.put(4, reports_test.launcher_report(serial=ATTACK, manufacturer=ATTACK, time="2026-12-25T12:00:00",
                                                   codes=(0, 0x40000008)))
        folder.put(5, b'{"tests": [')
        page = os.path.join(self.out, "page.html")
        errors = io.StringIO()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(errors):
            status = reports.main([folder.path, "--html", page, "--force"])
        self.assertEqual(status, 3, errors.getvalue())
        return page

    def test_the_page_renders_without_script_or_network_with_its_text_and_colours(self):
        page = self.make_page()
        url = pathlib.Path(page).as_uri()
        with open(os.path.join(self.out, "chromium.log"), "w") as log:
            browser = Browser(os.path.join(self.work, "profile"), log)
            try:
                target = next(t for t in browser.call("Target.getTargets")["targetInfos"] if t["type"] == "page")
                browser.session = browser.call("Target.attachToTarget", targetId=target["targetId"],
                                               flatten=True)["sessionId"]
                browser.call("Network.enable")
                browser.call("Page.enable")
                browser.call("Emulation.setScriptExecutionDisabled", value=True)
                browser.call("Emulation.setDeviceMetricsOverride", width=1400, height=1000, deviceScaleFactor=1,
                             mobile=False)
                browser.events.clear()
                browser.call("Page.navigate", url=url)
                browser.wait_for("Page.loadEventFired")
                text = browser.evaluate("document.body.innerText")
                title = browser.evaluate("document.title")
                colours = browser.evaluate(
                    "JSON.stringify(['pass', 'fail'].map(c => Array.from(document.querySelectorAll('td.' + c),"
                    " e => getComputedStyle(e).backgroundColor)))")
                images = browser.evaluate("document.images.length")
                scripts = browser.evaluate("document.scripts.length")
                shot = browser.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
                requests = [event["params"]["request"]["url"] for event in browser.events
                            if event.get("method") == "Network.requestWillBeSent"]
            finally:
                browser.close()
        with open(os.path.join(self.out, "page.png"), "wb") as handle:
            handle.write(base64.b64decode(shot["data"]))
        with open(os.path.join(self.out, "page.txt"), "w", encoding="utf-8") as handle:
            handle.write(text)
        # The text as the browser lays it out: the runs, the counts, the machines and the broken report.
        for wanted in ("PASS-1", "FAIL-2", "NONE-3", "FAIL 0x40000001", "Primary Checksum Signature Not Found",
                       "Test 1: the main volume at 0xFFE00000: the signature at offset 40 reads 0x5856465F",
                       "No results: the module's entry point returned 0x8000000E", "passed: 1", "failed: 2",
                       "no results: 1", "unreadable reports: 1", "ACME Box 5 (serial FAIL-2): failed in",
                       "run-0005.json: cut short", ATTACK):
            self.assertIn(wanted, text)
        self.assertEqual(title, "Boot ROM diagnostics: 4 runs")
        self.assertEqual((images, scripts), (0, 0))
        # Red for failures, green for passes, as rendered.
        passes, failures = json.loads(colours)
        self.assertEqual(len(passes), 5)
        self.assertEqual(len(failures), 4)
        self.assertTrue(all(is_green(colour) for colour in passes), passes)
        self.assertTrue(all(is_red(colour) for colour in failures), failures)
        self.assertEqual(requests, [url])
        self.assertEqual(base64.b64decode(shot["data"])[:8], b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    quiet_unittest.run(__name__)
