"""Runs a built CGI binary the way a web server does, for end-to-end tests."""

import os
import shlex
import subprocess

# Environment of a POST as a web server passes it; tests add or remove variables.
BASE_ENV = {
    "PATH": "/usr/bin:/bin",
    "GATEWAY_INTERFACE": "CGI/1.1",
    "SERVER_PROTOCOL": "HTTP/1.1",
    "SCRIPT_NAME": "/api/discovery",
}

HEADER = b"Content-Type: application/json;charset=utf8\n\n"


class Result:
    def __init__(self, stdout, stderr, status):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status

    def log_lines(self):
        """The log messages written to standard error, without the process prefix."""
        lines = []
        for raw in self.stderr.decode("utf-8", "replace").splitlines():
            if raw.startswith("tessarin[") and "]: " in raw:
                lines.append(raw.split("]: ", 1)[1])
        return lines


def emulator_argv():
    """The emulator that runs every built program of a cross build (TESSARIN_EMULATOR)."""
    return shlex.split(os.environ.get("TESSARIN_EMULATOR", ""))


def wrapper_argv():
    """What the CGI itself runs under: the emulator, then TESSARIN_TEST_WRAPPER (valgrind)."""
    return emulator_argv() + shlex.split(os.environ.get("TESSARIN_TEST_WRAPPER", ""))


def run_cgi(binary, body=b"", env=None, method="POST", content_length="auto", timeout=60,
            unset=()):
    """Runs binary once. content_length "auto" declares len(body); None leaves it unset."""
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
    p = subprocess.run(wrapper_argv() + [binary], input=body, env=e, capture_output=True,
                       timeout=timeout)
    return Result(p.stdout, p.stderr, p.returncode)


def reply(json_line):
    """The whole standard output of a reply whose JSON line is json_line (str or bytes)."""
    if isinstance(json_line, str):
        json_line = json_line.encode("utf-8")
    return HEADER + json_line + b"\n"
