"""Boards that misbehave, met by the real connector: boards that send line noise, stop in the
middle of a frame or answer with wrong checks. Throughout, every update of another board reaches a
subscribed client, the connector keeps running and prints nothing of its own, and the faulty board
is served again as soon as it sends good frames."""

import unittest

import e2e_support as e2e
from client import SUBSCRIPTION_END, console_barrier
from moving_boards import SN, Position, move_and_expect, subscribed

e2e.enter_own_network()
PROGRAMS = e2e.programs()




def hex_of(data):
    return data.hex().upper()


def with_parity(text):
    """Characters as a board sends them: odd parity in bit 7."""
    return bytes(c | (0x80 if bin(c).count("1") % 2 == 0 else 0) for c in text.encode("ascii"))


def check_digits(text):
    value = 0
    for c in text.encode("ascii"):
        value ^= c
    return f"{value:02X}"


def squares(fen):
    """64 square characters in board order (h1 first), as a status frame carries them."""
    rows = []
    for rank in fen.split("/"):
        row = ""
        for c in rank:
            row += "." * int(c) if c.isdigit() else c
        rows.append(row)
    # FEN starts at a8; the board's order starts at h1 and runs along each rank from h to a.
    return "".join(row[::-1] for row in reversed(rows))


def status_frame(fen, check=None):
    text = "s" + squares(fen)
    return with_parity(text + (check or check_digits(text)))


# A position no good frame of these tests carries: it must never be published.
BAD_FEN = "k7/8/8/8/8/8/8/8"

# Bytes a faulty board sends, by case. Each ends without a frame restart of its own, so what
# follows (the good frame of the next move) must restart the receiver from whatever state the
# fault left behind.
NOISE = bytes(range(256)) * 4
FAULTS = {
    "all 256 byte values, repeated": NOISE,
    "no frame letter at all, past the receive buffer": b"\x00" * 300,
    "text after a frame letter, past the receive buffer": with_parity("i01" + "x" * 200),
    "a status frame cut off after its letter and 20 squares": status_frame(BAD_FEN)[:21],
    "a status frame cut off before its check digits": status_frame(BAD_FEN)[:65],
    "a status frame with wrong check digits": status_frame(BAD_FEN, check="00"),
    "a version reply with wrong check digits": with_parity("v0210FF"),
    "a stored-setting reply with wrong check digits, then stray bytes": with_parity("w0203FF") + b"\x55" * 150,
    "wrong checks three times over": status_frame(BAD_FEN, check="01") * 3 + with_parity("v02100"),
}

boards = None
connector = None
positions = [Position(i) for i in range(3)]


def setUpModule():
    global boards, connector
    boards, connector = e2e.serve_for_module(PROGRAMS, 3)


class FaultyBoard(unittest.IsolatedAsyncioTestCase):
    async def test_a_board_is_served_again_once_it_sends_good_frames(self):
        faulty, steady = positions[0], positions[1]
        client = await subscribed(connector, faulty, steady)
        lit = False
        for name, data in FAULTS.items():
            with self.subTest(fault=name):
                mark = connector.log.mark()
                boards.command(f"raw 0 {hex_of(data)}")
                # The other board's updates arrive, each in turn, while the fault is taken in.
                for _ in range(3):
                    await move_and_expect(boards, client, steady)
                # No position of a bad frame was published: the next update is the good move's.
                await move_and_expect(boards, client, faulty)
                # Commands still reach the board, well formed.
                lit = not lit
                start = boards.log.mark()
                await client.send({"type": "lightCorners", "serialNumber": SN[0],
                                   "corners": [{"x": 4, "y": 4, "lit": lit}]})
                frame = boards.wait_frame(0, "L", start)
                self.assertTrue(frame.ok)
                self.assertEqual(frame.leds()[40], "FF" if lit else "00")
                await client.expect_nothing_more()
                await console_barrier(connector.log)
                self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END])
        connector.assert_running()
        await client.close()

    async def test_another_board_is_moved_while_a_long_burst_of_noise_comes_in(self):
        faulty, third = positions[0], positions[2]
        client = await subscribed(connector, faulty, third)
        boards.send(f"raw 0 {hex_of(NOISE * 4)}")
        for _ in range(5):
            await move_and_expect(boards, client, third, send=boards.send)
        await move_and_expect(boards, client, faulty)
        await client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
