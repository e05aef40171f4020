"""Shared pieces of the WebSocket server's client tests: the test server process, raw HTTP
exchanges and a wsproto client over a raw socket (for hand-built frames and for a client that
answers no pings)."""

import email.utils
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from wsproto.events import CloseConnection

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

import raw_http  # noqa: E402
from raw_ws_client import RawWsClient  # noqa: E402

HOST = "127.0.0.1"
SERVER = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("WS_TEST_SERVER", "")


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


class Server:
    """The test server on a free port; its output lines are collected as they come."""

    def __init__(self, *options, port=None):
        self.port = port or free_port()
        self.process = subprocess.Popen([SERVER, str(self.port), *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.stderr = ""
        self.readers = [threading.Thread(target=self._collect, daemon=True),
                        threading.Thread(target=self._collect_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _collect(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # the end
            self.changed.notify_all()

    def _collect_stderr(self):
        self.stderr = self.process.stderr.read()

    def wait_line(self, prefix, timeout=10, start=0):
        """The first line from index `start` on that begins with `prefix`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines[start:]:
                    if line is not None and line.startswith(prefix):
                        return line
                if None in self.lines:
                    raise AssertionError(f"server ended without a line {prefix!r}: {self.lines}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line {prefix!r} within {timeout} s: {self.lines}")
                self.changed.wait(left)

    def mark(self):
        with self.changed:
            return len(self.lines)

    def open_sockets(self):
        """How many sockets the server process holds open now (the listening one included)."""
        fd_dir = f"/proc/{self.process.pid}/fd"
        count = 0
        for name in os.listdir(fd_dir):
            try:
                count += os.readlink(os.path.join(fd_dir, name)).startswith("socket:")
            except FileNotFoundError:
                pass
        return count

    def seconds_until_sockets(self, count, timeout=10):
        """Seconds until the server holds at most `count` sockets."""
        start = time.monotonic()
        while self.open_sockets() > count:
            if time.monotonic() - start > timeout:
                raise AssertionError(f"the server kept {self.open_sockets()} sockets for {timeout} s")
            time.sleep(0.02)
        return time.monotonic() - start

    def idle_sockets(self):
        """Waits until only the listening socket is open and returns that count."""
        self.seconds_until_sockets(1)
        return 1

    def started(self):
        self.wait_line("listening on")
        return self

    def stop(self):
        """Ends the server as a user would and returns its exit status (sanitizer reports fail it)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        for reader in self.readers:
            reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()
        return status


def http_exchange(port, request, timeout=5):
    """Sends raw request bytes to the test server: (status, headers, body), see raw_http."""
    return raw_http.http_exchange(HOST, port, request, timeout)


def upgrade_request(target="/echo", *, drop=(), extra=(), method="GET", version="1.1"):
    """A valid opening handshake request, minus the `drop` headers, plus `extra` (name, value) pairs."""
    fields = [("Host", HOST), ("Upgrade", "websocket"), ("Connection", "Upgrade"),
              ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="), ("Sec-WebSocket-Version", "13")]
    fields = [f for f in fields if f[0] not in drop] + list(extra)
    text = f"{method} {target} HTTP/{version}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields) + "\r\n"
    return text.encode("latin-1")


def check_plain_text_answer(test, headers, body):
    """The headers every refusal carries."""
    for name in ("date", "server", "content-length", "content-type", "connection"):
        test.assertIn(name, headers)
    test.assertEqual(headers["content-type"], ["text/plain"])
    test.assertEqual(headers["connection"], ["close"])
    test.assertEqual(headers["content-length"], [str(len(body))])
    parsed = email.utils.parsedate_to_datetime(headers["date"][0])
    test.assertLess(abs(time.time() - parsed.timestamp()), 60)
    test.assertTrue(headers["date"][0].endswith(" GMT"))


class RawClient(RawWsClient):
    """A raw client of the test server (see RawWsClient)."""

    def __init__(self, port, target="/echo", extensions=(), timeout=10, socket_options=()):
        super().__init__(HOST, port, target, extensions, timeout=timeout, read_timeout=10,
                         socket_options=socket_options)


def closed_with(event, code):
    return isinstance(event, CloseConnection) and event.code == code
