#!/usr/bin/env python3
"""Faults the endpoint survives, from a staged install: the real registry and a private bus of
the system type with the shipped policy and activation file (tests.support.endpoint), the CGI
run as a web server runs it, and for the bus that never authenticates, a real web server
(--server) with its shipped configuration's bound. Every case checks the CGI's whole reply
and log lines, that the endpoint serves again afterwards, and that no process it started is
left: every program runs from a folder whose name holds a marker unique to the run.

    test_faults.py --build-dir DIR [--server NAME] CASE
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

from tests.support import cgirun, examples
from tests.support.bus import Monitor, name_owner_pid, silent_bus
from tests.support.endpoint import Endpoint
from tests.support.folders import world_readable_temp_dir
from tests.support.handler_log import ALREADY_SET
from tests.support.names import BUS_NAME
from tests.support.ports import free_port
from tests.support.process import (cgi_wrapper_argv, process_alive, processes, program_processes,
                                   wait_for)
from tests.support.rawhttp import exchange
from tests.support.registry import Registry
from tests.support.replies import api_list, error
from tests.support.runner import Driver
from tests.support.tally import check, check_equal, failures
from tests.support.web import SERVERS

driver = Driver(__doc__, options=("build-dir",), verbose=True)
driver.add_argument("--server", choices=sorted(SERVERS), default="lighttpd",
                    help="the web server in front, for bus_mute")

MARK = "tessarin-faults-" + uuid.uuid4().hex[:12]
CONTEXT = "f"
GET_ALL = b'{"method": "getApiList", "apiVersion": "1.1", "context": "f"}'
ALL = api_list(examples.entries(), context=CONTEXT)
# As root, the registry runs without the capabilities that let root read any folder, so
# that the folders' permissions hold.
WITHOUT_OVERRIDES = (["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]
                     if os.geteuid() == 0 else [])


def dbus_failed(message):
    return error(8000, "DBus call failed: " + message, context=CONTEXT)


def call_failed_logs(message):
    """What the CGI logs when sd_bus_call fails with message."""
    return [ALREADY_SET, "WARNING: call_dbus_method_failed " + message]


def marked_processes():
    """Processes, other than this one, whose command line holds the run's marker."""
    return processes(MARK)


def check_none_left(what, timeout=10):
    """No marked process is running (after up to timeout s); any that is, is killed."""
    deadline = time.monotonic() + timeout
    while marked_processes() and time.monotonic() < deadline:
        time.sleep(0.05)
    left = marked_processes()
    check_equal(left, [], "no process left behind " + what)
    for pid, _ in left:
        os.kill(pid, signal.SIGKILL)


class World:
    """A staged install in a marked folder, its private bus with the shipped policy and the
    registry by activation (Endpoint), and, on demand, the web server in front."""

    def __init__(self, **web_options):
        self.folder = world_readable_temp_dir(MARK + ".")
        args = driver.args
        self.endpoint = Endpoint(args.build_dir, self.folder, free_port(), server=args.server,
                                 **web_options)
        self.bus = self.endpoint.bus
        self.cgi = self.endpoint.stage.path("cgi")

    def __enter__(self):
        self.bus.start()
        return self

    def __exit__(self, *_):
        logs = self.endpoint.web.error_log() + self.bus.log()
        self.endpoint.stop()
        if failures:
            print(f"--- bus and {self.endpoint.web.name} logs ---\n" + logs)
        check_none_left("when the case ends")
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_cgi(self, body=GET_ALL, **env):
        env.setdefault("DBUS_SYSTEM_BUS_ADDRESS", self.bus.address)
        return cgirun.run_cgi(self.cgi, body, env=env)

    def expect(self, result, stdout, logs, what, status=0):
        """The CGI's whole standard output, exit status and log lines, and none of its
        processes left."""
        expected = cgirun.reply(stdout) if stdout is not None else b""
        check_equal(result.stdout, expected, what + ": the whole reply")
        check_equal(result.status, status, what + ": exit status")
        check_equal(result.log_lines(), logs, what + ": log lines")
        check_equal(program_processes(self.cgi), [], what + ": no CGI process left")

    def serves(self, what):
        self.expect(self.run_cgi(), ALL, [], what)

    def registry_pid(self):
        return name_owner_pid(self.bus.address)


def call_in_flight(world, pid, **env):
    """Starts the CGI in the background with the registry stopped, and returns once the bus
    has passed its call on to the registry: a future of the CGI's result. Bytes waiting in the
    registry's socket would not say so: the bus's signal that an earlier caller left may be
    there first."""
    os.kill(pid, signal.SIGSTOP)
    try:
        with Monitor(world.bus.address, f"type='method_call',destination='{BUS_NAME}'") as m:
            future = ThreadPoolExecutor(1).submit(world.run_cgi, **env)
            wait_for(lambda: "member=GetApiList" in m.text() or future.done(), 30,
                     "the call to reach the bus")
    except RuntimeError:
        # A registry left stopped would outlive the case.
        os.kill(pid, signal.SIGCONT)
        raise
    check(not future.done(), "the call is in flight, passed on to the stopped registry")
    return future


