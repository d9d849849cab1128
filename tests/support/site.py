"""Devices of a site's DNS for tessarin-discover --domain, on loopback: their zone file lines
for knotd (tests.support.knot), and stand-ins for their endpoints, one HTTP server on
127.0.0.1 that serves any number of them, each at a path of its own, and counts what each is
asked. The stand-ins answer as a device's endpoint does, with one API of each device's own.

python3 -m tests.support.site PORT serves the stand-ins on 127.0.0.1:PORT in a process of
their own (the benchmark's, several at once), says "ready" and serves until killed; a GET of
any path there answers what each path was asked so far."""

import json
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from tests.support.knot import ALGORITHM

SERVICE = "_tessarin._tcp"


def label(text):
    """A label in presentation form: its bytes as knot's zone file takes them, each byte
    other than a letter, digit, hyphen or underscore as \\DDD."""
    return "".join(chr(b) if chr(b).isascii() and (chr(b).isalnum() or chr(b) in "-_")
                   else "\\%03d" % b for b in text.encode())


def instance_name(name, zone):
    """The instance's owner name, absolute, in presentation form."""
    return f"{label(name)}.{SERVICE}.{zone}."


def device_records(name, zone, port, host, path, token=None, ttl=None, ptr=True):
    """The zone file lines of one instance: its PTR (unless ptr is False), SRV to host (a
    name relative to the zone) and TXT, with token= when a token is given."""
    owner = instance_name(name, zone)
    ttl_text = f" {ttl}" if ttl else ""
    lines = [f"{owner}{ttl_text} SRV 0 0 {port} {host}",
             f"{owner}{ttl_text} TXT " + txt_text(path, token)]
    if ptr:
        lines.insert(0, f"{SERVICE}{ttl_text} PTR {owner}")
    return lines


def txt_text(path, token=None):
    strings = ["txtvers=1", f"path={path}"] + ([f"token={token}"] if token else [])
    return " ".join(f'"{s}"' for s in strings)


def device_entry(path):
    """The one API of the device at path."""
    unit = path.strip("/").replace("/", "-")
    return {"id": f"{unit}-status", "version": "1.0", "name": f"Status of {unit}",
            "status": "released", "docLink": ""}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stand-in"
    # The head and the body go in two writes: with Nagle's algorithm, the body would wait
    # for the client's delayed acknowledgement, 40 ms a request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        """What every path was asked, for a test outside this process: {path: [n, n]}."""
        with self.server.lock:
            data = json.dumps(self.server.requests).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        asked_list = b"getApiList" in body
        with self.server.lock:
            counts = self.server.requests.setdefault(self.path, [0, 0])
            counts[1 if asked_list else 0] += 1
        if asked_list:
            reply = {"method": "getApiList", "apiVersion": "1.1",
                     "data": {"apiList": [device_entry(self.path)]}}
        else:
            reply = {"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Endpoints:
    """Stand-ins for endpoints on 127.0.0.1:port (port 0: one the kernel picks), every path
    a device of its own. requests(path): how often it was asked getSupportedVersions and
    getApiList."""

    def __init__(self, port=0):
        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.server.request_queue_size = 1024
        self.server.lock = threading.Lock()
        self.server.requests = {}
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def requests(self, path):
        with self.server.lock:
            return tuple(self.server.requests.get(path, (0, 0)))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def update(knot, key_name, secret, lines):
    """Sends one dynamic update to knot, signed with the key: lines, knsupdate's
    "update add ..." and "update delete ..." commands. Raises when it is refused."""
    script = [f"server {knot.address} {knot.port}", f"zone {knot.zone}."] + list(lines) + \
        ["send", "answer"]
    p = subprocess.run(["knsupdate", "-y", f"{ALGORITHM}:{key_name}:{secret}"],
                       input="\n".join(script) + "\n", capture_output=True, text=True,
                       timeout=30)
    if p.returncode != 0 or "NOERROR" not in p.stdout:
        raise RuntimeError(f"update refused: {p.stdout}{p.stderr}")


if __name__ == "__main__":
    endpoints = Endpoints(int(sys.argv[1]))
    print("ready", flush=True)
    threading.Event().wait()
