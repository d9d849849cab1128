#!/usr/bin/env python3
"""Run-time registration on the test bus (DBUS_SYSTEM_BUS_ADDRESS): publishers register,
replace and withdraw their APIs, vanish, are refused, meet the files' APIs and the registry's
restarts; tessarin-publish and a C service that registers itself. The http case runs the
endpoint from a staged install with the shipped policy instead.

    test_registration.py --registry BIN --publish BIN --listener BIN --client BIN
                         --example BIN --cgi BIN --load-publishers BIN --build-dir DIR CASE
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from tests.support import examples
from tests.support.bus import Monitor, busctl, stop_registry
from tests.support.cgirun import HEADER, run_cgi
from tests.support.curl import request
from tests.support.endpoint import Endpoint
from tests.support.folders import world_readable_temp_dir
from tests.support.names import (API_LIST_CHANGED, BUS_NAME, ERROR_CONFLICT, OBJECT_PATH,
                                 REGISTER, REGISTRATION_INTERFACE, UNREGISTER)
from tests.support.ports import free_port
from tests.support.process import emulator_argv, wait_for, written
from tests.support.registry import (Client, Listener, ProcDescriptor, Registry, api,
                                    get_api_list, wait_for_answer, write_descriptor)
from tests.support.replies import api_list
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUS = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS", "")
driver = Driver(__doc__, options=("registry", "cgi", "build-dir"), needs_bus=True)
for program in ("publish", "listener", "client", "example", "load-publishers"):
    driver.add_argument("--" + program, required=True, help="the built program")
INVALID = "org.freedesktop.DBus.Error.InvalidArgs"
LIMITS = "org.freedesktop.DBus.Error.LimitsExceeded"
GET_ALL = b'{"method": "getApiList", "apiVersion": "1.1", "context": "r"}'


class Publisher:
    """tessarin-publish with the files given, its log in a file; notify is the path of a
    socket to tell readiness to, as systemd's NOTIFY_SOCKET."""

    def __init__(self, *files, address=None, notify=None):
        self.log_file = tempfile.TemporaryFile()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address or BUS)
        if notify:
            env["NOTIFY_SOCKET"] = notify
        self.process = subprocess.Popen(emulator_argv() + [driver.args.publish] + list(files),
                                        stdout=self.log_file, stderr=subprocess.STDOUT, env=env)

    def log(self):
        return written(self.log_file).decode("utf-8", errors="replace")

    def registrations(self):
        return self.log().count(" API(s) registered with ")

    def wait_registered(self, count=1):
        wait_for(lambda: self.registrations() >= count or self.process.poll() is not None, 20,
                 "tessarin-publish to register")
        return self.process.poll() is None

    def send(self, sig):
        self.process.send_signal(sig)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            self.process.wait(20)
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop(signal.SIGKILL)


def registry(vendor, admin="/nonexistent"):
    return Registry(driver.args.registry, "--vendor-dir=" + vendor, "--admin-dir=" + admin)


def folder_with(tmp, name, files):
    """A folder in tmp holding descriptor files, {file name: APIs}."""
    path = os.path.join(tmp, name)
    os.makedirs(path, exist_ok=True)
    for file_name, apis in files.items():
        write_descriptor(os.path.join(path, file_name), apis)
    return path


def registered_name(r, count):
    """The unique name that the registry logged for its count-th registration."""
    names = re.findall(r"^tessarin-registry: (:\d+\.\d+): \d+ API\(s\) registered", r.log(), re.M)
    return names[count - 1] if len(names) >= count else None


def cgi_reply(apis, context="r"):
    return HEADER + (api_list([examples.entry_json(a) for a in apis], context) + "\n").encode()


# ---- cases ------------------------------------------------------------------------------

