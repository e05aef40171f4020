"""Whether a terminal is in exclusive use (TIOCEXCL), read without taking it."""

import fcntl
import os
import struct

TIOCGEXCL = 0x80045440


def exclusive(path):
    """Whether the terminal at `path` is in exclusive use; root may open it all the same."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, struct.pack("i", 0)))[0] != 0
    finally:
        os.close(fd)
