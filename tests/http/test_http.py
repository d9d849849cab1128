#!/usr/bin/env python3
"""The endpoint over HTTP, as tools/demo runs it: a staged install, the real lighttpd with the
shipped fragment, a bus of the system type with the shipped policy, and the registry started
by D-Bus activation. Requests go through curl to a free port on 127.0.0.1.

    test_http.py --build-dir DIR CASE
"""

import argparse
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import endpoint  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from checks import check, check_equal, failures, finish  # noqa: E402

CONTENT_TYPE = "application/json;charset=utf8"


def api_list(*entries, context=None):
    text = ('{"method": "getApiList", "apiVersion": "1.1", "data": {"apiList": ['
            + ", ".join(entries) + "]}")
    return text + (f', "context": "{context}"}}' if context is not None else "}")


def error(code, message, context=None):
    text = f'{{"apiVersion": "1.1", "error": {{"code": {code}, "message": "{message}"}}'
    return text + (f', "context": "{context}"}}' if context is not None else "}")


API_DISCOVERY = ('{"id": "api-discovery", "version": "1.1", "name": "API discovery", "status": '
                 '"released", "docLink": "https://docs.korvel.example/tessarin/api-discovery/1.1"}')
LIGHT_1 = ('{"id": "light-control", "version": "1.4", "name": "Light control", "status": '
           '"deprecated", "docLink": "https://docs.korvel.example/light-control/1.4"}')
LIGHT_2 = ('{"id": "light-control", "version": "2.0", "name": "Light control", "status": '
           '"released", "docLink": "https://docs.korvel.example/light-control/2.0"}')
SCENES = ('{"id": "light-scenes", "version": "1.0", "name": "Light scenes", "status": "beta", '
          '"docLink": ""}')
SYSTEM = ('{"id": "system-info", "version": "1.2", "name": "System information", "status": '
          '"released", "docLink": "https://docs.korvel.example/system-info/1.2"}')
ALL = api_list(API_DISCOVERY, LIGHT_1, LIGHT_2, SCENES, SYSTEM)
GET_ALL = '{"method": "getApiList", "apiVersion": "1.1"}'

# method, body, expected HTTP status, expected body (without its final line break).
CASES = [
    ("getSupportedVersions", "POST", '{"method": "getSupportedVersions", "context": "s"}', 200,
     '{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}, "context": "s"}'),
    ("getApiList, every API", "POST", GET_ALL, 200, ALL),
    ("getApiList, id '*'", "POST",
     '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}, "context": "c"}', 200,
     api_list(API_DISCOVERY, LIGHT_1, LIGHT_2, SCENES, SYSTEM, context="c")),
    ("getApiList, a glob and a major version", "POST",
     '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-*", "version": "2"}}',
     200, api_list(LIGHT_2)),
    ("getApiList, an exact id and version", "POST",
     '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-control", '
     '"version": "1.4"}}', 200, api_list(LIGHT_1)),
    ("getApiList, an id that selects nothing", "POST",
     '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "none"}, "context": "c"}',
     200, api_list(context="c")),
    ("an error reply: not JSON", "POST", "not json", 200,
     error(4000, "JSON syntax error on line 1: '[' or '{' expected near 'not'")),
    ("an error reply: unsupported version", "POST",
     '{"method": "getApiList", "apiVersion": "2.0", "context": "v"}', 200,
     error(2003, "Unsupported API version '2.0'. Supported version: 1.1", context="v")),
    ("a GET", "GET", None, 200,
     error(2002, "HTTP request type 'GET' not supported, only POST supported")),
    ("a body over 16384 bytes", "POST", " " * 16385, 200,
     error(4000, "Request content unnaturally large. Size is 16385")),
    ("a body of 16384 bytes", "POST", GET_ALL + " " * (16384 - len(GET_ALL)), 200, ALL),
]


def sanitizer_reports(text):
    """Lines of a sanitizer or valgrind report that the CGI or the registry left."""
    return [line for line in text.splitlines()
            if "Sanitizer" in line or "runtime error:" in line or re.match(r"==\d+== ", line)]


class Run:
    """One endpoint for the case, stopped and removed afterwards."""

    def __init__(self, build_dir, **web_options):
        self.folder = tempfile.mkdtemp(prefix="tessarin-http.")
        self.endpoint = endpoint.Endpoint(build_dir, self.folder, endpoint.free_port(),
                                          **web_options)

    def __enter__(self):
        self.endpoint.start()
        return self.endpoint

    def __exit__(self, *_):
        self.endpoint.stop()
        logs = self.endpoint.web.error_log() + self.endpoint.bus.log()
        reports = sanitizer_reports(logs)
        check_equal(reports, [], "no sanitizer or valgrind reports from the CGI or registry")
        if failures:
            print("--- lighttpd and bus logs ---\n" + logs)
        shutil.rmtree(self.folder, ignore_errors=True)