@driver.case
def case_register_and_list():
    a = api("a", "1.0", "A")
    x, y, x11 = api("x", "1.0", "X"), api("y", "2.0", "Y", "beta", "https://y"), api("x", "1.1")
    with tempfile.TemporaryDirectory() as tmp:
        vendor = folder_with(tmp, "vendor", {"a.json": [a]})
        published = os.path.join(tmp, "published.json")
        write_descriptor(published, [y, x])
        with registry(vendor) as r, Listener(driver.args.listener, BUS) as signals:
            with Publisher(published) as p:
                check_equal(wait_for_answer(BUS, [a, x, y]), [a, x, y],
                            "a publisher's APIs are listed beside the files', in order")
                check_equal(signals.wait(1), [1], "ApiListChanged 1 for the registration")
                check_equal(get_api_list(BUS, "?", "1"), [a, x],
                            "registered APIs are selected as the files' are")
                result = run_cgi(driver.args.cgi, GET_ALL)
                check_equal((result.status, result.stdout), (0, cgi_reply([a, x, y])),
                            "the CGI lists the registered APIs")

                write_descriptor(published, [x11])
                p.send(signal.SIGHUP)
                check_equal(wait_for_answer(BUS, [a, x11]), [a, x11],
                            "a second registration replaces the first")
                check_equal(signals.wait(2), [1, 2], "ApiListChanged 2 for the replacement")
                write_descriptor(published, [])
                p.send(signal.SIGHUP)
                check_equal(wait_for_answer(BUS, [a]), [a], "an empty registration withdraws")
                check_equal(signals.wait(3), [1, 2, 3], "ApiListChanged 3 for the withdrawal")
                write_descriptor(published, [x, y])
                p.send(signal.SIGHUP)
                check_equal(wait_for_answer(BUS, [a, x, y]), [a, x, y], "registered again")
                check_equal(p.stop(), 0, "tessarin-publish exits with 0 on SIGTERM")
                check_equal(get_api_list(BUS), [a],
                            "SIGTERM withdraws the APIs before tessarin-publish has exited")
                check_equal(signals.wait(5), [1, 2, 3, 4, 5], "ApiListChanged 4 and 5")

            with Publisher(published) as p:
                check(p.wait_registered(), "a second tessarin-publish registers")
                check_equal(signals.wait(6)[-1:], [6], "ApiListChanged 6 for it")
                p.send(signal.SIGKILL)
                check_equal(signals.wait(7)[-1:], [7], "ApiListChanged 7 when it is killed")
                check_equal(get_api_list(BUS), [a],
                            "a killed publisher's APIs are gone from the next GetApiList")
            check(re.search(r": 2 API\(s\) withdrawn: the connection left the bus$", r.log(),
                            re.M), "the registry logs the vanished publisher", None, r.log())
            check_equal(signals.settle(), [1, 2, 3, 4, 5, 6, 7], "one signal per change")

            # Unregister with nothing registered changes nothing, and is not announced.
            with Client(driver.args.client, BUS) as c:
                check_equal(c.unregister(), ("ok",), "Unregister without a registration")
            check_equal(signals.settle(), [1, 2, 3, 4, 5, 6, 7],
                        "an Unregister that withdraws nothing is not announced")


def entry(*pairs):
    return list(pairs)


GOOD = (("id", "g"), ("version", "1.0"), ("name", "G"), ("status", "released"),
        ("docLink", ""))


def with_value(key, value):
    return [(k, value if k == key else v) for k, v in GOOD]


