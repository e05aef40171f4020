"""Prints how long the real connector takes from a costly message to the reply to the request
after it: a 1 MiB "ping" of 131,000 members, and a "ping" whose first member is nested 70,000
levels deep. Each message is followed by an "identify", and the clock stops at the
identification message, so a refused message and an answered one are timed alike. One table row
per shape. Figures only, no verdict.

  /usr/bin/python3 bench/e2e_message_cost.py CONNECTOR BOARDSIM_CLI tests/tools/private_dev_run.sh
      [--repeat 5] [--members 131000] [--depth 70000]

Needs root (private /dev, own network namespace).
"""

import argparse
import asyncio
import itertools
import os
import statistics
import string
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import e2e_support as e2e  # noqa: E402
from client import Client  # noqa: E402


def wide_message(members):
    letters = string.ascii_letters + string.digits
    names = ("".join(n) for n in itertools.islice(itertools.product(letters, repeat=3), members))
    return '{"type":"ping",' + ",".join(f'"{name}":0' for name in names) + "}"


def deep_message(depth):
    return '{"a": ' + "[" * depth + "]" * depth + ', "type": "ping", "b": 1}'


async def request_to_reply(client, message):
    started = time.perf_counter()
    await client.send(message)
    await client.send({"type": "identify"})
    while await client.recv(timeout=600) != e2e.IDENTIFICATION:
        pass  # the pong of a message that was answered
    return time.perf_counter() - started


async def run(programs, shapes, repeat):
    rows = []
    with e2e.ServingConnector(programs, 1) as (_, connector):
        client = await Client.open(connector.log, ping_interval=None)
        for label, message in shapes:
            seconds = [await request_to_reply(client, message) for _ in range(repeat)]
            connector.assert_running()
            rows.append((label, seconds))
        await client.close()
    return rows


def main():
    e2e.enter_own_network()
    programs = e2e.programs()
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--members", type=int, default=131_000)
    parser.add_argument("--depth", type=int, default=70_000)
    args = parser.parse_args()
    wide = wide_message(args.members)
    deep = deep_message(args.depth)
    shapes = [(f"{len(wide) / 1048576:.2f} MiB message, {args.members:,} members: request to reply", wide),
              (f"message nested {args.depth:,} deep ({len(deep) // 1024} KiB): request to reply", deep)]
    for label, seconds in asyncio.run(run(programs, shapes, args.repeat)):
        print(f"| message_cost | {label} | median {statistics.median(seconds) * 1000:.1f} ms, "
              f"max {max(seconds) * 1000:.1f} ms ({len(seconds)} runs) |")


if __name__ == "__main__":
    main()
