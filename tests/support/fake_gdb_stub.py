"""A stand-in for QEMU's debugger stub, for the runner's tests: it serves one
connection on a loopback port in a thread, keeps a memory of its own that 'M'
writes and 'm' reads, and can be told to answer late, wrongly or not at all."""

import socket
import threading


def _checksum(body):
    """Returns a packet body's checksum."""
    return sum(body) & 0xFF


class FakeStub:
    """One connection's worth of stub. `answer(body)` may replace the reply to a packet: return bytes to
    send as they stand (framing included), CLOSE to close the connection, or None for the usual answer."""

    CLOSE = object()

    def __init__(self, answer=None, greeting=b"$T02thread:01;#04"):
        self.memory = {}
        self.packets = []
        self.answer = answer or (lambda body: None)
        self.greeting = greeting
        self.running = True
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        """Stops serving and closes the port; a thread still waiting for a connection is woken."""
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(timeout=5)

    def _serve(self):
        """Accepts one connection and answers its packets until either side closes it."""
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            try:
                self._answer_all(connection)
            except OSError:
                pass

    def _answer_all(self, connection):
        """Answers the packets that arrive on the connection until it closes."""
        # QEMU stops the machine when a debugger connects and says so unasked.
        if self.greeting:
            connection.sendall(self.greeting)
        buffer = b""
        while True:
            data = connection.recv(4096)
            if not data:
                return
            buffer += data
            while True:
                buffer = buffer.lstrip(b"+-\x03")
                start, end = buffer.find(b"$"), buffer.find(b"#")
                if start < 0 or end < 0 or len(buffer) < end + 3:
                    break
                body = buffer[start + 1:end]
                buffer = buffer[end + 3:]
                self.packets.append(body)
                connection.sendall(b"+")
                reply = self.answer(body)
                if reply is FakeStub.CLOSE:
                    return
                if reply is None:
                    reply = self._frame(self._reply(body))
                if reply:
                    connection.sendall(reply)

    @staticmethod
    def _frame(body):
        """Returns the body framed as a packet."""
        return b"$" + body + b"#%02x" % _checksum(body)

    def _reply(self, body):
        """Returns the usual answer to a packet."""
        if body == b"?":
            return b"T05thread:01;"
        if body.startswith(b"M"):
            where, data = body[1:].split(b":", 1)
            address, length = (int(x, 16) for x in where.split(b","))
            data = bytes.fromhex(data.decode())
            if len(data) != length:
                return b"E01"
            for offset, byte in enumerate(data):
                self.memory[address + offset] = byte
            return b"OK"
        if body.startswith(b"m"):
            address, length = (int(x, 16) for x in body[1:].split(b","))
            return bytes(self.memory.get(address + i, 0xFF) for i in range(length)).hex().encode()
        if body == b"D":
            return b"OK"
        return b""

    def read(self, address, length):
        """Returns what the memory holds at an address (0xFF where nothing was written)."""
        return bytes(self.memory.get(address + i, 0xFF) for i in range(length))