REFUSALS = [
    ("a foreign key", [GOOD + (("colour", "red"),)], INVALID,
     "apis[0]: key 'colour' is not one of id, version, name, status, docLink"),
    ("a key in another case", [[("ID", "g")] + list(GOOD[1:])], INVALID,
     "apis[0]: key 'ID' is not one of id, version, name, status, docLink"),
    ("a key missing", [GOOD[:4]], INVALID, "apis[0]: key 'docLink' is missing"),
    ("a key twice", [GOOD + (("id", "h"),)], INVALID, "apis[0]: key 'id' is given twice"),
    ("an id with a space", [with_value("id", "a b")], INVALID,
     "apis[0]: id 'a b' must be 1 to 255 letters, digits, '-' or '_'"),
    ("an id with a wildcard", [with_value("id", "a*")], INVALID,
     "apis[0]: id 'a*' must be 1 to 255 letters, digits, '-' or '_'"),
    ("an empty id", [with_value("id", "")], INVALID,
     "apis[0]: id '' must be 1 to 255 letters, digits, '-' or '_'"),
    ("an id of 256 bytes", [with_value("id", "i" * 256)], INVALID,
     "apis[0]: id is longer than 255 bytes"),
    ("a version without a minor number", [with_value("version", "1")], INVALID,
     "apis[0]: version '1' must be MAJOR.MINOR: two numbers of 1 to 9 digits, no leading zeros"),
    ("a version with a leading zero", [with_value("version", "1.01")], INVALID,
     "apis[0]: version '1.01' must be MAJOR.MINOR: two numbers of 1 to 9 digits, no leading "
     "zeros"),
    ("a version of three numbers", [with_value("version", "1.0.0")], INVALID,
     "apis[0]: version '1.0.0' must be MAJOR.MINOR: two numbers of 1 to 9 digits, no leading "
     "zeros"),
    ("a version number of 10 digits", [with_value("version", "1234567890.0")], INVALID,
     "apis[0]: version '1234567890.0' must be MAJOR.MINOR: two numbers of 1 to 9 digits, no "
     "leading zeros"),
    ("an empty name", [with_value("name", "")], INVALID, "apis[0]: name must not be empty"),
    ("an empty status", [with_value("status", "")], INVALID, "apis[0]: status must not be empty"),
    ("a name of 1025 bytes", [with_value("name", "n" * 1025)], INVALID,
     "apis[0]: name is longer than 1024 bytes"),
    ("a docLink of 1025 bytes", [with_value("docLink", "é" * 512 + "d")], INVALID,
     "apis[0]: docLink is longer than 1024 bytes"),
    ("a line break in a name", [with_value("name", "a\nb")], INVALID,
     "apis[0]: name holds a control character"),
    ("DEL in a status", [with_value("status", "a\x7f")], INVALID,
     "apis[0]: status holds a control character"),
    ("a tab in a docLink", [with_value("docLink", "\t")], INVALID,
     "apis[0]: docLink holds a control character"),
    ("one bad API among good ones", [with_value("id", "g1"), with_value("id", "g2"),
                                     with_value("version", "x")], INVALID,
     "apis[2]: version 'x' must be MAJOR.MINOR: two numbers of 1 to 9 digits, no leading zeros"),
    ("an id and version twice in the call", [GOOD, with_value("id", "h"),
                                             with_value("name", "Again")], INVALID,
     "apis[2]: id 'g' version '1.0' is already listed at apis[0]"),
]


@driver.case
def case_refusals():
    """Each rule of an entry, broken once; each refusal leaves the table as it was and is not
    announced."""
    a = api("a", "1.0", "A")
    with tempfile.TemporaryDirectory() as tmp:
        vendor = folder_with(tmp, "vendor", {"a.json": [a]})
        with registry(vendor) as r, Listener(driver.args.listener, BUS) as signals, \
                Client(driver.args.client, BUS) as c:
            check_equal(c.register([GOOD]), ("ok",), "a good registration")
            before = get_api_list(BUS)
            for what, apis, error, message in REFUSALS:
                check_equal(c.register(apis), ("error", error, message), f"refused: {what}")
                check_equal(get_api_list(BUS), before, f"{what}: the table is as before")
            p = busctl(BUS, "call", BUS_NAME, OBJECT_PATH, REGISTRATION_INTERFACE, REGISTER, "as",
                       "1", "x", check=False)
            check(p.returncode != 0 and "expecting 'aa{ss}'" in p.stderr,
                  "an argument of another type is refused", None, p.stderr)
            check_equal(c.register([with_value("name", "Über, ☃ and 🦊")]), ("ok",),
                        "any text that the bus carries, without control characters, is good")
            check_equal(signals.wait(2), [1, 2], "only the good registrations are announced")
            check_equal(signals.settle(), [1, 2], "and nothing else")
            refused = r.log().count("Register from " + c.name + " refused: ")
            check_equal(refused, len(REFUSALS), "each refusal is logged with the caller")


def big_apis(prefix, count, text="t" * 1000):
    return [api(f"{prefix}{i:03}", "1.0", text, text, text) for i in range(count)]


