"""Stalled connections that each send a burst of 1 MiB messages, then leave. Each client reads
nothing and first asks for more replies than the sockets take, so that the connector's request
task for it waits in a send and takes no more messages; then it sends 40 messages of 1 MiB (each
does nothing when handled). The connector reads ahead only up to its byte limit of received
messages per connection (4 MiB), so the memory the burst takes is bounded by that limit times the
connections; the messages still queued when a client leaves are handled as any others. A
well-behaved client gets its pong meanwhile, the connector runs on, and afterwards its resident
memory (measured as the churn test does) and descriptors are back within the bound."""

import asyncio
import json
import socket
import time
import unittest

from wsproto.events import TextMessage

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client
from moving_boards import SN
from raw_ws_client import RawWsClient
from tcp_queues import tcp_queues

e2e.enter_own_network()
PROGRAMS = e2e.programs()

CONNECTIONS = 6
MESSAGES = 40
MIB = 1 << 20
QUEUED_BYTES_LIMIT = 4 * MIB
# Besides the queue: the message being read, and what the allocator keeps of a connection.
SLACK_KIB = CONNECTIONS * 1024 + 8 * 1024
# Small send buffers on the connector's side make its replies back up at once.
SEND_BUFFERS = "4096 4096 4096"
CLIENT_SOCKET = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096), (socket.SOL_SOCKET, socket.SO_SNDBUF, MIB)]
# About 2,000 board updates in reply: far more than the sockets and the output limit take.
MANY_REPLIES = json.dumps({"type": "subscribeToBoards", "serialNumbers": [SN[0]] * 2000})


def large_message():
    head = '{"type": "lightCorners", "serialNumber": "no such board", "corners": [], "pad": "'
    return head + "x" * (MIB - len(head) - 2) + '"}'


def connector_unread(client_port):
    """The Recv-Q of the connector's end of the connection from `client_port`."""
    queues = tcp_queues(e2e.PORT, client_port)
    return queues[1] if queues else 0


# The connector has stopped reading once bytes wait unread on its socket and nothing has moved
# for this long: a reading connector takes them at once, a slow one only makes this take longer.
STILL_SECONDS = 2


def stall_and_burst():
    """A client that reads nothing, has its request task waiting in a send, and then sends the
    burst until the connector stops reading; returns the client and the bytes the sockets took."""
    client = RawWsClient(e2e.HOST, e2e.PORT, "/kvbrp", timeout=e2e.TIMEOUT, read_timeout=e2e.TIMEOUT,
                         socket_options=CLIENT_SOCKET)
    client.send_event(TextMessage(MANY_REPLIES))
    burst = memoryview(b"".join(client.ws.send(TextMessage(large_message())) for _ in range(MESSAGES)))
    client.sock.setblocking(False)
    port = client.sock.getsockname()[1]
    taken = 0
    last, still_since = None, time.monotonic()
    deadline = time.monotonic() + 120
    while taken < len(burst) and time.monotonic() < deadline:
        try:
            taken += client.sock.send(burst[taken:])
        except BlockingIOError:
            time.sleep(0.01)
        unread = connector_unread(port)
        if (taken, unread) != last:
            last, still_since = (taken, unread), time.monotonic()
        elif unread > 0 and time.monotonic() - still_since >= STILL_SECONDS:
            break
    return client, taken


def resident_kib(pid):
    return e2e.proc_status(pid, "VmRSS")


class StalledBurst(unittest.IsolatedAsyncioTestCase):
    async def test_a_burst_of_stalled_connections_takes_at_most_the_byte_limit_each(self):
        with open("/proc/sys/net/ipv4/tcp_wmem", "w") as setting:
            setting.write(SEND_BUFFERS)
        with e2e.ServingConnector(PROGRAMS, 1) as (_, connector):
            pid = connector.pid
            healthy = await Client.open(connector.log, ping_interval=None)
            self.assertEqual(await healthy.ask({"type": "ping"}), e2e.PONG)
            descriptors = e2e.proc_open_descriptors(pid)
            before = resident_kib(pid)
            mark = connector.log.mark()

            stalled = await asyncio.gather(*(asyncio.to_thread(stall_and_burst) for _ in range(CONNECTIONS)))
            started = time.monotonic()
            self.assertEqual(await healthy.ask({"type": "ping"}), e2e.PONG)
            pong_seconds = time.monotonic() - started
            during = resident_kib(pid)
            peak = e2e.proc_status(pid, "VmHWM")

            for client, _ in stalled:
                client.sock.close()
            deadline = time.monotonic() + 60
            while (connector.log.snapshot(mark).count(SUBSCRIPTION_END) < CONNECTIONS
                   or e2e.proc_open_descriptors(pid) != descriptors) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertEqual(connector.log.snapshot(mark).count(SUBSCRIPTION_END), CONNECTIONS)
            self.assertEqual(e2e.proc_open_descriptors(pid), descriptors)
            connector.assert_running()
            # Served on after the queued messages were handled.
            self.assertEqual(await healthy.ask({"type": "ping"}), e2e.PONG)
            after = resident_kib(pid)

            taken = sum(t for _, t in stalled) // MIB
            bound = before + CONNECTIONS * QUEUED_BYTES_LIMIT // 1024 + SLACK_KIB
            print(f"\n{CONNECTIONS} stalled connections, {taken} MiB taken by the sockets; resident {before} KiB "
                  f"before, {during} KiB during (peak {peak} KiB), {after} KiB after; bound {bound} KiB; the "
                  f"other client's pong took {pong_seconds * 1000:.0f} ms", flush=True)
            self.assertLess(pong_seconds, e2e.TIMEOUT)
            # AddressSanitizer's quarantine keeps freed memory resident; the leak checker stands in.
            if not e2e.runs_sanitized(pid):
                self.assertLessEqual(peak, bound)
                self.assertLessEqual(after, bound)
            await healthy.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
