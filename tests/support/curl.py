"""Requests to the endpoint over HTTP, sent with curl as a user would."""

import os
import subprocess
import tempfile


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for line in self.headers.splitlines():
            key, _, value = line.partition(":")
            if key.strip().lower() == name.lower():
                return value.strip()
        return None


def curl_argv(url, body=None, method="POST"):
    """The curl command line of one request, as a user would type it."""
    argv = ["curl", "-sS"]
    if method != ("POST" if body is not None else "GET"):
        argv += ["-X", method]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", body]
    return argv + [url]


def request(url, body=None, method="POST", timeout=60):
    """Sends one request with curl; body is bytes or str, or None for no body."""
    with tempfile.TemporaryDirectory() as tmp:
        head = os.path.join(tmp, "head")
        out = os.path.join(tmp, "body")
        argv = ["curl", "-sS", "--max-time", str(timeout), "-D", head, "-o", out,
                "-w", "%{http_code}", "-X", method]
        data = None
        if body is not None:
            data = body.encode("utf-8") if isinstance(body, str) else body
            argv += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        p = subprocess.run(argv + [url], input=data, capture_output=True, timeout=timeout + 10)
        if p.returncode != 0:
            raise RuntimeError(f"curl failed ({p.returncode}): {p.stderr.decode(errors='replace')}")
        with open(head, encoding="iso-8859-1") as f:
            headers = f.read()
        with open(out, "rb") as f:
            return Reply(int(p.stdout), headers, f.read())
