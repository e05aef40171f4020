"""The connector's console when nobody reads it: a terminal paused (standard output a
pseudo-terminal that the test stops reading) while a client sends thousands of messages that are
not JSON, each giving two console lines, and a pipe whose reader has gone. In both the connector
serves on: a bystander's pings are answered within PONG_BOUND. The paused terminal, once read
again, shows the lines in the order they were said, with one line that counts those that did not
fit in the buffer in their place.

Then the console and the ending signals: a console that takes nothing does not hold the end, only
the loop thread handles the ending signals, and a program started with its standard streams
closed writes none of its lines onto a board."""

import asyncio
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import e2e_support as e2e
from client import Client
from exclusive_use import exclusive
from full_pipe import fill

e2e.enter_own_network()
PROGRAMS = e2e.programs()

# Generous next to the milliseconds a ping takes; a console that stopped the loop kept every pong
# until it was read again.
PONG_BOUND = 5.0
ERROR_LINE = "Error handling message: "
DROPPED = re.compile(r"^\.\.\. (\d+) console line\(s\) dropped$")
# One-byte messages that are not JSON, told apart by their byte so that their order shows.
LETTERS = "xyzqwXYZQW"
# 6,000 pairs of lines are about 900 KB, more than the pseudo-terminal and the connector's
# buffer hold together.
BAD_MESSAGES = 6000
# Ending is a few system calls; a console that holds it holds it for ever.
END_BOUND = 1.0
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def said(lines):
    """The lines as said: each dropped-lines line stands for that many Nones."""
    all_said = []
    for line in lines:
        dropped = DROPPED.match(line)
        all_said += [None] * int(dropped.group(1)) if dropped else [line]
    return all_said


