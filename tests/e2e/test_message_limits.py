"""Messages that would cost the connector more than any request is worth, one table row per
kind, each against a connector of its own: a value nested 70,000 deep, 1 MiB objects of 131,000
members, 1 MiB arrays of empty objects, of empty arrays, of empty texts and of numbers (about
1 KiB each once compressed, each refused at its 65,537th value), a request followed by a NUL byte, 1 MiB lists of serial numbers that no board bears, escape sequences meant for the
terminal, and 1 MiB messages that fail. For each: the connector keeps running, the attacking
connection stays open and is answered afterwards, a second client's pings are answered within
PONG_BOUND while the attack runs, every console line is escaped and of bounded length, and
resident memory (measured as the churn test does) grows by at most MEMORY_BOUND_KIB."""

import asyncio
import itertools
import json
import string
import time
import unittest

import e2e_support as e2e
from client import SUBSCRIPTION_END, Client, console_barrier
from moving_boards import SN, Position

e2e.enter_own_network()
PROGRAMS = e2e.programs()

MIB = 1024 * 1024
# Generous next to the milliseconds a ping takes, and far below the seconds that one such
# message held the connector's only thread before it was refused early.
PONG_BOUND = 5.0
# A connection may have 32 messages of up to 1 MiB waiting, which the allocator keeps resident
# after they are freed; 20 messages of unknown serial numbers used to keep over 250 MiB.
MEMORY_BOUND_KIB = 64 * 1024
# The longest console line an echo may give: the cut text, its escapes and the note of its length.
LONGEST_LINE = 300 * len("<U+001B>") + 100
ERROR_LINE = "Error handling message: "

TOO_DEEP = ERROR_LINE + "JSON text nested deeper than 64 levels"
TOO_WIDE = ERROR_LINE + "JSON object with more than 64 members"
TOO_MANY = ERROR_LINE + "JSON text with more than 65536 values"
# A NUL ends the text for nlohmann's lexer: a request after one must not be carried out.
NUL_AFTER_PING = '{"type": "ping"}\x00{"type": "subscribeToBoardList"}'
AT_THE_NUL = (ERROR_LINE + "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while "
              "parsing value - invalid literal; last read: '<U+0000>'")


def deep_message(levels=70_000):
    return '{"a": ' + "[" * levels + "]" * levels + ', "type": "ping", "b": 1}'


def member_names():
    """Distinct names of three characters, so that 131,000 members fit in 1 MiB."""
    letters = string.ascii_letters + string.digits
    return ("".join(name) for name in itertools.product(letters, repeat=3))


def wide_message(members=131_000):
    names = itertools.islice(member_names(), members)
    text = '{"type":"ping",' + ",".join(f'"{name}":0' for name in names) + "}"
    assert len(text) <= MIB, len(text)
    return text


def long_array_message(element):
    """A request that sends no reply, whose one other member is an array of `element` as long as
    1 MiB allows."""
    head = '{"type":"unsubscribeFromBoardList","a":['
    count = (MIB - len(head) - 2) // (len(element) + 1)
    text = head + ",".join([element] * count) + "]}"
    assert len(text) <= MIB, len(text)
    return text


def serial_number_messages(count=20):
    """Subscribe and unsubscribe in turn, each message near 1 MiB of serial numbers that no board
    bears, none named twice."""
    numbers = (f"nobody-{n:07d}" for n in itertools.count())
    per_message = MIB // len('"nobody-0000000", ') - 10
    types = itertools.cycle(["subscribeToBoards", "unsubscribeFromBoards"])
    return [json.dumps({"type": next(types), "serialNumbers": list(itertools.islice(numbers, per_message))})
            for _ in range(count)]


ESCAPES = [
    "\x1b]0;owned\x07",                       # window title
    "\x1b]52;c;ZWNobyBvd25lZA==\x07",           # clipboard write
    "\x1b[1A\x1b[2Kover an earlier line",     # cursor up, erase line
    "x\nEnding due to error: x",              # a line of its own
    json.dumps({"type": "\x1b]0;owned\x07\u0085\u2028\x7f"}),
]


def bad_messages(count=60):
    """1 MiB each: text that is not JSON, an unterminated text, an unknown type."""
    shapes = ["\x1b" + "x" * (MIB - 1), '{"type": "' + "a" * (MIB - 10),
              json.dumps({"type": "b" * (MIB - 12)})]
    return [shapes[i % len(shapes)] for i in range(count)]


def is_console_safe(line):
    return not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c in "\u2028\u2029" for c in line)


class Fault:
    def __init__(self, name, messages, lines=None, check=None):
        self.name = name
        self.messages = messages  # built when the row runs
        self.lines = lines  # each error line the messages give, in order (None: not checked)
        self.check = check  # further checks of the console lines, or None


