"""Runs a built CGI binary once, the way a web server does."""

import os
import subprocess
import tempfile

from tests.support.names import URL_PATH
from tests.support.process import cgi_wrapper_argv

# Environment of a POST as a web server passes it; tests add or remove variables.
BASE_ENV = {
    "PATH": "/usr/bin:/bin",
    "GATEWAY_INTERFACE": "CGI/1.1",
    "SERVER_PROTOCOL": "HTTP/1.1",
    "SCRIPT_NAME": URL_PATH,
}

HEADER = b"Content-Type: application/json;charset=utf8\n\n"


class Result:
    def __init__(self, stdout, stderr, status, max_rss_kib=None):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.max_rss_kib = max_rss_kib  # peak resident size, when measured

    def log_lines(self):
        """The log messages written to standard error, without the process prefix."""
        lines = []
        for raw in self.stderr.decode("utf-8", "replace").splitlines():
            if raw.startswith("tessarin[") and "]: " in raw:
                lines.append(raw.split("]: ", 1)[1])
        return lines


def cgi_env(body=b"", env=None, method="POST", content_length="auto", unset=()):
    """The CGI's environment for a request: BASE_ENV with the method, the length and env.
    content_length "auto" declares len(body); None leaves it unset."""
    e = dict(BASE_ENV)
    for key in ("DBUS_SYSTEM_BUS_ADDRESS", "SYSTEMD_BUS_TIMEOUT", "TESSARIN_FAULT",
                "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            e[key] = os.environ[key]
    if method is not None:
        e["REQUEST_METHOD"] = method
    if content_length == "auto":
        e["CONTENT_LENGTH"] = str(len(body))
    elif content_length is not None:
        e["CONTENT_LENGTH"] = content_length
    if env:
        e.update(env)
    for key in unset:
        e.pop(key, None)
    return e


def cgi_argv(binary, args=()):
    """The command line that runs binary under the emulator and test wrapper."""
    return cgi_wrapper_argv() + [binary] + list(args)


def run_cgi(binary, body=b"", env=None, method="POST", content_length="auto", timeout=60,
            unset=(), measure_rss=False, args=()):
    """Runs binary once, under the emulator and test wrapper, with args as its arguments.
    content_length "auto" declares len(body); None leaves it unset. measure_rss takes the
    peak resident size of what was started (emulator and wrapper included) with GNU time: a
    process that Python starts inherits Python's own peak through vfork and exec, so wait4
    from here cannot tell it."""
    e = cgi_env(body, env, method, content_length, unset)
    argv = cgi_argv(binary, args)
    if not measure_rss:
        p = subprocess.run(argv, input=body, env=e, capture_output=True, timeout=timeout)
        return Result(p.stdout, p.stderr, p.returncode)
    with tempfile.NamedTemporaryFile(prefix="tessarin-rss.") as f:
        p = subprocess.run(["/usr/bin/time", "-f", "%x %M", "-o", f.name] + argv, input=body,
                           env=e, capture_output=True, timeout=timeout)
        lines = f.read().decode().splitlines()
    status, rss = (int(v) for v in lines[-1].split())
    # Before its own line, time notes a death by a signal, which subprocess reports as -N.
    for line in lines[:-1]:
        if line.startswith("Command terminated by signal "):
            status = -int(line.rsplit(" ", 1)[1])
    return Result(p.stdout, p.stderr, status, rss)


def reply(json_line):
    """The whole standard output of a reply whose JSON line is json_line (str or bytes)."""
    if isinstance(json_line, str):
        json_line = json_line.encode("utf-8")
    return HEADER + json_line + b"\n"