# ---- cases ------------------------------------------------------------------------------

@driver.case
def case_registry_killed():
    """The registry dies while a call waits for it: the bus answers the call with NoReply."""
    with World() as w:
        w.serves("the first call starts the registry")
        pid = w.registry_pid()
        future = call_in_flight(w, pid)
        os.kill(pid, signal.SIGKILL)
        message = "Message recipient disconnected from message bus without replying"
        w.expect(future.result(), dbus_failed(message), call_failed_logs(message),
                 "the registry killed during the call")
        w.serves("the next call starts a new registry")
        check(w.registry_pid() not in (None, pid), "a new registry process serves")


@driver.case
def case_registry_restarted():
    """The registry stopped cleanly comes back by activation on the next call; one whose start
    fails is reported with the bus's message."""
    with World() as w:
        w.serves("the first call starts the registry")
        first = w.registry_pid()
        os.kill(first, signal.SIGTERM)
        wait_for(lambda: w.registry_pid() is None and not process_alive(first), 20,
                 "the registry to stop")
        check("tessarin-registry: stopping on Terminated" in w.bus.log(),
              "the registry logs its stop")
        w.serves("the call after the stop starts the registry again by activation")
        second = w.registry_pid()
        check(second not in (None, first), "a new registry process serves")

        # A registry that cannot start: the activation file runs it with an unknown option.
        os.kill(second, signal.SIGTERM)
        wait_for(lambda: w.registry_pid() is None and not process_alive(second), 20,
                 "the registry to stop")
        good = w.bus.activation
        w.bus.activation = good.replace("--vendor-dir=", "--no-such-option --vendor-dir=", 1)
        w.bus.set_activation(True)
        message = f"Process {BUS_NAME} exited with status 2"
        w.expect(w.run_cgi(), dbus_failed(message), call_failed_logs(message),
                 "a registry that exits at start")
        check(f"Activated service '{BUS_NAME}' failed: " + message in w.bus.log(),
              "the bus logs the failed activation")
        w.bus.activation = good
        w.bus.set_activation(True)
        w.serves("the repaired activation file starts the registry")


@driver.case
def case_registry_silent():
    """A registry that never answers: the CGI ends at sd-bus's call time-out (1 s here)."""
    with World() as w:
        w.serves("the first call starts the registry")
        pid = w.registry_pid()
        os.kill(pid, signal.SIGSTOP)
        start = time.monotonic()
        result = w.run_cgi(SYSTEMD_BUS_TIMEOUT="1")
        took = time.monotonic() - start
        w.expect(result, dbus_failed("Connection timed out"),
                 call_failed_logs("Connection timed out"), "a registry that never answers")
        check(took >= 1, "the CGI waits for the time-out", ">= 1 s", f"{took:.2f} s")
        os.kill(pid, signal.SIGCONT)
        w.serves("the registry, running again, serves the next call")
        check_equal(w.registry_pid(), pid, "the same registry serves, the late answer dropped")


@driver.case
def case_bus_killed():
    """The bus daemon dies during a call; then it is absent (its socket left behind); then it
    is back. The registry leaves with its bus and returns by activation."""
    with World() as w:
        w.serves("the first call starts the registry")
        pid = w.registry_pid()
        future = call_in_flight(w, pid)
        w.bus.process.kill()
        w.bus.process.wait()
        message = "Connection reset by peer"
        w.expect(future.result(), dbus_failed(message), call_failed_logs(message),
                 "the bus daemon killed during the call")
        os.kill(pid, signal.SIGCONT)
        wait_for(lambda: not process_alive(pid), 20, "the registry to leave with its bus")
        check(not process_alive(pid), "the registry ends when its bus goes")

        check(os.path.exists(w.bus.socket), "the killed daemon left its socket file")
        refused = "Connection refused"
        open_logs = [f"DETAIL: sd_bus_error name; System.Error.ECONNREFUSED, message: {refused}, "
                     "on line: 138",
                     "WARNING: call_dbus_method_failed " + refused]
        w.expect(w.run_cgi(), dbus_failed(refused), open_logs, "no daemon behind the socket")
        os.unlink(w.bus.socket)
        with open(w.bus.socket, "w", encoding="utf-8"):
            pass
        w.expect(w.run_cgi(), dbus_failed(refused), open_logs,
                 "a plain file where the socket was")
        os.unlink(w.bus.socket)

        w.bus.start()
        w.serves("a new bus daemon: the registry is started again by activation")


