#!/usr/bin/python3
"""Writes the seed corpus of each fuzz target from the protocol's own frames, messages, requests
and option files. Run it again after changing it; the files are committed."""

import hashlib
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent


def write_corpus(target, seeds):
    folder = HERE / "corpus" / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


# Receive path: options byte, brightness byte, then one step per poll (see input_port.h).
def frame(text):
    """A well-formed reply frame, built by the target from its characters."""
    data = text.encode("latin-1")
    assert len(data) < 64
    return bytes([0x40 | len(data)]) + data


def raw(data):
    steps = b""
    for i in range(0, len(data), 63):
        chunk = data[i:i + 63]
        steps += bytes([len(chunk)]) + chunk
    return steps


def odd_parity(c):
    return (c & 0x7F) | (0x80 if bin(c & 0x7F).count("1") % 2 == 0 else 0)


def wire(text):
    """Characters with their parity bit, check digits computed here."""
    check = 0
    for c in text.encode("latin-1"):
        check ^= c & 0x7F
    return bytes(odd_parity(c) for c in (text + "%02X" % check).encode("latin-1"))


def silence(polls8):
    return bytes([0x80 | polls8])


def failing_writes(n):
    return bytes([0xC0 | n])


DEFAULT_OPTIONS = bytes([5 | (1 << 3), 3])  # Sliding 3, FrontPanel 1, Brightness 3
SETTINGS_READS = "".join([])
START_POSITION = "RNBKQBNRPPPPPPPP" + "." * 32 + "pppppppprnbkqbnr"


def eeprom_answers(values):
    return b"".join(frame("r%02X%02X" % (addr, value)) for addr, value in enumerate(values))


receive_seeds = {
    "zr44_identified": DEFAULT_OPTIONS + frame("v0210") + frame("i00zr44\r") +
    eeprom_answers([0, 0, 5, 0, 3]) + raw(wire("s" + START_POSITION)),
    "zr44_settings_written": bytes([0, 7]) + frame("v0210") + frame("i00zr44\n") +
    eeprom_answers([0x1F, 0, 2, 0, 9]) + frame("w0200") + frame("w0407") + frame("w00E0") +
    raw(wire("s" + "." * 64)),
    "old_firmware_qd": DEFAULT_OPTIONS + frame("v010F") + eeprom_answers([0, 0, 5, 0, 3]),
    "rm_firmware": DEFAULT_OPTIONS + frame("v0110") + eeprom_answers([0, 0, 4, 0, 2]) + frame("w0205") +
    frame("w0403"),
    "reads_time_out": DEFAULT_OPTIONS + frame("v0210") + frame("i00zr44\r") + silence(63) + silence(63) +
    eeprom_answers([0, 0, 5]),
    "frames_split_over_polls": DEFAULT_OPTIONS + bytes([3]) + wire("v010F")[:3] + bytes([4]) + wire("v010F")[3:] +
    bytes([0]) + raw(wire("r0000")[:2]) + raw(wire("r0000")[2:]),
    "nested_identification": DEFAULT_OPTIONS + frame("v010F") + frame("v010F") + eeprom_answers([0, 0, 5, 0, 3]) +
    eeprom_answers([0, 0, 5, 0, 3]),
    "line_noise": DEFAULT_OPTIONS + raw(bytes(range(256)) * 2) + frame("v010F") + eeprom_answers([0, 0, 5, 0, 3]),
    "bad_checks_then_good": DEFAULT_OPTIONS + raw(wire("s" + START_POSITION)[:-1] + b"\xb0") + raw(b"xyz") +
    raw(wire("s" + START_POSITION)),
    "failing_writes": DEFAULT_OPTIONS + failing_writes(2) + frame("v0210") + failing_writes(1) +
    frame("i00zr44\r") + eeprom_answers([0, 0, 5, 0, 3]),
    "address_outside_settings": DEFAULT_OPTIONS + frame("v010F") + frame("r1F00") + frame("r/000") +
    eeprom_answers([0, 0, 5, 0, 3]),
}
write_corpus("receive_path", receive_seeds)

