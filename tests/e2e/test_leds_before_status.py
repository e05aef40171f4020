"""LED values that a client sets before a board's first status report are held back and go out
right after that report. Board 0 answers its status request only when the test says so; board 1
is an ordinary board that serves as the clock (its LED round trips show that passes have run)."""

import unittest

import e2e_support as e2e
from client import Client

e2e.enter_own_network()
PROGRAMS = e2e.programs()

SN = [e2e.serial_number("zr44", 0), e2e.serial_number("zr44", 1)]
EMPTY_FEN = "8/8/8/8/8/8/8/8"

boards = None
connector = None


def setUpModule():
    global boards, connector
    # An hour: the status reply of board 0 comes only from the test's own "status 0".
    boards, connector = e2e.serve_for_module(PROGRAMS, 2, setup=["delay 0 S 3600000"])


def lights(serial, *corners):
    return {"type": "lightCorners", "serialNumber": serial, "corners": list(corners)}


class LedsBeforeFirstStatus(unittest.IsolatedAsyncioTestCase):
    async def settle(self, client):
        """Two LED round trips on board 1, so board 0 has had at least one pass meanwhile."""
        for _ in range(2):
            start = boards.log.mark()
            await client.send(lights(SN[1], {"x": 8, "y": 8, "lit": True}))
            boards.wait_frame(1, "L", start)

    async def test_values_set_before_the_first_status_go_out_right_after_it(self):
        self.assertEqual(len(boards.frames(0, "S")), 1, "status asked once")
        client = await Client.open(connector.log)
        listing = await Client.open(connector.log)
        # Identified, but no status yet: the position is still empty.
        await client.send({"type": "subscribeToBoards", "serialNumbers": [SN[0]]})
        self.assertEqual(await client.recv(), e2e.board_update(SN[0], EMPTY_FEN))
        await listing.send({"type": "subscribeToBoardList"})
        self.assertIn(f'"fen": "{EMPTY_FEN}"', await listing.recv())

        await client.send(lights(SN[0], {"x": 0, "y": 0, "lit": True}, {"x": 4, "y": 4, "lit": True}))
        await self.settle(client)
        await client.send(lights(SN[0], {"x": 4, "y": 4, "lit": False, "pattern": [True, False, True]},
                                 {"x": 8, "y": 8, "lit": True}))
        await self.settle(client)
        self.assertEqual(boards.frames(0, "L"), [], "no LED command before the first status")

        start = boards.log.mark()
        boards.command("status 0")
        expected = ["00"] * 81
        expected[80], expected[40], expected[0] = "FF", "05", "FF"
        self.assertEqual(boards.wait_frame(0, "L", start).leds(), expected)
        self.assertEqual(await client.recv(), e2e.board_update(SN[0], e2e.START_FEN))
        # The board was listed by the reply above, so its first change publishes no list item.
        await listing.expect_nothing_more()
        await self.settle(client)
        self.assertEqual(len(boards.frames(0, "L", start)), 1)

        # From now on every request goes out in the pass after it.
        start = boards.log.mark()
        await client.send(lights(SN[0], {"x": 0, "y": 0, "lit": False}))
        expected[80] = "00"
        self.assertEqual(boards.wait_frame(0, "L", start).leds(), expected)
        await client.close()
        await listing.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
