#!/usr/bin/env python3
"""tessarin-discover's exit statuses without a network of its own: wrong usage, no Avahi
daemon to browse through, and a --host on loopback that refuses, answers garbage or never
answers, each reported with its cause."""

import json
import os
import pty
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

from tests.support.ports import free_port
from tests.support.runner import Driver
from tests.support.tally import check, check_equal


driver = Driver(__doc__)
driver.add_argument("--binary", required=True, help="the built tessarin-discover")


def run(*args, env=None):
    return subprocess.run([driver.args.binary] + list(args), capture_output=True, text=True,
                          timeout=60, env=env)


class FakeEndpoint:
    """A stand-in for a device on 127.0.0.1, for answers no real endpoint gives: it answers
    every connection with the bytes given once it has read the request's head, or never
    answers when they are None."""

    def __init__(self, answer):
        self.answer = answer
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.held.append(connection)
            if self.answer is not None:
                connection.recv(65536)
                connection.sendall(self.answer)
                connection.close()

    def close(self):
        self.server.close()


def http(status, content_type, body):
    return (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}"
            f"\r\nConnection: close\r\n\r\n").encode() + body


# Each loopback peer, by case name: its answer (None: never), and the cause reported.
PEERS = [
    ("garbage", http("200 OK", "text/plain", b"\x00\x01 not json"), "garbage"),
    ("error_page", http("502 Bad Gateway", "text/html", b"<h1>502</h1>"), "http-status"),
    ("error_reply", http("200 OK", "application/json",
                                b'{"apiVersion": "1.1", "error": {"code": 4002, '
                                b'"message": "m"}}'), "error-reply"),
    ("no_version_1", http("200 OK", "application/json",
                          b'{"method": "getSupportedVersions", "data": {"apiVersions": '
                          b'["2.0"]}}'), "unsupported"),
    ("silence", None, "timeout"),
]


@driver.case
def case_usage():
    for argv in (["--bogus"], ["--timeout", "0"], ["--port", "80"], ["stray"]):
        p = run(*argv)
        check_equal((p.returncode, p.stdout, p.stderr.endswith(
            "Try 'tessarin-discover --help'.\n")), (2, "", True), f"usage {argv}: exit 2")


@driver.case
def case_no_avahi():
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={tmp}/none")
        p = run("--browse-time", "0.2", env=env)
    check_equal((p.returncode, p.stdout), (1, ""), "no Avahi daemon: exit 1, nothing listed")
    check("cannot reach the Avahi daemon" in p.stderr, "no Avahi daemon: said so",
          detail=p.stderr)


@driver.case
def case_refused():
    p = run("--json", "--host", "127.0.0.1", "--port", str(free_port()))
    line = json.loads(p.stdout) if p.stdout else {}
    check_equal((p.returncode, line.get("error", {}).get("cause")), (1, "connect"),
                "a refused connection: exit 1, cause connect")


def peer_case(what, answer, cause):
    def case():
        peer = FakeEndpoint(answer)
        try:
            start = time.monotonic()
            p = run("--json", "--host", "127.0.0.1", "--port", str(peer.port), "--timeout", "1")
            elapsed = time.monotonic() - start
        finally:
            peer.close()
        line = json.loads(p.stdout) if p.stdout.strip() else {}
        check_equal((p.returncode, line.get("error", {}).get("cause")), (1, cause),
                    f"{what}: exit 1, cause {cause}")
        check(elapsed < 10, f"{what}: reported within the time-out", detail=f"{elapsed:.1f} s")
    return case


for what, answer, cause in PEERS:
    driver.add(what, peer_case(what, answer, cause))


@driver.case
def case_deadline():
    """A device slower than the run's deadline: the run ends then, and says so."""
    peer = FakeEndpoint(None)
    try:
        start = time.monotonic()
        p = run("--json", "--host", "127.0.0.1", "--port", str(peer.port), "--timeout", "30",
                "--deadline", "1")
        elapsed = time.monotonic() - start
    finally:
        peer.close()
    line = json.loads(p.stdout) if p.stdout.strip() else {}
    check_equal((p.returncode, line.get("error", {}).get("cause")), (1, "deadline"),
                "past the deadline: exit 1, cause deadline")
    check(elapsed < 10, "the run ends at its deadline, not the time-out",
          detail=f"{elapsed:.1f} s")


def run_on_terminal(*args):
    """The client with standard error on a pseudo-terminal: what it wrote there, and its
    standard output."""
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen([driver.args.binary] + list(args), stdout=subprocess.PIPE,
                                   stderr=terminal, stdin=subprocess.DEVNULL)
        os.close(terminal)
        written = b""
        while True:
            ready, _, _ = select.select([controller], [], [], 30)
            try:
                chunk = os.read(controller, 65536) if ready else b""
            except OSError:  # the client has closed it
                chunk = b""
            if not chunk:
                break
            written += chunk
        out = process.stdout.read()
        process.wait(timeout=30)
        process.stdout.close()
    finally:
        os.close(controller)
    return written, out


@driver.case
def case_progress():
    """A line of progress on a terminal, written over itself and gone at the end; none when
    standard error is not a terminal."""
    peer = FakeEndpoint(None)
    try:
        written, out = run_on_terminal("--host", "127.0.0.1", "--port", str(peer.port),
                                       "--timeout", "0.5")
        p = run("--host", "127.0.0.1", "--port", str(peer.port), "--timeout", "0.5")
    finally:
        peer.close()
    check(written.startswith(b"\rfound 1, asked 1, answered 0, failed ") and
          written.endswith(b"\r\x1b[K") and b"\n" not in written,
          "on a terminal: one line rewritten in place, erased at the end", detail=repr(written))
    check(b"timeout" in out, "the table still goes to standard output", detail=repr(out))
    check_equal(p.stderr, "", "not a terminal: no progress")


@driver.case
def case_summary_and_page():
    peer = FakeEndpoint(PEERS[2][1])  # an error reply
    try:
        with tempfile.TemporaryDirectory() as folder:
            page = os.path.join(folder, "fleet.html")
            argv = ["--host", "127.0.0.1", "--port", str(peer.port), "--timeout", "1"]
            p = run("--summary", "--html", page, *argv)
            with open(page, encoding="utf-8") as f:
                written = "error-reply: 4002: m" in f.read()
            lost = run("--html", os.path.join(folder, "none", "fleet.html"), *argv)
    finally:
        peer.close()
    check_equal((p.returncode, p.stdout), (1, "1 device, 0 answered\n"
                                           "not answered, error-reply: 1 device\n"),
                "--summary: the counts instead of the table")
    check(written, "--html: the page written, the device's cause on it", detail=page)
    check_equal((lost.returncode, lost.stderr.startswith("tessarin-discover: cannot write "),
                 "error-reply" in lost.stdout), (1, True, True),
                "a page that cannot be written: said, exit 1, the table all the same")


if __name__ == "__main__":
    sys.exit(driver.main())
