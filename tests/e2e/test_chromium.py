"""A page in headless Chromium, the protocol's most common client, talks to the real connector:
it identifies, subscribes to a board, and receives a pushed update after a simulated move.

The page reports each step where the test can see it without any other channel: it lights the
corner x 0, y 0 of the board with a step code, which arrives in the board's "L" frame. Codes:
0x11 subscribed (identification and current update as expected), 0x22 pushed update as expected;
0xE1, 0xE2, 0xE3 the identification, the current update or the pushed update differed. The corner
x 0, y 1 tells the negotiated extension: 0x0D permessage-deflate, 0x0E none."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import e2e_support as e2e

e2e.enter_own_network()
CONNECTOR_PATH, BOARDSIM, PRIVATE_DEV_RUN = e2e.programs()

CHROMIUM = shutil.which("chromium")
SERIAL = e2e.serial_number("zr44", 0)
PUSHED_FEN = "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR"
CORNER = 80       # x 0, y 0
EXTENSION = 79    # x 0, y 1

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>KVBRP client</title>
<script>
const serial = SERIAL, identification = IDENTIFICATION, current = CURRENT, pushed = PUSHED;
const bits = (value) => [7, 6, 5, 4, 3, 2, 1, 0].map((i) => ((value >> i) & 1) === 1);
const ws = new WebSocket("ws://127.0.0.1:1982/kvbrp");
function report(code) {
  const deflate = ws.extensions.startsWith("permessage-deflate");
  ws.send(JSON.stringify({type: "lightCorners", serialNumber: serial, corners: [
    {x: 0, y: 0, lit: true, pattern: bits(code)},
    {x: 0, y: 1, lit: true, pattern: bits(deflate ? 0x0D : 0x0E)}]}));
}
let step = 0;
ws.onopen = () => ws.send(JSON.stringify({type: "identify"}));
ws.onmessage = (event) => {
  step += 1;
  if (step === 1) {
    if (event.data !== identification) return report(0xE1);
    ws.send(JSON.stringify({type: "subscribeToBoards", serialNumbers: [serial]}));
  } else if (step === 2) {
    report(event.data === current ? 0x11 : 0xE2);
  } else if (step === 3) {
    report(event.data === pushed ? 0x22 : 0xE3);
  }
};
</script>
"""


def page_text():
    values = {"SERIAL": SERIAL, "IDENTIFICATION": e2e.IDENTIFICATION,
              "CURRENT": e2e.board_update(SERIAL, e2e.START_FEN),
              "PUSHED": e2e.board_update(SERIAL, PUSHED_FEN)}
    text = PAGE
    for name, value in values.items():
        text = text.replace(name, json.dumps(value), 1)
    return text


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class Chromium(unittest.TestCase):
    def setUp(self):
        self.boards = e2e.Boards(BOARDSIM, 1)
        self.connector = e2e.Connector(CONNECTOR_PATH, PRIVATE_DEV_RUN, self.boards.links())
        self.folder = tempfile.mkdtemp(prefix="qc-e2e-chromium-")
        self.browser = None

    def tearDown(self):
        try:
            if self.browser is not None:
                # Chromium runs as a group of processes that it started itself.
                os.killpg(self.browser.pid, signal.SIGTERM)
                try:
                    self.browser.wait(timeout=e2e.TIMEOUT)
                except subprocess.TimeoutExpired:
                    os.killpg(self.browser.pid, signal.SIGKILL)
                    self.browser.wait()
            self.connector.stop()
        finally:
            self.boards.close()
            shutil.rmtree(self.folder, ignore_errors=True)

    def browser_log(self):
        with open(os.path.join(self.folder, "chromium.log"), errors="replace") as log:
            return log.read()[-4000:]

    def wait_report(self, start):
        try:
            return self.boards.wait_frame(0, "L", start, timeout=60).leds()
        except AssertionError as error:
            raise AssertionError(f"{error}\nchromium said:\n{self.browser_log()}") from None

    def test_a_page_subscribes_and_receives_a_pushed_update(self):
        self.connector.wait_serving()
        page = os.path.join(self.folder, "kvbrp.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(page_text())
        start = self.boards.log.mark()
        with open(os.path.join(self.folder, "chromium.log"), "wb") as log:
            self.browser = subprocess.Popen(
                [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-quic", "--user-data-dir=" + os.path.join(self.folder, "profile"),
                 "file://" + page],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                env=dict(os.environ, HOME=self.folder))

        leds = self.wait_report(start)
        self.assertEqual(leds[CORNER], "11", "the page's report after subscribing")
        self.assertEqual(leds[EXTENSION], "0D", "permessage-deflate negotiated with the browser")

        start = self.boards.log.mark()
        self.boards.command(f"fen 0 {PUSHED_FEN}")
        self.assertEqual(self.wait_report(start)[CORNER], "22", "the page's report of the pushed update")


if __name__ == "__main__":
    unittest.main(verbosity=2)