class PtyConsole:
    """A pseudo-terminal as the connector's standard output, read only when the test asks."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.lines = []
        self._partial = b""

    def read_until(self, done, timeout=e2e.TIMEOUT):
        """Reads until `done(lines)` holds for the lines read so far."""
        deadline = time.monotonic() + timeout
        while not done(self.lines):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"console still waiting after {timeout} s: {self.lines[-5:]}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # EIO: the connector has ended
                    raise AssertionError(f"console ended: {self.lines[-5:]}")
                *complete, self._partial = (self._partial + chunk).split(b"\n")
                self.lines += [raw.decode("utf-8", "surrogateescape").rstrip("\r") for raw in complete]

    def close(self):
        os.close(self.master)



def start_connector(links, stdout, stderr=subprocess.DEVNULL, closed=()):
    """The real connector in its private /dev with the given standard output and error, and the
    descriptors `closed` closed."""
    connector, _, private_dev_run = PROGRAMS
    folder = tempfile.mkdtemp(prefix="qc-e2e-console-")
    with open(os.path.join(folder, "Options.json"), "w", encoding="utf-8") as f:
        f.write(e2e.DEFAULT_OPTIONS)
    environment = dict(os.environ, HOSTNAME=e2e.HOST_NAME, COMPUTERNAME="")
    process = subprocess.Popen(["sh", private_dev_run, *links, "--", connector], cwd=folder, env=environment,
                               stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                               preexec_fn=lambda: [os.close(fd) for fd in closed])
    return process, folder


def stop_connector(test, process, folder):
    """SIGTERM ends a connector that still runs; one that ended by itself fails the test."""
    running = process.poll() is None
    if running:
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=e2e.TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    shutil.rmtree(folder, ignore_errors=True)
    test.assertTrue(running, f"the connector had ended with {process.returncode}")


async def wait_listening(process):
    deadline = time.monotonic() + e2e.TIMEOUT
    while not e2e.port_listening():
        if process.poll() is not None:
            raise AssertionError(f"connector ended ({process.returncode})")
        if time.monotonic() > deadline:
            raise AssertionError("port not listening")
        await asyncio.sleep(0.02)


class Console(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.boards = e2e.Boards(PROGRAMS[1], 1)
        self.addCleanup(self.boards.close)

    async def bystander_pings(self, client, done):
        """Pings until `done` is set: how many were answered, each within PONG_BOUND."""
        answered = 0
        while not done.is_set() or answered == 0:
            self.assertEqual(await client.ask({"type": "ping"}, timeout=PONG_BOUND), e2e.PONG)
            answered += 1
            await asyncio.sleep(0.02)
        return answered

    async def test_a_paused_terminal_stops_nothing_and_keeps_its_lines_in_order(self):
        console = PtyConsole()
        self.addCleanup(console.close)
        process, folder = start_connector(self.boards.links(), console.slave)
        os.close(console.slave)
        self.addCleanup(stop_connector, self, process, folder)
        console.read_until(lambda lines: any(line.endswith(" board(s) found") for line in lines))
        await wait_listening(process)
        attacker = await Client.open(None, ping_interval=None)
        bystander = await Client.open(None, ping_interval=None)

        # From here on nobody reads the terminal, as when it is paused with Ctrl+S.
        done = asyncio.Event()
        pings = asyncio.create_task(self.bystander_pings(bystander, done))
        try:
            for i in range(BAD_MESSAGES):
                await attacker.send(LETTERS[i % len(LETTERS)])
            # Requests are handled in order: the pong comes once every message before it is done.
            self.assertEqual(await attacker.ask({"type": "ping"}, timeout=PONG_BOUND * 4), e2e.PONG)
        finally:
            done.set()
            answered = await pings
        # The terminal is still not read, and full.
        for _ in range(5):
            self.assertEqual(await bystander.ask({"type": "ping"}, timeout=PONG_BOUND), e2e.PONG)
            answered += 1
        start = len(console.lines)

        # Read again: every line said, in order, with dropped ones counted in their place.
        console.read_until(lambda lines: len(said(lines[start:])) >= 2 * BAD_MESSAGES, timeout=e2e.TIMEOUT * 2)
        lines = console.lines[start:]
        dropped_lines = sum(1 for line in lines if DROPPED.match(line))
        all_said = said(lines)
        print(f"\n{BAD_MESSAGES} bad messages: {answered} bystander pongs meanwhile; {len(lines)} console "
              f"lines kept, {all_said.count(None)} dropped in {dropped_lines} line(s)", flush=True)
        self.assertEqual(len(all_said), 2 * BAD_MESSAGES, lines[-5:])
        for i, line in enumerate(all_said):
            if line is None:
                continue
            if i % 2 == 0:
                self.assertTrue(line.startswith(ERROR_LINE), (i, line))
            else:
                self.assertEqual(line, LETTERS[i // 2 % len(LETTERS)], i)
        self.assertGreater(dropped_lines, 0, "the buffer and the terminal held every line: send more")
        # The console takes lines again at once: a last message's two lines come next, none dropped.
        await attacker.send("end")
        console.read_until(lambda lines: lines[-1:] == ["end"])
        self.assertEqual(len(console.lines), start + len(lines) + 2, console.lines[start + len(lines):])
        self.assertTrue(console.lines[-2].startswith(ERROR_LINE))
        self.assertEqual(await bystander.ask({"type": "ping"}), e2e.PONG)

    async def test_a_pipe_whose_reader_has_gone_loses_its_lines_and_the_connector_serves_on(self):
        read_end, write_end = os.pipe()
        process, folder = start_connector(self.boards.links(), write_end)
        os.close(write_end)
        self.addCleanup(stop_connector, self, process, folder)
        with os.fdopen(read_end, "rb") as reader:
            while not reader.readline().rstrip(b"\n").endswith(b" board(s) found"):
                pass
        # The reader has gone: every console line from here on meets a broken pipe.
        await wait_listening(process)
        client = await Client.open(None, ping_interval=None)
        for _ in range(3):
            await client.send("not JSON")
            self.assertEqual(await client.ask({"type": "ping"}, timeout=PONG_BOUND), e2e.PONG)
        bystander = await Client.open(None, ping_interval=None)
        self.assertEqual(await bystander.ask({"type": "ping"}, timeout=PONG_BOUND), e2e.PONG)
        self.assertIsNone(process.poll(), f"the connector ended with {process.returncode}")


def read_until_found(fd):
    """Reads `fd` up to the end of discovery, and not beyond that chunk."""
    seen = b""
    deadline = time.monotonic() + e2e.TIMEOUT
    while b" board(s) found\n" not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"no count line within {e2e.TIMEOUT} s: {seen[-200:]!r}")
        seen += os.read(fd, 65536)


def end_within(test, process, bound):
    """The exit status of `process`, which must end within `bound` seconds."""
    try:
        return process.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        test.fail(f"still running {bound} s after the signal")


def kill_if_running(process, folder):
    if process.poll() is None:
        process.kill()
        process.wait()
    shutil.rmtree(folder, ignore_errors=True)


def signal_mask(pid, tid, name):
    """The signals of a mask line (SigBlk, SigIgn...) of a thread's status."""
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                bits = int(line.split()[1], 16)
                return {signal.Signals(n) for n in range(1, 65) if bits >> (n - 1) & 1 and n in signal.valid_signals()}
    raise KeyError(name)