@driver.case(tags=("per_server",))
def case_bus_mute():
    """A bus that never completes authentication: sd-bus waits far beyond its call time-out;
    the web server's bound from its shipped configuration ends the request (2 s here instead
    of 30), or, where the server has none, the request waits as long as the CGI does."""
    read_timeout = 2
    with silent_bus(MARK + ".mute.") as mute:
        address = mute.address
        with World(cgi_bus_address=address, read_timeout=read_timeout) as w:
            # On its own the CGI waits, whatever the call time-out says.
            env = dict(cgirun.BASE_ENV, REQUEST_METHOD="POST", CONTENT_LENGTH=str(len(GET_ALL)),
                       DBUS_SYSTEM_BUS_ADDRESS=address, SYSTEMD_BUS_TIMEOUT="1")
            cgi = subprocess.Popen(cgi_wrapper_argv() + [w.cgi], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
            cgi.stdin.write(GET_ALL)
            cgi.stdin.close()
            wait_for(lambda: b"AUTH" in mute.received, 30, "the CGI to authenticate")
            time.sleep(3)
            check(cgi.poll() is None, "with a 1 s call time-out the CGI still waits after 3 s")
            cgi.kill()
            check_equal(cgi.stdout.read(), b"", "the waiting CGI has written nothing")
            cgi.wait()
            check(mute.received.startswith(b"\0AUTH EXTERNAL"),
                  "the CGI sent its authentication and waits for the answer",
                  b"\0AUTH EXTERNAL ...", mute.received[:40])

            web = w.endpoint.web
            web.start()
            cut = web.cut
            start = time.monotonic()
            reply = exchange(web.port, "POST", web.url_path,
                             [("Content-Length", str(len(GET_ALL)))], GET_ALL,
                             timeout=read_timeout + 4)
            took = time.monotonic() - start

            def running():
                return program_processes(w.cgi)

            if cut is None:
                check_equal((reply.status, reply.timed_out), (None, True),
                            f"{web.name} has no bound: no answer after {read_timeout + 4} s")
                check(len(running()) == 1, f"{web.name} lets the CGI wait on",
                      actual=running())
                print(f"no answer after {took:.1f} s")
                return
            # The server's own error page, and nothing of the CGI's.
            check_equal((reply.status, reply.header("Content-Type")),
                        (cut.status, cut.content_type),
                        f"the client receives {web.name}'s {cut.status} page")
            check(reply.body and b"apiVersion" not in reply.body,
                  "the page holds no part of a CGI reply", actual=reply.body)
            # lighttpd checks its limits once a second.
            check(read_timeout <= took <= read_timeout + 3,
                  f"the request ends within the bound of {read_timeout} s",
                  f"{read_timeout} to {read_timeout + 3} s", f"{took:.1f} s")
            if cut.ends_cgi:
                wait_for(lambda: not running(), 10, "the CGI to end")
                check_equal(running(), [], f"{web.name} ended the CGI")
            else:
                check(len(running()) == 1,
                      f"{web.name} leaves the CGI to end by itself", actual=running())
            check(cut.log in web.error_log(), f"{web.name} logs the time-out",
                  actual=web.error_log()[-400:])
            print(f"request cut after {took:.1f} s")


# ---- the registry's descriptor folders ------------------------------------------------

def staged_registry(world, vendor, admin):
    """The staged registry run directly on the world's bus."""
    r = Registry(world.endpoint.stage.path("registry"), "--vendor-dir=" + vendor,
                 "--admin-dir=" + admin, address=world.bus.address, prefix=WITHOUT_OVERRIDES,
                 must_start=False)
    check(r.process.poll() is None, "the registry starts", actual=r.log())
    return r


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


@driver.case
def case_descriptors():
    """The registry's folders emptied, unreadable, removed or full of broken files: the CGI
    gets what the registry still lists, or an empty list, as a normal reply."""
    with World() as w:
        # No activation: a registry the bus started would hide one that failed here.
        w.bus.set_activation(False)
        stage = w.endpoint.stage
        vendor = os.path.join(w.folder, "vendor")
        admin = os.path.join(w.folder, "admin")
        shutil.copytree(stage.path("vendor_apis"), vendor)
        shutil.copytree(stage.path("examples"), admin)
        lighting = os.path.join(admin, "lighting.json")
        with open(lighting, "rb") as f:
            good_lighting = f.read()
        r = staged_registry(w, vendor, admin)
        try:
            check(r.summaries()[-1:] and
                  r.summaries()[-1].endswith("5 API(s) from 3 descriptor file(s), 0 fault(s)"),
                  "the registry loads 5 APIs", actual=r.summaries())
            w.serves("all five APIs")
            owner = w.registry_pid()

            n = len(r.summaries())
            write(lighting, good_lighting[:40])
            r.wait_reload(n, "5 API(s) from 3 descriptor file(s), 1 fault(s)")
            w.serves("a file broken by an edit keeps the APIs it listed")
            check(f"keeping the 3 APIs that loaded from {lighting} before" in r.log(),
                  "the registry logs the broken file and what it keeps", actual=r.log())

            broken = {
                "noise.json": bytes((i * 7919 + 13) % 256 for i in range(4096)),
                "bom.json": b"\xef\xbb\xbf" + b'{"apis": []}',
                "overlong.json": b'{"apis": [{"id": "\xc0\xaf"}]}',
                "duplicate.json": b'{"apis": [], "apis": []}',
                "types.json": b'{"apis": [{"id": 1, "version": [], "name": null, '
                              b'"status": {}, "docLink": true}]}',
                "huge.json": b'{"apis": [' + b" " * (2 << 20) + b"]}",
                "nul.json": b'{"apis": [\0]}',
            }
            n = len(r.summaries())
            for name, data in broken.items():
                write(os.path.join(admin, name), data)
            os.mkfifo(os.path.join(admin, "fifo.json"))
            os.mkdir(os.path.join(admin, "folder.json"))
            os.symlink("no-such-file", os.path.join(admin, "dangling.json"))
            faults = len(broken) + 3 + 1
            r.wait_reload(n, f"5 API(s) from 3 descriptor file(s), {faults} fault(s)")
            w.serves("a folder full of broken files: the good ones still serve")
            for name in list(broken) + ["fifo.json", "folder.json", "dangling.json"]:
                check(f"{os.path.join(admin, name)}: " in r.log(),
                      f"the registry logs the broken {name}")

            n = len(r.summaries())
            write(lighting, good_lighting)
            for name in list(broken) + ["fifo.json", "dangling.json"]:
                os.remove(os.path.join(admin, name))
            os.rmdir(os.path.join(admin, "folder.json"))
            r.wait_reload(n, "5 API(s) from 3 descriptor file(s), 0 fault(s)")

            n = len(r.summaries())
            os.chmod(admin, 0)
            r.wait_reload(n, "1 API(s) from 1 descriptor file(s), 1 fault(s)", hangup=True)
            only_vendor = api_list(examples.entries(*examples.VENDOR), context=CONTEXT)
            w.expect(w.run_cgi(), only_vendor, [], "an unreadable folder offers nothing")
            check(f"{admin}: Permission denied" in r.log(), "the registry logs the folder")
            n = len(r.summaries())
            os.chmod(admin, 0o755)
            r.wait_reload(n, "5 API(s) from 3 descriptor file(s), 0 fault(s)", hangup=True)
            w.serves("the folder readable again")

            n = len(r.summaries())
            for folder in (admin, vendor):
                for name in os.listdir(folder):
                    os.remove(os.path.join(folder, name))
            r.wait_reload(n, "0 API(s) from 0 descriptor file(s), 0 fault(s)")
            empty = api_list([], context=CONTEXT)
            w.expect(w.run_cgi(), empty, [], "both folders emptied: an empty list")

            n = len(r.summaries())
            os.rmdir(admin)
            os.rmdir(vendor)
            r.wait_reload(n, "0 API(s) from 0 descriptor file(s), 0 fault(s)", hangup=True)
            w.expect(w.run_cgi(), empty, [], "both folders removed: an empty list")
            n = len(r.summaries())
            os.mkdir(admin)
            write(os.path.join(admin, "lighting.json"), good_lighting)
            r.wait_reload(n, "3 API(s) from 1 descriptor file(s), 0 fault(s)")
            w.expect(w.run_cgi(), api_list(examples.entries("examples/lighting.json"),
                                           context=CONTEXT),
                     [], "a removed folder made again is watched and served")
            check(r.process.poll() is None and w.registry_pid() == owner,
                  "the same registry process serves throughout")
        finally:
            r.stop()
            check_equal(r.process.returncode, 0, "the registry stops cleanly on SIGTERM")

        # Started with nothing but broken files, it serves an empty list.
        shutil.rmtree(admin)
        os.mkdir(admin)
        write(os.path.join(admin, "a.json"), b"{")
        write(os.path.join(admin, "b.json"), b"\xff")
        r = staged_registry(w, vendor, admin)
        try:
            check(r.summaries()[-1:] and r.summaries()[-1].endswith(
                "start: 0 API(s) from 0 descriptor file(s), 2 fault(s)"),
                "the registry starts with two faults", actual=r.summaries())
            w.expect(w.run_cgi(), api_list([], context=CONTEXT), [],
                     "only broken files from the start: an empty list")
        finally:
            r.stop()


if __name__ == "__main__":
    sys.exit(driver.main())
