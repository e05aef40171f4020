"""Unsolicited pongs from a client that blocks the connector's writes, with the shipped keep-alive
values. The client stops reading and sends ping requests in batches while the connector's socket
still takes all their replies; the rest of the last batch then waits in the connector's own queue,
under its output limit, and the connector still reads. The keep-alive ping sent 20 s after the
handshake waits behind that queue. The client then sends pongs "1", "2", "3" every second, the
payloads the connector's pings carry. Only a pong of a ping that has gone out ends the wait, so
the connector fails the connection 20 s after that ping (1011; the close frame cannot go out
either, so the closing time-out closes the socket). Then the connector runs on, serves a new
client, and has released the connection: its descriptors are as before and its forwarding has
ended. Slow by nature (about 50 s)."""

import asyncio
import socket
import time
import unittest

from wsproto.events import Pong, TextMessage

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client
from raw_ws_client import RawWsClient
from tcp_queues import tcp_queues

e2e.enter_own_network()
PROGRAMS = e2e.programs()

INTERVAL = 20
CLOSE_TIMEOUT = 10
BATCH = 500
PING = '{"type": "ping"}'
REPLY_BYTES = len(e2e.PONG) + 2  # the pong and its frame header, uncompressed
# Small buffers: the connector's socket takes a few batches, not the megabytes it takes by default.
SMALL_BUFFER = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)]
SEND_BUFFERS = "4096 4096 4096"
# The connector has read a batch once its Recv-Q is empty, but it may still be handling the up to
# 32 requests it has taken: its queues count as settled once they have not moved for this long,
# ample for 32 pongs on a loaded two-core machine.
SETTLE_SECONDS = 1.5
# The writes must be blocked before the keep-alive ping goes out, 20 s after the handshake.
BLOCK_BEFORE = INTERVAL - 5


def queues(client_port):
    """(Send-Q, Recv-Q) of the connector's end of the connection from `client_port`, and the
    client end's Recv-Q."""
    client_end = tcp_queues(client_port, e2e.PORT)
    return tcp_queues(e2e.PORT, client_port), client_end[1] if client_end else None


def settled_queues(client_port):
    """The queues once the connector has read everything and its Send-Q has stopped moving."""
    last, still_since = None, time.monotonic()
    deadline = time.monotonic() + e2e.TIMEOUT
    while time.monotonic() < deadline:
        server_end, client_unread = queues(client_port)
        now = (server_end, client_unread)
        if now != last:
            last, still_since = now, time.monotonic()
        elif server_end[1] == 0 and time.monotonic() - still_since > SETTLE_SECONDS:
            return server_end[0], client_unread
        time.sleep(0.02)
    raise AssertionError(f"the connector's queues did not settle: {last}")


def block_writes(client):
    """Sends batches of ping requests until one is not taken whole by the sockets; returns
    (requests sent, the connector's Send-Q, replies waiting in the connector's own queue)."""
    port = client.sock.getsockname()[1]
    batch = b"".join(client.ws.send(TextMessage(PING)) for _ in range(BATCH))
    sent = 0
    while True:
        client.sock.sendall(batch)
        sent += BATCH
        send_q, client_unread = settled_queues(port)
        # What the frames' headers of a partly sent message add is small beside a batch.
        waiting = sent * REPLY_BYTES - send_q - client_unread
        if waiting > BATCH * REPLY_BYTES // 10:
            return sent, send_q, waiting
        if sent > 200 * BATCH:
            raise AssertionError(f"the sockets took {sent} replies: the writes never blocked")


def unsolicited_pongs(client, seconds):
    """Sends pongs "1", "2", "3" once a second until the connector closes the connection or
    `seconds` have passed; returns the seconds until the close, None if it stayed open."""
    start = time.monotonic()
    pongs = b"".join(client.ws.send(Pong(payload=str(n).encode())) for n in (1, 2, 3))
    client.sock.settimeout(1)
    while time.monotonic() - start < seconds:
        try:
            client.sock.sendall(pongs)
            time.sleep(1)
        except (ConnectionResetError, BrokenPipeError):
            return time.monotonic() - start
    return None


class UnsolicitedPongs(unittest.IsolatedAsyncioTestCase):
    async def test_pongs_for_a_ping_stuck_behind_blocked_writes_neither_keep_alive_nor_break_the_connector(self):
        with open("/proc/sys/net/ipv4/tcp_wmem", "w") as setting:
            setting.write(SEND_BUFFERS)
        with e2e.ServingConnector(PROGRAMS, 1) as (_, connector):
            descriptors = e2e.proc_open_descriptors(connector.pid)
            mark = connector.log.mark()

            opened = time.monotonic()
            attacker = RawWsClient(e2e.HOST, e2e.PORT, "/kvbrp", timeout=e2e.TIMEOUT, read_timeout=e2e.TIMEOUT,
                                   socket_options=SMALL_BUFFER)
            sent, send_q, waiting = await asyncio.to_thread(block_writes, attacker)
            blocked_after = time.monotonic() - opened
            self.assertLess(waiting, 64 * 1024, "the connector's own queue went past its limit")
            self.assertLess(blocked_after, BLOCK_BEFORE, "the writes were blocked too late for the keep-alive ping")

            # Across two ping intervals and beyond: the close comes 20 s after the first ping,
            # and the socket closes after the closing time-out.
            left = 2 * INTERVAL + CLOSE_TIMEOUT + INTERVAL / 2 - (time.monotonic() - opened)
            closed_after = await asyncio.to_thread(unsolicited_pongs, attacker, left)
            attacker.close()
            print(f"\n{sent} ping requests in {blocked_after:.1f} s; the connector's Send-Q {send_q} bytes, "
                  f"{waiting} bytes of replies in its own queue; closed "
                  f"{None if closed_after is None else round(closed_after + blocked_after, 1)} s after "
                  f"the handshake", flush=True)
            self.assertIsNotNone(closed_after, "pongs for a ping that never went out kept the connection open")
            connector.assert_running()

            # Served on, and the connection released.
            newcomer = await Client.open(connector.log, ping_interval=None)
            self.assertEqual(await newcomer.ask({"type": "ping"}), e2e.PONG)
            await newcomer.close()
            deadline = time.monotonic() + e2e.TIMEOUT
            while e2e.proc_open_descriptors(connector.pid) != descriptors and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertEqual(e2e.proc_open_descriptors(connector.pid), descriptors)
            self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END] * 2)
            connector.assert_running()


if __name__ == "__main__":
    unittest.main(verbosity=2)
