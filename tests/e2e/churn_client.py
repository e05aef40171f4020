"""A fast client for churn tests: each cycle connects, opens the WebSocket, subscribes to one board,
waits for the board's update and disconnects, in one of four ways. Raw sockets and hand-made frames,
so that thousands of cycles take seconds; several threads run cycles side by side."""

import socket
import struct
import threading

KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
MASK = b"\x37\xfa\x21\x3d"


def handshake(host, port, deflate):
    lines = [
        "GET /kvbrp HTTP/1.1", f"Host: {host}:{port}", "Upgrade: websocket", "Connection: Upgrade",
        f"Sec-WebSocket-Key: {KEY.decode()}", "Sec-WebSocket-Version: 13",
    ]
    if deflate:
        lines.append("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def masked_frame(opcode, payload):
    """One final client frame: masked, as a client must send it."""
    length = len(payload)
    if length < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    else:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    body = bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))
    return header + MASK + body


class Stream:
    """Reads a socket for HTTP answers and server frames."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buffer += data

    def take(self, count):
        while len(self.buffer) < count:
            self._more()
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def header(self):
        while (end := self.buffer.find(b"\r\n\r\n")) < 0:
            self._more()
        head, self.buffer = self.buffer[:end], self.buffer[end + 4:]
        return head.decode("latin-1")

    def frame(self):
        """(opcode, payload, compressed) of the next server frame."""
        first, second = self.take(2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self.take(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self.take(8))
        return first & 0x0F, self.take(length), bool(first & 0x40)


# How a cycle ends: with the closing handshake, or aborted by a TCP close or a reset.
CLOSE, ABORT_FIN, ABORT_RST = "close", "fin", "rst"


def way_of(index):
    """A third of the cycles aborted (half of those by a reset), every other one with deflate."""
    way = (CLOSE, CLOSE, ABORT_FIN, CLOSE, CLOSE, ABORT_RST)[index % 6]
    return way, index % 2 == 0


def cycle(host, port, subscribe, deflate, way, timeout):
    """One cycle; raises on anything unexpected."""
    sock = socket.create_connection((host, port), timeout=timeout)
    try:
        stream = Stream(sock)
        sock.sendall(handshake(host, port, deflate))
        answer = stream.header()
        if not answer.startswith("HTTP/1.1 101"):
            raise AssertionError(f"handshake refused: {answer!r}")
        if deflate != ("permessage-deflate" in answer):
            raise AssertionError(f"deflate {deflate} not answered in kind: {answer!r}")
        sock.sendall(masked_frame(0x1, subscribe))
        opcode, payload, compressed = stream.frame()
        if opcode != 0x1 or not (compressed or b'"boardUpdate"' in payload):
            raise AssertionError(f"expected the board's update, got opcode {opcode}: {payload[:80]!r}")
        if way == CLOSE:
            sock.sendall(masked_frame(0x8, struct.pack("!H", 1000)))
            while (frame := stream.frame())[0] != 0x8:
                pass
            if frame[1][:2] != struct.pack("!H", 1000):
                raise AssertionError(f"close answered with {frame[1]!r}")
        elif way == ABORT_RST:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        sock.close()


def run_cycles(host, port, subscribe, first, count, threads=4, timeout=30):
    """Runs cycles first .. first + count - 1 on `threads` threads; returns the errors met."""
    errors = []
    lock = threading.Lock()
    indices = iter(range(first, first + count))

    def work():
        while True:
            with lock:
                index = next(indices, None)
            if index is None:
                return
            way, deflate = way_of(index)
            try:
                cycle(host, port, subscribe, deflate, way, timeout)
            except Exception as error:  # collected and reported by the caller
                with lock:
                    errors.append(f"cycle {index} ({way}, deflate {deflate}): {error!r}")

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return errors
