"""Closing handshakes with clients that do not play their part: the watchdog closes the TCP
connection once a closing handshake has begun and the client stays silent (time-outs shortened
to 1 s here; the shipped 10 s are tested on their own)."""

import socket
import struct
import time
import unittest

from wsproto.events import CloseConnection, Message, Pong

from wstest import RawClient, Server, closed_with


class SilentClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--close-timeout-ms", "1000", "--ping-interval-ms", "500", "--ping-timeout-ms",
                            "500").started()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, f"server exit status {status}: {cls.server.stderr}"

    def assertAboutOneSecond(self, seconds):
        """`seconds` count from before the step that starts the watchdog: a client that reads late
        cannot then make the wait look shorter than it was."""
        self.assertGreater(seconds, 0.7)
        self.assertLess(seconds, 5)

    def test_server_close_unanswered(self):
        baseline = self.server.idle_sockets()
        start = time.monotonic()
        client = RawClient(self.server.port, target="/close")
        self.assertTrue(closed_with(client.next_message(), 1000))
        client.wait_eof()
        self.assertAboutOneSecond(time.monotonic() - start)
        self.assertLess(self.server.seconds_until_sockets(baseline), 1)
        client.close()

    def test_client_close_without_tcp_close(self):
        baseline = self.server.idle_sockets()
        client = RawClient(self.server.port, target="/echo")
        start = time.monotonic()
        client.send_event(CloseConnection(code=1000))
        self.assertTrue(closed_with(client.next_message(), 1000))
        client.wait_eof()  # the server's half-close; then it waits for ours
        self.server.seconds_until_sockets(baseline)
        self.assertAboutOneSecond(time.monotonic() - start)
        client.close()

    def test_message_too_big_without_tcp_close(self):
        baseline = self.server.idle_sockets()
        client = RawClient(self.server.port, target="/echo")
        start = time.monotonic()
        # Only the header of a masked text frame of 1 MiB + 1 bytes and a little of its payload:
        # the length alone fails the connection, and the client then stays silent.
        client.sock.sendall(b"\x81\xff" + struct.pack("!Q", (1 << 20) + 1) + b"\x01\x02\x03\x04" + b"abc")
        self.assertTrue(closed_with(client.next_message(), 1009))
        client.wait_eof()
        self.server.seconds_until_sockets(baseline)
        self.assertAboutOneSecond(time.monotonic() - start)
        client.close()

    def test_client_that_reads_nothing_is_dropped(self):
        mark = self.server.mark()
        sock_options = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)]
        client = RawClient(self.server.port, target="/echo", socket_options=sock_options)
        client.sock.setblocking(False)
        message = client.ws.send(Message(data="x" * 256 * 1024))
        pending = b""
        last_progress = time.monotonic()
        while time.monotonic() - last_progress < 0.5:
            if not pending:
                pending = message
            try:
                pending = pending[client.sock.send(pending):]
                last_progress = time.monotonic()
            except BlockingIOError:
                time.sleep(0.01)
            except (ConnectionResetError, BrokenPipeError):
                break
        # Keep-alive (0.5 s + 0.5 s) fails it, the close goes unanswered (1 s), the socket closes
        # and the echo's waiting send gives up.
        line = self.server.wait_line("receive ended with error: ", start=mark, timeout=10)
        self.assertIn("closed", line)
        client.close()

    def test_unsolicited_pongs_do_not_keep_a_client_that_reads_nothing(self):
        # The flood's writes back up at a client that reads nothing, and the server's pings wait
        # behind them; the server still reads, and pongs with the payloads its pings would carry
        # ("1", "2", ...) come anyway. Only a ping that went out can be answered, so the keep-alive
        # fails the connection as if no pong had come; a second ping must not start while the
        # first still waits (Beast asserts on that where assertions are on).
        sock_options = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)]
        client = RawClient(self.server.port, target="/flood?n=1000", socket_options=sock_options)
        # Every payload the server's pings of the next 12 s would carry.
        pongs = b"".join(client.ws.send(Pong(payload=str(n).encode())) for n in range(1, 25))
        start = time.monotonic()
        closed = False
        while not closed and time.monotonic() - start < 10:
            try:
                client.sock.sendall(pongs)
            except (ConnectionResetError, BrokenPipeError):
                closed = True
            time.sleep(0.05)
        self.assertTrue(closed, "pongs for pings that never went out kept the connection open")
        client.close()
        self.assertIsNone(self.server.process.poll(), self.server.stderr)
        self.assertEqual(self.server.idle_sockets(), 1)

if __name__ == "__main__":
    unittest.main(argv=[__file__])
