"""Messages through the WebSocket server: echo, the 1 MiB limit (1009, also compressed), the
close when the handler returns, the end of receive() at a client's close, pings both ways with
the 1011 keep-alive failure (shortened intervals), backpressure at 32 waiting messages and at
4 MiB of them, the budget that all connections share, the deadline of a message that stops
arriving, and sends of two tasks that never interleave."""

import asyncio
import fcntl
import socket
import struct
import threading
import time
import unittest
import zlib

import websockets
from wsproto.events import BytesMessage, CloseConnection, Message, Ping, Pong, TextMessage
from wsproto.extensions import PerMessageDeflate
from wsproto.connection import ConnectionState

from wstest import HOST, RawClient, Server, closed_with
from tcp_queues import tcp_queues

MIB = 1 << 20
SIOCOUTQ = 0x5411  # the unsent bytes of a socket (TIOCOUTQ)


def uri(server, target):
    return f"ws://{HOST}:{server.port}{target}"


class Messages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().started()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, f"server exit status {status}: {cls.server.stderr}"

    def run_client(self, body):
        asyncio.run(asyncio.wait_for(body(), 60))

    def test_echo_of_text_and_binary_messages(self):
        async def body():
            async with websockets.connect(uri(self.server, "/echo")) as ws:
                for text in ("hello", "", "Grüße ♞ 🐎", "x" * 70000):
                    await ws.send(text)
                    self.assertEqual(await ws.recv(), text)
                await ws.send(bytes(range(256)))
                self.assertEqual(await ws.recv(), "binary " + bytes(range(256)).hex())
        self.run_client(body)

    def test_messages_up_to_1_mib_pass_and_larger_ones_fail_with_1009(self):
        for compression in ("deflate", None):
            with self.subTest(compression=compression):
                async def body():
                    async with websockets.connect(uri(self.server, "/echo"), compression=compression,
                                                  max_size=None) as ws:
                        await ws.send("a" * MIB)
                        self.assertEqual(len(await ws.recv()), MIB)
                        mark = self.server.mark()
                        # Deflated to a few kB when compressed; else the close may come while
                        # the message is still going out.
                        with self.assertRaises(websockets.ConnectionClosedError) as closed:
                            await ws.send("a" * (MIB + 1))
                            await ws.recv()
                        self.assertIsNotNone(closed.exception.rcvd, "the server sent a close frame")
                        self.assertEqual(closed.exception.rcvd.code, 1009)
                        self.server.wait_line("receive ended with error: ", start=mark)
                        self.server.wait_line("send after end threw: ", start=mark)
                self.run_client(body)

    def test_handler_return_closes_with_1000_and_an_empty_reason(self):
        for target in ("/close", "/target?then-return"):
            with self.subTest(target=target):
                client = RawClient(self.server.port, target=target)
                event = client.next_message()
                if target.startswith("/target"):
                    self.assertEqual(event, target)
                    event = client.next_message()
                self.assertTrue(closed_with(event, 1000), event)
                self.assertEqual(event.reason, "")
                client.send_event(event.response())
                self.assertLess(client.wait_eof(), 5)
                client.close()

    def test_handler_failure_closes_with_1011(self):
        client = RawClient(self.server.port, target="/fail")
        self.assertTrue(closed_with(client.next_message(), 1011))
        client.close()

    def test_client_close_ends_receive(self):
        cases = {1000: "receive ended normally", 1001: "receive ended normally",
                 4000: "receive ended with error: "}
        for code, line in cases.items():
            with self.subTest(code=code):
                mark = self.server.mark()
                client = RawClient(self.server.port, target="/echo")
                client.send_event(Message(data="before the close"))
                self.assertEqual(client.next_message(), "before the close")
                client.send_event(CloseConnection(code=code, reason="bye"))
                answer = client.next_message()
                self.assertTrue(closed_with(answer, code), answer)
                self.assertLess(client.wait_eof(), 5)
                self.server.wait_line(line, start=mark)
                self.server.wait_line("send after end threw: ", start=mark)
                client.close()

    def test_a_client_ping_is_answered(self):
        client = RawClient(self.server.port, target="/echo")
        client.send_event(Ping(payload=b"are you there"))
        self.assertEqual(client.wait_for(Pong).payload, b"are you there")
        async def body():
            async with websockets.connect(uri(self.server, "/echo"), ping_interval=None) as ws:
                pong = await ws.ping(b"1234")
                await asyncio.wait_for(pong, 5)
        self.run_client(body)
        client.close()

    def test_sends_of_two_tasks_never_interleave_and_keep_their_order(self):
        count = 150
        async def body():
            async with websockets.connect(uri(self.server, f"/flood?n={count}"), max_size=None) as ws:
                received = [message async for message in ws]
                self.assertEqual(ws.close_code, 1000)
                return received
        received = asyncio.run(asyncio.wait_for(body(), 60))
        self.assertEqual(len(received), 2 * count)
        next_index = {"A": 0, "B": 0}
        for position, message in enumerate(received):
            order, task, index, filler = message.split(" ", 3)
            self.assertEqual(int(order), position, "messages left in another order than their sends")
            self.assertEqual(int(index), next_index[task])
            next_index[task] += 1
            size = 100000 + int(index) if int(index) % 3 == 0 else 10 + int(index)
            self.assertEqual(filler, task * size, f"message {position} is not whole")

    def test_reading_stops_while_32_messages_wait(self):
        size = 64 * 1024  # 32 of them stay under the byte limit
        count = 400
        client = RawClient(self.server.port, target="/stall")
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        client.sock.setblocking(False)
        pending = b""
        sent_messages = accepted = 0
        # The handler takes nothing until /release is opened: the server reads 32 messages, then
        # no more, and the sends stall. The deadline only ends a broken run.
        deadline = time.monotonic() + 60
        last_progress = time.monotonic()
        while time.monotonic() < deadline:
            if not pending and sent_messages < count:
                payload = f"{sent_messages}:".encode() + b"m" * size
                pending = client.ws.send(Message(data=payload.decode()))
                sent_messages += 1
            if not pending:
                break
            try:
                written = client.sock.send(pending)
                pending = pending[written:]
                accepted += written
                last_progress = time.monotonic()
            except BlockingIOError:
                if accepted >= 32 * size and time.monotonic() - last_progress >= 0.4:
                    break
                time.sleep(0.01)
        self.assertGreaterEqual(accepted, 32 * size)
        self.assertLess(sent_messages, count, "the server read every message while its handler took none")
        self.assertNotIn("stall over", self.server.lines)
        releasing = RawClient(self.server.port, target="/release")
        self.assertTrue(closed_with(releasing.next_message(), 1000))  # its handler has run
        releasing.close()
        self.server.wait_line("stall over")
        client.sock.setblocking(True)
        client.sock.sendall(pending + client.ws.send(Message(data="end")))
        self.assertEqual(client.next_message(timeout=30), f"received {sent_messages}")
        client.close()


