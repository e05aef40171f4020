#!/usr/bin/python3
"""Drives the real settings editor as a person would: a virtual X server with a window manager, the window found
by its title, clicks and key presses as real input events, then the options file, the console lines and the exit
status checked. Each run starts its own X server on a free display, so runs may go in parallel."""

import argparse
import ctypes
import errno
import fcntl
import os
import re
import resource
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TITLE_PATTERN = r"^QC Settings V1\.01$"
TITLE_LINE = "QC Settings V1.01"
# Every wait has a time-out; it is generous because CI may run the sanitizer build on a busy machine.
TIMEOUT = 30.0
POLL = 0.05
NOBODY = 65534
USERS_GROUP = 100
USER = 1000
AS_NOBODY = (NOBODY, NOBODY, [])


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(probe, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(POLL)


def read_display_number(fd, timeout):
    deadline = time.monotonic() + timeout
    text = b""
    while not text.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        check(remaining > 0, "the X server did not report its display")
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            chunk = os.read(fd, 64)
            check(chunk, "the X server ended before reporting its display")
            text += chunk
    return text.decode().strip()


class Display:
    """Xvfb on a display number it picks itself, with openbox as window manager (it handles the close request)."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.processes = []

    def __enter__(self):
        read_end, write_end = os.pipe()
        try:
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(self.scratch / "xvfb.log", "wb"))
            self.processes.append(xvfb)
            os.close(write_end)
            write_end = -1
            self.env = dict(os.environ, DISPLAY=":" + read_display_number(read_end, TIMEOUT))
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        # A private configuration folder keeps any user's openbox set-up out of the test.
        self.env["XDG_CONFIG_HOME"] = str(self.scratch / "config")
        wm = subprocess.Popen(["openbox"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=open(self.scratch / "openbox.log", "wb"))
        self.processes.append(wm)
        wait_until(lambda: b"window id" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check_rc=False),
                   "the window manager")
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def run(self, command, check_rc=True, timeout=TIMEOUT):
        result = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        if check_rc and result.returncode != 0:
            raise Failure(f"{command} failed: {result.stderr.decode(errors='replace')}")
        return result.stdout


class Widget:
    def __init__(self, width, height, x, y):
        self.width, self.height, self.x, self.y = width, height, x, y

    @property
    def centre(self):
        return self.x + self.width // 2, self.y + self.height // 2

    def __repr__(self):
        return f"{self.width}x{self.height}+{self.x}+{self.y}"


class Editor:
    """The editor started in its own working folder, its console lines going to files."""

    def __init__(self, display, program, folder, logs, user=None, file_size_limit=None):
        """user: (uid, gid, further groups) to run as; root passes every permission by. file_size_limit: bytes
        beyond which no file may grow (ulimit -f); the editor starts with SIGXFSZ as a shell leaves it."""
        self.display = display
        self.stdout_path = logs / "stdout.txt"
        self.stderr_path = logs / "stderr.txt"
        command = [program]
        if user is not None:
            uid, gid, groups = user
            group_option = f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups"
            command = ["setpriv", f"--reuid={uid}", f"--regid={gid}", group_option, program]
        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, resource.RLIM_INFINITY))

        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(command, cwd=folder, env=display.env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err,
                                            preexec_fn=limit_file_size if file_size_limit is not None else None)
        self.window = None

    def stdout_lines(self):
        return self.stdout_path.read_text().splitlines()

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_exit(self):
        try:
            return self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("the editor did not end")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def find_window(self):
        try:
            found = self.display.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", TITLE_PATTERN])
        except subprocess.TimeoutExpired:
            raise Failure(f"no window titled {TITLE_LINE!r}; stderr: {self.stderr_text()}")
        self.window = found.split()[0].decode()
        self.widgets()  # the window counts as shown once its widgets are laid out
        return self.window

    def geometry(self):
        text = self.display.run(["xdotool", "getwindowgeometry", "--shell", self.window]).decode()
        values = dict(line.split("=", 1) for line in text.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def origin(self):
        """Screen position of the window's inside."""
        text = self.display.run(["xwininfo", "-id", self.window]).decode()
        x = re.search(r"Absolute upper-left X:\s+(-?\d+)", text)
        y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", text)
        return int(x.group(1)), int(y.group(1))

    def widgets(self):
        """The eight widgets by grid cell (row, column), in screen coordinates."""

        def probe():
            tree = self.display.run(["xwininfo", "-tree", "-id", self.window]).decode()
            found = []
            for line in tree.splitlines():
                match = re.match(r"^(\s+)0x[0-9a-f]+ .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)$", line)
                if match:
                    found.append((len(match.group(1)), Widget(*map(int, match.group(2, 3, 4, 5)))))
            if not found:
                return None
            deepest = max(depth for depth, _ in found)
            leaves = [widget for depth, widget in found if depth == deepest]
            return leaves if len(leaves) == 8 and all(w.width > 1 and w.height > 1 for w in leaves) else None

        leaves = sorted(wait_until(probe, "the window's widgets"), key=lambda w: (w.y, w.x))
        return {(row, column): widget
                for row in range(4)
                for column, widget in enumerate(sorted(leaves[2 * row:2 * row + 2], key=lambda w: w.x))}

    def click(self, x, y):
        self.display.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])

    def click_widget(self, row, column):
        self.click(*self.widgets()[(row, column)].centre)

    def visible_popdown(self):
        result = self.display.run(["xdotool", "search", "--onlyvisible", "--class", "ComboboxPopdown"],
                                  check_rc=False)
        return result.split()[0].decode() if result.split() else None

    def pick(self, row, index, count):
        """Opens the combo box of the row and clicks the entry at index of its count entries."""
        self.click_widget(row, 1)
        popdown = wait_until(self.visible_popdown, "the combo box's list")
        text = self.display.run(["xdotool", "getwindowgeometry", "--shell", popdown]).decode()
        values = {key: int(value) for key, value in (line.split("=", 1) for line in text.split())}
        entry_height = values["HEIGHT"] / count
        self.click(values["X"] + values["WIDTH"] // 2, int(values["Y"] + entry_height * (index + 0.5)))
        wait_until(lambda: self.visible_popdown() is None, "the combo box's list to close")

    def close_from_window_manager(self):
        self.display.run(["xdotool", "windowactivate", "--sync", self.window])
        self.display.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])

    def screenshot(self, path):
        """Keeps a picture of the window once it is drawn (a just-mapped window may still be blank)."""
        raw = path.with_suffix(".xwd")
        path.parent.mkdir(parents=True, exist_ok=True)

        def drawn():
            with open(raw, "wb") as out:
                subprocess.run(["xwd", "-silent", "-id", self.window], env=self.display.env, stdout=out, check=True,
                               timeout=TIMEOUT)
            return distinct_pixels(raw.read_bytes()) >= 4

        wait_until(drawn, "the window to be drawn")
        subprocess.run(["/usr/bin/convert", f"xwd:{raw}", f"png:{path}"], check=True, timeout=TIMEOUT)
        raw.unlink()


