"""A protocol client on python3-websockets, as the end-to-end tests use it."""

import asyncio
import json

import websockets

from e2e_support import HOST, PONG, PORT, TIMEOUT

SUBSCRIPTION_END = "Error handling subscription: "


class Client:
    """One WebSocket connection to the connector. `console` is the connector's LineLog, used to
    see the line that each disconnect prints."""

    def __init__(self, ws, console):
        self.ws = ws
        self.console = console

    @classmethod
    async def open(cls, console, path="/kvbrp", **options):
        ws = await websockets.connect(f"ws://{HOST}:{PORT}{path}", open_timeout=TIMEOUT, **options)
        return cls(ws, console)

    async def send(self, message):
        """A dict or list goes as JSON text, a str as text, bytes as a binary message."""
        if isinstance(message, (dict, list)):
            message = json.dumps(message)
        await self.ws.send(message)

    async def recv(self, timeout=TIMEOUT):
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def ask(self, message, timeout=TIMEOUT):
        await self.send(message)
        return await self.recv(timeout)

    async def expect_nothing_more(self):
        """Replies leave in request order, so a pong as the next message shows that the requests
        before it were answered with nothing more than what the caller already took."""
        reply = await self.ask({"type": "ping"})
        if reply != PONG:
            raise AssertionError(f"expected only the pong, got {reply!r}")

    async def close(self):
        """Closes normally and waits for the connector's one line for the ended forwarding."""
        start = self.console.mark()
        await self.ws.close()
        self.console.wait_line(SUBSCRIPTION_END, start)


async def console_barrier(console):
    """Opens and closes one served connection and waits for its line: every line that the
    connector printed before comes before it."""
    client = await Client.open(console)
    await client.expect_nothing_more()
    await client.close()


def console_lines(console, start, count):
    """The lines from `start` on, once there are at least `count` of them."""
    if count:
        console.line_at(start + count - 1)
    return console.snapshot(start)


async def collect(client, count, timeout=TIMEOUT):
    return [await client.recv(timeout) for _ in range(count)]
