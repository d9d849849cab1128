#!/usr/bin/env python3
"""The endpoint over HTTP behind each web server, as tools/demo runs it: a staged install, the
real server with its shipped configuration, a bus of the system type with the shipped policy,
and the registry started by D-Bus activation, on a free port of 127.0.0.1.

One table of requests, each with the answer expected from every server and, where a server
answers otherwise, that server's own; the requests are written on the socket byte for byte
(tests.support.rawhttp), so that chunks, Expect and a connection ending early are exact.

    test_http.py --build-dir DIR --server NAME CASE
    --cgi FILE      serve this CGI instead of the build's (another build's, to compare)
    --count N       refused_bodies: how many requests (default 2000)
"""

import os
import re
import shutil
import sys
import tempfile
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from tests.support import examples, schemas
from tests.support.bus import name_owner_pid, silent_bus, stop_registry
from tests.support.curl import request
from tests.support.endpoint import Endpoint
from tests.support.names import BUS_NAME
from tests.support.ports import free_port
from tests.support.process import program_processes, wait_for
from tests.support.rawhttp import chunked, exchange, trickle
from tests.support.replies import CONTENT_TYPE, api_list, error, versions
from tests.support.runner import Driver
from tests.support.tally import check, check_equal, failures
from tests.support.web import SERVERS

driver = Driver(__doc__, options=("build-dir",))
driver.add_argument("--server", choices=sorted(SERVERS), default="lighttpd")
driver.add_argument("--cgi", help="serve this CGI instead of the build's")
driver.add_argument("--count", type=int, default=2000, help="refused_bodies: how many requests")

ALL = api_list(examples.entries())
GET_ALL = b'{"method": "getApiList", "apiVersion": "1.1"}'
GSV = b'{"method": "getSupportedVersions", "context": "s"}'


@dataclass
class Request:
    """A request to the CGI's URL. length: the Content-Length to declare, "auto" for the
    body's, None for none; expect_wait and end_early as rawhttp.exchange takes them."""
    method: str = "POST"
    body: bytes = b""
    headers: tuple = ()
    length: object = "auto"
    expect_wait: float = None
    end_early: bool = False


def post(body, **kw):
    return Request("POST", body, **kw)


@dataclass
class Answer:
    """A response: its status (None: no response at all), its body byte for byte, or None
    for a page of the server's own, which must hold nothing of a CGI reply; its Content-Type,
    the headers it must carry (None: must not carry), the 1xx statuses before it."""
    status: object
    body: object = None
    content_type: object = CONTENT_TYPE
    headers: dict = field(default_factory=dict)
    interim: tuple = ()


def reply(line, **kw):
    return Answer(200, (line + "\n").encode(), **kw)


def page(status, content_type="text/html"):
    return Answer(status, None, content_type)


NO_ANSWER = Answer(None, b"", None)
APACHE_PAGE = "text/html; charset=iso-8859-1"


def size_error(size):
    return reply(error(4000, f"Request content unnaturally large. Size is {size}"))


def syntax_error(near):
    return reply(error(4000, f"JSON syntax error on line 1: '[' or '{{' expected near {near}"))


def method_error(method):
    return error(2002, f"HTTP request type '{method}' not supported, only POST supported")


VERSIONS = reply(versions("s"))
PADDED = GET_ALL[:-1] + b" " * (16384 - len(GET_ALL)) + b"}"
OVER_SERVERS = 64 * 1024 + 1  # over lighttpd's bound (64 KiB), and Apache's and nginx's


@dataclass
class Row:
    what: str
    request: Request
    expected: Answer
    servers: dict = field(default_factory=dict)  # a server's own answer, where it differs