# Request dispatcher: messages separated by NUL, a leading 0x01 marks a binary message.
ZR44 = "fuzz-zr44-ttyUSB0"
RM = "fuzz-RM-ttyUSB1"
requests = [
    '{"type": "ping"}',
    '{"type": "identify"}',
    '{"type": "boardList"}',
    '{"type": "listBoards"}',
    '{"type": "subscribeToBoardList"}',
    '{"type": "unsubscribeFromBoardList"}',
    '{"type": "subscribeToBoards", "serialNumbers": ["%s", "%s"]}' % (ZR44, RM),
    '{"type": "unsubscribeFromBoards", "serialNumbers": ["%s"]}' % ZR44,
    '{"type": "lightCorners", "serialNumber": "%s", "corners": [{"x": 0, "y": 0, "lit": true}, '
    '{"x": 8, "y": 8, "lit": 1, "pattern": [true, false, 1, 0, "x", [], {}, null, true]}]}' % ZR44,
    '{"type": "lightCorners", "serialNumber": "%s", "corners": [{"x": 4, "y": 3, "lit": false}]}' % RM,
    '{"type": "surprise"}',
]
dispatch_seeds = {"request_%02d" % i: text.encode() for i, text in enumerate(requests)}
dispatch_seeds["all_requests"] = b"\0".join(t.encode() for t in requests)
dispatch_seeds["binary_ping"] = b'\x01{"type": "ping"}'
dispatch_seeds["not_json"] = b'{"type": "ping"\0[1, 2]\0\xef\xbb\xbf{"type": "ping"}\0\x01\xff\xfe'
dispatch_seeds["long_pattern"] = (
    '{"type": "lightCorners", "serialNumber": "%s", "corners": [{"x": 1, "y": 2, "lit": 0, "pattern": [%s]}]}' %
    (ZR44, ", ".join(["true"] * 70))).encode()
# Deep and wide shapes around the parser's limits (64 levels, 64 members per object), and far
# beyond them; kept to some tens of KB each, -max_len lets the fuzzer grow them to 1 MiB.
def nested_arrays(levels):
    return "[" * levels + "]" * levels


def nested_objects(levels):
    return '{"a": ' * (levels - 1) + "{}" + "}" * (levels - 1)


def members(count):
    return ", ".join('"m%d": 0' % i for i in range(count))


dispatch_seeds["deep_first_member_at_the_limit"] = ('{"a": %s, "type": "ping", "b": 1}' % nested_arrays(63)).encode()
dispatch_seeds["deep_first_member_over_the_limit"] = ('{"a": %s, "type": "ping", "b": 1}' % nested_arrays(64)).encode()
dispatch_seeds["deep_first_member_10000"] = ('{"a": %s, "type": "ping", "b": 1}' % nested_arrays(10000)).encode()
dispatch_seeds["deep_objects_5000"] = ('{"type": "ping", "a": %s}' % nested_objects(5000)).encode()
dispatch_seeds["wide_at_the_limit"] = ('{"type": "ping", %s}' % members(63)).encode()
dispatch_seeds["wide_over_the_limit"] = ('{"type": "ping", %s}' % members(64)).encode()
dispatch_seeds["wide_5000_members"] = ('{"type": "ping", %s}' % members(5000)).encode()
dispatch_seeds["long_array"] = ('{"type": "subscribeToBoards", "serialNumbers": [%s]}' %
                                ", ".join('"n%d"' % i for i in range(3000))).encode()
dispatch_seeds["escapes"] = b'\x1b]52;c;eA==\x07\0x\nEnding due to error: x\0{"type": "\\u001b[2K\\u2028\\u0085"}'
write_corpus("request_dispatch", dispatch_seeds)

# Opening handshake requests.
def request(lines, extra=b""):
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + extra


