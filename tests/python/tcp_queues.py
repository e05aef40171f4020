"""The kernel's queues of one loopback TCP connection, read from /proc/net/tcp (ss shows the same)."""


def tcp_queues(local_port, remote_port):
    """(Send-Q, Recv-Q) in bytes of the established socket from `local_port` to `remote_port`,
    or None when there is none."""
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            fields = row.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state == "01" and local.endswith(f":{local_port:04X}") and remote.endswith(f":{remote_port:04X}"):
                tx, rx = (int(v, 16) for v in fields[4].split(":"))
                return tx, rx
    return None
