#!/usr/bin/env python3
"""The request body that the CGI does not take in. Refusing a request before it has its body,
the CGI still reads the body to its end, within a bound, so that a web server that is still
writing it (Apache's mod_cgid, fcgiwrap) can deliver the whole reply; the reply, exit status
and log stay those of the same request without the body. And it waits for its body only so
long: a body that does not come ends the CGI without a reply, as a server ends a CGI whose
client has gone away.

The body is written into a pipe beforehand; what is left in it once the CGI has ended is what
the CGI did not read.

    test_body.py --cgi BINARY [CASE ...]
"""

import fcntl
import os
import re
import signal
import subprocess
import sys
import termios
import threading
import time
from dataclasses import dataclass

from tests.support.bus import silent_bus
from tests.support.cgirun import cgi_argv, cgi_env, reply
from tests.support.replies import error
from tests.support.runner import Driver
from tests.support.tally import check_equal

# src/body.h: how long the CGI waits for its body, and the most it discards.
BODY_WAIT_SECONDS = 20
DRAIN_LIMIT = 1024 * 1024
F_SETPIPE_SZ = 1031
PIPE_BYTES = 256 * 1024


def method_error(method):
    return reply(error(2002, f"HTTP request type '{method}' not supported, only POST supported"))


def size_error(size):
    return reply(error(4000, f"Request content unnaturally large. Size is {size}"))


CAPTURE_FAILED = reply(error(8000, "Failed to handle query"))


@dataclass
class Case:
    what: str
    method: str
    length: object  # CONTENT_LENGTH; None: unset
    body: bytes
    stdout: bytes
    unread: int = 0  # bytes of the body left in the pipe


CASES = [
    Case("a GET with a body", "GET", "16000", b"x" * 16000, method_error("GET")),
    Case("a PUT with a body and no length: read to its end", "PUT", None, b"x" * 5000,
         method_error("PUT")),
    Case("a POST over 16384 bytes", "POST", "20000", b" " * 20000, size_error(20000)),
    Case("a POST without a length over 16384 bytes: the rest after the capture's", "POST",
         None, b" " * 20000, CAPTURE_FAILED),
    Case("a length that is not a number: read to the end", "POST", "12abc", b"x" * 12,
         CAPTURE_FAILED),
    Case("a body shorter than its length", "GET", "16000", b"x" * 100, method_error("GET")),
    Case("nothing read past the declared length", "GET", "100", b"x" * 150, method_error("GET"),
         unread=50),
    Case("a length over the most the CGI discards: nothing read", "GET", str(DRAIN_LIMIT + 1),
         b"x" * 70000, method_error("GET"), unread=70000),
]


def pipe_with(body, close=True):
    """A pipe holding body; its write end closed unless close is False."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, PIPE_BYTES)
    os.write(w, body)
    if close:
        os.close(w)
        w = None
    return r, w


def unread_bytes(fd):
    buffer = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buffer)
    return int.from_bytes(buffer, sys.byteorder)


def start(binary, method, length, stdin, env=None):
    e = cgi_env(env=env or {}, method=method, content_length=length)
    e.setdefault("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus")
    return subprocess.Popen(cgi_argv(binary), stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=e)


def log_lines(stderr):
    return [line for line in stderr.decode("utf-8", "replace").splitlines()
            if re.match(r"tessarin\[\d+\]: ", line)]


driver = Driver(__doc__, options=("cgi",), verbose=True)


def check_drain(case):
    r, _ = pipe_with(case.body)
    p = start(driver.args.cgi, case.method, case.length, r)
    out, err = p.communicate(timeout=60)
    got = {"stdout": out, "status": p.returncode, "log": log_lines(err),
           "unread": unread_bytes(r)}
    os.close(r)
    check_equal(got, {"stdout": case.stdout, "status": 0, "log": [], "unread": case.unread},
                case.what)


for row in CASES:
    driver.add(row.what, lambda row=row: check_drain(row))


@dataclass
class Waited:
    stdout: bytes = b""
    status: int = None
    seconds: float = 0.0
    running_past_the_wait: bool = False


def start_seconds(binary):
    """How long the CGI takes to start and answer under the emulator and wrapper, which its
    wait does not count."""
    r, _ = pipe_with(b"")
    started = time.monotonic()
    p = start(binary, "GET", None, r)
    p.communicate(timeout=60)
    os.close(r)
    return time.monotonic() - started


def run_held(binary, method, length, body, waited, slack, env=None):
    """Runs the CGI on a pipe holding body whose write end stays open, as a client still
    sending would; ends it after the wait and slack seconds."""
    r, w = pipe_with(body, close=False)
    started = time.monotonic()
    p = start(binary, method, length, r, env)
    os.close(r)
    try:
        out, _ = p.communicate(timeout=BODY_WAIT_SECONDS + slack)
    except subprocess.TimeoutExpired:
        waited.running_past_the_wait = True
        p.terminate()
        out, _ = p.communicate()
    os.close(w)
    waited.stdout, waited.status = out, p.returncode
    waited.seconds = time.monotonic() - started


@driver.case
def case_the_wait_for_a_body():
    """The three side by side, so that they take one wait between them."""
    binary = driver.args.cgi
    capture, drain, after = Waited(), Waited(), Waited()
    slack = 2 + 3 * start_seconds(binary)
    get_api_list = b'{"method": "getApiList", "apiVersion": "1.1"}'
    with silent_bus("tessarin-body.") as silent:
        runs = [threading.Thread(target=run_held, args=a) for a in (
            (binary, "POST", "100", b"{" * 10, capture, slack),
            (binary, "GET", "100", b"x" * 10, drain, slack),
            (binary, "POST", str(len(get_api_list)), get_api_list, after, slack,
             {"DBUS_SYSTEM_BUS_ADDRESS": silent.address}))]
        for t in runs:
            t.start()
        for t in runs:
            t.join()

    within = f"between {BODY_WAIT_SECONDS} and {BODY_WAIT_SECONDS + slack:.1f} s"

    def seen(w):
        return w.stdout, w.status, BODY_WAIT_SECONDS <= w.seconds <= BODY_WAIT_SECONDS + slack

    check_equal(seen(capture), (b"", -signal.SIGALRM, True),
                f"a body that does not come: the CGI ends by SIGALRM {within}, writing nothing")
    check_equal(seen(drain), (method_error("GET"), 0, True),
                f"a refused body that does not come: the reply and status 0 {within}")
    # Its bus never completes authentication (sd-bus waits 90 s); the test ends it.
    check_equal((after.running_past_the_wait, after.status), (True, -signal.SIGTERM),
                "once its body is in, the CGI is not bound by the wait")
    print(f"ended after {capture.seconds:.1f} s and {drain.seconds:.1f} s")


if __name__ == "__main__":
    sys.exit(driver.main())
