"""The real connector with four simulated boards (zr44, RM, delta and one that never answers),
driven by python3-websockets clients: every request of the protocol with the exact text of its
reply, pushed board updates after simulated moves, several clients on one board, corner LEDs as
they arrive on the board's wire, and the console lines of failing and unknown requests."""

import asyncio
import json
import unittest

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client, collect, console_barrier, console_lines

e2e.enter_own_network()
PROGRAMS = e2e.programs()

SN = [e2e.serial_number("zr44", 0), e2e.serial_number("RM", 1), e2e.serial_number("delta", 2)]
FEATURES = [{"lightCorners": True, "display": False}, {"lightCorners": True, "display": True}, {}]
# What each board shows now; tests that move a board keep it up to date.
fens = [e2e.START_FEN] * 3
# The LED values each board should have, as the two hex digits the wire carries.
leds = {0: ["00"] * 81, 1: ["00"] * 81}

MOVES = [
    "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR",
    "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR",
    "?nbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R",
    "8/8/8/8/8/8/8/7K",
    "r3k2r/8/8/8/8/8/8/R3K2R",
]
_next_move = 0

boards = None
connector = None


def setUpModule():
    global boards, connector
    boards, connector = e2e.serve_for_module(
        PROGRAMS, 4, "--version", "1=0150", "--record", "2=delta", "--silent", "3")


def next_fen(board):
    """The next position of MOVES that differs from what `board` shows, now taken as shown."""
    global _next_move
    while (fen := MOVES[_next_move % len(MOVES)]) == fens[board]:
        _next_move += 1
    _next_move += 1
    fens[board] = fen
    return fen


def move(board):
    """Moves `board` to a new position and returns it."""
    fen = next_fen(board)
    boards.command(f"fen {board} {fen}")
    return fen


def update(board):
    return e2e.board_update(SN[board], fens[board])


async def open_client():
    return await Client.open(connector.log)


class WithClient(unittest.IsolatedAsyncioTestCase):
    """Each test has a fresh client of its own in self.client."""

    async def asyncSetUp(self):
        self.client = await open_client()

    async def asyncTearDown(self):
        await self.client.close()

    async def assert_fails(self, message, printed=None):
        """Sends a request that fails: no reply, and the two console lines of a failing request,
        the error and the message (`printed`, where it is not written as sent)."""
        start = connector.log.mark()
        await self.client.send(message)
        await self.client.expect_nothing_more()
        lines = console_lines(connector.log, start, 2)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("Error handling message: "), lines)
        self.assertEqual(lines[1], message if printed is None else printed)


class StartUp(unittest.TestCase):
    def test_console_lines_of_a_start_with_three_boards_and_an_empty_port(self):
        lines = connector.log.snapshot()
        self.assertEqual(lines[:5], [e2e.TITLE, "Sliding = 3", "Front Panel = Enabled", "LED Brightness = 3",
                                     "Port /dev/ttyUSB0 connected"])
        self.assertIn("Waiting for response for version request(s) on 4 ports", lines)
        self.assertIn("/dev/ttyUSB3 disconnected or no board found", lines)
        for serial in SN:
            self.assertIn("Board = " + serial, lines)
        self.assertEqual(connector.log.wait_line("3 board(s) found"),
                         lines.index("/dev/ttyUSB3 disconnected or no board found") + 1)


