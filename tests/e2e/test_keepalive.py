"""Keep-alive with the shipped values: a client that answers no pings is failed with close code
1011 about 20 s after the ping that went unanswered (some 40 s after it connected), while a client
that answers stays connected. Slow by nature."""

import asyncio
import time
import unittest

from wsproto.events import CloseConnection, Ping

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client

e2e.enter_own_network()
PROGRAMS = e2e.programs()

INTERVAL = 20


def silent_client_run():
    """Connects with wsproto, answers nothing, and returns (seconds to the first ping, seconds from
    that ping to the close frame, the close frame, events between)."""
    client = e2e.RawClient()
    opened = time.monotonic()
    try:
        ping = client.next_event(timeout=3 * INTERVAL)
        pinged = time.monotonic()
        others = []
        while not isinstance(event := client.next_event(timeout=3 * INTERVAL), CloseConnection):
            others.append(event)
        return ping, pinged - opened, time.monotonic() - pinged, event, others
    finally:
        client.close()


class KeepAlive(unittest.IsolatedAsyncioTestCase):
    async def test_a_client_that_answers_no_pings_is_failed_with_1011(self):
        with e2e.ServingConnector(PROGRAMS, 1) as (_, connector):
            # websockets answers the connector's pings by itself; its own pings are off so that
            # only the connector's keep-alive is at work.
            answering = await Client.open(connector.log, ping_interval=None)
            mark = connector.log.mark()
            ping, to_ping, to_close, closing, others = await asyncio.to_thread(silent_client_run)

            self.assertIsInstance(ping, Ping)
            self.assertEqual(others, [])
            self.assertEqual(closing.code, 1011)
            # Loose bounds: they tell "about 20 s" from "at once" or "never".
            self.assertGreater(to_ping, INTERVAL * 0.75)
            self.assertLess(to_ping, INTERVAL * 1.5)
            self.assertGreater(to_close, INTERVAL * 0.75)
            self.assertLess(to_close, INTERVAL * 1.5)
            self.assertEqual(connector.log.wait_line(SUBSCRIPTION_END, mark), mark)

            # The answering client has been pinged meanwhile and is still served.
            self.assertEqual(await answering.ask({"type": "identify"}), e2e.IDENTIFICATION)
            await answering.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
