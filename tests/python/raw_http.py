"""One HTTP exchange on a raw socket, for requests that a library client would tidy up or refuse
to send."""

import collections
import socket


def http_exchange(host, port, request, timeout):
    """Sends raw request bytes and reads the answer until the server closes: (status, headers, body).
    Header names are lower case; each maps to the list of its values, in order."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(request)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = collections.defaultdict(list)
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()].append(value.strip())
    return status, dict(headers), body
