#!/usr/bin/env python3
"""Tests of the runner's debugger-stub client against a stand-in stub: the
packets it sends, the answers it takes or refuses, and the time limit on every
reply. Silent on success; prints the failures otherwise."""

import socket
import time
import unittest

from emulator import gdb_stub
from tests.emulator import quiet_unittest
from tests.support import fake_gdb_stub


class Framing(unittest.TestCase):
    """A packet is '$', its body, '#' and two hexadecimal digits of its byte sum modulo 256."""

    def test_frame(self):
        self.assertEqual(gdb_stub.frame(b"OK"), b"$OK#9a")  # 0x4F + 0x4B
        self.assertEqual(gdb_stub.frame(b""), b"$#00")
        self.assertEqual(gdb_stub.frame(b"?"), b"$?#3f")


class Requests(unittest.TestCase):
    """The client's side of stop, write, read and detach."""

    def _stub(self, **options):
        """Returns a stand-in stub that is closed after the test."""
        stub = fake_gdb_stub.FakeStub(**options)
        self.addCleanup(stub.close)
        return stub

    def test_write_read_and_detach(self):
        fake = self._stub()
        data = bytes(range(256)) * 10  # 2560 bytes: three packets of at most 1024
        with gdb_stub.Stub(fake.port) as stub:
            stub.stop()
            stub.write(0xFFFFF000, data)
            self.assertEqual(stub.read(0xFFFFF000, len(data)), data)
            stub.detach()
        self.assertEqual(fake.read(0xFFFFF000, len(data)), data)
        writes = [body.split(b":")[0] for body in fake.packets if body.startswith(b"M")]
        self.assertEqual(writes, [b"Mfffff000,400", b"Mfffff400,400", b"Mfffff800,200"])
        self.assertEqual(fake.packets[0], b"?")
        self.assertEqual(fake.packets[-1], b"D")

    def test_stop_replies_that_come_unasked_are_passed_over(self):
        # A stop reply sent between a request and its answer, as QEMU sends one when it stops.
        def answer(body):
            if body.startswith(b"M"):
                return b"$T05thread:01;#07$OK#9a"
            return None
        fake = self._stub(answer=answer)
        with gdb_stub.Stub(fake.port) as stub:
            stub.stop()
            stub.write(0x1000, b"\x01\x02")

    def test_a_damaged_packet_is_refused_and_the_next_good_one_taken(self):
        def answer(body):
            return b"$E01#00$OK#9a" if body.startswith(b"M") else None
        fake = self._stub(answer=answer)
        with gdb_stub.Stub(fake.port) as stub:
            stub.write(0x1000, b"\x01")

    def test_refusals_and_silence_end_with_a_stub_error(self):
        # Answers are awaited with the usual limit, so that a busy machine's late answer is still taken;
        # silence with a short one, which must end the wait well before the usual limit would.
        rows = [
            ("write refused", lambda body: b"$E14#aa" if body.startswith(b"M") else None, "was refused (E14)",
             gdb_stub.REPLY_SECONDS),
            ("read refused", lambda body: b"$E14#aa" if body.startswith(b"m") else None, "was refused (E14)",
             gdb_stub.REPLY_SECONDS),
            ("no answer", lambda body: b"" if body.startswith(b"M") else None, "did not answer within", 0.5),
            ("a wrong answer", lambda body: b"$ZZ#b4" if body.startswith(b"M") else None, "answered b'ZZ'",
             gdb_stub.REPLY_SECONDS),
        ]
        for name, answer, wanted, seconds in rows:
            with self.subTest(name):
                fake = self._stub(answer=answer)
                began = time.monotonic()
                with gdb_stub.Stub(fake.port, reply_seconds=seconds) as stub:
                    with self.assertRaises(gdb_stub.StubError) as failure:
                        stub.write(0x1000, b"\x01")
                        stub.read(0x1000, 1)
                self.assertIn(wanted, str(failure.exception))
                self.assertLess(time.monotonic() - began, gdb_stub.REPLY_SECONDS)

    def test_a_closed_connection_ends_with_a_stub_error(self):
        fake = self._stub(answer=lambda body: fake_gdb_stub.FakeStub.CLOSE, greeting=None)
        with gdb_stub.Stub(fake.port, reply_seconds=2) as stub:
            with self.assertRaises(gdb_stub.StubError) as failure:
                stub.stop()
        self.assertIn("closed the connection", str(failure.exception))

    def test_no_stub_on_the_port(self):
        listener = gdb_stub.listening_socket()
        port = listener.getsockname()[1]
        listener.close()
        with self.assertRaises(gdb_stub.StubError) as failure:
            gdb_stub.Stub(port)
        self.assertIn("cannot connect", str(failure.exception))


class Ports(unittest.TestCase):
    """Each run's stub has a port of its own, and none is left open once the socket is closed."""

    def test_ports_side_by_side_differ_and_are_released(self):
        listeners = [gdb_stub.listening_socket() for _ in range(4)]
        ports = [listener.getsockname()[1] for listener in listeners]
        self.assertEqual(len(set(ports)), 4)
        for listener in listeners:
            self.assertEqual(listener.getsockname()[0], "127.0.0.1")
            options = gdb_stub.qemu_options(listener)
            self.assertIn("fd=%d" % listener.fileno(), options[1])
            self.assertEqual(options[2:], ["-gdb", "chardev:gdbstub"])
            listener.close()
        for port in ports:
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()


if __name__ == "__main__":
    quiet_unittest.run(__name__)
