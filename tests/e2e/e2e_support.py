"""The pieces every end-to-end test shares: the real connector started in a private /dev that
holds only simulated boards, the board simulator process, the connector's console read live, and
raw clients for what a library client will not do (hand-built requests, a client that answers no
pings).

Every script is run with three arguments: the connector, boardsim_cli and private_dev_run.sh.
Port 1982 is fixed, so each script re-runs itself in a network namespace of its own (only its
loopback interface up); scripts can then run side by side, and nothing reaches another interface.
"""

import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

import raw_http  # noqa: E402
from raw_ws_client import RawWsClient  # noqa: E402

HOST = "127.0.0.1"
PORT = 1982
URI = f"ws://{HOST}:{PORT}/kvbrp"
HOST_NAME = "e2ehost"
TITLE = "Varrondel Quarbit Connector V1.07"
# Generous: the sanitizer build starts and answers several times slower.
TIMEOUT = 30

PONG = '{"type": "pong"}'
IDENTIFICATION = (
    "{\n"
    '    "type": "identification",\n'
    '    "protocol": {\n'
    '        "name": "KVBRP",\n'
    '        "revision": 1\n'
    "    }\n"
    "}"
)
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR"

_NETNS_MARK = "QC_E2E_OWN_NETNS"

# The tests wait for console lines inside their event loops on purpose; asyncio's debug mode
# (which unittest turns on) would report each such wait as a slow callback.
logging.getLogger("asyncio").setLevel(logging.ERROR)


def enter_own_network():
    """Re-runs this script in a new network namespace with only the loopback interface up."""
    if os.environ.get(_NETNS_MARK) == "1":
        return
    os.environ[_NETNS_MARK] = "1"
    script = 'ip link set lo up && exec "$0" "$@"'
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", script, sys.executable, *sys.argv])


