#!/usr/bin/env python3
"""The endpoint over HTTP, as tools/demo runs it: a staged install, the real lighttpd with the
shipped fragment, a bus of the system type with the shipped policy, and the registry started
by D-Bus activation. Requests go through curl to a free port on 127.0.0.1.

    test_http.py --build-dir DIR CASE
"""

import argparse
import re
import shutil
import sys
import tempfile
import threading
import time

from tests.support import examples
from tests.support.bus import name_owner_pid, silent_bus, stop_registry
from tests.support.curl import request
from tests.support.endpoint import Endpoint
from tests.support.names import BUS_NAME
from tests.support.process import free_port, processes, wait_for
from tests.support.replies import CONTENT_TYPE, api_list, error
from tests.support.tally import check, check_equal, failures, finish

ALL = api_list(examples.entries())
GET_ALL = '{"method": "getApiList", "apiVersion": "1.1"}'

# method, body, expected HTTP status, expected body (without its final line break).
CASES = [
    ("getSupportedVersions", "POST", '{"method": "getSupportedVersions", "context": "s"}', 200,
     '{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}, "context": "s"}'),
    ("getApiList, every API", "POST", GET_ALL, 200, ALL),
    ("getApiList, id '*'", "POST",
     '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}, "context": "c"}', 200,
     api_list(examples.entries(), context="c")),
    ("getApiList, a glob and a major version", "POST",
     '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-*", "version": "2"}}',
     200, api_list([examples.entry("light-control", "2.0")])),
    ("getApiList, an exact id and version", "POST",
     '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-control", '
     '"version": "1.4"}}', 200, api_list([examples.entry("light-control", "1.4")])),
    ("getApiList, an id that selects nothing", "POST",
     '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "none"}, "context": "c"}',
     200, api_list([], context="c")),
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
        self.endpoint = Endpoint(build_dir, self.folder, free_port(), **web_options)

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
            check_reply(request(e.web.url, body, method), status, expected, what)
        # lighttpd itself refuses what is far over the CGI's bound.
        reply = request(e.web.url, " " * (65 * 1024))
        check_equal(reply.status, 413, "a body over 64 KiB is refused by lighttpd")
        # Requests side by side, each its own CGI process.
        replies = [None] * 8
        threads = [threading.Thread(target=lambda i=i: replies.__setitem__(
            i, request(e.web.url, GET_ALL))) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for reply in replies:
            check_reply(reply, 200, ALL, "concurrent requests")


def case_activation(args):
    with Run(args.build_dir) as e:
        address = e.bus.address
        check_equal(name_owner_pid(address), None, "no registry before the first call")
        check_reply(request(e.web.url, GET_ALL), 200, ALL,
                    "the first getApiList starts the registry by activation")
        first = name_owner_pid(address)
        check(first is not None, "the registry runs after the first getApiList")

        # Stopped, and not activatable: the CGI answers error 8000 with the bus's message.
        e.bus.set_activation(False)
        stop_registry(address)
        check_equal(name_owner_pid(address), None, "the registry stopped")
        check_reply(request(e.web.url, GET_ALL), 200,
                    error(8000, f"DBus call failed: The name {BUS_NAME} was not provided by any "
                          ".service files"), "the service stopped")
        check_reply(request(e.web.url, '{"method": "getSupportedVersions"}'), 200,
                    '{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}',
                    "getSupportedVersions needs no registry")

        # Activatable again: the next call starts a new one.
        e.bus.set_activation(True)
        check_reply(request(e.web.url, GET_ALL), 200, ALL,
                    "the service started again by activation")
        second = name_owner_pid(address)
        check(second is not None and second != first, "a new registry process serves",
              detail=f"first {first}, now {second}")
        # Stopped while activatable: started again on demand.
        stop_registry(address)
        check_reply(request(e.web.url, GET_ALL), 200, ALL,
                    "a stopped registry is started again by the next call")


def case_cgi_timeout(args):
    read_timeout = 2
    with silent_bus("tessarin-silent.") as silent:
        with Run(args.build_dir, cgi_bus_address=silent.address,
                 read_timeout=read_timeout) as e:
            start = time.monotonic()
            reply = request(e.web.url, GET_ALL)
            took = time.monotonic() - start
            check_equal(reply.status, 504, "lighttpd answers 504 when the CGI holds too long")
            # lighttpd checks its limits once a second.
            check(read_timeout <= took <= read_timeout + 3,
                  f"the request is cut after the {read_timeout} s bound", detail=f"took {took:.1f} s")
            cgi = e.stage.path("cgi")
            wait_for(lambda: not processes(cgi), 5, "the CGI to end")
            check("read timeout on CGI" in e.web.error_log(), "lighttpd logs the time-out",
                  detail=e.web.error_log())
            check_reply(request(e.web.url, '{"method": "getSupportedVersions"}'), 200,
                        '{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}',
                        "requests that need no bus are served meanwhile")
            print(f"cut after {took:.1f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("case", choices=["methods", "activation", "cgi_timeout"])
    args = parser.parse_args()
    globals()["case_" + args.case](args)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