def distinct_pixels(xwd):
    header_size, = struct.unpack(">I", xwd[:4])
    colour_count, = struct.unpack(">I", xwd[76:80])
    pixels = xwd[header_size + 12 * colour_count:]
    bits_per_pixel, = struct.unpack(">I", xwd[44:48])
    step = max(bits_per_pixel // 8, 1)
    return len({pixels[at:at + step] for at in range(0, len(pixels) - step + 1, step)})


def expect_lines(editor, expected):
    actual = editor.stdout_lines()
    check(actual == expected, f"console lines {actual}, expected {expected}")


def expect_clean_end(editor):
    status = editor.wait_exit()
    check(status == 0, f"exit status {status}, expected 0; stderr: {editor.stderr_text()}")
    check(editor.stderr_text() == "", f"unexpected standard error: {editor.stderr_text()}")


def expect_file(folder, expected):
    options = folder / "Options.json"
    actual = options.read_bytes() if options.exists() else None
    check(actual == expected, f"Options.json holds {actual!r}, expected {expected!r}")
    others = sorted(p.name for p in folder.iterdir() if p.name != "Options.json")
    check(not others, f"files left beside Options.json: {others}")


def expect_layout(editor, window_width, window_height):
    """Grid of four rows by two columns, 2-pixel spacing around every widget, each stretched over its cell."""
    widgets = editor.widgets()
    left, top = editor.origin()
    for row in range(4):
        for column in range(2):
            widget = widgets[(row, column)]
            check(widget.x == widgets[(0, column)].x and widget.width == widgets[(0, column)].width,
                  f"column {column} is not one straight column: {widgets}")
        first, second = widgets[(row, 0)], widgets[(row, 1)]
        check(first.y == second.y, f"row {row} is not level: {widgets}")
        check(second.x == first.x + first.width + 4, f"columns not 2+2 pixels apart: {widgets}")
        if row > 0:
            above = widgets[(row - 1, 0)]
            row_height = max(above.height, widgets[(row - 1, 1)].height)
            check(first.y == above.y + row_height + 4, f"rows not 2+2 pixels apart: {widgets}")
    check((widgets[(0, 0)].x, widgets[(0, 0)].y) == (left + 2, top + 2), f"no 2-pixel outer margin: {widgets}")
    right = widgets[(0, 1)].x + widgets[(0, 1)].width
    check(right == left + window_width - 2, f"the second column does not reach 2 pixels from the right: {widgets}")
    # The rows keep their natural height; the last one may lose part of its lower margin at the 106-pixel height.
    bottom = max(widgets[(3, c)].y + widgets[(3, c)].height for c in range(2))
    check(bottom <= top + window_height, f"widgets do not fit the window height: {widgets}")


# Asks the editor's own Tk, through Tk's send, for each widget's natural width and the width that the grid gave
# it: one line per widget, its path, class, text (empty for a combo box), natural and given width, tab-separated.
WIDTHS_SCRIPT = r"""
package require Tk
wm withdraw .
set editors {}
foreach name [winfo interps] {
    if {$name ne [tk appname]} { lappend editors $name }
}
if {[llength $editors] != 1} { puts stderr "expected one other Tk application, found: $editors"; exit 1 }
set editor [lindex $editors 0]
foreach widget [send $editor {winfo children .}] {
    set class [send $editor [list winfo class $widget]]
    set text [expr {$class eq "TCombobox" ? "" : [send $editor [list $widget cget -text]]}]
    set natural [send $editor [list winfo reqwidth $widget]]
    set given [send $editor [list winfo width $widget]]
    puts [join [list $widget $class $text $natural $given] \t]
}
exit 0
"""
LABEL_TEXTS = ["Sliding Delay", "Front LED Panel", "LED Brightness"]


def expect_natural_widths(editor):
    """No widget is given less than its natural width, so no label or button text is cut."""
    script = editor.display.scratch / "widths.tcl"
    script.write_text(WIDTHS_SCRIPT)
    widgets = []
    for line in editor.display.run(["/usr/bin/tclsh8.6", str(script)]).decode().splitlines():
        words = line.split("\t")
        check(len(words) == 5, f"unexpected answer from the editor: {line!r}")
        path, kind, text, natural, given = words
        widgets.append((path, kind, text, int(natural), int(given)))
    check(len(widgets) == 8, f"expected eight widgets: {widgets}")
    labels = [text for _, kind, text, _, _ in widgets if kind == "Label"]
    check(labels == LABEL_TEXTS, f"labels {labels}, expected {LABEL_TEXTS}")
    cut = [(path, text, natural, given) for path, _, text, natural, given in widgets if given < natural]
    check(not cut, f"widgets narrower than their natural width (path, text, natural, given): {cut}")


DEFAULTS_WRITTEN = b'{"Sliding": 3, "FrontPanel": 1, "Brightness": 3}'


def defaults_saved(ctx):
    editor = ctx.start()
    editor.find_window()
    size = editor.geometry()
    check(size == (300, 106), f"window size {size}, expected (300, 106)")
    expect_layout(editor, *size)
    expect_natural_widths(editor)
    editor.screenshot(ctx.artifacts / "settings_window.png")
    editor.click_widget(3, 1)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Problem reading options", "Sliding = 3", "Brightness = 3"])
    expect_file(ctx.folder, DEFAULTS_WRITTEN)


def picked_values_saved(ctx):
    # Text that Tcl would run as a command if it ever reached a script; it must come back unchanged.
    ctx.write_options(b'{"Sliding":2.5,"Note":"caf\\u00e9 [destroy .] $x","FrontPanel":0,"Brightness":12}')
    editor = ctx.start()
    editor.find_window()
    editor.pick(row=0, index=1, count=5)
    editor.pick(row=1, index=1, count=2)
    editor.pick(row=2, index=6, count=7)
    editor.screenshot(ctx.artifacts / "settings_window_picked.png")
    editor.click_widget(3, 1)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Sliding = 2.5", "Brightness = 3"])
    expect_file(ctx.folder, b'{"Sliding": 2, "Note": "caf\\u00e9 [destroy .] $x", "FrontPanel": 1, "Brightness": 7}')


def fraction_written_back(ctx):
    ctx.write_options(b'{"Sliding":2.5,"FrontPanel":0,"Brightness":12}')
    editor = ctx.start()
    editor.find_window()
    editor.screenshot(ctx.artifacts / "settings_window_fraction.png")
    editor.click_widget(3, 1)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Sliding = 2.5", "Brightness = 3", "Problem setting sliding"])
    expect_file(ctx.folder, b'{"Sliding": 2.5, "FrontPanel": 0, "Brightness": 3}')


def further_numbers_kept(ctx):
    ctx.write_options(b'{"Sliding":2,"Big":123456789012345678901234567890,"Exact":[1.50,1E5,-0],"FrontPanel":1,'
                      b'"Brightness":4}')
    editor = ctx.start()
    editor.find_window()
    editor.click_widget(3, 1)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Sliding = 2", "Brightness = 4"])
    expect_file(ctx.folder, b'{"Sliding": 2, "Big": 123456789012345678901234567890, "Exact": [1.50, 1E5, -0], '
                            b'"FrontPanel": 1, "Brightness": 4}')


def cancel_keeps_file(ctx):
    original = b'{"Brightness":20}'
    ctx.write_options(original)
    editor = ctx.start()
    editor.find_window()
    editor.pick(row=0, index=4, count=5)
    editor.click_widget(3, 0)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Sliding = 3", "Brightness = 3"])
    expect_file(ctx.folder, original)


def close_from_title_bar(ctx):
    original = b'{"Sliding":0}'
    ctx.write_options(original)
    editor = ctx.start()
    editor.find_window()
    editor.close_from_window_manager()
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Sliding = 3", "Brightness = 3"])
    expect_file(ctx.folder, original)


def resize_limits(ctx):
    editor = ctx.start()
    editor.find_window()

    editor.display.run(["xdotool", "windowsize", editor.window, "100", "50"])
    wait_until(lambda: editor.geometry() == (300, 105), "the window to stop at its minimum size 300x105")
    expect_layout(editor, 300, 105)

    # Above the natural width every extra pixel is shared by the two columns; the rows keep their height.
    sizes = {}
    for width, height in [(500, 200), (700, 260)]:
        editor.display.run(["xdotool", "windowsize", editor.window, str(width), str(height)])
        wait_until(lambda: editor.geometry() == (width, height), f"the window to take the size {width}x{height}")
        wait_until(lambda: (lambda w: w[(0, 1)].x + w[(0, 1)].width == editor.origin()[0] + width - 2)(
            editor.widgets()), "the widgets to follow the new width")
        expect_layout(editor, width, height)
        sizes[width] = editor.widgets()
    narrow, wide = sizes[500], sizes[700]
    for cell, widget in wide.items():
        check(abs(widget.width - narrow[cell].width - 100) <= 1, f"extra width not shared equally: {narrow} -> {wide}")
        check(widget.height == narrow[cell].height, f"widgets changed height: {narrow} -> {wide}")

    editor.click_widget(3, 0)
    expect_clean_end(editor)
    expect_file(ctx.folder, None)


def write_protected_file(ctx):
    original = b'{"Sliding":2,"FrontPanel":1,"Brightness":4}'
    ctx.write_options(original)
    (ctx.folder / "Options.json").chmod(0o444)
    # Root writes through permission bits, so the editor then runs as an ordinary user.
    ctx.folder.chmod(0o777)
    editor = ctx.start(unprivileged=os.geteuid() == 0)
    editor.find_window()
    editor.pick(row=2, index=5, count=7)
    editor.click_widget(3, 1)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Sliding = 2", "Brightness = 4", "Problem saving options"])
    expect_file(ctx.folder, original)


# The saving cases below start from this file and pick Brightness 6.
SAVED_BEFORE = b'{"Sliding":2,"FrontPanel":1,"Brightness":4}'
SAVED_AFTER = b'{"Sliding": 2, "FrontPanel": 1, "Brightness": 6}'


def save_brightness_six(ctx, user=None, brightness_before=4):
    editor = ctx.start(user=user)
    editor.find_window()
    editor.pick(row=2, index=5, count=7)
    editor.click_widget(3, 1)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Sliding = 2", f"Brightness = {brightness_before}"])


def expect_kept(path, uid, gid, mode, links):
    """The file behind the path still has its owner, group, mode and number of links."""
    status = path.stat()
    actual = (status.st_uid, status.st_gid, status.st_mode & 0o7777, status.st_nlink)
    expected = (uid, gid, mode, links)
    check(actual == expected, f"{path}: uid, gid, mode, links {actual[:2]} {oct(actual[2])} {actual[3]}, "
                              f"expected {expected[:2]} {oct(expected[2])} {expected[3]}")


def make_options(path, text, uid, gid, mode):
    path.write_bytes(text)
    os.chown(path, uid, gid)
    path.chmod(mode)


class Skipped(Exception):
    pass


SKIPPED = 77


def needs_root(ctx):
    if os.geteuid() != 0:
        raise Skipped("this case runs the editor as other users, which needs root")


def linked_file_saved(ctx):
    shared = ctx.folder.parent / "shared"
    shared.mkdir()
    make_options(shared / "Options.json", SAVED_BEFORE, 0, 0, 0o640)
    (ctx.folder / "Options.json").symlink_to("../shared/Options.json")
    save_brightness_six(ctx)
    link = ctx.folder / "Options.json"
    check(link.is_symlink() and os.readlink(link) == "../shared/Options.json", "the link was replaced")
    expect_file(shared, SAVED_AFTER)
    expect_file(ctx.folder, SAVED_AFTER)
    expect_kept(shared / "Options.json", 0, 0, 0o640, 1)


def folder_not_writable(ctx):
    needs_root(ctx)
    make_options(ctx.folder / "Options.json", SAVED_BEFORE, NOBODY, NOBODY, 0o644)
    ctx.folder.chmod(0o755)
    save_brightness_six(ctx, user=AS_NOBODY)
    expect_file(ctx.folder, SAVED_AFTER)
    expect_kept(ctx.folder / "Options.json", NOBODY, NOBODY, 0o644, 1)


def sticky_folder(ctx):
    needs_root(ctx)
    make_options(ctx.folder / "Options.json", SAVED_BEFORE, NOBODY, NOBODY, 0o666)
    ctx.folder.chmod(0o1777)
    save_brightness_six(ctx, user=(USER, USER, []))
    expect_file(ctx.folder, SAVED_AFTER)
    expect_kept(ctx.folder / "Options.json", NOBODY, NOBODY, 0o666, 1)


def other_owner_kept(ctx):
    needs_root(ctx)
    make_options(ctx.folder / "Options.json", SAVED_BEFORE, NOBODY, USERS_GROUP, 0o664)
    ctx.folder.chmod(0o777)
    save_brightness_six(ctx, user=(USER, USER, [USERS_GROUP]))
    expect_file(ctx.folder, SAVED_AFTER)
    expect_kept(ctx.folder / "Options.json", NOBODY, USERS_GROUP, 0o664, 1)
    # Its owner can still save it afterwards.
    ctx.logs = ctx.logs.parent / "logs_owner"
    ctx.logs.mkdir()
    save_brightness_six(ctx, user=(NOBODY, NOBODY, []), brightness_before=6)
    expect_file(ctx.folder, SAVED_AFTER)
    expect_kept(ctx.folder / "Options.json", NOBODY, USERS_GROUP, 0o664, 1)


def hard_links_kept(ctx):
    shared = ctx.folder.parent / "shared"
    shared.mkdir()
    make_options(shared / "Options.json", SAVED_BEFORE, 0, 0, 0o644)
    os.link(shared / "Options.json", ctx.folder / "Options.json")
    save_brightness_six(ctx)
    expect_file(ctx.folder, SAVED_AFTER)
    expect_file(shared, SAVED_AFTER)
    check((ctx.folder / "Options.json").stat().st_ino == (shared / "Options.json").stat().st_ino,
          "the two names are no longer one file")
    expect_kept(shared / "Options.json", 0, 0, 0o644, 2)


CLONE_NEWNS = 0x00020000


def enter_private_mount_namespace():
    """Mounts made from here on are this test's alone and end with it."""
    libc = ctypes.CDLL(None, use_errno=True)
    check(libc.unshare(CLONE_NEWNS) == 0, f"unshare: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True, timeout=TIMEOUT)


def full_disk_keeps_old_text(ctx):
    needs_root(ctx)
    enter_private_mount_namespace()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "tmpfs", str(ctx.folder)], check=True,
                   timeout=TIMEOUT)
    ctx.cleanups.append(lambda: subprocess.run(["umount", "-l", str(ctx.folder)], timeout=TIMEOUT))
    # Within one page as read, beyond it in the one-line layout with its blanks.
    original = b'{"Sliding":2,"FrontPanel":1,"Brightness":4,"List":[' + b",".join([b"1"] * 1900) + b"]}"
    check(len(original) < 4096 < len(original) + 1900, "the file must grow past a page when saved")
    make_options(ctx.folder / "Options.json", original, 0, 0, 0o644)
    # A second name makes the save write in place.
    os.link(ctx.folder / "Options.json", ctx.folder / "Copy.json")
    filler = os.open(ctx.folder / "filler", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        while os.write(filler, b"f" * 4096) > 0:
            pass
    except OSError as error:
        check(error.errno == errno.ENOSPC, f"filling the disk: {error}")
    finally:
        os.close(filler)
    editor = ctx.start()
    editor.find_window()
    editor.pick(row=2, index=5, count=7)
    editor.click_widget(3, 1)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Sliding = 2", "Brightness = 4", "Problem saving options"])
    for name in ["Options.json", "Copy.json"]:
        actual = (ctx.folder / name).read_bytes()
        check(actual == original, f"{name} holds {actual[:80]!r}..., expected the old text")
    expect_kept(ctx.folder / "Options.json", 0, 0, 0o644, 2)
    others = sorted(p.name for p in ctx.folder.iterdir())
    check(others == ["Copy.json", "Options.json", "filler"], f"files in the folder: {others}")


def file_size_limit_keeps_old_text(ctx):
    # Long enough that the console lines stay below the limit, which binds every file the editor writes.
    original = b'{"Sliding":2,"Note":"' + b"n" * 200 + b'","FrontPanel":1,"Brightness":4}'
    for in_place in [False, True]:
        for name in ["Options.json", "Copy.json"]:
            (ctx.folder / name).unlink(missing_ok=True)
        make_options(ctx.folder / "Options.json", original, 0, 0, 0o644)
        if in_place:
            # A second name makes the save write in place.
            os.link(ctx.folder / "Options.json", ctx.folder / "Copy.json")
        ctx.logs = ctx.logs.parent / f"logs_in_place_{in_place}"
        ctx.logs.mkdir()
        editor = ctx.start(file_size_limit=len(original) + 2)
        editor.find_window()
        editor.pick(row=2, index=5, count=7)
        editor.click_widget(3, 1)
        expect_clean_end(editor)
        expect_lines(editor, [TITLE_LINE, "Sliding = 2", "Brightness = 4", "Problem saving options"])
        actual = (ctx.folder / "Options.json").read_bytes()
        check(actual == original, f"in place {in_place}: Options.json holds {actual[:80]!r}..., expected the old text")
        others = sorted(p.name for p in ctx.folder.iterdir())
        expected = ["Copy.json", "Options.json"] if in_place else ["Options.json"]
        check(others == expected, f"in place {in_place}: files in the folder: {others}")


class Lease:
    """This test's lease on a file, as a file server holds one for a client: told that another program opens the
    file, it is given up a second later."""

    def __init__(self, path, write):
        self.broken = threading.Event()
        self.fd = os.open(path, os.O_RDWR if write else os.O_RDONLY)
        self.previous = signal.signal(signal.SIGIO, lambda *_: threading.Timer(1.0, self.give_up).start())
        fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_WRLCK if write else fcntl.F_RDLCK)

    def give_up(self):
        fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        self.broken.set()

    def close(self):
        os.close(self.fd)
        signal.signal(signal.SIGIO, self.previous)


