"""Opening handshakes against the WebSocket server: refusals with their plain-text answers,
the request target passed exactly, permessage-deflate, the handshake deadline."""

import asyncio
import socket
import time
import unittest

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

from wstest import HOST, RawClient, Server, check_plain_text_answer, http_exchange, upgrade_request

FIRST = "Failed to open a WebSocket connection: "
BROWSER = "You cannot access a WebSocket server directly with a browser. You need a WebSocket client.\n"


class Handshake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The shipped 10 s deadline: a short one would drop these tests' own handshakes on a
        # starved machine. The deadline test has a server of its own.
        cls.server = Server().started()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        assert status == 0, f"server exit status {status}: {cls.server.stderr}"

    def exchange(self, request):
        return http_exchange(self.server.port, request)

    def test_request_without_upgrade_gets_426_and_the_browser_sentence(self):
        for request in (f"GET /kvbrp HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode(),
                        upgrade_request(drop=("Upgrade",)),
                        upgrade_request(drop=("Upgrade", "Connection", "Sec-WebSocket-Key")),
                        upgrade_request(drop=("Upgrade",), extra=(("Upgrade", "h2c"),))):
            with self.subTest(request=request):
                status, headers, body = self.exchange(request)
                self.assertEqual(status, 426)
                self.assertEqual(headers["upgrade"], ["websocket"])
                check_plain_text_answer(self, headers, body)
                text = body.decode()
                self.assertEqual(text, FIRST + 'missing "Upgrade: websocket" header.\n\n' + BROWSER)

    def test_invalid_handshakes_get_400_with_the_reason(self):
        cases = {
            "wrong method": (upgrade_request(method="POST"), "unsupported HTTP method"),
            "HTTP/1.0": (upgrade_request(version="1.0"), "unsupported HTTP version"),
            "no Connection upgrade": (upgrade_request(drop=("Connection",), extra=(("Connection", "keep-alive"),)),
                                      'missing "Connection: Upgrade" header'),
            "no Host": (upgrade_request(drop=("Host",)), "missing Host header"),
            "no key": (upgrade_request(drop=("Sec-WebSocket-Key",)), "missing Sec-WebSocket-Key header"),
            "two keys": (upgrade_request(extra=(("Sec-WebSocket-Key", "AQIDBAUGBwgJCgsMDQ4PEA=="),)),
                         "more than one Sec-WebSocket-Key header"),
            "short key": (upgrade_request(drop=("Sec-WebSocket-Key",), extra=(("Sec-WebSocket-Key", "c2hvcnQ="),)),
                          "invalid Sec-WebSocket-Key header"),
            "key not base64": (upgrade_request(drop=("Sec-WebSocket-Key",),
                                               extra=(("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ!!"),)),
                               "invalid Sec-WebSocket-Key header"),
            "no version": (upgrade_request(drop=("Sec-WebSocket-Version",)), "missing Sec-WebSocket-Version header"),
            "version 8": (upgrade_request(drop=("Sec-WebSocket-Version",), extra=(("Sec-WebSocket-Version", "8"),)),
                          "unsupported Sec-WebSocket-Version header"),
            "two versions": (upgrade_request(extra=(("Sec-WebSocket-Version", "13"),)),
                             "more than one Sec-WebSocket-Version header"),
            "two Origin headers": (upgrade_request(extra=(("Origin", "http://a.example"), ("Origin", "http://b.example"))),
                                   "more than one Origin header"),
            "not HTTP": (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n", "invalid HTTP request"),
            "header too large": (upgrade_request(extra=(("X-Big", "x" * 70000),)), "invalid HTTP request"),
        }
        for name, (request, reason) in cases.items():
            with self.subTest(name):
                status, headers, body = self.exchange(request)
                self.assertEqual(status, 400)
                check_plain_text_answer(self, headers, body)
                self.assertNotIn("upgrade", headers)
                self.assertEqual(body.decode(), FIRST + reason + ".\n")

    def test_valid_variants_are_accepted(self):
        cases = {
            "one Origin": upgrade_request(extra=(("Origin", "http://any.example"),)),
            "upgrade token in a list": upgrade_request(drop=("Connection",), extra=(("Connection", "keep-alive, Upgrade"),)),
            "upgrade token in a second Connection field": upgrade_request(
                drop=("Connection",), extra=(("Connection", "keep-alive"), ("Connection", "upgrade"))),
            "capitals": upgrade_request(drop=("Upgrade",), extra=(("Upgrade", "WebSocket"),)),
            "websocket in a second Upgrade field": upgrade_request(drop=("Upgrade",),
                                                                   extra=(("Upgrade", "h2c"), ("Upgrade", "websocket"))),
        }
        for name, request in cases.items():
            with self.subTest(name), socket.create_connection((HOST, self.server.port), timeout=5) as sock:
                sock.sendall(request)
                answer = b""
                while b"\r\n\r\n" not in answer:
                    answer += sock.recv(4096)
                self.assertTrue(answer.startswith(b"HTTP/1.1 101 "), answer)
                self.assertIn(b"\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", answer)

    def test_the_request_target_reaches_the_handler_exactly_as_sent(self):
        for target in ("/target", "/target/", "/target?", "/target?q=a%20b&x", "/target/%7e/%7E?path=/kvbrp#frag",
                       "/target//two"):
            with self.subTest(target=target):
                mark = self.server.mark()
                client = RawClient(self.server.port, target=target)
                self.assertEqual(client.next_message(), target)
                self.assertEqual(self.server.wait_line("handler called with ", start=mark), "handler called with " + target)
                client.close()

    def test_permessage_deflate_is_negotiated_with_python_websockets(self):
        async def run():
            async with websockets.connect(f"ws://{HOST}:{self.server.port}/echo") as ws:
                answer = ws.response_headers.get("Sec-WebSocket-Extensions", "")
                self.assertTrue(answer.startswith("permessage-deflate"), answer)
                self.assertEqual([type(e).__name__ for e in ws.extensions], ["PerMessageDeflate"])
                message = "compress me " * 5000
                await ws.send(message)
                self.assertEqual(await ws.recv(), message)
        asyncio.run(run())

    def test_deflate_answer_to_each_offer(self):
        """The server keeps a 12-bit window and asks one of the client only where the offer lets it;
        smaller limits of the client are honoured, and a server window below 9 bits is declined
        (Beast would answer 9, above the offer)."""
        def answer_to(offer):
            with socket.create_connection((HOST, self.server.port), timeout=5) as sock:
                sock.sendall(upgrade_request(extra=(("Sec-WebSocket-Extensions", offer),)))
                answer = b""
                while b"\r\n\r\n" not in answer:
                    answer += sock.recv(4096)
                self.assertTrue(answer.startswith(b"HTTP/1.1 101 "), answer)
                for line in answer.decode().split("\r\n"):
                    if line.lower().startswith("sec-websocket-extensions:"):
                        return line.split(":", 1)[1].strip()
                return None

        pmd = "permessage-deflate"
        cases = (
            (pmd, f"{pmd}; server_max_window_bits=12"),
            (f"{pmd}; client_max_window_bits", f"{pmd}; server_max_window_bits=12; client_max_window_bits=12"),
            (f"{pmd}; client_max_window_bits=15", f"{pmd}; server_max_window_bits=12; client_max_window_bits=12"),
            (f"{pmd}; client_max_window_bits=10", f"{pmd}; server_max_window_bits=12; client_max_window_bits=10"),
            (f"{pmd}; server_max_window_bits=15", f"{pmd}; server_max_window_bits=12"),
            (f"{pmd}; server_max_window_bits=10", f"{pmd}; server_max_window_bits=10"),
            (f"{pmd}; server_max_window_bits=9; client_max_window_bits=9",
             f"{pmd}; server_max_window_bits=9; client_max_window_bits=9"),
            (f"{pmd}; server_no_context_takeover; client_no_context_takeover",
             f"{pmd}; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=12"),
            # Two offers: the answer must fit one of them (here the second).
            (f"{pmd}; client_max_window_bits, {pmd}", f"{pmd}; server_max_window_bits=12"),
            (f"{pmd}; server_max_window_bits=8", None),
            (f"{pmd}; server_max_window_bits=8; client_max_window_bits", None),
        )
        for offer, expected in cases:
            with self.subTest(offer=offer):
                self.assertEqual(answer_to(offer), expected)

    def test_every_negotiated_window_carries_messages_both_ways(self):
        # python-websockets compresses what it sends, so the server's inflater sees the client's
        # window and the client's inflater the server's.
        async def run(factory):
            async with websockets.connect(f"ws://{HOST}:{self.server.port}/echo", extensions=[factory]) as ws:
                self.assertEqual([type(e).__name__ for e in ws.extensions], ["PerMessageDeflate"])
                for size in (10, 300, 5000, 70000):
                    message = "".join(chr(0x41 + (i * 7919) % 26) for i in range(size))
                    await ws.send(message)
                    self.assertEqual(await ws.recv(), message)

        for server_bits, client_bits in ((None, True), (None, None), (9, 9), (10, 15), (15, 12)):
            with self.subTest(server_max_window_bits=server_bits, client_max_window_bits=client_bits):
                asyncio.run(run(ClientPerMessageDeflateFactory(
                    server_max_window_bits=server_bits, client_max_window_bits=client_bits)))

    def test_a_handshake_that_does_not_complete_in_time_is_dropped(self):
        server = Server("--handshake-timeout-ms", "1000").started()
        try:
            for sent in (b"", b"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"):
                with self.subTest(sent=sent), socket.create_connection((HOST, server.port), timeout=10) as sock:
                    start = time.monotonic()
                    sock.sendall(sent)
                    self.assertEqual(sock.recv(4096), b"")
                    self.assertGreater(time.monotonic() - start, 0.8)
                    self.assertLess(time.monotonic() - start, 5)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr)

    def test_a_refused_handshake_never_reaches_the_handler(self):
        mark = self.server.mark()
        self.exchange(upgrade_request(target="/echo-refused", method="POST"))
        client = RawClient(self.server.port, target="/echo-after")
        self.assertEqual(self.server.wait_line("handler called with ", start=mark), "handler called with /echo-after")
        client.close()


if __name__ == "__main__":
    unittest.main(argv=[__file__])