def check_reply(reply, status, body, what):
    check_equal((reply.status, reply.body), (status, (body + "\n").encode("utf-8")), what)
    check_equal(reply.header("Content-Type"), CONTENT_TYPE, what + ": Content-Type")


def case_methods(args):
    with Run(args.build_dir) as e:
        for what, method, body, status, expected in CASES:
            check_reply(endpoint.request(e.web.url, body, method), status, expected, what)
        # lighttpd itself refuses what is far over the CGI's bound.
        reply = endpoint.request(e.web.url, " " * (65 * 1024))
        check_equal(reply.status, 413, "a body over 64 KiB is refused by lighttpd")
        # Requests side by side, each its own CGI process.
        replies = [None] * 8
        threads = [threading.Thread(target=lambda i=i: replies.__setitem__(
            i, endpoint.request(e.web.url, GET_ALL))) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for reply in replies:
            check_reply(reply, 200, ALL, "concurrent requests")


def case_activation(args):
    with Run(args.build_dir) as e:
        address = e.bus.address
        check_equal(endpoint.name_owner_pid(address), None, "no registry before the first call")
        check_reply(endpoint.request(e.web.url, GET_ALL), 200, ALL,
                    "the first getApiList starts the registry by activation")
        first = endpoint.name_owner_pid(address)
        check(first is not None, "the registry runs after the first getApiList")

        # Stopped, and not activatable: the CGI answers error 8000 with the bus's message.
        e.bus.set_activation(False)
        endpoint.stop_registry(address)
        check_equal(endpoint.name_owner_pid(address), None, "the registry stopped")
        check_reply(endpoint.request(e.web.url, GET_ALL), 200,
                    error(8000, "DBus call failed: The name com.korvel.Tessarin1 was not "
                          "provided by any .service files"), "the service stopped")
        check_reply(endpoint.request(e.web.url, '{"method": "getSupportedVersions"}'), 200,
                    '{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}',
                    "getSupportedVersions needs no registry")

        # Activatable again: the next call starts a new one.
        e.bus.set_activation(True)
        check_reply(endpoint.request(e.web.url, GET_ALL), 200, ALL,
                    "the service started again by activation")
        second = endpoint.name_owner_pid(address)
        check(second is not None and second != first, "a new registry process serves",
              detail=f"first {first}, now {second}")
        # Stopped while activatable: started again on demand.
        endpoint.stop_registry(address)
        check_reply(endpoint.request(e.web.url, GET_ALL), 200, ALL,
                    "a stopped registry is started again by the next call")


class SilentBus:
    """A Unix socket that accepts connections and reads what they send (kept in received),
    but never answers: a client's authentication never completes, and sd-bus waits 90 s."""

    def __init__(self, path):
        self.path = path
        self.received = b""
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        os.chmod(path, 0o777)
        self.server.listen(16)
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        while True:
            try:
                data = connection.recv(4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.received += data

    def close(self):
        self.server.close()
        for c in self.connections:
            c.close()


def cgi_processes(cgi):
    """The processes running the staged CGI."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if cgi.encode() in argv:
            found.append(int(pid))
    return found


def case_cgi_timeout(args):
    read_timeout = 2
    folder = tempfile.mkdtemp(prefix="tessarin-silent.")
    os.chmod(folder, 0o755)
    silent = SilentBus(os.path.join(folder, "socket"))
    try:
        with Run(args.build_dir, cgi_bus_address="unix:path=" + silent.path,
                 read_timeout=read_timeout) as e:
            start = time.monotonic()
            reply = endpoint.request(e.web.url, GET_ALL)
            took = time.monotonic() - start
            check_equal(reply.status, 504, "lighttpd answers 504 when the CGI holds too long")
            # lighttpd checks its limits once a second.
            check(read_timeout <= took <= read_timeout + 3,
                  f"the request is cut after the {read_timeout} s bound", detail=f"took {took:.1f} s")
            cgi = e.stage.path("cgi")
            endpoint.wait_for(lambda: not cgi_processes(cgi), 5, "the CGI to end")
            check("read timeout on CGI" in e.web.error_log(), "lighttpd logs the time-out",
                  detail=e.web.error_log())
            check_reply(endpoint.request(e.web.url, '{"method": "getSupportedVersions"}'), 200,
                        '{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}',
                        "requests that need no bus are served meanwhile")
            print(f"cut after {took:.1f} s")
    finally:
        silent.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("case", choices=["methods", "activation", "cgi_timeout"])
    args = parser.parse_args()
    globals()["case_" + args.case](args)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
