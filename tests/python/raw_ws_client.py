"""A WebSocket client on a raw socket, driven by wsproto, for what a library client will not do:
it sends only what a test tells it (hand-built requests and frames) and answers no pings and no
close frames by itself."""

import collections
import socket
import time

from wsproto import ConnectionType, WSConnection
from wsproto.events import AcceptConnection, BytesMessage, Request, TextMessage


class RawWsClient:
    """`timeout` bounds the connect; `read_timeout` is the wait of a read that names none (the
    opening handshake's answer included)."""

    def __init__(self, host, port, target, extensions=(), timeout=10, read_timeout=10, socket_options=()):
        self.read_timeout = read_timeout
        self.sock = socket.socket()
        # Set before the connect: buffer sizes, for one, take effect only then.
        for option in socket_options:
            self.sock.setsockopt(*option)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.events = collections.deque()
        self.eof = False
        self.send_event(Request(host=f"{host}:{port}", target=target, extensions=list(extensions)))
        accepted = self.next_event()
        if not isinstance(accepted, AcceptConnection):
            raise AssertionError(f"handshake not accepted: {accepted}")
        self.accepted = accepted

    def _timeout(self, timeout):
        return self.read_timeout if timeout is None else timeout

    def send_event(self, event):
        self.sock.sendall(self.ws.send(event))

    def next_event(self, timeout=None):
        self.sock.settimeout(self._timeout(timeout))
        while not self.events:
            self.events.extend(self.ws.events())
            if self.events:
                break
            if self.eof:
                raise EOFError("connection closed")
            data = self.sock.recv(1 << 20)
            if not data:
                self.eof = True
                self.ws.receive_data(None)
            else:
                self.ws.receive_data(data)
        return self.events.popleft()

    def next_message(self, timeout=None):
        """The next whole message; any other event is returned as it is."""
        parts = []
        while True:
            event = self.next_event(timeout)
            if not isinstance(event, (TextMessage, BytesMessage)):
                return event
            parts.append(event.data)
            if event.message_finished:
                return "".join(parts) if isinstance(event, TextMessage) else b"".join(parts)

    def wait_for(self, kind, timeout=None):
        """The next event of type `kind`; events of other types are dropped."""
        while True:
            event = self.next_event(timeout)
            if isinstance(event, kind):
                return event

    def wait_eof(self, timeout=None):
        """Seconds until the server closes the TCP connection, reading (and dropping) what comes."""
        start = time.monotonic()
        self.sock.settimeout(self._timeout(timeout))
        while self.sock.recv(65536):
            pass
        return time.monotonic() - start

    def close(self):
        self.sock.close()
