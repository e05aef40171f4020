"""The connector against what its platform may do to it: a /dev that cannot be listed, ports left
in exclusive use after a console interrupt, and the soft limit on open descriptors. Each case
starts its own connector, some through a small shell step run inside the private /dev first."""

import asyncio
import fcntl
import os
import resource
import shutil
import signal
import struct
import tempfile
import unittest

import e2e_support as e2e
from client import Client

e2e.enter_own_network()
CONNECTOR_PATH, BOARDSIM, PRIVATE_DEV_RUN = e2e.programs()

TIOCGEXCL = 0x80045440
NOBODY = "65534"


def start_through(step, links=()):
    """The connector, exec'd by a shell step that runs inside the private /dev first; the step
    finds the connector in $QC_CONNECTOR and must end with exec, so the pid stays the connector's."""
    fd, script = tempfile.mkstemp(prefix="qc-step-", suffix=".sh")
    with os.fdopen(fd, "w") as f:
        f.write("#!/bin/sh\nset -e\n" + step + "\n")
    os.chmod(script, 0o755)
    try:
        connector = e2e.Connector(script, PRIVATE_DEV_RUN, links,
                                  env={"QC_CONNECTOR": CONNECTOR_PATH})
        # The shell has read the script once the connector's title line is out.
        connector.log.wait_line(e2e.TITLE)
        return connector
    finally:
        os.unlink(script)


def discard(connector):
    """Cleans up after a connector that was meant to end by itself."""
    if connector.process.poll() is None:
        connector.process.kill()
        connector.process.wait()
    shutil.rmtree(connector.folder, ignore_errors=True)


def exclusive(path):
    """Whether the terminal at `path` is in exclusive use; root may open it all the same."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, struct.pack("i", 0)))[0] != 0
    finally:
        os.close(fd)


def open_file_limits(pid):
    """(soft, hard) of "Max open files" in /proc/PID/limits."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                fields = line.split()
                return int(fields[3]), int(fields[4])
    raise KeyError("Max open files")


class UnlistableDev(unittest.TestCase):
    def test_a_failing_port_listing_ends_the_program_with_status_1(self):
        # Root reads any folder whatever its mode, so the program runs as nobody.
        connector = start_through(
            "mount -t tmpfs -o mode=0311 tmpfs /dev\n"
            f'exec setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "$QC_CONNECTOR"')
        try:
            self.assertEqual(connector.wait_exit(), 1)
            connector.log.wait_end()
            lines = connector.log.snapshot()
            self.assertFalse(any(l.startswith("Waiting for response") for l in lines), lines)
            self.assertFalse(any(l.endswith("board(s) found") for l in lines), lines)
            error = connector.stderr()
            self.assertIn("/dev", error)
            self.assertIn(os.strerror(13), error)  # EACCES
        finally:
            discard(connector)


class ExclusiveUseAfterInterrupt(unittest.TestCase):
    def test_a_console_interrupt_gives_every_port_back(self):
        boards = e2e.Boards(BOARDSIM, 2)
        connector = e2e.Connector(CONNECTOR_PATH, PRIVATE_DEV_RUN, boards.links())
        try:
            connector.wait_serving()
            self.assertEqual([exclusive(p) for p in boards.paths], [True, True])
            connector.process.send_signal(signal.SIGINT)
            self.assertEqual(connector.wait_exit(), 1)
            # The boards' sides stay open, which is what keeps a pseudo-terminal's flag.
            self.assertEqual([exclusive(p) for p in boards.paths], [False, False])
        finally:
            discard(connector)
            boards.close()


class DescriptorLimit(unittest.IsolatedAsyncioTestCase):
    HELD = 1100  # beyond the usual soft limit of 1,024

    async def test_the_soft_limit_is_raised_and_held_connections_lock_no_newcomer_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < self.HELD + 200:
            self.skipTest(f"this test's own hard limit ({hard}) is too low for {self.HELD} clients")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        connector = start_through('exec prlimit --nofile=1024:4096 "$QC_CONNECTOR"')
        held = []
        try:
            connector.wait_serving()
            self.assertEqual(open_file_limits(connector.pid), (4096, 4096))
            self.assertFalse(any("limit" in l for l in connector.log.snapshot()), connector.log.snapshot())
            for _ in range(0, self.HELD, 100):
                held += await asyncio.gather(*(Client.open(connector.log) for _ in range(100)))
            self.assertGreater(e2e.proc_open_descriptors(connector.pid), self.HELD)
            newcomer = await Client.open(connector.log)
            self.assertEqual(await newcomer.ask({"type": "ping"}), e2e.PONG)
            held.append(newcomer)
            connector.assert_running()
        finally:
            await asyncio.gather(*(c.ws.close() for c in held), return_exceptions=True)
            connector.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
