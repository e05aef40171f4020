"""Start-up and the ways the connector ends: no serial ports, options text that is not JSON,
port 1982 already taken, a console interrupt, and a restart while the last run's connections
still sit in TIME_WAIT. Each case starts its own connector."""

import asyncio
import signal
import socket
import unittest

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client, console_barrier

e2e.enter_own_network()
CONNECTOR_PATH, BOARDSIM, PRIVATE_DEV_RUN = e2e.programs()

EMPTY_LIST = '{\n    "type": "boardList",\n    "boards": []\n}'


def start(links=(), options=e2e.DEFAULT_OPTIONS):
    return e2e.Connector(CONNECTOR_PATH, PRIVATE_DEV_RUN, links, options)


class NoSerialPorts(unittest.IsolatedAsyncioTestCase):
    async def test_the_server_runs_and_lists_no_boards(self):
        connector = start(options='{"Brightness": 7, "FrontPanel": 0, "Sliding": -2, "Other": "kept"}')
        try:
            connector.wait_serving()
            self.assertEqual(connector.log.snapshot(), [
                e2e.TITLE, "Sliding = -2", "Front Panel = Disabled", "LED Brightness = 7",
                "Waiting for response for version request(s) on 0 ports", "0 board(s) found"])
            client = await Client.open(connector.log)
            self.assertEqual(await client.ask({"type": "listBoards"}), EMPTY_LIST)
            self.assertEqual(await client.ask({"type": "subscribeToBoardList"}), EMPTY_LIST)
            # With no board even a lightCorners request without members does nothing.
            mark = connector.log.mark()
            for request in ({"type": "lightCorners"}, {"type": "subscribeToBoards", "serialNumbers": ["x"]}):
                await client.send(request)
            await client.expect_nothing_more()
            await console_barrier(connector.log)
            self.assertEqual(connector.log.snapshot(mark), [SUBSCRIPTION_END])
            await client.close()
        finally:
            connector.stop()


class OptionsNotJson(unittest.TestCase):
    def test_the_program_ends_with_status_1_after_the_title_line(self):
        boards = e2e.Boards(BOARDSIM, 1)
        try:
            for text in ["{not json", '{"Sliding": 3,}', "", "\ufeff" + e2e.DEFAULT_OPTIONS, "{} {}"]:
                with self.subTest(text=text):
                    connector = start(boards.links(), options=text)
                    self.assertEqual(connector.wait_exit(), 1)
                    connector.log.wait_end()
                    self.assertEqual(connector.log.snapshot(), [e2e.TITLE])
                    self.assertNotEqual(connector.stderr().strip(), "")
            self.assertEqual(boards.log.snapshot(2), [], "no port was opened")
        finally:
            boards.close()


class PortTaken(unittest.TestCase):
    def test_ending_due_to_error_and_status_0(self):
        boards = e2e.Boards(BOARDSIM, 2)
        other = socket.socket()
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind((e2e.HOST, e2e.PORT))
        other.listen()
        try:
            connector = start(boards.links())
            self.assertEqual(connector.wait_exit(), 0)
            connector.log.wait_end()
            lines = connector.log.snapshot()
            self.assertEqual(lines[0], e2e.TITLE)
            self.assertEqual(lines[-2], "2 board(s) found")
            self.assertRegex(lines[-1], r"^Ending due to error: .+")
            self.assertFalse(any(l.startswith("Problem cancelling") for l in lines), lines)
        finally:
            other.close()
            boards.close()


class ConsoleInterrupt(unittest.IsolatedAsyncioTestCase):
    async def test_sigint_while_serving_ends_with_status_1_and_no_clean_up(self):
        boards = e2e.Boards(BOARDSIM, 1)
        connector = start(boards.links())
        try:
            connector.wait_serving()
            client = await Client.open(connector.log)
            await client.expect_nothing_more()
            mark = connector.log.mark()
            connector.process.send_signal(signal.SIGINT)
            self.assertEqual(connector.wait_exit(), 1)
            connector.log.wait_end()
            self.assertEqual(connector.log.snapshot(mark), [])
            self.assertEqual(len(connector.stderr().strip().splitlines()), 1, connector.stderr())
            await asyncio.wait_for(client.ws.wait_closed(), e2e.TIMEOUT)
        finally:
            boards.close()

    def test_sigint_during_discovery_ends_with_status_1(self):
        boards = e2e.Boards(BOARDSIM, 1)
        connector = start(boards.links())
        try:
            connector.log.wait_prefix("Waiting for response for version request(s) on 1 ports")
            connector.process.send_signal(signal.SIGINT)
            self.assertEqual(connector.wait_exit(), 1)
            connector.log.wait_end()
            lines = connector.log.snapshot()
            self.assertNotIn("1 board(s) found", lines)
            self.assertFalse(any(l.startswith("Ending due to error") for l in lines), lines)
            self.assertNotEqual(connector.stderr().strip(), "")
        finally:
            boards.close()


class Restart(unittest.IsolatedAsyncioTestCase):
    async def test_a_restart_listens_while_old_connections_are_in_time_wait(self):
        first = start()
        first.wait_serving()
        client = await Client.open(first.log)
        await client.expect_nothing_more()
        first.stop()
        await asyncio.wait_for(client.ws.wait_closed(), e2e.TIMEOUT)
        self.assertTrue(e2e.time_wait_on_port(), "the old connection should be in TIME_WAIT")
        second = start()
        try:
            second.wait_serving()
            client = await Client.open(second.log)
            self.assertEqual(await client.ask({"type": "listBoards"}), EMPTY_LIST)
            await client.close()
            self.assertFalse(any(l.startswith("Ending due to error") for l in second.log.snapshot()))
        finally:
            second.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
