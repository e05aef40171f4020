"""Opening many ports at start-up: whether a line is another process's terminal is looked up in
every process's /proc entry, and that look-up must not be made once per port. Figures of the cost
are in bench/e2e_port_opening.py; this checks the count of reads, which does not depend on the
machine's speed."""

import os
import signal
import unittest

import e2e_support as e2e

e2e.enter_own_network()
CONNECTOR_PATH, BOARDSIM, PRIVATE_DEV_RUN = e2e.programs()

FEW = 1
MANY = 16
# Sleeping processes that make one look-up cost far more reads than the private /dev's set-up of
# a link, which is a few programs run per port.
SLEEPERS = 300


class Sleepers:
    """Processes that only sleep until close(), so that /proc lists many more."""

    def __init__(self, count):
        self._pids = [os.posix_spawn("/bin/sleep", ["sleep", "600"], os.environ) for _ in range(count)]

    def close(self):
        for pid in self._pids:
            os.kill(pid, signal.SIGKILL)
        for pid in self._pids:
            os.waitpid(pid, 0)


def process_count():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def read_calls(pid):
    """The read system calls a process (and its reaped children) made so far, from /proc/PID/io."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("syscr:"):
                return int(line.split()[1])
    raise KeyError("syscr")


def reads_until_ports_open(count):
    """Read calls of a connector up to the line that follows the opening of `count` free lines."""
    ptys = [os.openpty() for _ in range(count)]
    connector = e2e.Connector(CONNECTOR_PATH, PRIVATE_DEV_RUN,
                              [f"ttyUSB{i}={os.ttyname(slave)}" for i, (_, slave) in enumerate(ptys)])
    try:
        connector.log.wait_line(f"Waiting for response for version request(s) on {count} ports")
        return read_calls(connector.pid)
    finally:
        connector.stop()
        for master, slave in ptys:
            os.close(master)
            os.close(slave)


class TerminalLookUp(unittest.TestCase):
    def test_the_reads_at_start_up_do_not_grow_with_ports_times_processes(self):
        sleepers = Sleepers(SLEEPERS)
        self.addCleanup(sleepers.close)
        processes = process_count()
        few = reads_until_ports_open(FEW)
        many = reads_until_ports_open(MANY)
        processes = min(processes, process_count())
        # One look-up reads at most one file per process; each further port may cost a few reads of its
        # own, never a look-up of its own.
        self.assertLess(many - few, 3 * processes,
                        f"{few} reads with {FEW} port(s), {many} with {MANY}, {processes} processes")


if __name__ == "__main__":
    unittest.main(verbosity=2)
