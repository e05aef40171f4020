"""Prints how long a move takes from the simulated board's wire to the "boardUpdate" at the
clients of the real connector: median and 99th percentile over 200 moves, with 1 and with 100
subscribed clients (python3-websockets, deflate offered as usual). Figures only, no verdict.

  /usr/bin/python3 bench/e2e_latency.py CONNECTOR BOARDSIM_CLI tests/tools/private_dev_run.sh
      [--moves 200] [--clients 1,100]

Needs root (private /dev, own network namespace). The clock starts when the move command is
handed to the simulator, which writes the status frame at once; the time until the frame is on
the wire (well under a millisecond) is thus counted in. Moves come at random moments within the
board's 0.1 s pass, so that they do not lock onto its rhythm.
"""

import argparse
import asyncio
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import e2e_support as e2e  # noqa: E402
from client import Client  # noqa: E402
from figures import percentile  # noqa: E402

POSITIONS = ["rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR", e2e.START_FEN]


async def run(programs, clients, moves):
    serial = e2e.serial_number("zr44", 0)
    with e2e.ServingConnector(programs, 1) as (boards, connector):
        opened = [await Client.open(connector.log) for _ in range(clients)]
        for client in opened:
            await client.ask({"type": "subscribeToBoards", "serialNumbers": [serial]})
        all_receipts, last_receipts = [], []
        for i in range(moves):
            await asyncio.sleep(random.uniform(0, 0.1))
            fen = POSITIONS[i % 2]
            expected = e2e.board_update(serial, fen)

            async def receive(client):
                message = await client.recv()
                if message != expected:
                    raise AssertionError(f"unexpected message {message!r}")
                return time.perf_counter()

            started = time.perf_counter()
            boards.send(f"fen 0 {fen}")
            arrivals = await asyncio.gather(*(receive(c) for c in opened))
            latencies = [t - started for t in arrivals]
            all_receipts += latencies
            last_receipts.append(max(latencies))
        for client in opened:
            await client.close()
        return all_receipts, last_receipts


def main():
    e2e.enter_own_network()
    programs = e2e.programs()
    parser = argparse.ArgumentParser()
    parser.add_argument("--moves", type=int, default=200)
    parser.add_argument("--clients", default="1,100")
    args = parser.parse_args()
    print(f"wire-to-client latency of a move, {args.moves} moves; targets: median <= 70 ms, p99 <= 125 ms")
    for clients in (int(n) for n in args.clients.split(",")):
        every, last = asyncio.run(run(programs, clients, args.moves))
        ms = lambda seconds: f"{seconds * 1000:7.1f} ms"  # noqa: E731
        print(f"{clients:4d} client(s): every receipt  median {ms(statistics.median(every))}"
              f"  p99 {ms(percentile(every, 99))}  max {ms(max(every))}  ({len(every)} receipts)")
        print(f"{'':16}last client     median {ms(statistics.median(last))}"
              f"  p99 {ms(percentile(last, 99))}  max {ms(max(last))}")


if __name__ == "__main__":
    main()