# The table. BusyBox httpd passes the request body on undecoded and bounds nothing, sends no
# 100 Continue, and sends the CGI's body also for HEAD; Apache's and nginx's bound on the body
# is the CGI's; lighttpd and nginx drop a request whose connection ends early, without an
# answer.
ROWS = [
    Row("getSupportedVersions", post(GSV), VERSIONS),
    Row("getApiList, every API", post(GET_ALL), reply(ALL)),
    Row("getApiList, id '*'", post(
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}, "context": "c"}'),
        reply(api_list(examples.entries(), context="c"))),
    Row("getApiList, a glob and a major version", post(
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-*", '
        b'"version": "2"}}'), reply(api_list([examples.entry("light-control", "2.0")]))),
    Row("getApiList, an exact id and version", post(
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-control", '
        b'"version": "1.4"}}'), reply(api_list([examples.entry("light-control", "1.4")]))),
    Row("getApiList, an id that selects nothing", post(
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "none"}, '
        b'"context": "c"}'), reply(api_list([], context="c"))),
    Row("error 4000: not JSON", post(b"not json"), syntax_error("'not'")),
    Row("error 2003: an unsupported version", post(
        b'{"method": "getApiList", "apiVersion": "2.0", "context": "v"}'),
        reply(error(2003, "Unsupported API version '2.0'. Supported version: 1.1", context="v"))),
    Row("error 2004: an unknown method", post(b'{"method": "getFoo", "apiVersion": "1.1"}'),
        reply(error(2004, "JSON semantic error: Unknown method 'getFoo'"))),
    Row("error 4002: params that do not fit", post(
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*", "x": 1}}'),
        reply(error(4002, "JSON semantic error in object 'params': 1 object item(s) left "
                          "unpacked: x"))),
    Row("error 2002: a GET", Request("GET", length=None), reply(method_error("GET"))),
    Row("a HEAD: the headers of the CGI's answer", Request("HEAD", length=None),
        Answer(200, b"", headers={"Content-Length": str(len(method_error("HEAD")) + 1)}),
        {"nginx": Answer(200, b"", headers={"Content-Length": None}),
         # Apache gives a length when the CGI's output came in one read.
         "apache": Answer(200, b""),
         "busybox": reply(method_error("HEAD"))}),
    Row("a body of 16384 bytes", post(PADDED), reply(ALL)),
    Row("a body over 16384 bytes", post(b" " * 16385), size_error(16385),
        {"apache": page(413, APACHE_PAGE), "nginx": page(413)}),
    Row(f"a body of {OVER_SERVERS} bytes, over the server's own bound",
        post(b" " * OVER_SERVERS), page(413),
        {"apache": page(413, APACHE_PAGE), "busybox": size_error(OVER_SERVERS)}),
    Row("a chunked body", post(chunked(GSV[:20], GSV[20:]), length=None,
                               headers=[("Transfer-Encoding", "chunked")]), VERSIONS,
        {"busybox": syntax_error("'14'")}),
    Row("a chunked body over 16384 bytes", post(
        chunked(b" " * 20000), length=None, headers=[("Transfer-Encoding", "chunked")]),
        size_error(20000),
        {"apache": page(413, APACHE_PAGE), "nginx": page(413),
         "busybox": syntax_error("'4e20'")}),
    Row("Expect: 100-continue", post(GSV, headers=[("Expect", "100-continue")],
                                     expect_wait=1.0),
        Answer(200, VERSIONS.body, interim=(100,)), {"busybox": VERSIONS}),
    Row("a body without a length", post(GSV, length=None), syntax_error("end of file"),
        {"lighttpd": page(411), "busybox": VERSIONS}),
    Row("the connection ends before the body", post(GSV, length="100", end_early=True),
        NO_ANSWER,
        {"apache": page(400, APACHE_PAGE),
         "busybox": reply(error(8000, "Failed to handle query"))}),
]


# Requests that the CGI refuses before it takes their body in, sent over and over by
# case_refused_bodies: a server that hands the body on while the CGI runs (mod_cgid, fcgiwrap)
# cut the reply short or lost it when the CGI left the body unread.
REFUSED_BODY = b"x" * 16000
REFUSED = [
    Row("a PUT with a body", Request("PUT", REFUSED_BODY), reply(method_error("PUT"))),
    Row("a GET with a body", Request("GET", REFUSED_BODY), reply(method_error("GET")),
        {"lighttpd": page(400)}),
    Row("a chunked PUT", Request("PUT", chunked(REFUSED_BODY), length=None,
                                 headers=[("Transfer-Encoding", "chunked")]),
        reply(method_error("PUT"))),
    Row("a POST over 16384 bytes", post(b" " * 20000), size_error(20000),
        {"apache": page(413, APACHE_PAGE), "nginx": page(413)}),
]
# src/body.h: how long the CGI waits for its body.
BODY_WAIT_SECONDS = 20


