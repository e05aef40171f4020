"""A board unplugged mid-run (its pseudo-terminal closed) while another board is moved and a
client is subscribed to both: every update of the other board arrives, the connector keeps running
and prints nothing about it, and the unplugged board stays listed with its last position."""

import unittest

import e2e_support as e2e
from client import SUBSCRIPTION_END, console_barrier
from moving_boards import FEATURES, SN, Position, move_and_expect, subscribed

e2e.enter_own_network()
PROGRAMS = e2e.programs()


class UnpluggedBoard(unittest.IsolatedAsyncioTestCase):
    async def test_the_other_board_is_served_on_and_the_unplugged_one_stays_listed(self):
        with e2e.ServingConnector(PROGRAMS, 2) as (boards, connector):
            gone, other = Position(0), Position(1)
            client = await subscribed(connector, gone, other)
            await move_and_expect(boards, client, gone)
            mark = connector.log.mark()
            for i in range(30):
                # The pty goes while a move of the other board is on its way.
                if i == 10:
                    fen = other.next_fen()
                    boards.send(f"fen {other.board} {fen}")
                    boards.command("close 0")
                    self.assertEqual(await client.recv(), other.moved(fen))
                    continue
                await move_and_expect(boards, client, other)

            # LED values for the unplugged board are taken and go nowhere; the other board's go out.
            await client.send({"type": "lightCorners", "serialNumber": SN[0],
                               "corners": [{"x": 0, "y": 0, "lit": True}]})
            start = boards.log.mark()
            await client.send({"type": "lightCorners", "serialNumber": SN[1],
                               "corners": [{"x": 8, "y": 8, "lit": True}]})
            self.assertEqual(boards.wait_frame(1, "L", start).leds(), ["FF"] + ["00"] * 80)
            await move_and_expect(boards, client, other)

            # It goes on being listed with its last position.
            self.assertEqual(await client.ask({"type": "boardList"}),
                             e2e.board_list([(SN[0], gone.fen, FEATURES), (SN[1], other.fen, FEATURES)]))
            await client.expect_nothing_more()
            await console_barrier(connector.log)
            self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END])
            connector.assert_running()
            await client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
