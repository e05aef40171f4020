"""10,000 connect, subscribe and disconnect cycles against the real connector (a third aborted
without a closing handshake, half with permessage-deflate): afterwards resident memory is within
2 MB of where it was after a warm-up of 200 cycles, the connector has as many descriptors open as
before, and the hub holds no subscription of a gone client (a board move reaches only the clients
still connected, and no forwarding is left to fail on a gone connection)."""

import asyncio
import json
import time
import unittest

import e2e_support as e2e
from churn_client import run_cycles
from client import SUBSCRIPTION_END, Client, console_barrier
from moving_boards import SN, Position

e2e.enter_own_network()
PROGRAMS = e2e.programs()

WARM_UP = 200
CYCLES = 10_000
MEMORY_SLACK_KIB = 2 * 1024
# Moves after the churn: a queue left in the hub would keep every one of their items.
MOVES_AFTER = 30
SUBSCRIBE = json.dumps({"type": "subscribeToBoards", "serialNumbers": [SN[0]]}).encode()


def resident_kib(pid):
    return e2e.proc_status(pid, "VmRSS")


class Churn(unittest.IsolatedAsyncioTestCase):
    def settle(self, connector, mark, ended, descriptors):
        """Waits until `ended` connections have printed their line since `mark` and the descriptor
        count is back to `descriptors`."""
        connector.log.wait_index(lambda line: True, mark + ended - 1, timeout=60, what=f"{ended} lines")
        deadline = time.monotonic() + e2e.TIMEOUT
        while e2e.proc_open_descriptors(connector.pid) != descriptors and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(e2e.proc_open_descriptors(connector.pid), descriptors)
        self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END] * ended)

    async def cycles(self, first, count):
        errors = await asyncio.to_thread(run_cycles, e2e.HOST, e2e.PORT, SUBSCRIBE, first, count)
        self.assertEqual(errors[:5], [], f"{len(errors)} cycles failed")

    async def test_memory_descriptors_and_subscriptions_come_back_after_many_cycles(self):
        with e2e.ServingConnector(PROGRAMS, 1) as (boards, connector):
            board = Position(0)
            staying = await Client.open(connector.log, ping_interval=None)
            await staying.send({"type": "subscribeToBoards", "serialNumbers": [SN[0]]})
            self.assertEqual(await staying.recv(), board.update())
            bystander = await Client.open(connector.log, ping_interval=None)
            pid = connector.pid
            descriptors = e2e.proc_open_descriptors(pid)

            mark = connector.log.mark()
            await self.cycles(0, WARM_UP)
            self.settle(connector, mark, WARM_UP, descriptors)
            warm = resident_kib(pid)

            start = time.monotonic()
            await self.cycles(WARM_UP, CYCLES)
            self.settle(connector, mark, WARM_UP + CYCLES, descriptors)
            seconds = time.monotonic() - start
            after = resident_kib(pid)

            mark = connector.log.mark()
            for _ in range(MOVES_AFTER):
                fen = board.next_fen()
                boards.command(f"fen 0 {fen}")
                self.assertEqual(await staying.recv(), board.moved(fen))
            moved = resident_kib(pid)
            print(f"\n{CYCLES} cycles in {seconds:.1f} s ({CYCLES / seconds:.0f} per second); resident "
                  f"{warm} KiB after {WARM_UP}, {after} KiB after {WARM_UP + CYCLES} ({after - warm:+d}), "
                  f"{moved} KiB after {MOVES_AFTER} moves; {descriptors} descriptors", flush=True)
            # AddressSanitizer's quarantine keeps freed memory resident; there the leak checker
            # at exit stands in for the memory bound.
            if not e2e.runs_sanitized(pid):
                self.assertLessEqual(abs(after - warm), MEMORY_SLACK_KIB)
                self.assertLessEqual(abs(moved - warm), MEMORY_SLACK_KIB)

            await bystander.expect_nothing_more()
            await staying.expect_nothing_more()
            # A forwarding left behind would have printed its failed send by now.
            await console_barrier(connector.log)
            self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END])
            await staying.close()
            await bystander.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