def check_escapes(test, lines):
    test.assertIn("<U+001B>]52;c;ZWNobyBvd25lZA==<U+0007>", lines)
    test.assertIn("x<U+000A>Ending due to error: x", lines)
    test.assertIn("Unknown message type - <U+001B>]0;owned<U+0007><U+0085><U+2028><U+007F>", lines)
    test.assertNotIn("Ending due to error: x", lines)


def check_cut(test, lines):
    test.assertIn("x" * 299 + f"... ({MIB} bytes in all)", [line[len("<U+001B>"):] for line in lines])
    test.assertIn("Unknown message type - " + "b" * 300 + f"... ({MIB - 12} bytes in all)", lines)


FAULTS = [
    Fault("deep", lambda: [deep_message()] * 5, [TOO_DEEP] * 5),
    Fault("wide", lambda: [wide_message()] * 4, [TOO_WIDE] * 4),
    Fault("array_of_objects", lambda: [long_array_message("{}")] * 2, [TOO_MANY] * 2),
    Fault("array_of_arrays", lambda: [long_array_message("[]")] * 2, [TOO_MANY] * 2),
    Fault("array_of_texts", lambda: [long_array_message('""')] * 2, [TOO_MANY] * 2),
    Fault("array_of_numbers", lambda: [long_array_message("0")] * 2, [TOO_MANY] * 2),
    Fault("nul_after_a_request", lambda: [NUL_AFTER_PING] * 2, [AT_THE_NUL] * 2),
    Fault("unknown_serial_numbers", serial_number_messages, []),
    Fault("escape_sequences", lambda: ESCAPES, check=check_escapes),
    Fault("bad_1_mib_messages", bad_messages, check=check_cut),
]


class MessageLimits(unittest.IsolatedAsyncioTestCase):
    async def bystander_pings(self, client, done):
        """Pings until `done` is set: the slowest answer, in seconds."""
        slowest = 0.0
        while not done.is_set():
            start = time.monotonic()
            self.assertEqual(await client.ask({"type": "ping"}, timeout=e2e.TIMEOUT * 4), e2e.PONG)
            slowest = max(slowest, time.monotonic() - start)
            await asyncio.sleep(0.02)
        return slowest

    async def attack(self, attacker, messages):
        for message in messages:
            await attacker.send(message)
        # Requests are handled in order: the pong comes once every message before it is done.
        self.assertEqual(await attacker.ask({"type": "ping"}, timeout=e2e.TIMEOUT * 4), e2e.PONG)

    async def run_fault(self, fault):
        messages = fault.messages()
        with e2e.ServingConnector(PROGRAMS, 1) as (_, connector):
            # Compressed, as a browser sends them: 1 MiB of a repeated element is about 1 KiB on the wire.
            attacker = await Client.open(connector.log, ping_interval=None, max_size=None, compression="deflate")
            bystander = await Client.open(connector.log, ping_interval=None)
            await attacker.expect_nothing_more()
            await bystander.expect_nothing_more()
            before = e2e.proc_status(connector.pid, "VmRSS")
            mark = connector.log.mark()

            done = asyncio.Event()
            pings = asyncio.create_task(self.bystander_pings(bystander, done))
            start = time.monotonic()
            try:
                await self.attack(attacker, messages)
            finally:
                done.set()
                slowest = await pings
            seconds = time.monotonic() - start

            connector.assert_running()
            after = e2e.proc_status(connector.pid, "VmRSS")
            # The console is written on a thread of its own, so the pong may come before the lines
            # of the messages before it: the barrier's line comes after them all.
            await console_barrier(connector.log)
            lines = connector.log.snapshot(mark)
            self.assertEqual(lines[-1], SUBSCRIPTION_END)
            lines = lines[:-1]
            print(f"\n{fault.name}: {len(messages)} messages handled in {seconds:.2f} s; slowest bystander pong "
                  f"{slowest * 1000:.0f} ms; resident {before} KiB before, {after} KiB after ({after - before:+d}); "
                  f"{sum(len(line) + 1 for line in lines)} console bytes", flush=True)
            self.assertLess(slowest, PONG_BOUND)
            for line in lines:
                self.assertTrue(is_console_safe(line), repr(line[:200]))
                self.assertLessEqual(len(line), LONGEST_LINE, line[:200])
            if fault.lines is not None:
                self.assertEqual(lines[0::2], fault.lines)
            if fault.check:
                fault.check(self, lines)
            if not e2e.runs_sanitized(connector.pid):
                self.assertLessEqual(after - before, MEMORY_BOUND_KIB)

            # The attacking connection is still served, and subscribing still works.
            board = Position(0)
            self.assertEqual(await attacker.ask({"type": "subscribeToBoards", "serialNumbers": [SN[0]]}),
                             board.update())
            await attacker.expect_nothing_more()
            await attacker.close()
            await bystander.close()


def _add_rows():
    for fault in FAULTS:
        async def row(self, fault=fault):
            await self.run_fault(fault)
        setattr(MessageLimits, f"test_{fault.name}", row)


_add_rows()

if __name__ == "__main__":
    unittest.main(verbosity=2)
