"""Prints how long the real connector takes from a costly message to the reply to the request
after it: a 1 MiB "ping" of 131,000 members, a "ping" whose first member is nested 70,000
levels deep, and 1 MiB "ping"s of other shapes (arrays of empty objects, of empty arrays, of
texts, of numbers, of objects of 64 members each). Each message is followed by an "identify",
and the clock stops at the identification message, so a refused message and an answered one are
timed alike. One table row per shape. The messages are sent compressed.

Then the memory of connections that hold their requests: --holders clients each send a
"subscribeToBoards" naming a real board 2,000 times padded with "" to 1 MiB, then three "ping"s
padded the same way, all compressed, and read nothing. Rows: the connector's resident memory at
the start, its peak (VmHWM) and 20 s after the clients have left. Figures only, no verdict.

  /usr/bin/python3 bench/e2e_message_cost.py CONNECTOR BOARDSIM_CLI tests/tools/private_dev_run.sh
      [--repeat 5] [--members 131000] [--depth 70000] [--holders 100] [--after-leave 20]

Bursts: --burst clients (32, then 255) each send one compressed 1 MiB "ping" of a costly shape
(arrays of {}, [], "" and 0) at once, while a bystander on a connection of its own sends a "ping"
every 20 ms; rows give the bystander's slowest pong and the connector's processor time.

Repeated subscriptions: --holders clients (100, then 255) each send one compressed 1 MiB
"subscribeToBoards" naming one real board's serial number as often as it fits, and read nothing;
rows as for the holders above.

  --rows all|costly|burst|repeated chooses the rows (default all).

Needs root (private /dev, own network namespace).
"""

import argparse
import asyncio
import itertools
import os
import statistics
import string
import socket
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

MIB = 1024 * 1024


def wide_message(members):
    letters = string.ascii_letters + string.digits
    names = ("".join(n) for n in itertools.islice(itertools.product(letters, repeat=3), members))
    return '{"type":"ping",' + ",".join(f'"{name}":0' for name in names) + "}"


def deep_message(depth):
    return '{"a": ' + "[" * depth + "]" * depth + ', "type": "ping", "b": 1}'


def filled_message(head, element, tail="]}"):
    """`head`, then `element` repeated as often as a 1 MiB message allows, then `tail`."""
    count = (MIB - len(head) - len(tail)) // (len(element) + 1)
    return head + ",".join([element] * count) + tail


def shaped_messages():
    """1 MiB pings of the shapes whose cost once grew faster than their length."""
    head = '{"type":"ping","a":['
    at_limit = "{" + ",".join(f'"m{i}":0' for i in range(64)) + "}"
    return [("array of empty objects", filled_message(head, "{}")),
            ("array of empty arrays", filled_message(head, "[]")),
            ("array of empty texts", filled_message(head, '""')),
            ("one text", '{"type":"ping","a":"' + "x" * (MIB - 40) + '"}'),
            ("array of numbers", filled_message(head, "1.5")),
            ("array of objects of 64 members", filled_message(head, at_limit))]


def holding_messages():
    """A subscribe of 2,000 replies padded to 1 MiB, and three pings padded the same way."""
    subscribe = filled_message('{"type":"subscribeToBoards","serialNumbers":[' + ",".join([f'"{SN[0]}"'] * 2000) + ",",
                               '""')
    ping = filled_message('{"type":"ping","a":[', '""')
    return [subscribe, ping, ping, ping]


BURST_SHAPES = [("{}", "{}"), ("[]", "[]"), ('""', '""'), ("0", "0")]


def repeated_subscription():
    """One compressed 1 MiB subscription naming one real board as often as it fits."""
    return [filled_message('{"type":"subscribeToBoards","serialNumbers":[', f'"{SN[0]}"')]


