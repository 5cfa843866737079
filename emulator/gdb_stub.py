"""The few packets of the debugger's remote protocol that laying bytes into a
stopped emulator needs: stop the machine, write memory ('M'), read it back
('m'), and detach, which lets the machine go on. Every reply has a time limit.

The listening socket is made here and handed to QEMU as a file descriptor, so
the port is free by construction and two runs side by side never share one."""

import socket
import time

REPLY_SECONDS = 5.0
# QEMU's stub takes packets of up to 4096 characters; a write of 1024 bytes is 2048 hex digits.
WRITE_CHUNK = 1024


class StubError(Exception):
    """The debugger stub did not answer in time, or refused a request."""


def listening_socket():
    """Returns a TCP socket listening on a free port of the loopback address, to be passed to QEMU."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
    except OSError:
        listener.close()
        raise
    return listener


def qemu_options(listener):
    """Returns the QEMU options that serve the debugger stub on the listening socket."""
    return ["-chardev", "socket,id=gdbstub,fd=%d,server=on,wait=off,nodelay=on" % listener.fileno(),
            "-gdb", "chardev:gdbstub"]


def _checksum(body):
    """Returns a packet body's checksum: the sum of its bytes modulo 256."""
    return sum(body) & 0xFF


def frame(body):
    """Returns a packet body framed as '$body#xx'."""
    return b"$" + body + b"#%02x" % _checksum(body)


class Stub:
    """One connection to the stub. Use as a context manager; the connection is closed on the way out."""

    def __init__(self, port, reply_seconds=REPLY_SECONDS):
        self.reply_seconds = reply_seconds
        self.buffer = b""
        try:
            self.connection = socket.create_connection(("127.0.0.1", port), timeout=reply_seconds)
        except OSError as error:
            raise StubError("cannot connect to the debugger stub on port %d: %s" % (port, error)) from None
        # Each request waits for its answer, so nothing is gained by holding small packets back.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.connection.close()

    def _receive(self, deadline):
        """Reads more bytes into the buffer before the deadline; raises StubError when none come."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise StubError("the debugger stub did not answer within %.0f s" % self.reply_seconds)
        self.connection.settimeout(remaining)
        try:
            data = self.connection.recv(4096)
        except socket.timeout:
            raise StubError("the debugger stub did not answer within %.0f s" % self.reply_seconds) from None
        except OSError as error:
            raise StubError("the debugger stub's connection failed: %s" % error) from None
        if not data:
            raise StubError("the debugger stub closed the connection")
        self.buffer += data

    def _packet(self, deadline):
        """Returns the body of the next well-framed packet, acknowledging it; acknowledgements and
        damaged packets are passed over."""
        while True:
            start = self.buffer.find(b"$")
            end = self.buffer.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self.buffer) >= end + 3:
                body = self.buffer[start + 1:end]
                sent = self.buffer[end + 1:end + 3]
                self.buffer = self.buffer[end + 3:]
                good = sent.lower() == b"%02x" % _checksum(body)
                self.connection.sendall(b"+" if good else b"-")
                if good:
                    return body
                continue
            self._receive(deadline)

    def request(self, body, wanted):
        """Sends a packet and returns the first reply that `wanted` accepts, within the time limit. Stop
        replies that arrive while another answer is awaited are passed over."""
        deadline = time.monotonic() + self.reply_seconds
        self.connection.sendall(frame(body))
        while True:
            reply = self._packet(deadline)
            if wanted(reply):
                return reply
            if reply[:1] in (b"T", b"S"):
                continue
            raise StubError("the debugger stub answered %r to %r" % (reply[:40], body[:40]))

    def stop(self):
        """Stops the machine (QEMU stops it when the debugger connects; the interrupt makes sure) and
        waits for the stop reply."""
        self.connection.sendall(b"\x03")
        self.request(b"?", lambda reply: reply[:1] in (b"T", b"S"))

    def write(self, address, data):
        """Writes the bytes at a guest address, in packets of WRITE_CHUNK bytes."""
        for offset in range(0, len(data), WRITE_CHUNK):
            chunk = data[offset:offset + WRITE_CHUNK]
            body = b"M%x,%x:" % (address + offset, len(chunk)) + chunk.hex().encode("ascii")
            reply = self.request(body, lambda reply: reply == b"OK" or reply[:1] == b"E")
            if reply != b"OK":
                raise StubError("writing %d bytes at 0x%08X was refused (%s)" % (
                    len(chunk), address + offset, reply.decode("latin-1")))

    def read(self, address, length):
        """Returns the bytes at a guest address, read in packets of WRITE_CHUNK bytes."""
        data = b""
        for offset in range(0, length, WRITE_CHUNK):
            count = min(WRITE_CHUNK, length - offset)
            reply = self.request(b"m%x,%x" % (address + offset, count),
                                 lambda reply: reply[:1] == b"E" or len(reply) == 2 * count)
            if reply[:1] == b"E":
                raise StubError("reading %d bytes at 0x%08X was refused (%s)" % (
                    count, address + offset, reply.decode("latin-1")))
            data += bytes.fromhex(reply.decode("ascii"))
        return data

    def detach(self):
        """Detaches, which lets the machine go on, and waits for the stub's OK."""
        self.request(b"D", lambda reply: reply == b"OK" or reply[:1] == b"E")