def sanitizer_reports(text):
    """Lines of a sanitizer or valgrind report that the CGI or the registry left; a server's
    log may put its own prefix before them."""
    return [line for line in text.splitlines()
            if "Sanitizer" in line or "runtime error:" in line or re.search(r"==\d+== ", line)]


class Run:
    """One endpoint for the case, stopped and removed afterwards."""

    def __init__(self, args, **web_options):
        self.folder = tempfile.mkdtemp(prefix="tessarin-http.")
        self.endpoint = Endpoint(args.build_dir, self.folder, free_port(), server=args.server,
                                 **web_options)
        if args.cgi:
            cgi = self.endpoint.stage.path("cgi")
            shutil.copyfile(args.cgi, cgi)
            os.chmod(cgi, 0o755)

    def __enter__(self):
        self.endpoint.start()
        return self.endpoint

    def __exit__(self, *_):
        self.endpoint.stop()
        logs = self.endpoint.web.error_log() + self.endpoint.bus.log()
        reports = sanitizer_reports(logs)
        check_equal(reports, [], "no sanitizer or valgrind reports from the CGI or registry")
        if failures:
            print(f"--- {self.endpoint.web.name} and bus logs ---\n" + logs)
        shutil.rmtree(self.folder, ignore_errors=True)


def send(web, r):
    headers = [("Content-Type", "application/json")] if r.method == "POST" else []
    if r.length == "auto":
        headers.append(("Content-Length", str(len(r.body))))
    elif r.length is not None:
        headers.append(("Content-Length", r.length))
    return exchange(web.port, r.method, web.url_path, headers + list(r.headers), r.body,
                    expect_wait=r.expect_wait, end_early=r.end_early)


# How many of the responses received were the program's replies, checked against the schemas.
checked_replies = 0


def check_contract(status, content_type, body, what, method="POST"):
    """Every response received against the OpenAPI document and the schema of its kind."""
    global checked_replies
    kind, found = schemas.http_problems(status, content_type, body, method)
    checked_replies += kind is not None
    check(not found, what + ": fits the OpenAPI document", detail="\n".join(found))


def check_answer(response, want, what, method="POST"):
    got = {"status": response.status, "1xx": list(response.interim),
           "Content-Type": response.header("Content-Type"), "complete": response.complete}
    expected = {"status": want.status, "1xx": list(want.interim),
                "Content-Type": want.content_type, "complete": True}
    for name, value in want.headers.items():
        got[name] = response.header(name)
        expected[name] = value
    if want.body is not None:
        got["body"], expected["body"] = response.body, want.body
    else:
        # A page of the server's own: nothing of the CGI's reply in it.
        got["a CGI reply in the page"] = b"apiVersion" in response.body
        expected["a CGI reply in the page"] = False
    check_equal(got, expected, what)
    check_contract(response.status, response.header("Content-Type"), response.body, what,
                   method)


def outcome(response, want):
    """How a response fared against the answer wanted, in a word."""
    if response.status is None:
        return "no response"
    if not response.complete:
        return "cut short"
    if (response.status, response.header("Content-Type")) != (want.status, want.content_type):
        return f"{response.status} {response.header('Content-Type')}"
    if want.body is not None and response.body != want.body:
        return "another body"
    if want.body is None and b"apiVersion" in response.body:
        return "a CGI reply in the page"
    return "as wanted"


def check_reply(reply_, status, body, what):
    check_equal((reply_.status, reply_.body), (status, (body + "\n").encode("utf-8")), what)
    check_equal(reply_.header("Content-Type"), CONTENT_TYPE, what + ": Content-Type")
    check_contract(reply_.status, reply_.header("Content-Type"), reply_.body, what)


