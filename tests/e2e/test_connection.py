"""The connector's WebSocket side as real clients meet it: the request path, a plain HTTP request,
the message size limit, compression, and the one console line of each ended connection."""

import email.utils
import re
import time
import unittest

import websockets
from wsproto.events import CloseConnection

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client, console_barrier

e2e.enter_own_network()
PROGRAMS = e2e.programs()

MIB = 1048576

boards = None
connector = None


def setUpModule():
    global boards, connector
    boards, connector = e2e.serve_for_module(PROGRAMS, 1)


class RequestPath(unittest.IsolatedAsyncioTestCase):
    async def test_any_other_path_is_closed_at_once_with_1000_and_no_line(self):
        # wsproto sends the target exactly as given (a library client may tidy "/kvbrp?" up).
        start = connector.log.mark()
        for path in ["/kvbrp/", "/KVBRP", "/Kvbrp", "/kvbrp?x=1", "/kvbrp?", "/", "//kvbrp", "/kvbrp%20",
                     "/kvbrp/x", "/kvbr", "/kvbrp#a"]:
            with self.subTest(path=path):
                client = e2e.RawClient(target=path)
                closing = client.next_event()
                self.assertIsInstance(closing, CloseConnection)
                self.assertEqual((closing.code, closing.reason), (1000, ""))
                client.close()
        await console_barrier(connector.log)
        self.assertEqual(connector.log.snapshot(start), [SUBSCRIPTION_END])


class PlainHttp(unittest.IsolatedAsyncioTestCase):
    BODY = re.compile(rb"Failed to open a WebSocket connection: [^\n]+\.\n\n"
                      rb"You cannot access a WebSocket server directly with a browser\. "
                      rb"You need a WebSocket client\.\n")

    async def test_a_request_without_upgrade_gets_426_and_the_browser_sentence(self):
        requests = [
            b"GET /kvbrp HTTP/1.1\r\nHost: 127.0.0.1:1982\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1:1982\r\nConnection: keep-alive\r\n"
            b"User-Agent: Mozilla/5.0\r\nAccept: text/html\r\n\r\n",
            b"GET /kvbrp HTTP/1.1\r\nHost: 127.0.0.1:1982\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        ]
        start = connector.log.mark()
        for request in requests:
            with self.subTest(request=request):
                # http_exchange reads until the connector closes the connection.
                status, headers, body = e2e.http_exchange(request)
                self.assertEqual(status, 426)
                self.assertRegex(body, self.BODY)
                self.assertEqual(headers.get("upgrade"), ["websocket"])
                self.assertEqual(headers.get("content-type"), ["text/plain"])
                self.assertEqual(headers.get("connection"), ["close"])
                self.assertEqual(headers.get("content-length"), [str(len(body))])
                self.assertEqual(len(headers.get("server", [])), 1)
                sent = email.utils.parsedate_to_datetime(headers["date"][0])
                self.assertLess(abs(sent.timestamp() - time.time()), 120)
        await console_barrier(connector.log)
        self.assertEqual(connector.log.snapshot(start), [SUBSCRIPTION_END])


class MessageSize(unittest.IsolatedAsyncioTestCase):
    async def test_a_message_of_exactly_1_mib_is_handled(self):
        request = '{"type": "ping"}'
        for compression in ("deflate", None):
            with self.subTest(compression=compression):
                client = await Client.open(connector.log, compression=compression, max_size=None)
                self.assertEqual(await client.ask(request + " " * (MIB - len(request))), e2e.PONG)
                await client.close()

    async def test_a_larger_message_fails_the_connection_with_1009(self):
        request = '{"type": "ping"}'
        # With deflate the limit applies to the inflated size: this one compresses to a few bytes.
        for compression in ("deflate", None):
            with self.subTest(compression=compression):
                client = await Client.open(connector.log, compression=compression)
                start = connector.log.mark()
                # Unless compressed, the close may come while the message is still going out.
                with self.assertRaises(websockets.ConnectionClosedError) as closed:
                    await client.send(request + " " * (MIB + 1 - len(request)))
                    await client.recv()
                self.assertIsNotNone(closed.exception.rcvd, "the connector sent a close frame")
                self.assertEqual(closed.exception.rcvd.code, 1009)
                # The request task's end prints nothing; the cancelled forwarding prints its line.
                connector.log.wait_line(SUBSCRIPTION_END, start)
                await console_barrier(connector.log)
                self.assertEqual(connector.log.snapshot(start), [SUBSCRIPTION_END, SUBSCRIPTION_END])


class Compression(unittest.IsolatedAsyncioTestCase):
    async def test_permessage_deflate_is_accepted_when_offered(self):
        client = await Client.open(connector.log)
        answer = client.ws.response_headers.get("Sec-WebSocket-Extensions", "")
        self.assertTrue(answer.startswith("permessage-deflate"), answer)
        self.assertEqual([e.name for e in client.ws.extensions], ["permessage-deflate"])
        self.assertEqual(await client.ask({"type": "identify"}), e2e.IDENTIFICATION)
        await client.close()

    async def test_no_extension_without_an_offer(self):
        client = await Client.open(connector.log, compression=None)
        self.assertNotIn("Sec-WebSocket-Extensions", client.ws.response_headers)
        self.assertEqual(await client.ask({"type": "identify"}), e2e.IDENTIFICATION)
        await client.close()


class Listening(unittest.TestCase):
    def test_the_server_listens_on_the_loopback_address_only(self):
        port = f":{e2e.PORT:04X}"
        listening = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as rows:
                next(rows)
                listening += [r.split()[1] for r in rows if r.split()[3] == "0A" and r.split()[1].endswith(port)]
        self.assertEqual(listening, ["0100007F" + port])


if __name__ == "__main__":
    unittest.main(verbosity=2)
