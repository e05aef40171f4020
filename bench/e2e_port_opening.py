"""Prints the connector's own CPU time from its start to the opening of every port (the line "Waiting
for response for version request(s) on N ports"), with many extra sleeping processes on the
machine and free pseudo-terminals as ports: whether a line is another process's terminal is read
from every process's /proc entry. Figures only, no verdict.

  /usr/bin/python3 bench/e2e_port_opening.py CONNECTOR BOARDSIM_CLI tests/tools/private_dev_run.sh
      [--processes 5000] [--ports 32] [--runs 5] [--own-sessions]

--own-sessions makes each sleeping process lead a session of its own, as daemons and terminal
shells do: the look-up then reads every one of them.

Needs root (private /dev, own network namespace).
"""

import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import e2e_support as e2e  # noqa: E402


def cpu_of_stat(text):
    """User plus system CPU seconds of a /proc/PID/stat text."""
    fields = text.rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_until_ports_open(programs, ports):
    """The connector's own CPU time and the process's whole: the private /dev's set-up runs in the
    same process first, and its time, read just before the connector starts, is taken off the
    first."""
    connector_path, _, private_dev_run = programs
    folder = tempfile.mkdtemp(prefix="qc-bench-")
    before = os.path.join(folder, "before")
    step = os.path.join(folder, "step.sh")
    with open(step, "w") as f:
        f.write(f'#!/bin/sh\ncat /proc/$$/stat >"{before}"\nexec "{connector_path}"\n')
    os.chmod(step, 0o755)
    ptys = [os.openpty() for _ in range(ports)]
    connector = e2e.Connector(step, private_dev_run,
                              [f"ttyUSB{i}={os.ttyname(slave)}" for i, (_, slave) in enumerate(ptys)])
    try:
        connector.log.wait_line(f"Waiting for response for version request(s) on {ports} ports", timeout=120)
        total = e2e.proc_cpu_seconds(connector.pid)
        with open(before) as f:
            return total - cpu_of_stat(f.read()), total
    finally:
        connector.stop()
        for master, slave in ptys:
            os.close(master)
            os.close(slave)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    e2e.enter_own_network()
    programs = e2e.programs()
    parser = argparse.ArgumentParser()
    parser.add_argument("--processes", type=int, default=5000)
    parser.add_argument("--ports", type=int, default=32)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--own-sessions", action="store_true")
    args = parser.parse_args()
    sleepers = [os.posix_spawn("/bin/sleep", ["sleep", "3600"], os.environ, setsid=args.own_sessions)
                for _ in range(args.processes)]
    try:
        listed = sum(1 for name in os.listdir("/proc") if name.isdigit())
        runs = [cpu_until_ports_open(programs, args.ports) for _ in range(args.runs)]
    finally:
        for pid in sleepers:
            os.kill(pid, signal.SIGKILL)
        for pid in sleepers:
            os.waitpid(pid, 0)
    sessions = ", each its own session" if args.own_sessions else ""
    run_name = f"e2e_port_opening: {args.ports} free ports, {listed} processes{sessions}, CPU until all ports open"
    for figure, times in (("connector's own", [r[0] for r in runs]), ("with the private /dev's set-up", [r[1] for r in runs])):
        print(f"| {run_name} | {figure}: median | {statistics.median(times) * 1000:.0f} ms |")
        print(f"| {run_name} | {figure}: min-max | {min(times) * 1000:.0f}-{max(times) * 1000:.0f} ms |")


if __name__ == "__main__":
    main()
