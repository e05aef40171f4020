"""The Windows connector end to end under Wine: two simulated boards (boardsim_cli) on registered
COM ports, one registered port with a line but no board and one with no line at all, and the same
real WebSocket client as the Linux end-to-end tests.

Run with two arguments: quarbit_connector_V1_07.exe and the Linux boardsim_cli. Wine's server
owns every socket of its programs, so the test runs in the network namespace of the wine server,
which scripts/windows.sh makes for the whole Windows stage."""

import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

import e2e_support as e2e  # noqa: E402
import wine_support as wine  # noqa: E402
from client import Client  # noqa: E402

if os.environ.get("QC_WINE_OWN_NETNS") != "1":
    sys.exit("run through scripts/windows.sh: the wine server and this test need a network namespace of their own")
if len(sys.argv) < 3:
    sys.exit(f"usage: {sys.argv[0]} CONNECTOR_EXE BOARDSIM_CLI [unittest args]")
CONNECTOR_PATH, BOARDSIM = (os.path.abspath(p) for p in sys.argv[1:3])
del sys.argv[1:3]

# Board 0 is an old board ("QD" from its version), board 1 one of model "zr44" on a port above 9.
PORTS = ["COM5", "COM7", "COM12", "COM9"]
SECOND_FEN = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR"

boards = None
host = None
serials = None
empty_line = None  # the slave side of COM7's line, which no board serves


def setUpModule():
    global boards, host, serials, empty_line
    wine.warm_up()
    host = wine.computer_name()
    serials = [f"{host}-QD-COM5", f"{host}-zr44-COM12"]
    boards = e2e.Boards(BOARDSIM, 2, "--version", "0=0100")
    unittest.addModuleCleanup(boards.close)
    empty_line_master, empty_line_slave = os.openpty()
    unittest.addModuleCleanup(os.close, empty_line_master)
    unittest.addModuleCleanup(os.close, empty_line_slave)
    empty_line = empty_line_slave
    links = wine.ComLinks()
    unittest.addModuleCleanup(links.close)
    links.add("COM5", boards.paths[0])
    links.add("COM7", os.ttyname(empty_line_slave))
    links.add("COM12", boards.paths[1])
    wine.register_ports([*PORTS, "LPT1"])
    unittest.addModuleCleanup(wine.register_devices, [])


T = termios
# What a DCB holds of a line: speed, character size, parity, stop bits and flow control. Wine sets
# the line raw (input, output and local modes) on every SetCommState, so only these come back.
DCB_CFLAGS = T.CSIZE | T.PARENB | T.PARODD | T.CSTOPB | T.CRTSCTS
DCB_IFLAGS = T.IXON | T.IXOFF


def dcb_settings(fd):
    iflag, _, cflag, _, ispeed, ospeed, _ = termios.tcgetattr(fd)
    return ispeed, ospeed, cflag & DCB_CFLAGS, iflag & DCB_IFLAGS


def set_unlike_the_connector(fd):
    """9600 baud, 7 bits, even parity, 2 stop bits, XON/XOFF: each differs from the board link's."""
    attributes = termios.tcgetattr(fd)
    attributes[0] |= T.IXON | T.IXOFF
    attributes[2] = (attributes[2] & ~DCB_CFLAGS) | T.CS7 | T.PARENB | T.CSTOPB
    attributes[4] = attributes[5] = T.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attributes)


