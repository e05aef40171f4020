"""Prints the real connector's resident memory and CPU use over 30 idle seconds with 4 simulated
boards and 10 connected clients (each subscribed to the board list and to all four boards, with
websockets' own keep-alive running). Figures only, no verdict.

  /usr/bin/python3 bench/e2e_idle.py CONNECTOR BOARDSIM_CLI tests/tools/private_dev_run.sh [--seconds 30]

Needs root (private /dev, own network namespace). CPU is user plus system time from
/proc/PID/stat; memory is VmRSS and VmHWM from /proc/PID/status.
"""

import argparse
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import e2e_support as e2e  # noqa: E402
from client import Client, collect  # noqa: E402

BOARDS = 4
CLIENTS = 10


async def measure(programs, seconds):
    serials = [e2e.serial_number("zr44", i) for i in range(BOARDS)]
    with e2e.ServingConnector(programs, BOARDS) as (_, connector):
        clients = [await Client.open(connector.log) for _ in range(CLIENTS)]
        for client in clients:
            await client.ask({"type": "subscribeToBoardList"})
            await client.send({"type": "subscribeToBoards", "serialNumbers": serials})
            await collect(client, BOARDS)
        pid = connector.pid
        cpu_before, wall_before = e2e.proc_cpu_seconds(pid), time.monotonic()
        await asyncio.sleep(seconds)
        cpu_after, wall_after = e2e.proc_cpu_seconds(pid), time.monotonic()
        rss, peak = e2e.proc_status(pid, "VmRSS"), e2e.proc_status(pid, "VmHWM")
        connector.assert_running()
        for client in clients:
            await client.close()
        return (cpu_after - cpu_before) / (wall_after - wall_before), wall_after - wall_before, rss, peak


def main():
    e2e.enter_own_network()
    programs = e2e.programs()
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    share, wall, rss, peak = asyncio.run(measure(programs, args.seconds))
    print(f"idle connector, {BOARDS} boards, {CLIENTS} clients, {wall:.1f} s; targets: CPU < 0.5 % of a core, RSS < 16 MB")
    print(f"  CPU {share * 100:.3f} % of a core (clock tick {1000 / os.sysconf('SC_CLK_TCK'):.0f} ms)")
    print(f"  VmRSS {rss / 1024:.1f} MiB ({rss} kB), VmHWM {peak / 1024:.1f} MiB ({peak} kB)")


if __name__ == "__main__":
    main()
