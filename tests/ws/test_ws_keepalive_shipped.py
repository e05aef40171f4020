"""The shipped time-outs, waited for in full (about 45 s, all cases at once): a ping 20 s after
the connection opened and 1011 20 s later for a client that answers none, a client that answers
stays, the 10 s handshake deadline, the 10 s wait for an unanswered close."""

import asyncio
import concurrent.futures
import socket
import time
import unittest

import websockets
from wsproto.events import CloseConnection, Ping

from wstest import HOST, RawClient, Server, closed_with


# Times count from before the connect, which comes before the server starts each of its waits.
def silent_client(port):
    start = time.monotonic()
    client = RawClient(port, target="/echo", timeout=60)
    ping = client.wait_for(Ping, timeout=60)
    pinged = time.monotonic()
    close = client.wait_for(CloseConnection, timeout=60)
    closed = time.monotonic()
    client.close()
    return pinged - start, closed - pinged, close.code


def answering_client(port):
    async def run():
        async with websockets.connect(f"ws://{HOST}:{port}/echo", ping_interval=None) as ws:
            await asyncio.sleep(45)
            await ws.send("still here")
            return await asyncio.wait_for(ws.recv(), 5)
    return asyncio.run(run())


def silent_handshake(port):
    start = time.monotonic()
    with socket.create_connection((HOST, port), timeout=60) as sock:
        assert sock.recv(4096) == b""
        return time.monotonic() - start


def silent_at_close(port):
    start = time.monotonic()
    client = RawClient(port, target="/close", timeout=60)
    assert closed_with(client.next_message(), 1000)
    client.wait_eof(timeout=60)
    client.close()
    return time.monotonic() - start


class ShippedTimeouts(unittest.TestCase):
    def test_shipped_time_outs(self):
        server = Server().started()
        try:
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                silent = pool.submit(silent_client, server.port)
                answering = pool.submit(answering_client, server.port)
                handshake = pool.submit(silent_handshake, server.port)
                close = pool.submit(silent_at_close, server.port)
                until_ping, until_close, code = silent.result()
                self.assertGreater(until_ping, 19.5)
                self.assertLess(until_ping, 23)
                self.assertGreater(until_close, 19.5)
                self.assertLess(until_close, 23)
                self.assertEqual(code, 1011)
                self.assertEqual(answering.result(), "still here")
                self.assertGreater(handshake.result(), 9.5)
                self.assertLess(handshake.result(), 13)
                self.assertGreater(close.result(), 9.5)
                self.assertLess(close.result(), 13)
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.stderr)


if __name__ == "__main__":
    unittest.main(argv=[__file__])