@driver.case
def case_methods():
    args = driver.args
    with Run(args) as e:
        for row in ROWS:
            want = row.servers.get(args.server, row.expected)
            check_answer(send(e.web, row.request), want, row.what, row.request.method)
        cgi = e.stage.path("cgi")
        wait_for(lambda: not program_processes(cgi), 10, "the CGIs to end")
        # Requests side by side, each its own CGI process; sent with curl, as a user would.
        replies = [None] * 8
        threads = [threading.Thread(target=lambda i=i: replies.__setitem__(
            i, request(e.web.url, GET_ALL))) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in replies:
            check_reply(r, 200, ALL, "concurrent requests, with curl")


@driver.case
def case_activation():
    args = driver.args
    with Run(args) as e:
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
                          ".service files"), "error 8000: the service stopped")
        check_reply(request(e.web.url, '{"method": "getSupportedVersions"}'), 200,
                    versions(), "getSupportedVersions needs no registry")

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


@driver.case
def case_cgi_timeout():
    args = driver.args
    """The shipped bound on the CGI's run, 2 s here, against a bus that never answers; a
    server without one holds the request for as long as the CGI runs."""
    bound = 2
    with silent_bus("tessarin-silent.") as silent:
        with Run(args, cgi_bus_address=silent.address, read_timeout=bound) as e:
            cut = e.web.cut
            cgi = e.stage.path("cgi")
            start = time.monotonic()
            response = exchange(e.web.port, "POST", e.web.url_path,
                                [("Content-Length", str(len(GET_ALL)))], GET_ALL,
                                timeout=bound + 4)
            took = time.monotonic() - start
            if cut is None:
                check_equal((response.status, response.timed_out), (None, True),
                            f"{e.web.name} has no bound: no answer after {bound + 4} s")
                check(len(program_processes(cgi)) == 1, "the CGI still runs, waiting for the bus",
                      actual=program_processes(cgi))
                return
            check_equal((response.status, response.header("Content-Type")),
                        (cut.status, cut.content_type),
                        f"{e.web.name} answers its own {cut.status} when the CGI holds too long")
            check(b"apiVersion" not in response.body, "the page holds no part of a CGI reply",
                  actual=response.body)
            check_contract(response.status, response.header("Content-Type"), response.body,
                           "the server's answer to a CGI that holds too long")
            # lighttpd checks its limits once a second.
            check(bound <= took <= bound + 3, f"the request is cut after the {bound} s bound",
                  detail=f"took {took:.1f} s")
            if cut.ends_cgi:
                wait_for(lambda: not program_processes(cgi), 5, "the CGI to end")
                check_equal(program_processes(cgi), [], f"{e.web.name} ends the CGI")
            else:
                check(len(program_processes(cgi)) == 1,
                      f"{e.web.name} leaves the CGI to end by itself",
                      actual=program_processes(cgi))
            check(cut.log in e.web.error_log(), f"{e.web.name} logs the time-out",
                  detail=e.web.error_log()[-600:])
            check_reply(request(e.web.url, '{"method": "getSupportedVersions"}'), 200,
                        versions(), "requests that need no bus are served meanwhile")
            print(f"cut after {took:.1f} s")


@driver.case(tags=("load",))
def case_refused_bodies():
    """The requests of REFUSED, args.count of them in turn, 16 at a time: every response is
    whole and the one wanted."""
    args = driver.args
    with Run(args) as e:
        wanted = [row.servers.get(args.server, row.expected) for row in REFUSED]
        for row, want in zip(REFUSED, wanted):
            check_answer(send(e.web, row.request), want, row.what, row.request.method)

        def one(i):
            row = i % len(REFUSED)
            return row, outcome(send(e.web, REFUSED[row].request), wanted[row])

        with ThreadPoolExecutor(16) as pool:
            tally_ = Counter(pool.map(one, range(args.count)))
        for i, row in enumerate(REFUSED):
            sent = sum(n for (r, _), n in tally_.items() if r == i)
            others = {kind: n for (r, kind), n in tally_.items() if r == i and kind != "as wanted"}
            check_equal(others, {}, f"{row.what}: {sent} sent 16 at a time, each answered whole "
                        "as wanted")
        bad = sum(n for (_, kind), n in tally_.items() if kind != "as wanted")
        print(f"{e.web.name}: {bad} of {args.count} answered otherwise: "
              + ", ".join(f"{REFUSED[r].what}: {n} {kind}"
                          for (r, kind), n in sorted(tally_.items())))