GOOD = [
    "GET / HTTP/1.1",
    "Host: 127.0.0.1:1982",
    "Upgrade: websocket",
    "Connection: Upgrade",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
    "Sec-WebSocket-Version: 13",
]
handshake_seeds = {
    "accepted": request(GOOD),
    "accepted_with_deflate": request(GOOD + ["Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"]),
    "deflate_window_8": request(GOOD + ["Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8"]),
    "browser_tokens": request(["GET /chat?x=1 HTTP/1.1", "Host: localhost", "Connection: keep-alive, Upgrade",
                               "Upgrade: WebSocket", "Origin: http://localhost",
                               "Sec-WebSocket-Key:  dGhlIHNhbXBsZSBub25jZQ== ", "Sec-WebSocket-Version: 13"]),
    "plain_get": request(["GET / HTTP/1.1", "Host: 127.0.0.1:1982"]),
    "post": request(["POST / HTTP/1.1"] + GOOD[1:]),
    "http_1_0": request(["GET / HTTP/1.0"] + GOOD[1:]),
    "bad_key": request(GOOD[:4] + ["Sec-WebSocket-Key: short", "Sec-WebSocket-Version: 13"]),
    "two_keys": request(GOOD + ["Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]),
    "version_8": request(GOOD[:5] + ["Sec-WebSocket-Version: 8"]),
    "two_origins": request(GOOD + ["Origin: a", "Origin: b"]),
    "split_connection": request(GOOD[:3] + ["Connection: keep-alive", "Connection: upgrade"] + GOOD[4:]),
    "not_http": b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03",
    "cut_short": request(GOOD)[:40],
    "announced_body_missing": request(GOOD + ["Content-Length: 1982"]),
    "announced_body_sent": request(GOOD + ["Content-Length: 4"], b"ping"),
    "chunked_body": request(GOOD + ["Transfer-Encoding: chunked"], b"4\r\nping\r\n0\r\n\r\n"),
    "accepted_then_frames": request(GOOD, bytes([0x81, 0x84, 1, 2, 3, 4]) + b"qgpb" + bytes([0x88, 0x80, 0, 0, 0, 0])),
}
write_corpus("ws_handshake", handshake_seeds)

# Options files, as the editor writes them and as people edit them.
options_texts = {
    "default": '{"Sliding":3,"FrontPanel":1,"Brightness":3}',
    "editor_written": '{"Sliding": 2, "FrontPanel": 0, "Brightness": 7}',
    "extra_members": '{"Theme": "dark", "Sliding": 5, "Brightness": 1, "FrontPanel": 1, "Port": [1, 2]}',
    "booleans": '{"Sliding": true, "FrontPanel": false, "Brightness": true}',
    "fractions": '{"Sliding": 2.5, "FrontPanel": 1.0, "Brightness": 3e0}',
    "out_of_range": '{"Sliding": -3, "FrontPanel": 2, "Brightness": 16}',
    "negative_sliding": '{"Sliding": -2, "FrontPanel": 1, "Brightness": 0}',
    "huge_numbers": '{"Sliding": 18446744073709551615, "FrontPanel": -9223372036854775808, "Brightness": 1e400}',
    "repeated_member": '{"Sliding": 1, "Sliding": 4, "Brightness": "7"}',
    "missing_members": "{}",
    "not_an_object": "[3, 1, 3]",
    "byte_order_mark": '\ufeff{"Sliding": 3}',
    "unicode": '{"Name": "K\\u00f6nig \u265a", "Sliding": 4}',
    "empty": "",
    # The options file has no member limit (client messages have 64): wide files are options files too.
    "wide_64_members": "{%s, \"Sliding\": 1, \"FrontPanel\": 0, \"Brightness\": 2}" % members(61),
    "wide_65_members": "{%s, \"Sliding\": 1, \"FrontPanel\": 0, \"Brightness\": 2}" % members(62),
    "wide_63_members_and_sliding": "{%s, \"Sliding\": 1}" % members(62),
    "wide_3000_members": "{%s, \"Sliding\": 1}" % members(3000),
}
# The editor reads its file with a parser of its own: its deep shapes are below.
connector_options_texts = dict(options_texts)
connector_options_texts.update({
    "deep_at_the_limit": '{"Deep": %s, "Sliding": 1}' % nested_arrays(63),
    "deep_over_the_limit": '{"Deep": %s, "Sliding": 1}' % nested_arrays(64),
    "deep_10000": '{"Deep": %s, "Sliding": 1}' % nested_arrays(10000),
})
write_corpus("connector_options", {n: t.encode() for n, t in connector_options_texts.items()})
# The editor's first byte picks values in the window (0 keeps what it shows first).
editor_seeds = {}
for i, (name, text) in enumerate(options_texts.items()):
    editor_seeds[name] = bytes([0]) + text.encode()
    editor_seeds[name + "_picked"] = bytes([(i * 37) % 144 or 1]) + text.encode()
# The editor's nesting limit, 64 levels with the outer object as the first: just under and just over.
editor_seeds["deepest_arrays"] = bytes([0]) + (
    '{"Sliding":2,"Extra":%s1.50,-0%s,"FrontPanel":1,"Brightness":4}' % ("[" * 63, "]" * 63)).encode()
editor_seeds["too_deep_arrays"] = bytes([0]) + ('{"Sliding":2,"Extra":%s,"FrontPanel":1}' % nested_arrays(64)).encode()
editor_seeds["deepest_objects_picked"] = b"%" + (
    '{"Extra":%s1E5%s,"Sliding":5}' % ('{"a":' * 62 + '{"a":', "}" * 63)).encode()
write_corpus("editor_options", editor_seeds)