class EndingWhileTheConsoleTakesNothing(unittest.IsolatedAsyncioTestCase):
    """Standard output and error on one pipe whose reader lives but reads no more, as behind a
    pager that is paused: Ctrl+C still ends the program at once, with every port given back."""

    def setUp(self):
        self.boards = e2e.Boards(PROGRAMS[1], 2)
        self.addCleanup(self.boards.close)

    async def test_an_interrupt_ends_the_program_with_status_1_though_the_pipe_is_full(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        process, folder = start_connector(self.boards.links(), write_end, stderr=write_end)
        self.addCleanup(kill_if_running, process, folder)
        read_until_found(read_end)
        await wait_listening(process)
        client = await Client.open(None, ping_interval=None)
        fill(write_end)
        # The console's thread now waits in its write as well.
        await client.send("not JSON")
        self.assertEqual(await client.ask({"type": "ping"}, timeout=PONG_BOUND), e2e.PONG)
        self.assertEqual([exclusive(p) for p in self.boards.paths], [True, True])

        process.send_signal(signal.SIGINT)
        self.assertEqual(end_within(self, process, END_BOUND), 1)
        self.assertEqual([exclusive(p) for p in self.boards.paths], [False, False])


class EndingSignalsOnTheLoopThread(unittest.TestCase):
    """The console's thread never handles an ending signal: the handler then never runs beside
    the loop thread, which changes the table of ports to give back."""

    def test_every_thread_but_the_loop_thread_blocks_the_ending_signals(self):
        boards = e2e.Boards(PROGRAMS[1], 1)
        self.addCleanup(boards.close)
        connector = e2e.Connector(PROGRAMS[0], PROGRAMS[2], boards.links())
        self.addCleanup(connector.stop)
        connector.wait_serving()
        pid = connector.pid
        others = [int(tid) for tid in os.listdir(f"/proc/{pid}/task") if int(tid) != pid]
        self.assertTrue(others, "no console thread")
        self.assertFalse(set(ENDING_SIGNALS) & signal_mask(pid, pid, "SigBlk"))
        for tid in others:
            with self.subTest(thread=tid):
                self.assertLessEqual(set(ENDING_SIGNALS), signal_mask(pid, tid, "SigBlk"))

    def test_of_an_interrupt_and_a_stop_close_together_the_interrupt_decides(self):
        # The lower number goes first when both wait, so the interrupt is sent first.
        runs = 40
        statuses = []
        for _ in range(runs):
            process, folder = start_connector([], subprocess.PIPE)
            try:
                self.assertEqual(process.stdout.readline().rstrip(b"\n").decode(), e2e.TITLE)
                os.kill(process.pid, signal.SIGINT)
                os.kill(process.pid, signal.SIGTERM)
                statuses.append(process.wait(timeout=e2e.TIMEOUT))
            finally:
                process.stdout.close()
                kill_if_running(process, folder)
        self.assertEqual(statuses, [1] * runs)


class ClosedStandardStreams(unittest.IsolatedAsyncioTestCase):
    """Started with standard output, or output and error, closed: no console byte reaches a board,
    however many lines failing requests give, and every LED frame arrives whole."""

    async def serve_with_closed(self, closed):
        boards = e2e.Boards(PROGRAMS[1], 2)
        self.addCleanup(boards.close)
        process, folder = start_connector(boards.links(), subprocess.DEVNULL, closed=closed)
        self.addCleanup(kill_if_running, process, folder)
        await wait_listening(process)
        client = await Client.open(None, ping_interval=None)
        serials = [e2e.serial_number("zr44", i) for i in range(2)]
        lit = 0
        for round_ in range(4):
            for i in range(500):
                await client.send(LETTERS[i % len(LETTERS)])
            for board, serial in enumerate(serials):
                start = boards.log.mark()
                lit = round_ * 2 + board
                await client.send({"type": "lightCorners", "serialNumber": serial,
                                   "corners": [{"x": lit, "y": lit, "lit": True}]})
                boards.wait_frame(board, "L", start)
            self.assertEqual(await client.ask({"type": "ping"}, timeout=PONG_BOUND), e2e.PONG)
        # The interrupt's line goes to standard error.
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=e2e.TIMEOUT), 1)
        return boards

    async def test_no_console_byte_reaches_a_board(self):
        for closed in ((1,), (1, 2)):
            with self.subTest(closed=closed):
                boards = await self.serve_with_closed(closed)
                log = boards.log.snapshot()
                self.assertEqual([line for line in log if line.startswith("stray ")][:5], [])
                frames = [e2e.Frame(line) for line in log if line.startswith("frame ")]
                self.assertEqual([f.board for f in frames if not f.ok][:5], [])
                for board in range(2):
                    leds = [f.leds() for f in frames if f.board == board and f.letter == "L"]
                    self.assertGreaterEqual(len(leds), 4, board)


if __name__ == "__main__":
    unittest.main(verbosity=2)