class Bystander:
    """Sends a "ping" every 20 ms on a connection of its own, keeping the slowest pong."""

    def __init__(self):
        self.client = RawWsClient(e2e.HOST, e2e.PORT, "/kvbrp", timeout=e2e.TIMEOUT, read_timeout=120)
        self.slowest = 0.0
        self.pongs = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        while not self.stop.is_set():
            started = time.perf_counter()
            self.client.send_event(TextMessage('{"type": "ping"}'))
            reply = self.client.next_message()
            if reply != e2e.PONG:
                raise AssertionError(f"bystander got {reply!r}")
            self.slowest = max(self.slowest, time.perf_counter() - started)
            self.pongs += 1
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.client.close()


def wait_idle(pid, least=1.0, limit=300.0):
    """Waits until the connector has used no processor time for half a second."""
    started = time.monotonic()
    cpu = e2e.proc_cpu_seconds(pid)
    while time.monotonic() - started < limit:
        time.sleep(0.5)
        now = e2e.proc_cpu_seconds(pid)
        if now - cpu < 0.01 and time.monotonic() - started >= least:
            return
        cpu = now


def burst(programs, connections, element):
    """The bystander's slowest pong and the connector's processor time while `connections`
    clients each send one 1 MiB ping filled with `element`, at once."""
    message = filled_message('{"type":"ping","a":[', element)
    with e2e.ServingConnector(programs, 1) as (_, connector):
        pid = connector.pid
        clients = [RawWsClient(e2e.HOST, e2e.PORT, "/kvbrp", extensions=[PerMessageDeflate()], timeout=e2e.TIMEOUT,
                               read_timeout=e2e.TIMEOUT) for _ in range(connections)]
        # Compressed before the burst, so that all of them leave within milliseconds.
        frames = [client.ws.send(TextMessage(message)) for client in clients]
        with Bystander() as bystander:
            time.sleep(0.5)
            cpu = e2e.proc_cpu_seconds(pid)
            for client, frame in zip(clients, frames):
                client.sock.sendall(frame)
            wait_idle(pid)
            cpu = e2e.proc_cpu_seconds(pid) - cpu
        connector.assert_running()
        for client in clients:
            client.close()
    return bystander.slowest, cpu, len(frames[0])


def resident(pid, name="VmRSS"):
    return e2e.proc_status(pid, name)


def settle_memory(pid, quiet=2.0, limit=120.0):
    """Waits until the connector's resident memory has not moved by 1 MiB for `quiet` seconds."""
    deadline = time.monotonic() + limit
    last = resident(pid)
    since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.2)
        now = resident(pid)
        if abs(now - last) > 1024:
            last, since = now, time.monotonic()


# Small send buffers on the connector's side, as a client's full window would leave it: its
# replies back up at once, and each request waits in a send.
SEND_BUFFERS = "4096 4096 4096"


