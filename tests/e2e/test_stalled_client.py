"""A client that stops reading while board updates are published, with the shipped keep-alive
values: the other clients receive every update, each before the next move, while the stalled one
is connected; the stalled one is failed by the keep-alive (1011) some 40 s after it stopped, and
its forwarding leaves the hub. Slow by nature."""

import asyncio
import json
import socket
import time
import unittest

from wsproto.events import CloseConnection, TextMessage

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client
from moving_boards import SN, Position
from raw_ws_client import RawWsClient

e2e.enter_own_network()
PROGRAMS = e2e.programs()

BOARDS = 4
KEEP_ALIVE = 40  # a ping after 20 s, the failure 20 s after that
# Small socket buffers make the connector's output back up soon after the client stops reading:
# the client's receive buffer, and the send buffers of this network namespace (its own).
SMALL_BUFFER = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)]
SEND_BUFFERS = "4096 4096 4096"


def network_interfaces():
    with open("/proc/self/net/dev") as table:
        return [row.split(":")[0].strip() for row in table.readlines()[2:]]


class StalledClient(unittest.IsolatedAsyncioTestCase):
    async def test_others_are_served_while_a_client_that_stopped_reading_is_failed_by_the_keep_alive(self):
        # Only ever in a namespace like the one enter_own_network made: loopback alone.
        self.assertEqual(network_interfaces(), ["lo"])
        with open("/proc/sys/net/ipv4/tcp_wmem", "w") as setting:
            setting.write(SEND_BUFFERS)
        with e2e.ServingConnector(PROGRAMS, BOARDS) as (boards, connector):
            positions = [Position(b) for b in range(BOARDS)]
            everything = {"type": "subscribeToBoards", "serialNumbers": SN[:BOARDS]}
            healthy = [await Client.open(connector.log, ping_interval=None),
                       await Client.open(connector.log, ping_interval=None, compression=None)]
            for client in healthy:
                await client.send(everything)
                self.assertEqual([await client.recv() for _ in positions], [p.update() for p in positions])
            descriptors = e2e.proc_open_descriptors(connector.pid)
            mark = connector.log.mark()

            stalled = RawWsClient(e2e.HOST, e2e.PORT, "/kvbrp", timeout=e2e.TIMEOUT,
                                  read_timeout=e2e.TIMEOUT, socket_options=SMALL_BUFFER)
            stopped = time.monotonic()
            stalled.send_event(TextMessage(json.dumps(everything)))

            rounds = 0
            slowest = 0.0
            closed_after = None
            rounds_after_close = 0
            # Bounded: the keep-alive ends the stalled client well before. A few rounds after its
            # end show the others served on.
            while rounds_after_close < 5 and time.monotonic() - stopped < 3 * KEEP_ALIVE:
                start = time.monotonic()
                for p in positions:
                    fen = p.next_fen()
                    boards.command(f"fen {p.board} {fen}")
                    p.moved(fen)
                expected = sorted(p.update() for p in positions)
                for client in healthy:
                    self.assertEqual(sorted([await client.recv() for _ in positions]), expected)
                slowest = max(slowest, time.monotonic() - start)
                rounds += 1
                if closed_after is not None:
                    rounds_after_close += 1
                elif connector.log.snapshot(mark):
                    closed_after = time.monotonic() - stopped

            self.assertIsNotNone(closed_after, "the stalled client was never failed")
            self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END])
            # Loose bounds: they tell "the keep-alive" from "at once" or "never".
            self.assertGreater(closed_after, KEEP_ALIVE * 0.75)
            self.assertLess(closed_after, KEEP_ALIVE * 1.5)

            # What reached the stalled client: updates, then the close frame with 1011.
            updates, closing = 0, None
            try:
                while True:
                    event = stalled.next_event(timeout=e2e.TIMEOUT)
                    if isinstance(event, CloseConnection):
                        closing = event
                        break
                    if isinstance(event, TextMessage) and event.message_finished:
                        updates += 1
            except EOFError:
                pass
            stalled.close()
            print(f"\n{rounds} rounds of {BOARDS} moves, slowest round {slowest:.3f} s; the stalled client "
                  f"got {updates} of {rounds * BOARDS + BOARDS} updates, closed after {closed_after:.1f} s, "
                  f"close frame {closing.code if closing else None}", flush=True)
            self.assertLess(updates, rounds * BOARDS / 2, "the connector's output never backed up")
            self.assertIsNotNone(closing)
            self.assertEqual(closing.code, 1011)

            deadline = time.monotonic() + e2e.TIMEOUT
            while e2e.proc_open_descriptors(connector.pid) != descriptors and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertEqual(e2e.proc_open_descriptors(connector.pid), descriptors)
            for client in healthy:
                await client.expect_nothing_more()
                await client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