class Requests(WithClient):
    async def test_ping_gets_the_one_line_pong_with_or_without_further_members(self):
        for request in ['{"type":"ping"}', '{"type": "ping", "id": 7, "extra": [1, {"a": null}]}',
                        '  {"extra": 1, "type": "ping"}  ']:
            with self.subTest(request=request):
                self.assertEqual(await self.client.ask(request), '{"type": "pong"}')

    async def test_identify_gets_the_seven_line_identification(self):
        self.assertEqual(await self.client.ask({"type": "identify"}),
                         '{\n    "type": "identification",\n    "protocol": {\n        "name": "KVBRP",\n'
                         '        "revision": 1\n    }\n}')

    async def test_board_list_and_list_boards_give_the_same_list(self):
        expected = (
            '{\n    "type": "boardList",\n    "boards": [\n'
            '        {\n'
            f'            "serialNumber": "{SN[0]}",\n'
            f'            "fen": "{fens[0]}",\n'
            '            "features": {\n'
            '                "lightCorners": true,\n'
            '                "display": false\n'
            '            }\n'
            '        },\n'
            '        {\n'
            f'            "serialNumber": "{SN[1]}",\n'
            f'            "fen": "{fens[1]}",\n'
            '            "features": {\n'
            '                "lightCorners": true,\n'
            '                "display": true\n'
            '            }\n'
            '        },\n'
            '        {\n'
            f'            "serialNumber": "{SN[2]}",\n'
            f'            "fen": "{fens[2]}",\n'
            '            "features": {}\n'
            '        }\n'
            '    ]\n}')
        for kind in ("boardList", "listBoards"):
            with self.subTest(kind=kind):
                self.assertEqual(await self.client.ask({"type": kind}), expected)

    async def test_subscribe_to_board_list_replies_only_when_not_yet_subscribed(self):
        expected = e2e.board_list(zip(SN, fens, FEATURES))
        steps = [
            ("unsubscribeFromBoardList", None),
            ("subscribeToBoardList", expected),
            ("subscribeToBoardList", None),
            ("unsubscribeFromBoardList", None),
            ("unsubscribeFromBoardList", None),
            ("subscribeToBoardList", expected),
        ]
        start = connector.log.mark()
        for kind, reply in steps:
            with self.subTest(kind=kind):
                await self.client.send({"type": kind})
                if reply is not None:
                    self.assertEqual(await self.client.recv(), reply)
                await self.client.expect_nothing_more()
        await console_barrier(connector.log)
        self.assertEqual(connector.log.snapshot(start), [SUBSCRIPTION_END])

    async def test_subscribe_to_boards_sends_the_current_update_of_each_named_board(self):
        cases = [
            ([SN[2]], [2]),
            ([SN[1], SN[1]], [1, 1]),
            ([], []),
            (["nobody-zr44-/dev/ttyUSB9", SN[0].upper()], []),
            ([SN[0], "other", SN[2]], [0, 2]),
        ]
        for serials, sent in cases:
            with self.subTest(serials=serials):
                await self.client.send({"type": "subscribeToBoards", "serialNumbers": serials})
                self.assertEqual(await collect(self.client, len(sent)), [update(b) for b in sent])
                await self.client.expect_nothing_more()

    async def test_unsubscribe_from_boards_sends_nothing(self):
        for serials in ([SN[0]], ["never-subscribed"], []):
            await self.client.send({"type": "unsubscribeFromBoards", "serialNumbers": serials})
            await self.client.expect_nothing_more()

    async def test_binary_messages_are_parsed_as_utf8_json(self):
        self.assertEqual(await self.client.ask(b'{"type": "ping"}'), e2e.PONG)
        self.assertEqual(await self.client.ask('{"type": "identify", "n\u00e4me": "\u2713"}'.encode()),
                         e2e.IDENTIFICATION)

    async def test_pipelined_requests_are_answered_in_order_without_mixing(self):
        round_ = [({"type": "ping"}, e2e.PONG), ({"type": "identify"}, e2e.IDENTIFICATION),
                  ({"type": "boardList"}, e2e.board_list(zip(SN, fens, FEATURES))),
                  ({"type": "subscribeToBoards", "serialNumbers": [SN[1]]}, update(1))]
        for _ in range(40):
            for request, _reply in round_:
                await self.client.send(request)
        replies = await collect(self.client, 40 * len(round_))
        self.assertEqual(replies, [reply for _ in range(40) for _request, reply in round_])

    async def test_pings_of_the_client_are_answered(self):
        for _ in range(3):
            await asyncio.wait_for(await self.client.ws.ping(b"e2e"), e2e.TIMEOUT)