def holding_memory(programs, holders, after_leave, messages):
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as setting:
        setting.write(SEND_BUFFERS)
    with e2e.ServingConnector(programs, 1) as (_, connector):
        pid = connector.pid
        start = resident(pid)
        clients = []
        for _ in range(holders):
            client = RawWsClient(e2e.HOST, e2e.PORT, "/kvbrp", extensions=[PerMessageDeflate()],
                                 timeout=e2e.TIMEOUT, read_timeout=e2e.TIMEOUT,
                                 socket_options=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
            for message in messages:
                client.send_event(TextMessage(message))
            clients.append(client)
        settle_memory(pid)
        held = resident(pid)
        peak = resident(pid, "VmHWM")
        for client in clients:
            client.sock.close()
        left = time.monotonic()
        while time.monotonic() - left < after_leave:
            time.sleep(2)
            print(f"{time.monotonic() - left:.0f} s after: {resident(pid) / 1024:.1f} MiB, "
                  f"{e2e.proc_cpu_seconds(pid):.1f} CPU s", file=sys.stderr)
        connector.assert_running()
        after = resident(pid)
        # The messages still queued when the clients left are handled as any others: the figure
        # once that is done, and the handling's end is the last second of processor time used.
        cpu = e2e.proc_cpu_seconds(pid)
        while time.monotonic() - left < after_leave + 300:
            time.sleep(1.5)
            now = e2e.proc_cpu_seconds(pid)
            if now - cpu < 0.05:
                break
            cpu = now
        idle = (time.monotonic() - left, resident(pid))
    return start, held, peak, after, idle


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
        for label, message in shapes:
            seconds = []
            for _ in range(repeat):
                # A connection per run: a message that held the connector's only thread for long
                # would fail the next run's connection by its keep-alive.
                client = await Client.open(connector.log, ping_interval=None, compression="deflate")
                seconds.append(await request_to_reply(client, message))
                await client.close()
            connector.assert_running()
            rows.append((label, seconds))
    return rows


def print_holding(what, figures, after_leave):
    start, held, peak, after, (idle_seconds, idle) = figures
    print(f"| message_cost | {what}: resident at start | {start / 1024:.1f} MiB |")
    print(f"| message_cost | {what}: peak resident (VmHWM) | {peak / 1024:.1f} MiB ({(peak - start) / 1024:+.1f}) |")
    print(f"| message_cost | {what}: resident while held | {held / 1024:.1f} MiB ({(held - start) / 1024:+.1f}) |")
    print(f"| message_cost | {what}: resident {after_leave:.0f} s after they left | {after / 1024:.1f} MiB "
          f"({(after - start) / 1024:+.1f}) |")
    print(f"| message_cost | {what}: resident once idle, {idle_seconds:.0f} s after they left | {idle / 1024:.1f} MiB "
          f"({(idle - start) / 1024:+.1f}) |")


def main():
    e2e.enter_own_network()
    programs = e2e.programs()
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--members", type=int, default=131_000)
    parser.add_argument("--depth", type=int, default=70_000)
    parser.add_argument("--holders", type=int, default=100)
    parser.add_argument("--after-leave", type=float, default=20.0)
    parser.add_argument("--rows", default="all", choices=["all", "costly", "burst", "repeated"])
    args = parser.parse_args()
    rows = {"costly", "burst", "repeated"} if args.rows == "all" else {args.rows}
    if "costly" in rows:
        wide = wide_message(args.members)
        deep = deep_message(args.depth)
        shapes = [(f"{len(wide) / 1048576:.2f} MiB message, {args.members:,} members: request to reply", wide),
                  (f"message nested {args.depth:,} deep ({len(deep) // 1024} KiB): request to reply", deep)]
        shapes += [(f"{len(message) / MIB:.2f} MiB message, {label}: request to reply", message)
                   for label, message in shaped_messages()]
        for label, seconds in asyncio.run(run(programs, shapes, args.repeat)):
            print(f"| message_cost | {label} | median {statistics.median(seconds) * 1000:.1f} ms, "
                  f"max {max(seconds) * 1000:.1f} ms ({len(seconds)} runs) |")
        figures = holding_memory(programs, args.holders, args.after_leave, holding_messages())
        print_holding(f"{args.holders} connections holding 4 compressed 1 MiB requests, reading nothing", figures,
                      args.after_leave)
    if "burst" in rows:
        for connections in (32, 255):
            for label, element in BURST_SHAPES:
                slowest, cpu, wire = burst(programs, connections, element)
                print(f"| message_cost | burst: {connections} connections x one 1 MiB ping, array of {label} "
                      f"({wire:,} bytes on the wire), at once | bystander's slowest pong {slowest * 1000:.0f} ms, "
                      f"connector CPU {cpu:.2f} s |")
    if "repeated" in rows:
        subscription = repeated_subscription()
        times = subscription[0].count(SN[0])
        for holders in (args.holders, 255):
            figures = holding_memory(programs, holders, args.after_leave, subscription)
            print_holding(f"{holders} connections, one 1 MiB subscribeToBoards naming one board {times:,} times, "
                          "reading nothing", figures, args.after_leave)


if __name__ == "__main__":
    main()
