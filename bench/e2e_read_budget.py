"""Prints what many connections that read nothing cost the real connector together: each asks
first for more replies than the sockets take (so its request task waits in a send and takes no
more messages), then sends compressed 1 MiB messages (about 1 KiB each on the wire) that wait in
the connector. Meanwhile a bystander sends a ping every 50 ms. Figures: the growth of the peak
resident memory (VmHWM) over the resident memory before, the bystander's worst and median pong
wait, and the resident memory some seconds after the connections left. Figures only, no verdict.

  /usr/bin/python3 bench/e2e_read_budget.py CONNECTOR BOARDSIM_CLI tests/tools/private_dev_run.sh
      [--connections 255] [--messages 6] [--hold 10]

Needs root (private /dev, own network namespace).
"""

import argparse
import asyncio
import json
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import e2e_support as e2e  # noqa: E402
from client import Client  # noqa: E402
from moving_boards import SN  # noqa: E402
from raw_ws_client import RawWsClient  # noqa: E402
from wsproto.events import TextMessage  # noqa: E402
from wsproto.extensions import PerMessageDeflate  # noqa: E402

MIB = 1 << 20
# About 2,000 board updates in reply: far more than the sockets and the output limit take.
MANY_REPLIES = json.dumps({"type": "subscribeToBoards", "serialNumbers": [SN[0]] * 2000})
CLIENT_SOCKET = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)]


def large_message():
    head = '{"type": "lightCorners", "serialNumber": "no such board", "corners": [], "pad": "'
    return head + "x" * (MIB - len(head) - 2) + '"}'


def attacker(messages, text):
    """A client that reads nothing: its request task waits in a send, then its messages follow."""
    client = RawWsClient(e2e.HOST, e2e.PORT, "/kvbrp", extensions=[PerMessageDeflate(client_no_context_takeover=True)],
                         timeout=e2e.TIMEOUT, read_timeout=e2e.TIMEOUT, socket_options=CLIENT_SOCKET)
    client.send_event(TextMessage(MANY_REPLIES))
    client.sock.sendall(b"".join(client.ws.send(TextMessage(text)) for _ in range(messages)))
    return client


async def bystander(connector, stop, waits):
    client = await Client.open(connector.log, ping_interval=None)
    while not stop.is_set():
        started = time.perf_counter()
        await client.ask({"type": "ping"}, timeout=60)
        waits.append(time.perf_counter() - started)
        await asyncio.sleep(0.05)
    await client.close()


async def run(programs, connections, messages, hold):
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as setting:
        setting.write("4096 4096 4096")  # the connector's replies back up at once
    text = large_message()
    with e2e.ServingConnector(programs, 1) as (_, connector):
        pid = connector.pid
        before = e2e.proc_status(pid, "VmRSS")
        stop = asyncio.Event()
        waits = []
        pinging = asyncio.create_task(bystander(connector, stop, waits))
        await asyncio.sleep(0.5)
        started = time.monotonic()
        clients = []
        lock = threading.Lock()

        def open_some(count):
            for _ in range(count):
                client = attacker(messages, text)
                with lock:
                    clients.append(client)

        workers = 8
        await asyncio.gather(*(asyncio.to_thread(open_some, connections // workers + (i < connections % workers))
                               for i in range(workers)))
        opened = time.monotonic() - started
        await asyncio.sleep(hold)
        peak = e2e.proc_status(pid, "VmHWM")
        stop.set()
        await pinging
        connector.assert_running()
        for client in clients:
            client.sock.close()
        await asyncio.sleep(5)
        after = e2e.proc_status(pid, "VmRSS")
        connector.assert_running()
    return before, peak, after, waits, opened


def main():
    e2e.enter_own_network()
    programs = e2e.programs()
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=255)
    parser.add_argument("--messages", type=int, default=6)
    parser.add_argument("--hold", type=float, default=10)
    args = parser.parse_args()
    before, peak, after, waits, opened = asyncio.run(run(programs, args.connections, args.messages, args.hold))
    name = f"e2e_read_budget: {args.connections} connections x {args.messages} compressed 1 MiB messages"
    print(f"| {name} | peak RSS growth | {(peak - before) / 1024:.1f} MiB |")
    print(f"| {name} | bystander's worst pong wait | {max(waits) * 1000:.0f} ms |")
    print(f"| {name} | bystander's median pong wait | {statistics.median(waits) * 1000:.1f} ms |")
    print(f"| {name} | RSS growth 5 s after they left | {(after - before) / 1024:.1f} MiB |")
    print(f"| {name} | time to open and send | {opened:.1f} s |")


if __name__ == "__main__":
    main()