def programs():
    """(connector, boardsim_cli, private_dev_run.sh) from the command line; they are removed from
    sys.argv so that unittest sees only its own arguments."""
    if len(sys.argv) < 4:
        sys.exit(f"usage: {sys.argv[0]} CONNECTOR BOARDSIM_CLI PRIVATE_DEV_RUN [unittest args]")
    found = tuple(os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    return found


def serial_number(model, index):
    return f"{HOST_NAME}-{model}-/dev/ttyUSB{index}"


def board_update(serial, fen):
    return json.dumps({"type": "boardUpdate", "serialNumber": serial, "fen": fen}, indent=4)


def board_list(entries):
    """entries: (serial, fen, features) triples, features a dict."""
    boards = [{"serialNumber": s, "fen": f, "features": feat} for s, f, feat in entries]
    return json.dumps({"type": "boardList", "boards": boards}, indent=4)


class LineLog:
    """Lines of a process's output as they come; None marks the end of the stream."""

    def __init__(self, stream):
        self.lines = []
        self._changed = threading.Condition()
        threading.Thread(target=self._collect, args=(stream,), daemon=True).start()

    def _collect(self, stream):
        for raw in iter(stream.readline, b""):
            # surrogateescape keeps bytes that are not UTF-8 visible as such
            line = raw.decode("utf-8", "surrogateescape").rstrip("\n")
            with self._changed:
                self.lines.append(line)
                self._changed.notify_all()
        stream.close()
        with self._changed:
            self.lines.append(None)
            self._changed.notify_all()

    def mark(self):
        with self._changed:
            return len(self.lines)

    def snapshot(self, start=0):
        with self._changed:
            return [line for line in self.lines[start:] if line is not None]

    def ended(self):
        with self._changed:
            return None in self.lines

    def wait_index(self, match, start=0, timeout=TIMEOUT, what=None):
        """Index of the first line from `start` on for which `match(line)` holds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for i in range(start, len(self.lines)):
                    line = self.lines[i]
                    if line is None:
                        raise AssertionError(f"output ended without {what or match}: {self.lines}")
                    if match(line):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what or match} within {timeout} s: {self.lines[start:]}")
                self._changed.wait(left)

    def wait_line(self, text, start=0, timeout=TIMEOUT):
        """Index of the first line from `start` on that equals `text`."""
        return self.wait_index(lambda line: line == text, start, timeout, repr(text))

    def wait_prefix(self, prefix, start=0, timeout=TIMEOUT):
        return self.wait_index(lambda line: line.startswith(prefix), start, timeout, f"{prefix!r}...")

    def line_at(self, index, timeout=TIMEOUT):
        """The line at `index`, waiting for it."""
        self.wait_index(lambda line: True, index, timeout, f"line {index}")
        with self._changed:
            return self.lines[index]

    def wait_end(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._changed:
            while None not in self.lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"output did not end within {timeout} s")
                self._changed.wait(left)


class Frame:
    """One command frame that a simulated board received."""

    def __init__(self, line):
        # "frame I L ok|bad DATA"
        parts = line.split(" ", 4)
        self.board = int(parts[1])
        self.letter = parts[2]
        self.ok = parts[3] == "ok"
        self.data = parts[4] if len(parts) > 4 else ""

    def leds(self):
        """The 81 values of an "L" frame, as the two hex digits of each."""
        assert self.letter == "L" and self.data.startswith("32") and len(self.data) == 164, self.data
        return [self.data[i : i + 2] for i in range(2, 164, 2)]


class Boards:
    """boardsim_cli: simulated boards on pseudo-terminals."""

    def __init__(self, boardsim, count, *options, setup=()):
        self.process = subprocess.Popen(
            [boardsim, "--boards", str(count), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.log = LineLog(self.process.stdout)
        self._lock = threading.Lock()
        self.paths = []
        for i in range(count):
            line = self.log.line_at(self.log.wait_prefix(f"board {i} "))
            self.paths.append(line.split(" ", 2)[2])
        self.log.wait_line("ready")
        for command in setup:
            self.command(command)

    def links(self):
        """The private /dev links: ttyUSB0 for board 0 and so on."""
        return [f"ttyUSB{i}={path}" for i, path in enumerate(self.paths)]

    def send(self, command):
        """Sends a command without waiting for its answer."""
        with self._lock:
            self.process.stdin.write((command + "\n").encode())
            self.process.stdin.flush()

    def command(self, command):
        """Sends a command and waits until the simulator reports it done."""
        start = self.log.mark()
        self.send(command)
        index = self.log.wait_index(lambda l: l == "ok" or l.startswith("error "), start)
        line = self.log.line_at(index)
        if line != "ok":
            raise AssertionError(f"boardsim refused {command!r}: {line}")

    def frames(self, board, letter, start=0):
        return [Frame(l) for l in self.log.snapshot(start)
                if l.startswith(f"frame {board} {letter} ")]

    def wait_frame(self, board, letter, start, timeout=TIMEOUT):
        """The first frame of `letter` that `board` received from log index `start` on."""
        prefix = f"frame {board} {letter} "
        return Frame(self.log.line_at(self.log.wait_prefix(prefix, start, timeout)))

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


DEFAULT_OPTIONS = '{"Sliding":3,"FrontPanel":1,"Brightness":3}'


class Connector:
    """The real connector, started in its own working directory with its own Options.json, in a
    private /dev that holds only the given links."""

    def __init__(self, connector, private_dev_run, links=(), options=DEFAULT_OPTIONS, env=None):
        self.folder = tempfile.mkdtemp(prefix="qc-e2e-")
        if options is not None:
            with open(os.path.join(self.folder, "Options.json"), "w", encoding="utf-8") as f:
                f.write(options)
        environment = dict(os.environ, HOSTNAME=HOST_NAME, COMPUTERNAME="")
        environment.update(env or {})
        # The runner execs the connector in the same process, so the pid is the connector's.
        self.process = subprocess.Popen(
            ["sh", private_dev_run, *links, "--", connector], cwd=self.folder, env=environment,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.log = LineLog(self.process.stdout)
        self._stderr = []
        threading.Thread(target=self._collect_stderr, daemon=True).start()

    def _collect_stderr(self):
        with self.process.stderr:
            self._stderr.append(self.process.stderr.read())

    @property
    def pid(self):
        return self.process.pid

    def wait_serving(self, timeout=TIMEOUT):
        """Waits for the end of discovery and for the listening socket."""
        self.log.wait_index(lambda l: l.endswith(" board(s) found"), 0, timeout, "board(s) found")
        deadline = time.monotonic() + timeout
        while not port_listening():
            if self.process.poll() is not None:
                raise AssertionError(f"connector ended ({self.process.returncode}): {self.log.snapshot()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"port {PORT} not listening within {timeout} s")
            time.sleep(0.02)
        return self

    def stderr(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not self._stderr and time.monotonic() < deadline:
            time.sleep(0.01)
        return self._stderr[0].decode("utf-8", "replace") if self._stderr else ""

    def wait_exit(self, timeout=TIMEOUT):
        return self.process.wait(timeout=timeout)

    def assert_running(self):
        if self.process.poll() is not None:
            raise AssertionError(
                f"connector ended with {self.process.returncode}: {self.log.snapshot()}\n{self.stderr()}")

    def stop(self):
        """Ends a connector that should still be running; fails if it had ended by itself."""
        running = self.process.poll() is None
        if running:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
        if not running:
            raise AssertionError(
                f"connector had ended with {self.process.returncode}: {self.log.snapshot()}\n{self.stderr()}")


class ServingConnector:
    """Simulated boards and the real connector serving them, started together (up to the
    listening socket) and stopped together. As a context manager it gives (boards, connector)."""

    def __init__(self, programs, count, *options, setup=()):
        connector_path, boardsim, private_dev_run = programs
        self.boards = Boards(boardsim, count, *options, setup=setup)
        self.connector = Connector(connector_path, private_dev_run, self.boards.links())
        try:
            self.connector.wait_serving()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        try:
            self.connector.stop()
        finally:
            self.boards.close()

    def __enter__(self):
        return self.boards, self.connector

    def __exit__(self, *_):
        self.stop()


def serve_for_module(programs, count, *options, setup=()):
    """For setUpModule: (boards, connector) serving, stopped once the module's tests are done."""
    serving = ServingConnector(programs, count, *options, setup=setup)
    unittest.addModuleCleanup(serving.stop)
    return serving.boards, serving.connector


def port_listening(port=PORT):
    """Whether a socket of this network namespace listens on 127.0.0.1:port."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            fields = row.split()
            if fields[1] == wanted and fields[3] == "0A":
                return True
    return False


def wait_until(done, what, timeout=TIMEOUT):
    """Polls `done` until it holds; for state that nobody signals."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.01)


def time_wait_on_port(timeout=TIMEOUT):
    """Whether a connection of this namespace on local port 1982 reaches TIME_WAIT within
    `timeout`: the kernel may take the peer's last segment in a little after the peer closed."""
    wanted = f":{PORT:04X}"
    deadline = time.monotonic() + timeout
    while True:
        with open("/proc/net/tcp") as table:
            next(table)
            if any(r.split()[1].endswith(wanted) and r.split()[3] == "06" for r in table):
                return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)


def http_exchange(request, timeout=TIMEOUT):
    """Sends raw request bytes to the connector: (status, headers, body), see raw_http."""
    return raw_http.http_exchange(HOST, PORT, request, timeout)


class RawClient(RawWsClient):
    """A raw client of the connector's endpoint (see RawWsClient)."""

    def __init__(self, target="/kvbrp", extensions=(), timeout=TIMEOUT):
        super().__init__(HOST, PORT, target, extensions, timeout=timeout, read_timeout=TIMEOUT)


def proc_cpu_seconds(pid):
    """User plus system CPU time of a process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status(pid, name):
    """A "kB" value of /proc/PID/status, such as VmRSS, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def proc_open_descriptors(pid):
    """How many descriptors a process has open, from /proc/PID/fd."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def runs_sanitized(pid):
    """Whether a process runs with AddressSanitizer (the sanitizer build of the connector)."""
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()
