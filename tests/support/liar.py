"""A lying device, run inside a network namespace of a fleet (python3 -m tests.support.liar
CONFIG): what an attacker on the network sends rather than what avahi-daemon and the endpoint
would. It answers multicast DNS itself, for instances of _tessarin._tcp whose names, ports and
TXT records are any bytes the test gives (escapes in a name, a path= that is not UTF-8,
hundreds of instances of one host), and serves HTTP with one lie of LIES. Prints "ready" once
up and serves until SIGTERM.

CONFIG is a JSON file: {"host": NAME, "address": IPv4, "instances": [{"name": TEXT, "port": N,
"txt": [TEXT, ...]}], "lie": KIND, "silent_ports": [N, ...], "log": FILE}; each TEXT is its bytes as
Latin-1, so any byte can be written."""

import json
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE = b"_tessarin._tcp.local"
MDNS = ("224.0.0.251", 5353)
PTR, TXT, SRV, A, ANY = 12, 16, 33, 1, 255
FLUSH = 0x8000  # the cache-flush bit of a unique record's class
PACKET = 1400   # under the bridge's MTU: no fragments

VERSIONS = b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}'
ENTRY = ('{"id": "liar-api", "version": "1.0", "name": "Liar", "status": "released", '
         '"docLink": ""}')


def list_reply(entries):
    return ('{"method": "getApiList", "apiVersion": "1.1", "data": {"apiList": [' +
            entries + ']}}').encode()


def error_reply(code, message):
    return json.dumps({"apiVersion": "1.1", "error": {"code": code, "message": message}}).encode()