def server_unread_bytes(server_port, client_port):
    """The Recv-Q of the server's end of the connection from `client_port`."""
    queues = tcp_queues(server_port, client_port)
    if queues is None:
        raise AssertionError(f"no connection from port {client_port}")
    return queues[1]


class Burst:
    """A client of /stall that sends `count` numbered messages of 1 MiB as fast as the sockets
    take them, and tells how many bytes of them the server has read from its socket."""

    def __init__(self, server, count):
        self.server = server
        self.count = count
        self.client = RawClient(server.port, target="/stall",
                                socket_options=[(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)])
        frames = [self.client.ws.send(Message(data=f"{i}:".ljust(MIB, "m"))) for i in range(count)]
        self.frame_bytes = len(frames[0])
        self.data = memoryview(b"".join(frames))
        self.taken = 0
        self.client.sock.setblocking(False)

    def push(self):
        try:
            self.taken += self.client.sock.send(self.data[self.taken:])
        except BlockingIOError:
            pass
        return self.taken == len(self.data)

    def read_by_server(self):
        unsent = struct.unpack("i", fcntl.ioctl(self.client.sock.fileno(), SIOCOUTQ, b"\0" * 4))[0]
        port = self.client.sock.getsockname()[1]
        return self.taken - unsent - server_unread_bytes(self.server.port, port)

    def check_end(self, test):
        test.assertEqual(self.client.next_message(timeout=60), f"received {self.count}")
        self.client.close()


def finish(test, bursts):
    """Sends the rest of every burst and "end" once the handlers take messages (all at once, as
    clients do: one that sends no more keeps its message being read); all must come in order."""
    for burst in bursts:
        burst.data = memoryview(bytes(burst.data) + burst.client.ws.send(Message(data="end")))
    deadline = time.monotonic() + 120
    while not all([burst.push() for burst in bursts]):
        test.assertLess(time.monotonic(), deadline, "the server did not read the rest")
        time.sleep(0.005)
    for burst in bursts:
        burst.client.sock.setblocking(True)
        burst.check_end(test)


def read_until_paused(bursts, at_least):
    """Pushes the bursts until the server has read `at_least` bytes of them and then nothing more
    while 1.5 s pass with bytes waiting on its sockets (a reading server takes them at once, a
    slow one only keeps this waiting longer); returns the bytes it read of each."""
    deadline = time.monotonic() + 120
    last, still_since = None, time.monotonic()
    while time.monotonic() < deadline:
        for burst in bursts:
            burst.push()
        read = [burst.read_by_server() for burst in bursts]
        if read != last:
            last, still_since = read, time.monotonic()
        elif sum(read) >= at_least and time.monotonic() - still_since >= 1.5:
            return read
        time.sleep(0.01)
    raise AssertionError(f"the server's reading did not stop: {last} bytes read")


