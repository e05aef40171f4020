"""Connections that begin a message and never finish it hold the connector's shared read budget
(32 MiB) with the shipped settings. Each of 40 sends a compressed first frame that inflates to
nearly 1 MiB (about 1 KiB on the wire) and answers every ping. Two clients then send a ping
request of 65,793 bytes (just beyond what is read without asking for room) and one of 1 MiB:
both get their pongs once the stalled messages' 20 s deadline has passed and stay open, and every
stalled connection is closed with 1008. Takes about 45 s."""

import asyncio
import struct
import threading
import time
import unittest
import zlib

from wsproto.connection import ConnectionState
from wsproto.events import CloseConnection, Ping
from wsproto.extensions import PerMessageDeflate

import e2e_support as e2e
from client import Client
from raw_ws_client import RawWsClient
from tcp_queues import tcp_queues

e2e.enter_own_network()
PROGRAMS = e2e.programs()

MIB = 1 << 20
STALLED = 40
DEADLINE_SECONDS = 20


def compressed_unfinished_frame(size):
    """A compressed text frame of `size` inflated bytes that begins a message and does not end it
    (masked with a zero key)."""
    deflate = zlib.compressobj(wbits=-15)
    payload = deflate.compress(b"s" * size) + deflate.flush(zlib.Z_SYNC_FLUSH)
    assert len(payload) < 1 << 16
    return bytes([0x40 | 0x1, 0x80 | 126]) + struct.pack("!H", len(payload)) + b"\0\0\0\0" + payload


class StalledClient:
    def __init__(self):
        self.client = RawWsClient(e2e.HOST, e2e.PORT, "/kvbrp", extensions=[PerMessageDeflate()],
                                  timeout=e2e.TIMEOUT, read_timeout=e2e.TIMEOUT)
        self.client.sock.sendall(compressed_unfinished_frame(MIB - 64))
        self.pings = 0
        self.close_code = None
        self.closed_at = None
        self.thread = threading.Thread(target=self._answer, daemon=True)
        self.thread.start()

    def _answer(self):
        try:
            while True:
                event = self.client.next_event(timeout=120)
                if isinstance(event, Ping) and self.client.ws.state == ConnectionState.OPEN:
                    self.client.send_event(event.response())
                    self.pings += 1
                elif isinstance(event, CloseConnection):
                    self.close_code, self.closed_at = event.code, time.monotonic()
                    self.client.send_event(event.response())
                    return
        except (EOFError, OSError):
            pass

    def read_by_connector(self):
        queues = tcp_queues(e2e.PORT, self.client.sock.getsockname()[1])
        return queues is not None and queues[1] == 0

    def close(self):
        self.client.close()
        self.thread.join(timeout=5)


def ping_request(size):
    head = '{"type": "ping", "pad": "'
    return head + "p" * (size - len(head) - 2) + '"}'


class StalledMessages(unittest.IsolatedAsyncioTestCase):
    async def test_stalled_messages_are_closed_at_their_deadline_and_waiting_pings_answered(self):
        with e2e.ServingConnector(PROGRAMS, 1) as (_, connector):
            stalled = [StalledClient() for _ in range(STALLED)]
            try:
                while not all(client.read_by_connector() for client in stalled):
                    await asyncio.sleep(0.05)
                began = time.monotonic()

                async def waiting(size, compression):
                    client = await Client.open(connector.log, compression=compression, ping_interval=None,
                                               max_size=None)
                    self.assertEqual(await client.ask(ping_request(size), timeout=3 * DEADLINE_SECONDS), e2e.PONG)
                    answered = time.monotonic() - began
                    # Open still, and served at once now.
                    self.assertEqual(await client.ask({"type": "ping"}), e2e.PONG)
                    await client.close()
                    return answered

                answered = await asyncio.gather(waiting(65793, None), waiting(MIB, "deflate"))
                for client in stalled:
                    await asyncio.to_thread(client.thread.join, 3 * DEADLINE_SECONDS)
                codes = [client.close_code for client in stalled]
                first_close = min(client.closed_at for client in stalled if client.closed_at) - began
                print(f"\npongs after {answered[0]:.1f} s and {answered[1]:.1f} s; first stalled connection "
                      f"closed after {first_close:.1f} s; pings the stalled ones answered: "
                      f"{sum(client.pings for client in stalled)}", flush=True)
                self.assertEqual(codes, [1008] * STALLED)
                connector.assert_running()
            finally:
                for client in stalled:
                    client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