@driver.case
def case_bounds():
    """APIs per call, the size of one call, the connections with registrations and the whole
    answer: each refused with LimitsExceeded, the table as before."""
    with tempfile.TemporaryDirectory() as tmp:
        # Four files that take about 3.8 of the answer's 4 MiB.
        vendor = folder_with(tmp, "vendor", {f"f{f}.json": big_apis(f"file{f}-", 300)
                                             for f in range(4)})
        with registry(vendor), Client(driver.args.client, BUS) as c:
            files = get_api_list(BUS, "file*")
            check_equal(len(files), 1200, "the files' APIs")

            many = [api(f"many-{i:03}", "1.0") for i in range(257)]
            check_equal(c.register(many), ("error", LIMITS,
                                           "more than 256 APIs in one registration"),
                        "257 APIs in one call are refused")
            check_equal(c.register(many[:256]), ("ok",), "256 are registered")
            check_equal(len(get_api_list(BUS, "many-*")), 256, "and listed")
            result = c.register(big_apis("large-", 90))
            check(result[:2] == ("error", LIMITS) and re.fullmatch(
                r"apis\[8\d\]: the registration would take more than 262144 bytes of the answer",
                result[2]), "a call whose APIs take more than 256 KiB of the answer is refused",
                None, result)
            check_equal(len(get_api_list(BUS, "many-*")), 256,
                        "a refused call leaves the caller's registration as it was")

            # The answer's bound, with what the files hold and every registration counted.
            check_equal(c.register(big_apis("first-", 80)), ("ok",), "80 large APIs fit")
            with Client(driver.args.client, BUS) as second:
                before = get_api_list(BUS)
                check_equal(second.register(big_apis("second-", 80)),
                            ("error", LIMITS, "with these 80 APIs the answer would be larger "
                                              "than 4194304 bytes"),
                            "80 more would take the answer beyond its bound")
                check_equal(get_api_list(BUS), before, "the table is as before")
                check_equal(second.register(big_apis("second-", 20)), ("ok",),
                            "20 more still fit")
                check_equal(len(get_api_list(BUS)), 1200 + 80 + 20,
                            "the full listing is answered at the bound")

        # Connections: 64 hold registrations; a 65th is refused until one goes.
        with registry(vendor), Client(driver.args.client, BUS) as c:
            load_publishers = driver.args.load_publishers
            hold = subprocess.Popen(emulator_argv() + [load_publishers, "hold", "64", "1"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                check_equal(hold.stdout.readline().strip(), "ready", "64 publishers registered")
                check_equal(len(get_api_list(BUS, "published-*")), 64, "and listed")
                check_equal(c.register([GOOD]),
                            ("error", LIMITS, "64 connections hold registrations already, the "
                                              "most there may be"),
                            "a 65th connection is refused")
                check_equal(len(get_api_list(BUS)), 1200 + 64, "the table is as before")
            finally:
                hold.stdin.close()
                hold.wait(60)
            check_equal(wait_for_answer(BUS, [], "published-*"), [],
                        "the 64 go with their connections")
            check_equal(c.register([GOOD]), ("ok",), "then the 65th is registered")


@driver.case
def case_conflicts():
    """An id and version that a file lists or another connection holds is refused, naming the
    holder; tessarin-publish, refused so, registers once the holder has gone."""
    with tempfile.TemporaryDirectory() as tmp:
        vendor = folder_with(tmp, "vendor", {"a.json": [api("filed", "1.0")]})
        with registry(vendor), Client(driver.args.client, BUS) as first:
            check_equal(first.register([api("new", "1.0"), api("filed", "1.0")]),
                        ("error", ERROR_CONFLICT, "apis[1]: id 'filed' version '1.0' is already "
                                                  f"listed by {vendor}/a.json"),
                        "an API that a file lists is refused, naming the file")
            check_equal(first.register([api("filed", "2.0"), api("held", "1.0")]), ("ok",),
                        "another version of a file's API is another API")
            before = get_api_list(BUS)
            with Client(driver.args.client, BUS) as second:
                check_equal(second.register([api("other", "1.0"), api("held", "1.0", "Mine")]),
                            ("error", ERROR_CONFLICT, "apis[1]: id 'held' version '1.0' is "
                                                      f"already registered by {first.name}"),
                            "an API that another connection holds is refused, naming it")
                check_equal(get_api_list(BUS), before, "the table is as before")

            published = os.path.join(tmp, "held.json")
            write_descriptor(published, [api("held", "1.0", "The publisher's")])
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
                notify.bind(os.path.join(tmp, "notify"))
                notify.settimeout(20)
                with Publisher(published, notify=os.path.join(tmp, "notify")) as p:
                    wait_for(lambda: "refused the APIs for now" in p.log(), 20, "the refusal")
                    check(p.process.poll() is None, "tessarin-publish waits after a conflict",
                          None, p.log())
                    notify.setblocking(False)
                    try:
                        early = notify.recv(4096)
                    except BlockingIOError:
                        early = None
                    check_equal(early, None, "refused, it has not told systemd it is ready")
                    notify.settimeout(20)
                    first.close()
                    ready = notify.recv(4096)
                    check_equal(get_api_list(BUS), [api("filed", "1.0"),
                                                    api("held", "1.0", "The publisher's")],
                                "and registers once the holder is gone")
                    check_equal(ready, b"READY=1", "and only then tells systemd it is ready")


@driver.case
def case_refused_backs_off():
    """A publisher refused for a conflict tries again after a change, but not once per change:
    a table that changes 40 times in a second or two brings it back a few times, with a
    growing wait; the repeated refusal is logged once. It still registers once the holder
    goes."""
    held = api("held", "1.0", "The publisher's")
    with tempfile.TemporaryDirectory() as tmp:
        vendor = folder_with(tmp, "vendor", {})
        published = os.path.join(tmp, "held.json")
        write_descriptor(published, [held])
        with registry(vendor), Client(driver.args.client, BUS) as holder, \
                Client(driver.args.client, BUS) as flipper, Monitor(BUS, "type='error'") as monitor:
            check_equal(holder.register([api("held", "1.0")]), ("ok",), "the holder registers")
            with Publisher(published) as p:
                wait_for(lambda: monitor.errors(ERROR_CONFLICT) >= 1, 20, "the first refusal")
                for _ in range(20):
                    check_equal(flipper.register([api("flip", "1.0")]), ("ok",), "a flip")
                    check_equal(flipper.unregister(), ("ok",), "and back")
                    time.sleep(0.05)
                time.sleep(0.5)
                refused = monitor.errors(ERROR_CONFLICT)
                check(2 <= refused <= 8, "40 changes bring the waiting publisher back a few "
                                         "times, not once each", "2 to 8 refusals", refused)
                check_equal(p.log().count("refused the APIs for now"), 1,
                            "the repeated refusal is logged once")
                holder.close()
                started = time.monotonic()
                # The wait has grown to at most 250 ms times 2 to the refusals less one.
                check_equal(wait_for_answer(BUS, [held], timeout=40), [held],
                            "it registers once the holder has gone")
                print(f"{refused} refusals for 40 changes; registered "
                      f"{time.monotonic() - started:.2f} s after the holder went")


@driver.case
def case_size_zero_files():
    """Files whose size reads as 0 yet hold APIs, as /proc's do, list them: in a folder, and
    given to tessarin-publish."""
    filed, published = api("filed", "1.0"), api("published", "1.0")
    with tempfile.TemporaryDirectory() as tmp, ProcDescriptor([filed]) as in_folder, \
            ProcDescriptor([published]) as given:
        check_equal((os.stat(in_folder.path).st_size, os.stat(given.path).st_size), (0, 0),
                    "both files' sizes read as 0")
        vendor = folder_with(tmp, "vendor", {})
        os.symlink(in_folder.path, os.path.join(vendor, "proc.json"))
        with registry(vendor), Publisher(given.path) as p:
            check(p.wait_registered(), "tessarin-publish registers", None, p.log())
            check_equal(wait_for_answer(BUS, [filed, published]), [filed, published],
                        "the APIs of both are listed")


@driver.case
def case_reload_keeps():
    """A reload, by SIGHUP or a file change, keeps every registration; it is announced only when
    the files' table changed."""
    a, b, x = api("a", "1.0"), api("b", "1.0"), api("x", "1.0")
    with tempfile.TemporaryDirectory() as tmp:
        vendor = folder_with(tmp, "vendor", {"a.json": [a]})
        with registry(vendor) as r, Listener(driver.args.listener, BUS) as signals, \
                Client(driver.args.client, BUS) as c:
            check_equal(c.register([x]), ("ok",), "registered")
            check_equal(signals.wait(1), [1], "announced")
            r.send(signal.SIGHUP)
            wait_for(lambda: "reload on SIGHUP" in r.log(), 20, "the reload")
            check_equal(get_api_list(BUS), [a, x], "SIGHUP keeps every registration")
            check_equal(signals.settle(), [1], "a reload that changes nothing is not announced")
            write_descriptor(os.path.join(vendor, "b.json"), [b])
            check_equal(wait_for_answer(BUS, [a, b, x]), [a, b, x],
                        "a file's change keeps every registration")
            check_equal(signals.wait(2), [1, 2], "the reload is announced")
            check_equal(signals.settle(), [1, 2], "once")


@driver.case
def case_hide_and_reveal():
    """A file that lists a registered API is served in its place, the registration hidden,
    until the file goes."""
    a = api("a", "1.0")
    mine, admins, other = api("x", "1.0", "Registered"), api("x", "1.0", "The administrator's"), \
        api("y", "1.0")
    with tempfile.TemporaryDirectory() as tmp:
        vendor = folder_with(tmp, "vendor", {"a.json": [a]})
        admin = folder_with(tmp, "admin", {})
        with registry(vendor, admin) as r, Listener(driver.args.listener, BUS) as signals, \
                Client(driver.args.client, BUS) as c:
            check_equal(c.register([mine, other]), ("ok",), "registered")
            write_descriptor(os.path.join(admin, "x.json"), [admins])
            check_equal(wait_for_answer(BUS, [a, admins, other]), [a, admins, other],
                        "a file that lists a registered API is served in its place")
            line = (f"tessarin-registry: id 'x' version '1.0' of {c.name} is hidden: listed by "
                    f"{admin}/x.json")
            check(line in r.log().splitlines(), "the hidden registration is logged", line, r.log())
            check_equal(c.register([mine, other]),
                        ("error", ERROR_CONFLICT, "apis[0]: id 'x' version '1.0' is already "
                                                  f"listed by {admin}/x.json"),
                        "while hidden, registering it again is a conflict with the file")
            check_equal(get_api_list(BUS), [a, admins, other], "the table is as before")
            os.remove(os.path.join(admin, "x.json"))
            check_equal(wait_for_answer(BUS, [a, mine, other]), [a, mine, other],
                        "the registration is served again when the file goes")
            line = f"tessarin-registry: id 'x' version '1.0' of {c.name} is served again"
            check(line in r.log().splitlines(), "and that is logged", line, r.log())
            check_equal(signals.wait(3), [1, 2, 3], "registering, hiding and revealing are "
                                                   "announced")
            check_equal(signals.settle(), [1, 2, 3], "the refused call is not")


@driver.case
def case_registry_restart():
    """Registrations live in the registry's memory; tessarin-publish registers again when a new
    registry owns the name."""
    a, x = api("a", "1.0"), api("x", "1.0")
    with tempfile.TemporaryDirectory() as tmp:
        vendor = folder_with(tmp, "vendor", {"a.json": [a]})
        published = os.path.join(tmp, "published.json")
        write_descriptor(published, [x])
        first = registry(vendor)
        try:
            with Publisher(published) as p:
                check_equal(wait_for_answer(BUS, [a, x]), [a, x], "registered")
                figures = []
                for round_ in range(3):
                    first.stop()
                    started = time.monotonic()
                    first = registry(vendor)
                    on_bus = time.monotonic()
                    answer = wait_for_answer(BUS, [a, x], timeout=20)
                    listed = time.monotonic()
                    check_equal(answer, [a, x], f"restart {round_ + 1}: registered again")
                    check(listed - on_bus <= 1.0, f"restart {round_ + 1}: within a second of "
                                                  "the new registry's arrival",
                          "<= 1.0 s", round(listed - on_bus, 3))
                    figures.append((listed - started, listed - on_bus))
                # The registry lists the APIs before tessarin-publish has its answer and logs.
                p.wait_registered(4)
                check_equal(p.registrations(), 4, "one registration per registry")
                check(p.log().count("the registry left the bus") == 3,
                      "tessarin-publish saw each registry go", None, p.log())
                print("listed again after the registry's restart: " + ", ".join(
                    f"{s * 1000:.0f} ms from its start, {b * 1000:.0f} ms from its arrival"
                    for s, b in figures))
        finally:
            first.stop()


@driver.case
def case_introspect():
    with tempfile.TemporaryDirectory() as tmp:
        with registry(folder_with(tmp, "vendor", {})):
            p = busctl(BUS, "introspect", BUS_NAME, OBJECT_PATH)
            rows = [line.split() for line in p.stdout.splitlines()]
            for row in ([REGISTRATION_INTERFACE, "interface", "-", "-", "-"],
                        ["." + REGISTER, "method", "aa{ss}", "-", "-"],
                        ["." + UNREGISTER, "method", "-", "-", "-"],
                        ["." + API_LIST_CHANGED, "signal", "t", "-", "-"],
                        [".GetApiList", "method", "ss", "aa{ss}", "-"]):
                check(row in rows, "busctl introspect shows " + " ".join(row), None, p.stdout)
            p = busctl(BUS, "introspect", "--xml-interface", BUS_NAME, OBJECT_PATH)
            for arg in ('<arg type="aa{ss}" name="apis" direction="in"/>',
                        '<arg type="t" name="serial"/>'):
                check(arg in p.stdout, "the introspection names the argument: " + arg, None,
                      p.stdout)


@driver.case
def case_example_service():
    """The README's C service registers itself, again after the registry's restart, and its
    API goes with it."""
    example = api("example-service", "1.0", "Example service")
    with tempfile.TemporaryDirectory() as tmp:
        vendor = folder_with(tmp, "vendor", {})
        r = registry(vendor)
        service = subprocess.Popen(emulator_argv() + [driver.args.example])
        try:
            check_equal(wait_for_answer(BUS, [example]), [example], "the service registered")
            r.stop()
            r = registry(vendor)
            check_equal(wait_for_answer(BUS, [example]), [example],
                        "and registered again with a new registry")
            service.kill()
            service.wait()
            check_equal(wait_for_answer(BUS, []), [], "its API goes with it")
        finally:
            if service.poll() is None:
                service.kill()
                service.wait()
            r.stop()


@driver.case(tags=("own_bus",))
def case_publisher_files():
    """tessarin-publish checks its files before it goes to the bus."""
    with tempfile.TemporaryDirectory() as tmp:
        one = os.path.join(tmp, "one.json")
        two = os.path.join(tmp, "two.json")
        broken = os.path.join(tmp, "broken.json")
        write_descriptor(one, [api("x", "1.0")])
        write_descriptor(two, [api("y", "1.0"), api("x", "1.0", "Again")])
        with open(broken, "w", encoding="utf-8") as f:
            f.write('{"apis": [{"id": "x"}]}')
        # Bounds of one call, which no change of the registry's table lifts.
        many = os.path.join(tmp, "many.json")
        write_descriptor(many, [api(f"many-{i:03}", "1.0") for i in range(300)])
        large = os.path.join(tmp, "large.json")
        write_descriptor(large, big_apis("large-", 90))
        run = emulator_argv() + [driver.args.publish]
        for argv, status, text, what in (
                ([broken], 1, f"tessarin-publish: {broken}: apis[0]: Object item not found: "
                              "version\n", "a broken file"),
                ([one, two], 1, f"tessarin-publish: {two}: id 'x' version '1.0' is already "
                                f"listed by {one}\n", "two files listing one API"),
                ([os.path.join(tmp, "none.json")], 1, "tessarin-publish: "
                 f"{tmp}/none.json: No such file or directory\n", "a missing file"),
                ([many], 1, "tessarin-publish: cannot register the files' 300 APIs: more than "
                            "256 APIs in one registration\n", "more APIs than one call holds"),
                ([one, large], 1, "tessarin-publish: cannot register the files' 91 APIs: "
                                  "apis[83]: the registration would take more than 262144 "
                                  "bytes of the answer\n", "APIs larger than one call holds"),
                ([], 2, None, "no file")):
            nowhere = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
            p = subprocess.run(run + argv, capture_output=True, text=True, timeout=60,
                               env=nowhere)
            check_equal((p.returncode, p.stderr if text else ""), (status, text or ""),
                        f"tessarin-publish refuses {what}")
        p = subprocess.run(run + ["--help"], capture_output=True, text=True, timeout=60)
        check(p.returncode == 0 and "SIGTERM" in p.stdout, "--help describes it", None, p.stdout)


def unit_settings(text):
    """The lines of a unit, blank ones and the program's folder left out."""
    return [re.sub(r"^ExecStart=\S*/tessarin-publish ", "ExecStart=tessarin-publish ", line)
            for line in text.splitlines() if line.strip()]


@driver.case(tags=("own_bus",))
def case_publisher_unit():
    """The publisher's unit that the README and tessarin-publish(1) recommend: the same in
    both, a static user rather than a dynamic one, which sysusers.d puts in the publishers'
    group beside the registry's own lines, and a unit that systemd-analyze verifies."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    with open(os.path.join(SOURCE, "dist", "man", "tessarin-publish.1.scd.in"),
              encoding="utf-8") as f:
        page = f.read()
    blocks = re.findall(r"^```\n(.*?)^```", page, re.M | re.S)
    unit = next((b for b in blocks if "[Service]" in b), "")
    sysusers = next((b for b in blocks if b.startswith("u ")), "")
    in_readme = re.search(r"^```ini\n(\[Unit\]\nBindsTo=lighting.*?)^```", readme, re.M | re.S)
    check_equal(unit_settings(in_readme.group(1) if in_readme else ""), unit_settings(unit),
                "the README's unit is the manual page's")
    service = unit.split("[Service]")[1].split("[Install]")[0]
    check("DynamicUser" not in service and "User=lighting-apis" in service.splitlines(),
          "the unit runs as the static user, not a dynamic one", None, service)
    check(f"`{sysusers.splitlines()[-1]}`" in readme if sysusers else False,
          "the README names the manual page's sysusers.d line for the group", None, sysusers)

    with tempfile.TemporaryDirectory() as root:
        folder = os.path.join(root, "usr", "lib", "sysusers.d")
        os.makedirs(folder)
        os.makedirs(os.path.join(root, "etc"))
        shutil.copy(os.path.join(SOURCE, "dist", "tessarin-registry.sysusers"),
                    os.path.join(folder, "tessarin-registry.conf"))
        with open(os.path.join(folder, "lighting-apis.conf"), "w", encoding="utf-8") as f:
            f.write(sysusers)
        p = subprocess.run(["systemd-sysusers", "--root=" + root], capture_output=True,
                           text=True, timeout=60)
        check(p.returncode == 0, "systemd-sysusers takes the lines", None, p.stderr)
        with open(os.path.join(root, "etc", "group"), encoding="utf-8") as f:
            groups = {line.split(":")[0]: line.strip().split(":")[3].split(",")
                      for line in f if line.strip()}
        with open(os.path.join(root, "etc", "passwd"), encoding="utf-8") as f:
            users = {line.split(":")[0]: int(line.split(":")[2]) for line in f if line.strip()}
        check_equal(groups.get("tessarin-publish"), ["lighting-apis"],
                    "the publisher's user is a member of tessarin-publish")
        check(users.get("lighting-apis", 1000) < 1000, "and a system user", None, users)

        # Verified as installed, with the program at the built path and the service beside.
        with open(os.path.join(root, "lighting-apis.service"), "w", encoding="utf-8") as f:
            f.write(re.sub(r"^ExecStart=\S+", "ExecStart=" + os.path.abspath(driver.args.publish),
                           unit, flags=re.M))
        with open(os.path.join(root, "lighting.service"), "w", encoding="utf-8") as f:
            f.write("[Service]\nExecStart=/bin/sleep infinity\n")
        p = subprocess.run(["systemd-analyze", "verify",
                            os.path.join(root, "lighting-apis.service"),
                            os.path.join(root, "lighting.service")],
                           capture_output=True, text=True, timeout=60)
        check_equal((p.returncode, p.stdout + p.stderr), (0, ""), "systemd-analyze verify")


@driver.case(tags=("own_bus",))
def case_http():
    """Through the web server, on a bus with the shipped policy: root's tessarin-publish starts
    the registry by activation, and its APIs are listed until it is killed."""
    published_api = api("zz-published", "1.0", "Published", "released", "https://docs/p")
    folder = world_readable_temp_dir("tessarin-registration-http.")
    e = Endpoint(driver.args.build_dir, folder, free_port())
    try:
        e.start()
        published = os.path.join(folder, "published.json")
        write_descriptor(published, [published_api])
        with Publisher(published, address=e.bus.address) as p:
            check(p.wait_registered(), "tessarin-publish registers, starting the registry", None,
                  p.log())
            reply = request(e.web.url, GET_ALL)
            expected = api_list(examples.entries() + [examples.entry_json(published_api)], "r")
            check_equal((reply.status, reply.body), (200, (expected + "\n").encode()),
                        "getApiList over HTTP lists the published API")
            # The call that starts the registry again is answered after the publisher has
            # registered again, not before.
            missed = []
            for round_ in range(5):
                gone = p.log().count("the registry left the bus")
                stop_registry(e.bus.address)
                wait_for(lambda: p.log().count("the registry left the bus") > gone, 10,
                         "tessarin-publish to see the registry go")
                reply = request(e.web.url, GET_ALL)
                if (reply.status, reply.body) != (200, (expected + "\n").encode()):
                    missed.append(round_ + 1)
            check_equal(missed, [], "the first getApiList after each of 5 restarts lists the "
                                    "published API")
            print("held after each start: " + ", ".join(
                re.findall(r"serving after (\d+ ms, \d+) registration", e.bus.log())))
            p.send(signal.SIGKILL)
            p.process.wait()
            without = (api_list(examples.entries(), "r") + "\n").encode()
            deadline = time.monotonic() + 10
            while request(e.web.url, GET_ALL).body != without and time.monotonic() < deadline:
                time.sleep(0.05)
            check_equal(request(e.web.url, GET_ALL).body, without,
                        "and no longer once it is killed")
    finally:
        e.stop()
        subprocess.run(["rm", "-rf", folder], check=False)


if __name__ == "__main__":
    sys.exit(driver.main())
