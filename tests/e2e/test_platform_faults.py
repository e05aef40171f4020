"""The connector against what its platform may do to it: a /dev that cannot be listed, ports left
in exclusive use or with changed line settings after a signal, lines that are another program's
terminal, and the soft limit on open descriptors. Each case starts its own connector, some through a
small shell step run inside the private /dev first."""

import asyncio
import os
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import unittest

import e2e_support as e2e
from client import Client
from exclusive_use import exclusive

e2e.enter_own_network()
CONNECTOR_PATH, BOARDSIM, PRIVATE_DEV_RUN = e2e.programs()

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



def line_settings(path):
    """The terminal's settings at `path`; root's open gets past exclusive use and changes nothing."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def cooked_pty():
    """(master, slave) of a new pty set as a getty or a shell keeps its line: cooked, at 115200."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[0] |= termios.ICRNL | termios.IXON
    attrs[1] |= termios.OPOST | termios.ONLCR
    attrs[3] |= termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def pending_output(master):
    """What the slave side wrote and nobody has read yet."""
    data = b""
    while select.select([master], [], [], 0)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: no slave open any more
            break
        if not chunk:
            break
        data += chunk
    return data


def controlling_terminal(pid):
    """(command name, tty_nr) of /proc/PID/stat; the name may hold ")"."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    return name, int(text[text.rindex(")") + 1:].split()[4])


def tty_nr(device):
    major, minor = os.major(device), os.minor(device)
    return (minor & 0xFF) | (major << 8) | ((minor & ~0xFF) << 12)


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


class LineOfAnotherProgram(unittest.TestCase):
    def test_a_pty_that_is_another_process_terminal_is_not_connected_and_untouched(self):
        master, slave = cooked_pty()
        path = os.ttyname(slave)
        # As a getty holds a serial console: its own session, the line as its controlling terminal.
        holder = subprocess.Popen(["setsid", "--ctty", "sleep", "600"], stdin=slave,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        boards = e2e.Boards(BOARDSIM, 1)
        connector = None
        try:
            e2e.wait_until(lambda: controlling_terminal(holder.pid) == ("sleep", tty_nr(os.fstat(slave).st_rdev)),
                           "the holder has the pty as its terminal")
            before = termios.tcgetattr(slave)
            self.assertEqual(pending_output(master), b"")
            connector = e2e.Connector(CONNECTOR_PATH, PRIVATE_DEV_RUN,
                                      [f"ttyUSB0={path}", f"ttyUSB1={boards.paths[0]}"])
            connector.wait_serving()
            lines = connector.log.snapshot()
            self.assertIn("Port /dev/ttyUSB0 not connected", lines)
            self.assertIn("1 board(s) found", lines)
            self.assertEqual(pending_output(master), b"", "bytes were written onto the holder's line")
            self.assertEqual(termios.tcgetattr(slave), before)
            self.assertFalse(exclusive(path))
        finally:
            if connector is not None:
                connector.stop()
            holder.kill()
            holder.wait()
            boards.close()
            os.close(master)
            os.close(slave)


class LineSettingsPutBack(unittest.TestCase):
    def test_a_line_without_a_board_gets_its_settings_back(self):
        master, slave = cooked_pty()
        path = os.ttyname(slave)
        before = termios.tcgetattr(slave)
        connector = e2e.Connector(CONNECTOR_PATH, PRIVATE_DEV_RUN, [f"ttyUSB0={path}"])
        try:
            connector.log.wait_line("/dev/ttyUSB0 disconnected or no board found")
            # The port closes once the dropped board's task has ended.
            e2e.wait_until(lambda: termios.tcgetattr(slave) == before, "the line's own settings back")
            connector.wait_serving()
        finally:
            connector.stop()
            os.close(master)
            os.close(slave)


class EndingSignals(unittest.TestCase):
    def test_a_service_stop_a_hangup_and_a_quit_give_every_port_back(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                boards = e2e.Boards(BOARDSIM, 2)
                before = [line_settings(p) for p in boards.paths]
                # No core file from SIGQUIT: the test wants only the way the program ends.
                connector = start_through('ulimit -c 0\nexec "$QC_CONNECTOR"', boards.links())
                try:
                    connector.wait_serving()
                    self.assertEqual([exclusive(p) for p in boards.paths], [True, True])
                    connector.process.send_signal(sig)
                    # Ended by the signal itself, as a service manager or a shell expects to see.
                    self.assertEqual(connector.wait_exit(), -sig)
                    self.assertEqual([exclusive(p) for p in boards.paths], [False, False])
                    self.assertEqual([line_settings(p) for p in boards.paths], before)
                    discard(connector)
                    connector = e2e.Connector(CONNECTOR_PATH, PRIVATE_DEV_RUN, boards.links())
                    connector.wait_serving()
                    self.assertIn("2 board(s) found", connector.log.snapshot())
                    connector.stop()
                finally:
                    discard(connector)
                    boards.close()


class InterruptWhileConsoleStopped(unittest.TestCase):
    """The console's output paused (Ctrl+S) and the interrupt sent from outside: the interrupt's
    line finds no room and is left out; the ports are given back and the program ends at once."""

    def test_the_program_ends_at_once_with_every_port_given_back(self):
        boards = e2e.Boards(BOARDSIM, 2)
        master, slave = os.openpty()  # a terminal's defaults: cooked, with IXON
        folder = tempfile.mkdtemp(prefix="qc-e2e-")
        with open(os.path.join(folder, "Options.json"), "w", encoding="utf-8") as f:
            f.write(e2e.DEFAULT_OPTIONS)
        environment = dict(os.environ, HOSTNAME=e2e.HOST_NAME, COMPUTERNAME="")
        process = subprocess.Popen(["sh", PRIVATE_DEV_RUN, *boards.links(), "--", CONNECTOR_PATH],
                                   cwd=folder, env=environment, stdout=slave, stderr=slave)
        probe = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        shown = b""
        try:
            def found():
                nonlocal shown
                shown += pending_output(master)
                return b" board(s) found" in shown
            e2e.wait_until(found, "the connector's count line")
            self.assertEqual([exclusive(p) for p in boards.paths], [True, True])
            os.write(master, b"\x13")  # Ctrl+S

            def stopped():
                try:
                    os.write(probe, b".")
                except BlockingIOError:
                    return True
                return False
            e2e.wait_until(stopped, "the console's output stopped")
            process.send_signal(signal.SIGINT)
            try:
                # A few system calls; a console that holds the end holds it for ever.
                self.assertEqual(process.wait(timeout=1.0), 1)
            except subprocess.TimeoutExpired:
                self.fail("still running 1 s after the interrupt")
            self.assertEqual([exclusive(p) for p in boards.paths], [False, False])
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(probe)
            os.close(master)
            os.close(slave)
            shutil.rmtree(folder, ignore_errors=True)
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
