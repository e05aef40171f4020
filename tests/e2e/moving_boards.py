"""Simulated zr44 boards moved through a fixed series of positions, and clients that follow
them: what the fault, churn and stalled-client tests share."""

import e2e_support as e2e
from client import Client, collect

SN = [e2e.serial_number("zr44", i) for i in range(8)]
FEATURES = {"lightCorners": True, "display": False}

MOVES = [
    "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR",
    "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR",
    "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R",
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R",
    "8/8/8/8/8/8/8/7K",
]


class Position:
    """What one board shows, and the moves that change it."""

    def __init__(self, board):
        self.board = board
        self.fen = e2e.START_FEN
        self._next = board

    def next_fen(self):
        while (fen := MOVES[self._next % len(MOVES)]) == self.fen:
            self._next += 1
        self._next += 1
        return fen

    def moved(self, fen):
        self.fen = fen
        return e2e.board_update(SN[self.board], fen)

    def update(self):
        return e2e.board_update(SN[self.board], self.fen)


async def move_and_expect(boards, client, position, send=None):
    """Moves a board, and checks that the next message the client gets is that move's update."""
    fen = position.next_fen()
    (send or boards.command)(f"fen {position.board} {fen}")
    expected = position.moved(fen)
    assert await client.recv() == expected, f"board {position.board}: {fen}"


async def subscribed(connector, *positions):
    client = await Client.open(connector.log)
    await client.send({"type": "subscribeToBoards", "serialNumbers": [SN[p.board] for p in positions]})
    initial = await collect(client, len(positions))
    assert initial == [p.update() for p in positions], initial
    return client