class WineConnector:
    """The Windows connector under Wine in a working folder of its own, with its console read
    live."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qc-win-e2e-")
        Path(self.folder, "Options.json").write_text(e2e.DEFAULT_OPTIONS, encoding="utf-8")
        self.process = subprocess.Popen(["wine", CONNECTOR_PATH], cwd=self.folder, env=wine.wine_environment(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.log = e2e.LineLog(wine.TextModeStream(self.process.stdout))
        self._stderr = []
        self._stderr_read = threading.Thread(target=self._collect_stderr, daemon=True)
        self._stderr_read.start()

    def _collect_stderr(self):
        with self.process.stderr:
            self._stderr.append(self.process.stderr.read())

    def stderr(self):
        self._stderr_read.join(e2e.TIMEOUT)
        return self._stderr[0].decode("utf-8", "replace") if self._stderr else ""

    def wait_serving(self):
        self.log.wait_index(lambda l: l.endswith(" board(s) found"), 0, e2e.TIMEOUT, "board(s) found")
        deadline = time.monotonic() + e2e.TIMEOUT
        while not e2e.port_listening():
            if self.process.poll() is not None:
                raise AssertionError(f"connector ended ({self.process.returncode}): {self.log.snapshot()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"port {e2e.PORT} not listening within {e2e.TIMEOUT} s")
            time.sleep(0.02)
        return self

    def wait_exit(self):
        return self.process.wait(timeout=e2e.TIMEOUT)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        # Wine's server closes a killed program's sockets a little after the program has gone:
        # the next test may bind the port only then.
        deadline = time.monotonic() + e2e.TIMEOUT
        while e2e.port_listening() and time.monotonic() < deadline:
            time.sleep(0.02)
        shutil.rmtree(self.folder, ignore_errors=True)


class Serving(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.connector = WineConnector().wait_serving()

    @classmethod
    def tearDownClass(cls):
        cls.connector.stop()

    async def asyncSetUp(self):
        self.client = await Client.open(self.connector.log)

    async def asyncTearDown(self):
        await self.client.close()

    def test_start_up_and_discovery_lines(self):
        log = self.connector.log
        lines = log.snapshot()[: log.wait_index(lambda l: l.endswith(" board(s) found")) + 1]
        self.assertEqual(lines[:9], [
            e2e.TITLE, "Sliding = 3", "Front Panel = Enabled", "LED Brightness = 3",
            "Port COM5 connected", "Port COM7 connected", "Port COM12 connected", "Port COM9 not connected",
            "Waiting for response for version request(s) on 4 ports"])
        for serial in serials:
            self.assertIn("Board = " + serial, lines)
        self.assertEqual(lines[-2:], ["COM7 disconnected or no board found", "2 board(s) found"])

    async def test_list_boards_and_a_pushed_update_after_a_move(self):
        features = {"lightCorners": True, "display": False}
        fens = {0: e2e.START_FEN, 1: e2e.START_FEN}
        expected = e2e.board_list([(serials[i], fens[i], features) for i in (0, 1)])
        self.assertEqual(await self.client.ask({"type": "listBoards"}), expected)
        await self.client.send({"type": "subscribeToBoards", "serialNumbers": serials})
        self.assertEqual([await self.client.recv() for _ in serials],
                         [e2e.board_update(serial, e2e.START_FEN) for serial in serials])
        boards.command(f"fen 0 {SECOND_FEN}")
        self.assertEqual(await self.client.recv(), e2e.board_update(serials[0], SECOND_FEN))
        boards.command(f"fen 0 {e2e.START_FEN}")
        self.assertEqual(await self.client.recv(), e2e.board_update(serials[0], e2e.START_FEN))
        await self.client.expect_nothing_more()

    async def test_light_corners_reach_the_board_as_its_led_frame(self):
        start = boards.log.mark()
        corners = [{"x": 0, "y": 0, "lit": True}, {"x": 8, "y": 8, "lit": True}]
        await self.client.send({"type": "lightCorners", "serialNumber": serials[1], "corners": corners})
        leds = boards.wait_frame(1, "L", start).leds()
        self.assertEqual(leds, ["FF"] + ["00"] * 79 + ["FF"])
        self.assertEqual(boards.frames(0, "L", start), [])


    async def test_a_message_nested_too_deep_is_refused_and_served_on(self):
        # The .exe's stack is far smaller than Linux's: 70,000 levels used to overflow it, and the
        # connector then froze under Wine, still listening but completing no handshake.
        for levels in (10_000, 70_000):
            start = self.connector.log.mark()
            await self.client.send('{"a": ' + "[" * levels + "]" * levels + ', "type": "ping", "b": 1}')
            self.connector.log.wait_line("Error handling message: JSON text nested deeper than 64 levels", start)
            await self.client.expect_nothing_more()
        newcomer = await Client.open(self.connector.log)
        await newcomer.expect_nothing_more()
        await newcomer.close()


class Ending(unittest.IsolatedAsyncioTestCase):
    async def test_a_console_interrupt_ends_with_status_1_and_one_line_on_stderr(self):
        connector = WineConnector()
        try:
            connector.wait_serving()
            client = await Client.open(connector.log)
            await client.expect_nothing_more()
            mark = connector.log.mark()
            connector.process.send_signal(signal.SIGINT)
            self.assertEqual(connector.wait_exit(), 1)
            connector.log.wait_end()
            self.assertEqual(connector.log.snapshot(mark), [])
            self.assertEqual(connector.stderr().strip().splitlines(), ["Interrupted from the console (Ctrl+C)"])
            await asyncio.wait_for(client.ws.wait_closed(), e2e.TIMEOUT)
        finally:
            connector.stop()

    async def test_every_port_gets_back_the_settings_it_had_at_the_open(self):
        # COM7 has no board: discovery drops it and its port closes. The boards' ports stay open
        # until the console interrupt ends the program.
        lines = {"COM7": empty_line}
        for name, path in (("COM5", boards.paths[0]), ("COM12", boards.paths[1])):
            lines[name] = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            self.addCleanup(os.close, lines[name])
        for fd in lines.values():
            self.addCleanup(termios.tcsetattr, fd, termios.TCSANOW, termios.tcgetattr(fd))
        for fd in lines.values():
            set_unlike_the_connector(fd)
        before = {name: dcb_settings(fd) for name, fd in lines.items()}
        connector = WineConnector()
        try:
            connector.wait_serving()
            self.assertEqual(dcb_settings(lines["COM5"])[:2], (T.B38400, T.B38400), "the port was never set")
            e2e.wait_until(lambda: dcb_settings(lines["COM7"]) == before["COM7"], "COM7's settings back at its close")
            connector.process.send_signal(signal.SIGINT)
            self.assertEqual(connector.wait_exit(), 1)
            self.assertEqual({name: dcb_settings(fd) for name, fd in lines.items()}, before)
        finally:
            connector.stop()

    async def test_a_restart_listens_while_old_connections_are_in_time_wait(self):
        first = WineConnector()
        try:
            first.wait_serving()
            client = await Client.open(first.log)
            await client.expect_nothing_more()
        finally:
            first.stop()
        await asyncio.wait_for(client.ws.wait_closed(), e2e.TIMEOUT)
        self.assertTrue(e2e.time_wait_on_port(), "the old connection should be in TIME_WAIT")
        second = WineConnector()
        try:
            second.wait_serving()
            client = await Client.open(second.log)
            await client.expect_nothing_more()
            await client.close()
            self.assertFalse(any(l.startswith("Ending due to error") for l in second.log.snapshot()))
        finally:
            second.stop()

    def test_port_1982_taken_ends_due_to_error_with_status_0(self):
        other = socket.socket()
        # Lets the bind pass while an earlier test's connections sit in TIME_WAIT.
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind((e2e.HOST, e2e.PORT))
        other.listen()
        connector = WineConnector()
        try:
            self.assertEqual(connector.wait_exit(), 0)
            connector.log.wait_end()
            lines = connector.log.snapshot()
            self.assertEqual(lines[-2], "2 board(s) found")
            self.assertRegex(lines[-1], r"^Ending due to error: .+")
            self.assertFalse(any(l.startswith("Problem cancelling") for l in lines), lines)
        finally:
            connector.stop()
            other.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