def largest_list():
    """As many entries as the registry's 4 MiB answer holds, each text of the most bytes and
    each byte a quote, which the CGI writes as two: the largest reply a real device gives."""
    quotes = '\\"' * 1024
    entry = ('{"id": "' + "i" * 255 + '", "version": "1.0", "name": "' + quotes +
             '", "status": "' + quotes + '", "docLink": "' + quotes + '"}')
    per_entry = 4 + 7 + 5 * 20 + 26 + 255 + 3 + 3 * 1024
    return list_reply(", ".join([entry] * ((4 << 20) // per_entry)))


# Markup where a page would take it for its own, and docLinks that are no web addresses but
# one, whose quotes would end an attribute.
MARKUP_ENTRIES = [
    {"id": "<script>alert(3)</script>", "version": "1.0", "name": '"><img src=x onerror=alert(4)>',
     "status": "<style>body{display:none}</style>", "docLink": "javascript:alert(5)"},
    {"id": "b", "version": "1.0", "name": "B", "status": "released",
     "docLink": "JavaScript:alert(6)//https://x"},
    {"id": "c", "version": "1.0", "name": "C", "status": "released",
     "docLink": " https://docs.example/space"},
    {"id": "d", "version": "1.0", "name": "D", "status": "released",
     "docLink": "data:text/html,<script>alert(7)</script>"},
    {"id": "e", "version": "1.0", "name": "E", "status": "released",
     "docLink": 'https://docs.example/e"onmouseover="alert(8)'},
]

# What each lie answers to getSupportedVersions and to getApiList: bytes, or a function that
# writes the body itself.
LIES = {
    "honest": (VERSIONS, list_reply(ENTRY)),
    "escape-message": (VERSIONS, error_reply(
        8000, "\u001b[2J\u001b]52;c;aGFja2Vk\u0007\rfine\nnext")),
    "escape-fields": (VERSIONS, list_reply(json.dumps(
        {"id": "a\u001b[31m", "version": "1.0\r", "name": "n", "status": "\u009b2Jdone\u202e",
         "docLink": ""}))),
    "empty-entries": (VERSIONS, list_reply(",".join(["{}"] * 349000))),
    "largest": (VERSIONS, largest_list()),
    "loose-versions": (b'{"method": "getSupportedVersions", "data": {"apiVersions": '
                       b'[" 1.6", "1.+5"]}}', error_reply(2003, "unsupported version")),
    "endless": (VERSIONS, "endless"),
    "drip": (VERSIONS, "drip"),
    "deep": (VERSIONS, b'{"method": "getApiList", "more": ' + b"[" * 100000),
    "not-utf8": (VERSIONS, list_reply('{"id": "\xff"}').replace(b"\xc3\xbf", b"\xff")),
    "markup-fields": (VERSIONS, list_reply(", ".join(json.dumps(e) for e in MARKUP_ENTRIES))),
    "markup-message": (VERSIONS, error_reply(8000, "<script>alert(9)</script>")),
    "markup-garbage": (b"\xc3(<img src=x onerror=alert(10)>\xff", b""),
}


def labels(name):
    """A domain name in DNS's form: its dot-separated labels, the first, an instance's name,
    taken whole when name is (instance, rest)."""
    out = b""
    parts = [name[0]] + name[1].split(b".") if isinstance(name, tuple) else name.split(b".")
    for part in parts:
        out += bytes([len(part)]) + part
    return out + b"\0"


def record(name, kind, cls, ttl, data):
    return labels(name) + struct.pack("!HHIH", kind, cls, ttl, len(data)) + data


def read_name(packet, at):
    """The name at packet[at:] (following compression pointers), lower-cased, and where it
    ends."""
    parts, end = [], None
    for _ in range(128):
        length = packet[at]
        if length & 0xc0 == 0xc0:
            end = end or at + 2
            at = ((length & 0x3f) << 8) | packet[at + 1]
            continue
        if length == 0:
            return b".".join(parts).lower(), end or at + 1
        parts.append(packet[at + 1:at + 1 + length])
        at += 1 + length
    raise ValueError("a name that does not end")


class Responder:
    def __init__(self, config):
        self.host = config["host"].encode("latin-1") + b".local"
        self.address = config["address"]
        self.instances = [(i["name"].encode("latin-1"), i["port"],
                           [t.encode("latin-1") for t in i["txt"]]) for i in config["instances"]]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 5353))
        membership = socket.inet_aton(MDNS[0]) + socket.inet_aton(self.address)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                             socket.inet_aton(self.address))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    def address_record(self):
        return record(self.host, A, 1 | FLUSH, 120, socket.inet_aton(self.address))

    def instance_records(self, i):
        name, port, txt = self.instances[i]
        full = (name, SERVICE)
        return [record(SERVICE, PTR, 1, 4500, labels(full)),
                record(full, SRV, 1 | FLUSH, 120, struct.pack("!HHH", 0, 0, port) +
                       labels(self.host)),
                record(full, TXT, 1 | FLUSH, 4500, b"".join(bytes([len(t)]) + t for t in txt))]

    def send(self, records):
        """records in as few packets as fit, each whole records only."""
        batch = []
        for r in records + [None]:
            size = 12 + sum(map(len, batch))
            if batch and (r is None or size + len(r) > PACKET):
                header = struct.pack("!HHHHHH", 0, 0x8400, 0, len(batch), 0, 0)
                self.sock.sendto(header + b"".join(batch), MDNS)
                batch = []
                time.sleep(0.001)  # no burst past the bridge's queue
            if r is not None:
                batch.append(r)

    def everything(self):
        out = []
        for i in range(len(self.instances)):
            out += self.instance_records(i)
        return out + [self.address_record()]

    def answer(self, packet):
        _, flags, questions = struct.unpack("!HHH", packet[:6])
        if flags & 0x8000:
            return  # a response, not a query
        at, wanted = 12, []
        for _ in range(questions):
            name, at = read_name(packet, at)
            kind = struct.unpack("!H", packet[at:at + 2])[0]
            at += 4
            if name == SERVICE.lower() and kind in (PTR, ANY):
                wanted = self.everything()
                break
            if name == self.host.lower() and kind in (A, ANY):
                wanted.append(self.address_record())
            for i, (instance, _, _) in enumerate(self.instances):
                if name == instance.lower() + b"." + SERVICE.lower():
                    wanted += self.instance_records(i)[1:] + [self.address_record()]
        if wanted:
            self.send(wanted)

    def serve(self):
        for _ in range(2):
            self.send(self.everything())
            time.sleep(0.2)
        while True:
            try:
                packet, _ = self.sock.recvfrom(9000)
                self.answer(packet)
            except (ValueError, IndexError, struct.error):
                continue  # not a packet of ours to answer
            except OSError:
                return


class Handler(BaseHTTPRequestHandler):
    lie = "honest"
    log = None  # where each request's method is written, a line each
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        asked_list = b"getApiList" in body
        if self.log:
            with open(self.log, "a", encoding="utf-8") as f:
                f.write(("getApiList" if asked_list else "getSupportedVersions") + "\n")
        answer = LIES[self.lie][1 if asked_list else 0]
        if isinstance(answer, bytes):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()  # no length: the body ends when the connection does
        self.close_connection = True
        try:
            if answer == "endless":
                self.wfile.write(b'{"method": "getApiList", "data": {"apiList": [')
                while True:
                    self.wfile.write(b" " * 65536)
            for byte in list_reply(ENTRY):
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(0.5)
        except OSError:
            pass


def silent(port):
    """Takes connections on port and never answers them."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(1024)
    held = []

    def accept():
        while True:
            try:
                held.append(server.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return server


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    Handler.lie = config.get("lie", "honest")
    Handler.log = config.get("log")
    web = ThreadingHTTPServer(("0.0.0.0", 80), Handler)
    web.daemon_threads = True
    threading.Thread(target=web.serve_forever, daemon=True).start()
    held = [silent(port) for port in config.get("silent_ports", [])]
    responder = Responder(config)
    threading.Thread(target=responder.serve, daemon=True).start()
    print("ready", flush=True)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    while not stopping.wait(0.2):
        pass
    for s in held:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
