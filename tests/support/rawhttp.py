"""HTTP/1.1 requests written byte by byte on a socket, for what curl does not let a test
control: the chunks of a body, an Expect header answered or not, a connection that ends
before its body does. Every request asks the server to close the connection after its
response, which is read to its end."""

import re
import socket
import time
from dataclasses import dataclass, field


@dataclass
class Response:
    status: int | None          # None: the server answered nothing at all
    headers: list = field(default_factory=list)   # (name, value), in order
    body: bytes = b""           # the body, its chunked encoding taken off
    complete: bool = True       # the body ended as its framing says (length, last chunk)
    interim: list = field(default_factory=list)   # statuses of 1xx responses before it
    seconds: float = 0.0        # from the first byte sent to the end of the response
    timed_out: bool = False     # the connection was still open after the time-out

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def head(method, path, headers):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def chunked(*chunks):
    """A body in the chunked transfer coding, one chunk per argument, then the last chunk."""
    return b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks if c) + b"0\r\n\r\n"


def exchange(port, method, path, headers=(), body=b"", expect_wait=None, end_early=False,
             timeout=30):
    """Sends a request to 127.0.0.1:port and reads the response to the end of the connection.
    The head and body go in one write; with expect_wait, the body waits until the server
    has answered 100 Continue or expect_wait seconds have passed, as curl does. end_early
    shuts the sending side after body, whatever length the headers declared. A response
    not ended within timeout seconds of silence is returned as far as it came."""
    start = time.monotonic()
    timed_out = False
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        received = b""
        if expect_wait is None:
            s.sendall(head(method, path, headers) + body)
        else:
            s.sendall(head(method, path, headers))
            s.settimeout(expect_wait)
            try:
                received = s.recv(65536)
            except socket.timeout:
                pass
            s.settimeout(timeout)
            s.sendall(body)
        if end_early:
            s.shutdown(socket.SHUT_WR)
        while True:
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                break
            except socket.timeout:
                timed_out = True
                break
            if not data:
                break
            received += data
    response = parse(received, head_request=method == "HEAD")
    response.seconds = time.monotonic() - start
    response.timed_out = timed_out
    return response


def trickle(port, method, path, headers, body, interval, timeout):
    """Sends the head, then body a byte every interval seconds, reading meanwhile; returns
    the response when the server ends the connection, or as far as it came after timeout
    seconds (timed_out)."""
    start = time.monotonic()
    received = b""
    timed_out = True
    with socket.create_connection(("127.0.0.1", port), timeout=interval) as s:
        s.sendall(head(method, path, headers))
        left = body
        while time.monotonic() - start < timeout:
            try:
                data = s.recv(65536)
            except socket.timeout:
                if left:
                    try:
                        s.sendall(left[:1])
                    except OSError:
                        timed_out = False
                        break
                    left = left[1:]
                continue
            except ConnectionResetError:
                data = b""
            if not data:
                timed_out = False
                break
            received += data
    response = parse(received)
    response.seconds = time.monotonic() - start
    response.timed_out = timed_out
    return response


def parse(data, head_request=False):
    """The response in data: its 1xx responses, status, headers and body. The response to a
    HEAD has no body, whatever its headers say; what follows them is taken as its body."""
    response = Response(status=None)
    while data:
        # A server may pass on the CGI's header lines as the CGI ends them: with LF alone.
        end = re.search(rb"\r?\n\r?\n", data)
        if not end:
            response.complete = False
            return response
        lines = re.split(r"\r?\n", data[:end.start()].decode("latin-1"))
        data = data[end.end():]
        status = int(lines[0].split()[1])
        if 100 <= status < 200:
            response.interim.append(status)
            continue
        response.status = status
        for line in lines[1:]:
            name, _, value = line.partition(":")
            response.headers.append((name.strip(), value.strip()))
        break
    if response.status is None:
        return response
    if head_request:
        response.body = data
    elif (response.header("Transfer-Encoding") or "").lower() == "chunked":
        response.body, response.complete = unchunk(data)
    elif response.header("Content-Length") is not None:
        length = int(response.header("Content-Length"))
        response.body = data[:length]
        response.complete = len(data) >= length
    else:
        response.body = data
    return response


def unchunk(data):
    """The body of a chunked response, and whether its last chunk came."""
    body = b""
    while True:
        end = data.find(b"\r\n")
        if end < 0:
            return body, False
        size = int(data[:end].split(b";")[0], 16)
        if size == 0:
            return body, True
        chunk = data[end + 2:end + 2 + size]
        body += chunk
        if len(chunk) < size:
            return body, False
        data = data[end + 2 + size + 2:]
