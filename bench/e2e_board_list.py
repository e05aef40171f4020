"""Prints how long a listBoards request takes, from the send to the whole boardList reply, with six
simulated boards (a reply of over 1 KiB, which leaves in several frames), for an uncompressed client
and for one with deflate: median and 99th percentile. Figures only, no verdict.

  /usr/bin/python3 bench/e2e_board_list.py CONNECTOR BOARDSIM_CLI tests/tools/private_dev_run.sh
      [--requests 200]

Needs root (private /dev, own network namespace).
"""

import argparse
import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import e2e_support as e2e  # noqa: E402
from client import Client  # noqa: E402
from figures import percentile  # noqa: E402

BOARDS = 6


async def run(programs, requests):
    rows = []
    with e2e.ServingConnector(programs, BOARDS) as (_, connector):
        for name, compression in (("uncompressed", None), ("deflate", "deflate")):
            client = await Client.open(connector.log, ping_interval=None, compression=compression)
            size = len(await client.ask({"type": "listBoards"}))
            times = []
            for _ in range(requests):
                started = time.perf_counter()
                await client.ask({"type": "listBoards"})
                times.append(time.perf_counter() - started)
            await client.close()
            rows.append((name, size, times))
    return rows


def main():
    e2e.enter_own_network()
    programs = e2e.programs()
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()
    for name, size, times in asyncio.run(run(programs, args.requests)):
        run_name = f"e2e_board_list: {name}, {BOARDS} boards, {size} bytes"
        print(f"| {run_name} | median | {statistics.median(times) * 1000:.2f} ms |")
        print(f"| {run_name} | p99 | {percentile(times, 99) * 1000:.2f} ms |")


if __name__ == "__main__":
    main()