class ConsoleLines(WithClient):
    """Failing requests print the error line and the message; the connection goes on."""

    async def test_failing_requests_print_the_error_and_the_message(self):
        failing = [
            "hello",
            "[1, 2]",
            '"ping"',
            '{"no": "type"}',
            '{"type": 5}',
            '{"type": null}',
            '{"type": "ping"',
            '{"type": "subscribeToBoards"}',
            '{"type": "unsubscribeFromBoards"}',
            '{"type": "subscribeToBoards", "serialNumbers": "' + SN[0] + '"}',
            '{"type": "subscribeToBoards", "serialNumbers": [5]}',
            '{"type": "unsubscribeFromBoards", "serialNumbers": {"a": 1}}',
            '{"type": "lightCorners", "corners": []}',
            '{"type": "lightCorners", "serialNumber": "' + SN[0] + '"}',
        ]
        begin = connector.log.mark()
        for message in failing:
            with self.subTest(message=message):
                await self.assert_fails(message)
        await console_barrier(connector.log)
        self.assertEqual(len(connector.log.snapshot(begin)), 2 * len(failing) + 1)

    async def test_a_binary_message_that_is_not_utf8_is_printed_with_replacement_characters(self):
        await self.assert_fails(b'\xff{"type": "ping"}\xfe', printed='\ufffd{"type": "ping"}\ufffd')

    async def test_unknown_types_print_their_line_and_get_no_reply(self):
        kinds = ["Ping", "PING", "pong", "boardlist", "", "subscribe ToBoards", "\u00e9chec"]
        begin = connector.log.mark()
        for kind in kinds:
            with self.subTest(kind=kind):
                start = connector.log.mark()
                await self.client.send({"type": kind, "serialNumbers": [SN[0]]})
                await self.client.expect_nothing_more()
                self.assertEqual(console_lines(connector.log, start, 1), ["Unknown message type - " + kind])
        await console_barrier(connector.log)
        self.assertEqual(len(connector.log.snapshot(begin)), len(kinds) + 1)

    async def test_each_disconnect_prints_exactly_one_forwarding_line(self):
        start = connector.log.mark()
        await self.client.close()
        self.client = await open_client()
        await self.client.expect_nothing_more()
        second = await open_client()
        await second.close()
        self.assertEqual(connector.log.snapshot(start), [SUBSCRIPTION_END, SUBSCRIPTION_END])


class PushedUpdates(unittest.IsolatedAsyncioTestCase):
    async def subscribed(self, *board_numbers):
        client = await open_client()
        await client.send({"type": "subscribeToBoards", "serialNumbers": [SN[b] for b in board_numbers]})
        self.assertEqual(await collect(client, len(board_numbers)), [update(b) for b in board_numbers])
        return client

    async def test_a_move_reaches_every_client_subscribed_to_that_board_only(self):
        first, second, other = await self.subscribed(0), await self.subscribed(0), await self.subscribed(1)
        listing = await open_client()
        await listing.send({"type": "subscribeToBoardList"})
        await listing.recv()
        for _ in range(3):
            move(0)
            self.assertEqual(await first.recv(), update(0))
            self.assertEqual(await second.recv(), update(0))
        # Items reach a connection in the order of publishing: board 1's update arriving first
        # shows that none of board 0's was forwarded to `other`.
        move(1)
        self.assertEqual(await other.recv(), update(1))
        await listing.expect_nothing_more()
        move(0)
        self.assertEqual(await first.recv(), update(0))
        self.assertEqual(await second.recv(), update(0))
        for client in (first, second, other, listing):
            await client.close()

    async def test_unsubscribing_on_one_connection_leaves_the_other_subscribed(self):
        keeps, leaves = await self.subscribed(0, 2), await self.subscribed(0, 2)
        await leaves.send({"type": "unsubscribeFromBoards", "serialNumbers": [SN[0]]})
        await leaves.expect_nothing_more()
        move(0)
        self.assertEqual(await keeps.recv(), update(0))
        move(2)
        self.assertEqual(await keeps.recv(), update(2))
        self.assertEqual(await leaves.recv(), update(2))
        await leaves.send({"type": "subscribeToBoards", "serialNumbers": [SN[0]]})
        self.assertEqual(await leaves.recv(), update(0))
        move(0)
        self.assertEqual(await keeps.recv(), update(0))
        self.assertEqual(await leaves.recv(), update(0))
        await keeps.close()
        await leaves.close()

    async def test_a_quick_series_of_moves_ends_with_the_last_position(self):
        client = await self.subscribed(2)
        sent = [next_fen(2) for _ in range(4)]
        for fen in sent:
            boards.send(f"fen 2 {fen}")
        # Moves inside one pass of the board give one update; the last one always arrives.
        while (message := await client.recv()) != update(2):
            self.assertIn(message, [e2e.board_update(SN[2], fen) for fen in sent[:-1]])
        await client.close()


def lights(serial, *corners):
    return {"type": "lightCorners", "serialNumber": serial, "corners": list(corners)}