def leased_file_saved(ctx):
    options = ctx.folder / "Options.json"
    options.write_bytes(b'{"Sliding":2,"Note":"kept","FrontPanel":1,"Brightness":4}')
    lease = Lease(options, write=True)
    try:
        editor = ctx.start()
        editor.find_window()
        check(lease.broken.is_set(), "the editor did not wait for the write lease to be given up")
    finally:
        lease.close()
    lease = Lease(options, write=False)
    try:
        editor.pick(row=2, index=5, count=7)
        editor.click_widget(3, 1)
        expect_clean_end(editor)
        check(lease.broken.is_set(), "the editor did not wait for the read lease to be given up")
    finally:
        lease.close()
    expect_lines(editor, [TITLE_LINE, "Sliding = 2", "Brightness = 4"])
    expect_file(ctx.folder, b'{"Sliding": 2, "Note": "kept", "FrontPanel": 1, "Brightness": 6}')


# The top-level object counts as the first of the 64 levels an options file may nest.
DEEPEST = b'{"Sliding":2,"Extra":' + b"[" * 63 + b"1.50" + b"]" * 63 + b',"FrontPanel":1,"Brightness":4}'


def deep_file_saved(ctx):
    ctx.write_options(DEEPEST)
    save_brightness_six(ctx)
    expect_file(ctx.folder, b'{"Sliding": 2, "Extra": ' + b"[" * 63 + b"1.50" + b"]" * 63 +
                b', "FrontPanel": 1, "Brightness": 6}')


