"""The Win32 serial backend under Wine, through serial_probe.exe: COM ports that are links to
pseudo-terminals, whose Linux side this test holds (line settings seen with tcgetattr, bytes
both ways), and ports registered in the prefix's registry for the enumeration.

Run with one argument: serial_probe.exe."""

import os
import subprocess
import sys
import termios
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

import wine_support as wine  # noqa: E402
from e2e_support import TIMEOUT, LineLog  # noqa: E402

PROBE = None


class Pty:
    """A pseudo-terminal: the test holds the master, the COM port is the slave."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def read(self, count):
        data = b""
        while len(data) < count:
            data += os.read(self.master, count - len(data))
        return data

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Probe:
    def __init__(self):
        self.process = subprocess.Popen(["wine", PROBE], env=wine.wine_environment(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.log = LineLog(wine.TextModeStream(self.process.stdout))

    def lines(self, command, count=1):
        start = self.log.mark()
        self.process.stdin.write((command + "\n").encode())
        self.process.stdin.flush()
        self.log.line_at(start + count - 1)
        return self.log.snapshot(start)[:count]

    def ask(self, command):
        return self.lines(command)[0]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


class SerialBackend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.links = wine.ComLinks()
        cls.line = Pty()
        cls.high = Pty()
        cls.stalled = Pty()
        cls.links.add("COM5", cls.line.path)
        cls.links.add("COM12", cls.high.path)
        cls.links.add("COM6", cls.stalled.path)
        cls.links.add("COM7", "/dev/null")
        cls.probe = Probe()

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()
        cls.links.close()
        for pty in (cls.line, cls.high, cls.stalled):
            pty.close()

    def open(self, name="COM5"):
        self.assertEqual(self.probe.ask(f"open {name}"), "ok")

    def test_line_settings_reach_the_line(self):
        self.open()
        iflag, _, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(self.line.slave)
        self.assertEqual((ispeed, ospeed), (termios.B38400, termios.B38400))
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        for name in ("PARENB", "CSTOPB", "CRTSCTS"):
            self.assertEqual(cflag & getattr(termios, name), 0, name)
        self.assertNotEqual(cflag & termios.CREAD, 0, "receiver on")
        for name in ("IXON", "IXOFF", "IXANY", "INPCK", "ICRNL"):
            self.assertEqual(iflag & getattr(termios, name), 0, name)
        for name in ("ICANON", "ECHO", "ISIG"):
            self.assertEqual(lflag & getattr(termios, name), 0, name)

    def test_every_byte_value_passes_unchanged_both_ways(self):
        every_byte = bytes(range(256))
        for name, pty in (("COM5", self.line), ("COM12", self.high)):
            with self.subTest(port=name):
                self.open(name)
                os.write(pty.master, every_byte)
                self.assertEqual(self.probe.ask("readn 256"), every_byte.hex().upper())
                self.assertEqual(self.probe.ask("write " + every_byte.hex()), "ok")
                self.assertEqual(pty.read(256), every_byte)

    def test_waiting_count_gives_the_bytes_received_and_not_yet_read(self):
        self.open()
        self.assertEqual(self.probe.ask("waiting"), "waiting 0")
        os.write(self.line.master, b"s0123")
        # The bytes reach the driver when they do; wait for the count, not for a time.
        deadline = time.monotonic() + TIMEOUT
        while (reply := self.probe.ask("waiting")) != "waiting 5" and time.monotonic() < deadline:
            self.assertIn(reply, [f"waiting {n}" for n in range(5)])
        self.assertEqual(reply, "waiting 5")
        self.assertEqual(self.probe.ask("readn 2"), "7330")
        self.assertEqual(self.probe.ask("waiting"), "waiting 3")
        self.assertEqual(self.probe.ask("readn 3"), "313233")
        self.assertEqual(self.probe.ask("waiting"), "waiting 0")

    def test_an_idle_read_gives_nothing_once_the_read_timeout_has_passed(self):
        self.open()
        reply = self.probe.ask("read")
        self.assertRegex(reply, r"^none \d+$")
        self.assertGreaterEqual(int(reply.split()[1]), 900, "the read waited for its time-out")
        # A byte that is there is read at once.
        os.write(self.line.master, b"\x81")
        self.assertEqual(self.probe.ask("read"), "byte 81")

    def test_a_write_the_line_does_not_take_fails_after_the_write_timeout(self):
        # Nobody reads the master of this line, so its buffers fill up.
        self.open("COM6")
        reply = self.probe.ask("fill 1000000")
        self.assertRegex(reply, r"^error \d+ WriteFile COM6: write timeout$")
        self.assertGreaterEqual(int(reply.split()[1]), 900, "the write waited for its time-out")

    def test_a_line_without_modem_control_has_no_dtr_to_clear(self):
        # Wine's pseudo-terminal ports refuse DTR and RTS with ERROR_NOT_SUPPORTED.
        self.open()
        self.assertEqual(self.probe.ask("cleardtr"), "ok")
        self.assertEqual(self.probe.lines("board COM5", 2), ["Port COM5 connected", "connected 1"])

    def test_a_port_that_fails_any_step_is_not_connected(self):
        cases = [
            ("COM9", "CreateFile"),  # no such port
            ("COM7", "GetCommState"),  # opens, but is no serial line
        ]
        for name, call in cases:
            with self.subTest(port=name):
                reply = self.probe.ask(f"open {name}")
                self.assertRegex(reply, rf"^error {call} {name}: \S.*$", "the call and the system's message")
                self.assertEqual(self.probe.lines(f"board {name}", 2), [f"Port {name} not connected", "connected 0"])


class Enumeration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = Probe()

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()
        wine.register_devices([])

    def listed(self):
        start = self.probe.log.mark()
        self.probe.process.stdin.write(b"list\n")
        self.probe.process.stdin.flush()
        end = self.probe.log.wait_line("end", start)
        return [line.split(" ", 1)[1] for line in self.probe.log.snapshot(start)[: end - start]]

    def test_registered_ports_in_the_systems_order_without_parallel_ports(self):
        wine.register_devices([
            ("COM5", wine.PORTS_CLASS),
            ("LPT1", wine.PORTS_CLASS),
            ("COM12", wine.PORTS_CLASS),
            ("COM8", wine.MODEM_CLASS),
            ("COM3", wine.PORTS_CLASS),
            ("LPT2", wine.PORTS_CLASS),
        ])
        self.assertEqual(self.listed(), ["COM5", "COM12", "COM3"])

    def test_long_names_and_expandable_strings_are_listed_as_any_other(self):
        long_name = "COM" + "7" * 297  # longer than any fixed buffer of 256 characters
        wine.register_devices([
            ("COM5", wine.PORTS_CLASS),
            (long_name, wine.PORTS_CLASS),
            ("COM6", wine.PORTS_CLASS, wine.REG_EXPAND_SZ),
            ("COM" + "8" * 252, wine.PORTS_CLASS),  # 255 characters
        ])
        self.assertEqual(self.listed(), ["COM5", long_name, "COM6", "COM" + "8" * 252])
        # No such port exists: it is reported as any port that cannot be opened.
        self.assertEqual(self.probe.lines(f"board {long_name}", 2), [f"Port {long_name} not connected", "connected 0"])

    def test_no_registered_ports_lists_nothing(self):
        wine.register_devices([])
        self.assertEqual(self.listed(), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} SERIAL_PROBE [unittest args]")
    PROBE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
