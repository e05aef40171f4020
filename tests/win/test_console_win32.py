"""The Windows connector's console under Wine, byte for byte: the line that a console interrupt
writes to standard error ends in CR LF, as every line the C runtime writes does. A standard error
that takes nothing (a pipe that is full, its reader alive) does not hold the interrupt's end.

Run with one argument: quarbit_connector_V1_07.exe."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

import wine_support as wine  # noqa: E402
from e2e_support import DEFAULT_OPTIONS, TIMEOUT, LineLog  # noqa: E402
from full_pipe import fill  # noqa: E402

CONNECTOR = None
# The end is a moment's work; a console that holds it holds it for ever.
END_BOUND = 1.0


def start(folder, stderr):
    return subprocess.Popen(["wine", CONNECTOR], cwd=folder, env=wine.wine_environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)


class ConsoleInterrupt(unittest.TestCase):
    def test_the_interrupt_line_ends_in_cr_lf(self):
        wine.register_devices([])
        folder = tempfile.mkdtemp(prefix="qc-win-console-")
        self.addCleanup(shutil.rmtree, folder, True)
        Path(folder, "Options.json").write_text(DEFAULT_OPTIONS, encoding="utf-8")
        process = start(folder, subprocess.PIPE)
        stderr = []
        reader = threading.Thread(target=lambda: stderr.append(process.stderr.read()), daemon=True)
        reader.start()
        try:
            log = LineLog(process.stdout)
            # Standard output as the program wrote it, CR LF kept.
            log.wait_line("0 board(s) found\r")
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(timeout=TIMEOUT), 1)
            reader.join(TIMEOUT)
            self.assertEqual(stderr, [b"Interrupted from the console (Ctrl+C)\r\n"])
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

    def test_an_interrupt_ends_the_program_though_standard_error_takes_nothing(self):
        wine.register_devices([])
        folder = tempfile.mkdtemp(prefix="qc-win-console-")
        self.addCleanup(shutil.rmtree, folder, True)
        Path(folder, "Options.json").write_text(DEFAULT_OPTIONS, encoding="utf-8")
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        process = start(folder, write_end)
        try:
            LineLog(process.stdout).wait_line("0 board(s) found\r")
            fill(write_end)
            process.send_signal(signal.SIGINT)
            try:
                self.assertEqual(process.wait(timeout=END_BOUND), 1)
            except subprocess.TimeoutExpired:
                self.fail(f"still running {END_BOUND} s after the interrupt")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} CONNECTOR [unittest args]")
    CONNECTOR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