def too_deep_file(ctx):
    expect_no_window(ctx, b'{"Sliding":2,"Extra":' + b"[" * 64 + b"]" * 64 + b',"FrontPanel":1,"Brightness":4}')


def far_too_deep_file(ctx):
    expect_no_window(ctx, b'{"Extra":' + b"[" * 100000 + b"]" * 100000 + b',"Sliding":2}')


def expect_no_window(ctx, text):
    ctx.write_options(text)
    editor = ctx.start()
    status = editor.wait_exit()
    check(status == 1, f"exit status {status}, expected 1")
    expect_lines(editor, [TITLE_LINE])
    check(editor.stderr_text().strip() != "", "no description of the error on standard error")
    found = editor.display.run(["xdotool", "search", "--name", TITLE_PATTERN], check_rc=False)
    check(found.strip() == b"", "a window was shown")
    expect_file(ctx.folder, text)


def fifo_options(ctx):
    # Opening a FIFO for reading would wait for a writer: the editor must not wait, and must leave it as it is.
    options = ctx.folder / "Options.json"
    os.mkfifo(options)
    editor = ctx.start()
    editor.find_window()
    editor.click_widget(3, 1)
    expect_clean_end(editor)
    expect_lines(editor, [TITLE_LINE, "Problem reading options", "Sliding = 3", "Brightness = 3",
                          "Problem saving options"])
    check(stat.S_ISFIFO(options.lstat().st_mode), "Options.json is no longer a FIFO")