class LightCorners(WithClient):
    """LED values are checked where they end up: the "L" frames on the simulated board's wire."""

    async def light(self, board, *corners):
        """Sends one request and returns the LED values of the next "L" frame of `board`."""
        start = boards.log.mark()
        await self.client.send(lights(SN[board], *corners))
        return boards.wait_frame(board, "L", start).leds()

    async def settle(self):
        """Two LED round trips on board 1: every board has had a full pass since the call."""
        for _ in range(2):
            self.assertEqual(await self.light(1), leds[1])

    async def test_corner_values_reach_the_board(self):
        cases = [
            ([{"x": 0, "y": 0, "lit": True}], {80: "FF"}),
            ([{"x": 8, "y": 8, "lit": 1}], {0: "FF"}),
            ([{"x": 8, "y": 8, "lit": False}], {0: "00"}),
            ([{"x": 8, "y": 0, "lit": "a"}, {"x": 7, "y": 8, "lit": [0]}, {"x": 4, "y": 4, "lit": {"a": 0}}],
             {8: "FF", 9: "FF", 40: "FF"}),
            ([{"x": 8, "y": 0, "lit": ""}, {"x": 7, "y": 8, "lit": []}, {"x": 4, "y": 4, "lit": {}}],
             {8: "00", 9: "00", 40: "00"}),
            ([{"x": 0, "y": 8, "lit": True}, {"x": 0, "y": 8, "lit": 0.0}, {"x": 1, "y": 1, "lit": None}],
             {72: "00", 70: "00"}),
            ([{"x": 0, "y": 8, "lit": False, "pattern": [True, False, False, False, False, False, False, True]}],
             {72: "81"}),
            ([{"x": 1, "y": 0, "lit": True}], {71: "FF"}),
            ([{"x": 1, "y": 0, "lit": True, "pattern": []}], {71: "00"}),
            ([{"x": 2, "y": 3, "lit": False, "pattern": [1, 0, "", "a"]}], {59: "09"}),
            ([{"x": 3, "y": 3, "lit": True, "pattern": None}, {"x": 3, "y": 4, "lit": False, "pattern": 5},
              {"x": 3, "y": 5, "lit": 2.5, "pattern": True}], {50: "FF", 49: "00", 48: "FF"}),
            # 511 goes out as the first two digits of 0x1FF.
            ([{"x": 5, "y": 5, "lit": False, "pattern": [True] * 9}], {30: "1F"}),
            ([], {}),
        ]
        for corners, changes in cases:
            with self.subTest(corners=corners):
                for index, value in changes.items():
                    leds[0][index] = value
                self.assertEqual(await self.light(0, *corners), leds[0])

    async def test_corners_go_only_to_the_board_with_that_serial_number(self):
        leds[1][80] = "FF"
        start = boards.log.mark()
        self.assertEqual(await self.light(1, {"x": 0, "y": 0, "lit": True}), leds[1])
        await self.client.send(lights("nobody", {"x": 9, "lit": "no"}, 5))
        await self.client.send(lights(SN[0].upper(), {"x": 1, "y": 1, "lit": True}))
        await self.settle()
        self.assertEqual(boards.frames(0, "L", start), [])
        self.assertEqual(boards.frames(2, "L", start), [])

    async def test_a_failing_corner_ends_the_request_and_flags_nothing(self):
        failing = [
            # The first corner is written, the second fails: its index would be 89.
            [{"x": 2, "y": 2, "lit": True}, {"x": -1, "y": 0, "lit": True}],
            # x 0, y 9 would land on the LED of x 1, y 0.
            [{"x": 0, "y": 9, "lit": True}],
            [{"x": 9, "y": 0, "lit": True}],
            [{"x": 2.0, "y": 0, "lit": True}],
            [{"x": 2, "y": 1e0, "lit": True}],
            [{"x": True, "y": 0, "lit": True}],
            [{"x": 1, "y": "1", "lit": True}],
            [{"x": 1, "y": 1, "pattern": [True]}],
            [{"y": 1, "lit": True}],
            [5],
        ]
        start = boards.log.mark()
        for corners in failing:
            with self.subTest(corners=corners):
                message = json.dumps(lights(SN[0], *corners))
                await self.assert_fails(message)
        await self.settle()
        self.assertEqual(boards.frames(0, "L", start), [])
        # The corner written before the failing one goes out with the next LED command.
        leds[0][60] = "FF"
        leds[0][7] = "FF"
        self.assertEqual(await self.light(0, {"x": 8, "y": 1, "lit": True}), leds[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