@driver.case
def case_slow_body():
    """Clients that send a 100-byte body a byte every second. A server that takes the body in
    before it starts the CGI holds no CGI meanwhile; Apache, which starts it first, gives up
    on the body at the shipped snippet's bound (mod_reqtimeout), and the CGI ends; behind
    BusyBox, which bounds nothing, the CGI ends at its own wait, and the client gets no
    answer at all, as when a server ends a CGI whose client has gone away."""
    args = driver.args
    clients = 4
    with Run(args) as e:
        web, cgi = e.web, e.stage.path("cgi")
        # Room for the CGI's start under valgrind or qemu, and for the server's own ticks;
        # a server that reads the body first is watched for a few seconds only.
        slack = 10
        if web.body_first:
            bound, slack = 3, 0
        elif web.body_cut:
            bound = web.body_cut.seconds
        else:
            bound = BODY_WAIT_SECONDS
        responses = [None] * clients
        threads = [threading.Thread(target=lambda i=i: responses.__setitem__(i, trickle(
            web.port, "POST", web.url_path, [("Content-Length", "100")], b" " * 100, 1.0,
            bound + slack))) for i in range(clients)]
        for t in threads:
            t.start()
        most = 0
        while any(t.is_alive() for t in threads):
            most = max(most, len(program_processes(cgi)))
            time.sleep(0.2)
        for t in threads:
            t.join()
        took = sorted(round(r.seconds, 1) for r in responses)
        if web.body_first:
            check_equal((most, [r.timed_out for r in responses]), (0, [True] * clients),
                        f"{web.name} starts no CGI while the bodies come ({bound} s)")
            return
        check_equal(most, clients, f"{web.name} starts a CGI for each before its body is in")
        if web.body_cut:
            cut = web.body_cut
            check_equal([(r.status, r.header("Content-Type")) for r in responses],
                        [(cut.status, cut.content_type)] * clients,
                        f"{web.name} answers {cut.status} when the body comes too slowly")
            for r in responses:
                check_contract(r.status, r.header("Content-Type"), r.body,
                               f"{web.name}'s answer to a body that comes too slowly")
        else:
            check_equal([(r.status, r.timed_out) for r in responses], [(None, False)] * clients,
                        f"{web.name} ends the connection without an answer")
        check(all(bound <= t <= bound + slack for t in took),
              f"each ends between {bound} and {bound + slack} s", actual=took)
        wait_for(lambda: not program_processes(cgi), 5, "the CGIs to end")
        print(f"{web.name}: {clients} slow bodies ended after {took} s")


ENV_DUMP = """#!/bin/sh
printf 'Content-Type: text/plain\\n\\n'
env
"""


@driver.case(tags=("fcgiwrap",))
def case_environment():
    """The environment nginx and fcgiwrap hand the CGI: what the CGI reads, and none of the
    request's headers (HTTP_*), which a client chooses. A script that prints its environment
    stands in for the CGI."""
    args = driver.args
    with tempfile.TemporaryDirectory() as tmp:
        args.cgi = os.path.join(tmp, "env")
        with open(args.cgi, "w", encoding="utf-8") as f:
            f.write(ENV_DUMP)
        with Run(args) as e:
            response = exchange(e.web.port, "POST", e.web.url_path,
                                [("Content-Length", "2"), ("Proxy", "http://127.0.0.1:9"),
                                 ("LD-Preload", "/tmp/x.so")], b"{}")
    names = {line.split("=", 1)[0] for line in response.body.decode().splitlines()}
    check_equal(response.status, 200, "the script answers")
    check_equal({"REQUEST_METHOD", "CONTENT_LENGTH", "DBUS_SYSTEM_BUS_ADDRESS"} - names, set(),
                "the CGI gets the method, the length and the bus")
    # Debian's fastcgi_params sets HTTP_HOST itself, to nginx's $host.
    sent = {"HTTP_PROXY", "HTTP_LD_PRELOAD", "HTTP_CONNECTION", "HTTP_CONTENT_LENGTH"}
    check_equal(sorted(sent & names), [], "no header of the request reaches the CGI's "
                "environment")


def print_checked():
    print(f"{checked_replies} replies of the program checked against the schemas")


driver.summary = print_checked

if __name__ == "__main__":
    sys.exit(driver.main())