def empty_file(ctx):
    expect_no_window(ctx, b"")


def not_json(ctx):
    expect_no_window(ctx, b'{"Sliding": 3,}')


def nul_after_object(ctx):
    # The JSON library would take the NUL for the end of the text and never see what follows it.
    expect_no_window(ctx, b'{"Sliding": 2, "FrontPanel": 1, "Brightness": 4}\0 and more')


CASES = {case.__name__: case for case in [
    defaults_saved, picked_values_saved, fraction_written_back, further_numbers_kept, cancel_keeps_file,
    close_from_title_bar, resize_limits, write_protected_file, empty_file, not_json, linked_file_saved,
    folder_not_writable, sticky_folder, other_owner_kept, hard_links_kept, deep_file_saved, too_deep_file,
    far_too_deep_file, full_disk_keeps_old_text, file_size_limit_keeps_old_text, leased_file_saved,
    fifo_options, nul_after_object]}


class Context:
    def __init__(self, display, program, scratch, artifacts):
        self.display, self.program, self.artifacts = display, program, artifacts
        self.folder = scratch / "work"
        self.logs = scratch / "logs"
        self.folder.mkdir()
        self.logs.mkdir()
        self.editors = []
        self.cleanups = []

    def write_options(self, text):
        (self.folder / "Options.json").write_bytes(text)

    def start(self, unprivileged=False, user=None, file_size_limit=None):
        if unprivileged:
            user = AS_NOBODY
        editor = Editor(self.display, self.program, self.folder, self.logs, user, file_size_limit)
        self.editors.append(editor)
        return editor


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", required=True, type=Path)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qc_settings_window.") as scratch_name:
        scratch = Path(scratch_name)
        os.chmod(scratch, 0o755)
        with Display(scratch) as display:
            ctx = Context(display, os.path.abspath(args.program), scratch, args.artifacts)
            try:
                CASES[args.case](ctx)
            except Skipped as reason:
                print(f"SKIPPED {args.case}: {reason}")
                return SKIPPED
            except (Failure, subprocess.TimeoutExpired) as failure:
                print(f"FAILED {args.case}: {failure}", file=sys.stderr)
                for editor in ctx.editors:
                    print(f"editor stdout: {editor.stdout_lines()}\neditor stderr: {editor.stderr_text()}",
                          file=sys.stderr)
                return 1
            finally:
                for editor in ctx.editors:
                    editor.stop()
                for cleanup in reversed(ctx.cleanups):
                    cleanup()
    print(f"PASSED {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