# Paused readers see no pongs: no keep-alive ping within a test's time.
NO_KEEPALIVE = ("--ping-interval-ms", "600000")


def release_stalls(server):
    releasing = RawClient(server.port, target="/release")
    assert closed_with(releasing.next_message(), 1000)  # its handler has run
    releasing.close()
    server.wait_line("stall over")


class ByteLimit(unittest.TestCase):
    """The 4 MiB of received messages one connection may have waiting (a server of its own: its
    /stall handlers are released once)."""

    def test_reading_stops_while_4_mib_of_messages_wait(self):
        server = Server(*NO_KEEPALIVE).started()
        try:
            burst = Burst(server, 12)
            # Four messages of 1 MiB wait, and no room is left for a fifth of the largest size.
            [read] = read_until_paused([burst], 4 * burst.frame_bytes)
            self.assertEqual(read // burst.frame_bytes, 4, f"{read} bytes read")
            release_stalls(server)
            finish(self, [burst])
        finally:
            self.assertEqual(server.stop(), 0, server.stderr)


class SharedBudget(unittest.TestCase):
    """The bytes all connections together may hold in received messages, shrunk to 2 MiB: six
    connections whose handler takes nothing send 1 MiB messages."""

    BUDGET = 2 * MIB
    CONNECTIONS = 6
    # Besides the budget: one message may finish beyond it, each connection with nothing queued
    # reads a first piece of 64 KiB without asking, and Beast reads a little ahead.
    SLACK = MIB + 64 * 1024 + CONNECTIONS * (64 * 1024 + 4096)

    def test_reading_stops_when_the_budget_is_held_and_a_bystander_is_still_served(self):
        server = Server("--read-budget-bytes", str(self.BUDGET), *NO_KEEPALIVE).started()
        try:
            bursts = [Burst(server, 8) for _ in range(self.CONNECTIONS)]
            read = read_until_paused(bursts, self.BUDGET)
            # Alone, each connection would read 4 MiB.
            self.assertLessEqual(sum(read), self.BUDGET + self.SLACK, f"bytes read per connection: {read}")

            async def bystander():
                for compression in (None, "deflate"):
                    async with websockets.connect(uri(server, "/echo"), compression=compression,
                                                  ping_interval=None) as ws:
                        for text in ("hello", "b" * 60000):
                            await ws.send(text)
                            self.assertEqual(await asyncio.wait_for(ws.recv(), 30), text)
                        await asyncio.wait_for(await ws.ping(b"still"), 30)
            asyncio.run(asyncio.wait_for(bystander(), 60))

            release_stalls(server)
            finish(self, bursts)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr)


def unfinished_frame(payload, compressed=False, opcode=0x1):
    """A frame that does not end its message, by default the text frame that begins it (masked
    with a zero key)."""
    head = bytes([(0x40 if compressed else 0) | opcode])
    length = len(payload)
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", length)
    return head + b"\0\0\0\0" + payload


class StalledClient:
    """Begins a message and never finishes it, answering every ping meanwhile. Compressed, its
    first frame inflates to nearly 1 MiB; plain, it sends `sent` bytes and then a frame of one
    byte every half second."""

    SIZE = MIB - 64

    def __init__(self, server, compressed, sent=0):
        self.client = RawClient(server.port, target="/echo", extensions=[PerMessageDeflate()])
        if compressed:
            deflate = zlib.compressobj(wbits=-15)
            payload = deflate.compress(b"s" * self.SIZE) + deflate.flush(zlib.Z_SYNC_FLUSH)
            self.client.sock.sendall(unfinished_frame(payload, compressed=True))
        else:
            self.client.sock.sendall(unfinished_frame(b"s" * sent))
        self.dribbling = not compressed
        self.close_code = None
        self.thread = threading.Thread(target=self._answer, daemon=True)
        self.thread.start()

    def _answer(self):
        last_byte = time.monotonic()
        try:
            while True:
                try:
                    event = self.client.next_event(timeout=0.1)
                except socket.timeout:
                    event = None
                if isinstance(event, Ping) and self.client.ws.state == ConnectionState.OPEN:
                    self.client.send_event(event.response())  # not once a close has come behind it
                elif isinstance(event, CloseConnection):
                    self.close_code = event.code
                    self.client.send_event(event.response())
                    return
                if self.dribbling and time.monotonic() - last_byte >= 0.5:
                    self.client.sock.sendall(unfinished_frame(b"s", opcode=0x0))
                    last_byte = time.monotonic()
        except (EOFError, OSError):
            pass

    def unread_by_server(self, server):
        return server_unread_bytes(server.port, self.client.sock.getsockname()[1])

    def close(self):
        self.client.close()
        self.thread.join(timeout=5)


