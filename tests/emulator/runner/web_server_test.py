#!/usr/bin/env python3
"""Tests of the network runs' web server (nginx with the project's configuration) on 127.0.0.1: what
it serves, which uploads it takes and refuses, and that it is stopped however its block ends. The
expected statuses are HTTP's own (RFC 9110): 201 Created for a new file, 409 Conflict for one that
is there, 403 Forbidden for what is not allowed. Silent on success; prints the failures otherwise."""

import http.client
import os
import signal
import socket
import stat
import tempfile
import unittest

from emulator import runner
from emulator.runner import web_server
from tests.emulator import quiet_unittest


def request(server, method, path, body=None):
    """Sends one request to the server on this machine; returns (status, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        connection.request(method, path, body=body)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


@unittest.skipIf(web_server.nginx_program() is None, "nginx is not installed (scripts/setup.sh installs it)")
class Serving(unittest.TestCase):
    """One server per test in a folder whose path holds a space and a comma."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="web server, ")
        self.server = web_server.WebServer(os.path.join(self.scratch.name, "the server"))
        os.makedirs(self.server.site)
        with open(os.path.join(self.server.site, "diags.img"), "wb") as handle:
            handle.write(b"\xeb\x3c\x90" + bytes(509))
        self.server.start()

    def tearDown(self):
        self.server.stop()
        self.scratch.cleanup()

    def test_serves_the_image_as_an_efi_disk_image_on_the_loopback_only(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        connection.request("GET", "/diags.img")
        answer = connection.getresponse()
        self.assertEqual((answer.status, answer.getheader("Content-Type"), len(answer.read())),
                         (200, "application/vnd.efi-img", 512))
        connection.close()
        with open(os.path.join(self.server.folder, "listen.conf"), encoding="ascii") as handle:
            self.assertEqual(handle.read(), "listen 127.0.0.1:%d;\n" % self.server.port)
        self.assertEqual(self.server.guest_url("diags.img"), "http://10.0.2.2:%d/diags.img" % self.server.port)

    def test_a_report_is_taken_once_and_kept_as_sent(self):
        body = b'{"tests": []}\n'
        self.assertEqual(request(self.server, "PUT", "/reports/SN-1_20270103-101500-run-0001.json", body)[0], 201)
        self.assertEqual(request(self.server, "PUT", "/reports/SN-1_20270103-101500-run-0001.json", b"other")[0],
                         409)
        with open(os.path.join(self.server.reports, "SN-1_20270103-101500-run-0001.json"), "rb") as handle:
            self.assertEqual(handle.read(), body)

    def test_refuses_what_is_not_one_report_in_the_reports_folder(self):
        rows = [("PUT", "/diags.img"), ("PUT", "/reports/a.efi"), ("PUT", "/reports/sub/a.txt"),
                ("PUT", "/reports/../a.txt"), ("PUT", "/reports/%2e%2e/a.txt"), ("PUT", "/reports/.hidden.txt"),
                ("PUT", "/a.txt"), ("DELETE", "/reports/a.txt"), ("MKCOL", "/reports/sub/"),
                ("GET", "/reports/a.txt"), ("PUT", "/reports/" + "a" * 130 + ".txt")]
        before = sorted(os.listdir(self.server.site))
        for method, path in rows:
            with self.subTest(method=method, path=path):
                status = request(self.server, method, path, b"x" if method == "PUT" else None)[0]
                self.assertIn(status, (400, 403, 404, 405), "%s %s" % (method, path))
        self.assertEqual(sorted(os.listdir(self.server.site)), before)
        self.assertEqual(os.listdir(self.server.reports), [])
        self.assertEqual(os.listdir(os.path.dirname(self.server.folder)), ["the server"])

    def test_a_report_larger_than_a_mebibyte_is_refused(self):
        self.assertEqual(request(self.server, "PUT", "/reports/big.txt", b"x" * (1024 * 1024 + 1))[0], 413)
        self.assertEqual(os.listdir(self.server.reports), [])

    def test_a_read_only_reports_folder_refuses_the_upload(self):
        os.chmod(self.server.reports, stat.S_IRUSR | stat.S_IXUSR)
        try:
            status = request(self.server, "PUT", "/reports/a.txt", b"x")[0]
        finally:
            os.chmod(self.server.reports, stat.S_IRWXU)
        self.assertGreaterEqual(status, 400)
        self.assertEqual(os.listdir(self.server.reports), [])


@unittest.skipIf(web_server.nginx_program() is None, "nginx is not installed (scripts/setup.sh installs it)")
class Stopping(unittest.TestCase):
    """The server does not outlive its block, however the block ends."""

    def test_stopped_when_the_block_ends_or_fails_or_is_interrupted(self):
        for ending in (None, runner.RunError("boot failed"), KeyboardInterrupt(), runner.Stopped("SIGTERM")):
            with self.subTest(ending=ending), tempfile.TemporaryDirectory() as scratch:
                server = web_server.WebServer(os.path.join(scratch, "server"))
                try:
                    with server:
                        port, process = server.port, server.process
                        self.assertTrue(web_server.listening(port))
                        if ending is not None:
                            raise ending
                except (runner.RunError, KeyboardInterrupt, runner.Stopped):
                    pass
                self.assertIsNotNone(process.poll())
                self.assertIsNone(server.process)
                self.assertFalse(web_server.listening(port))

    def test_a_signal_that_lands_while_it_starts_is_taken_after_it_is_in_hand(self):
        previous = signal.signal(signal.SIGTERM, runner.outcome.raise_stopped)
        try:
            with tempfile.TemporaryDirectory() as scratch:
                server = web_server.WebServer(os.path.join(scratch, "server"))
                real_popen = web_server.subprocess.Popen

                def popen_then_signal(*args, **kwargs):
                    os.kill(os.getpid(), signal.SIGTERM)
                    return real_popen(*args, **kwargs)
                web_server.subprocess.Popen = popen_then_signal
                try:
                    with self.assertRaises(runner.Stopped):
                        with server:
                            pass
                finally:
                    web_server.subprocess.Popen = real_popen
                    server.stop()
                self.assertIsNone(server.process)
        finally:
            signal.signal(signal.SIGTERM, previous)

    def test_a_taken_port_is_passed_over(self):
        with socket.socket() as taken, tempfile.TemporaryDirectory() as scratch:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            ports = iter([taken.getsockname()[1]])
            real_free_port = web_server.free_port
            web_server.free_port = lambda: next(ports, None) or real_free_port()
            try:
                with web_server.WebServer(os.path.join(scratch, "server")) as server:
                    self.assertNotEqual(server.port, taken.getsockname()[1])
                    self.assertEqual(request(server, "PUT", "/reports/a.txt", b"x")[0], 201)
            finally:
                web_server.free_port = real_free_port

    def test_no_nginx_is_a_clear_error(self):
        real = web_server.nginx_program
        web_server.nginx_program = lambda: None
        try:
            with tempfile.TemporaryDirectory() as scratch:
                with self.assertRaisesRegex(runner.RunError, "scripts/setup.sh installs nginx"):
                    web_server.WebServer(os.path.join(scratch, "server")).start()
        finally:
            web_server.nginx_program = real


if __name__ == "__main__":
    quiet_unittest.run(__name__)
