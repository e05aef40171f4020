"""Fills a pipe, so that the program writing to it finds no room."""

import os


def fill(pipe_end):
    """Fills the pipe of `pipe_end` to its last byte, through a description of its own that does
    not wait, so that the writing program's description stays as it is."""
    own = os.open(f"/proc/self/fd/{pipe_end}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        # Large writes take whole pages; single bytes then fill the last one.
        for size in (65536, 1):
            try:
                while True:
                    os.write(own, b"." * size)
            except BlockingIOError:
                pass
    finally:
        os.close(own)