class StalledMessages(unittest.TestCase):
    """Connections that begin a message and stop (or dribble it) while answering pings hold the
    shared budget, shrunk to 4 MiB, until their messages' deadline. The keep-alive stays on,
    shortened to 0.5 s: a connection waiting for room answers pings too."""

    def hold_the_budget(self, deadline_ms):
        server = Server("--read-budget-bytes", str(4 * MIB), "--message-deadline-ms", str(deadline_ms),
                        "--ping-interval-ms", "500", "--ping-timeout-ms", "1000", "--close-timeout-ms", "1000")
        self.addCleanup(lambda: self.assertEqual(server.stop(), 0, server.stderr))
        server.started()
        # Four hold the budget, one goes on beyond it and the rest wait for room.
        stalled = [StalledClient(server, compressed=False, sent=300 * 1024)]
        self.addCleanup(stalled[0].close)
        for _ in range(6):
            stalled.append(StalledClient(server, compressed=True))
            self.addCleanup(stalled[-1].close)
        deadline = time.monotonic() + 10
        while any(client.unread_by_server(server) for client in stalled):
            self.assertLess(time.monotonic(), deadline, "the server did not read the stalled frames")
            time.sleep(0.01)
        return server, stalled

    def test_stalled_messages_lose_their_room_and_waiting_clients_are_answered(self):
        server, stalled = self.hold_the_budget(deadline_ms=5000)

        async def waiting_client(size, compression):
            async with websockets.connect(uri(server, "/echo"), compression=compression,
                                          max_size=None, ping_interval=None) as ws:
                await ws.send("w" * size)
                reply = await asyncio.wait_for(ws.recv(), 40)
                self.assertEqual(len(reply), size)
                # Open still, several pings later.
                await asyncio.sleep(2)
                await ws.send("still here")
                self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "still here")

        async def both():
            await asyncio.gather(waiting_client(200 * 1024, None), waiting_client(MIB, "deflate"))
        asyncio.run(asyncio.wait_for(both(), 60))

        for client in stalled:
            client.thread.join(timeout=30)
        self.assertEqual([client.close_code for client in stalled], [1008] * len(stalled))

    def test_a_client_waiting_for_room_that_reads_nothing_is_still_closed_by_the_keep_alive(self):
        server, _ = self.hold_the_budget(deadline_ms=600000)
        # Its handler sends far more than it reads, so the ping stays behind; its first message
        # waits untaken and its second waits for room.
        client = RawClient(server.port, target="/flood?n=200", socket_options=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
        self.addCleanup(client.close)
        frames = client.ws.send(Message(data="first")) + client.ws.send(Message(data="w" * 200 * 1024))
        threading.Thread(target=client.sock.sendall, args=(frames,), daemon=True).start()
        port = client.sock.getsockname()[1]
        deadline = time.monotonic() + 15
        while tcp_queues(server.port, port) is not None:
            self.assertLess(time.monotonic(), deadline, "a client that reads nothing kept its connection")
            time.sleep(0.05)

class KeepAlive(unittest.TestCase):
    """With the keep-alive shortened to 0.5 s (the shipped 20 s are tested on their own)."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--ping-interval-ms", "500", "--ping-timeout-ms", "500").started()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, f"server exit status {status}: {cls.server.stderr}"

    def test_a_client_that_answers_no_pings_is_failed_with_1011(self):
        mark = self.server.mark()
        # Before the connect: the server's interval starts later, however late this client runs.
        start = time.monotonic()
        client = RawClient(self.server.port, target="/echo")
        ping = client.wait_for(Ping)
        pinged = time.monotonic()
        self.assertGreater(pinged - start, 0.3)
        self.assertNotEqual(ping.payload, b"")
        event = client.wait_for(CloseConnection)
        self.assertEqual(event.code, 1011)
        self.assertGreater(time.monotonic() - pinged, 0.3)
        self.server.wait_line("receive ended with error: ", start=mark)
        client.send_event(event.response())
        self.assertLess(client.wait_eof(), 5)
        client.close()

    def test_a_client_that_answers_pings_stays_connected(self):
        client = RawClient(self.server.port, target="/echo")
        # Four answered pings span several ping intervals and time-outs, however slow the machine.
        for _ in range(4):
            ping = client.next_event()
            self.assertIsInstance(ping, Ping)
            client.send_event(ping.response())
        client.send_event(Message(data="still here"))
        # Pings go on meanwhile: answer each until the echo comes.
        while isinstance(event := client.next_message(), Ping):
            client.send_event(event.response())
        self.assertEqual(event, "still here")
        client.close()

if __name__ == "__main__":
    unittest.main(argv=[__file__])
