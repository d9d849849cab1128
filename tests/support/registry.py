"""The registry and its clients on a test bus: the registry run by hand with its log in a file,
GetApiList by busctl, descriptor files, and the test programs that register and listen
(tests/registry: tessarin-test-register, tessarin-test-listener)."""

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

from tests.support.bus import busctl, user_group
from tests.support.names import BUS_NAME, ENTRY_KEYS, GET_API_LIST, INTERFACE, OBJECT_PATH
from tests.support.process import emulator_argv, wait_for, written


def api(id_, version, name="Name", status="released", doc_link=""):
    """A descriptor entry, and the dictionary GetApiList answers for it."""
    return dict(zip(ENTRY_KEYS, (id_, version, name, status, doc_link)))


def write_descriptor(path, apis, atomic=True):
    """A descriptor file listing apis; atomic writes a new file and renames it into place."""
    text = json.dumps({"apis": apis})
    if not atomic:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, path)


# Run with no environment, so that the arguments end the strings at the top of its stack.
_PROC_WRITER = r"""
import ctypes, sys
text = sys.stdin.buffer.readline().rstrip(b"\n")
with open("/proc/self/stat", encoding="ascii") as f:
    fields = f.read().rsplit(")", 1)[1].split()
start, end = int(fields[45]), int(fields[48])  # arg_start and env_end, fields 48 and 51
if end - start < len(text):
    sys.exit("the arguments leave no room for the text")
ctypes.memset(start, ord(" "), end - start)
ctypes.memmove(start, text, len(text))
print("ready", flush=True)
sys.stdin.read()
"""


class ProcDescriptor:
    """A descriptor file as /proc's are: its size reads as 0 whatever it holds. It is the
    command line (path) of a process that writes the descriptor over its arguments; with
    their last NUL overwritten, the kernel reports that memory as it is."""

    def __init__(self, apis):
        text = json.dumps({"apis": apis}).encode()
        self.process = subprocess.Popen([sys.executable, "-c", _PROC_WRITER, "." * len(text)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={})
        self.process.stdin.write(text + b"\n")
        self.process.stdin.flush()
        if self.process.stdout.readline() != b"ready\n":
            raise RuntimeError("the /proc descriptor's process did not start")
        self.path = f"/proc/{self.process.pid}/cmdline"

    def close(self):
        self.process.stdin.close()
        self.process.wait(20)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def get_api_list(address, id_="", version=""):
    """GetApiList's answer on the bus at address, as a list of dictionaries."""
    p = busctl(address, "--json=short", "call", BUS_NAME, OBJECT_PATH, INTERFACE, GET_API_LIST,
               "ss", id_, version)
    reply = json.loads(p.stdout)
    if reply["type"] != "aa{ss}":
        raise RuntimeError("GetApiList answered " + p.stdout)
    return reply["data"][0]


def wait_for_answer(address, expected, id_="", version="", timeout=10):
    """Polls GetApiList until it answers expected; returns the last answer."""
    deadline = time.monotonic() + timeout
    while True:
        answer = get_api_list(address, id_, version)
        if answer == expected or time.monotonic() > deadline:
            return answer
        time.sleep(0.02)


def owns_name(address):
    p = busctl(address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus", "NameHasOwner", "s", BUS_NAME)
    return p.stdout.strip() == "b true"


def as_user(user, groups=()):
    """The setpriv prefix that runs a program as user, in user's group and groups alone."""
    return ["setpriv", "--reuid=" + user, "--regid=" + user_group(user),
            "--groups=" + ",".join(groups) if groups else "--clear-groups", "--"]


class Registry:
    """The registry program on the bus at address (DBUS_SYSTEM_BUS_ADDRESS by default), its
    log in a file; up once it owns its name, or, when ready is given, once ready() holds
    (within timeout seconds). prefix: what it runs under (setpriv, taskset). must_start: an
    end at start raises; without it, the caller checks. start_seconds: how long it took to
    be up."""

    def __init__(self, program, *args, address=None, prefix=(), must_start=True, ready=None,
                 timeout=20):
        self.address = address or os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
        self.log_file = tempfile.TemporaryFile()
        argv = list(prefix) + emulator_argv() + [program] + list(args)
        started = time.monotonic()
        self.process = subprocess.Popen(argv, stdout=self.log_file, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address))
        up = ready or (lambda: owns_name(self.address))
        wait_for(lambda: self.process.poll() is not None or up(), timeout,
                 "the registry to own its name" if ready is None else "the registry to answer")
        self.start_seconds = time.monotonic() - started
        if must_start and self.process.poll() is not None:
            raise RuntimeError("the registry ended at start:\n" + self.log())

    def log(self):
        return written(self.log_file).decode("utf-8", errors="replace")

    def send(self, sig):
        self.process.send_signal(sig)

    def summaries(self):
        """The log's lines that sum up a load."""
        return [line for line in self.log().splitlines() if " API(s) from " in line]

    def wait_reload(self, count, summary, hangup=False):
        """Waits for a reload after the count-th summary line that ends in summary."""
        if hangup:
            self.process.send_signal(signal.SIGHUP)
        wait_for(lambda: any(line.endswith(summary) for line in self.summaries()[count:]), 20,
                 "a reload: " + summary)

    def stop(self, sig=signal.SIGTERM):
        """Sends sig and returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return "killed after no exit on " + signal.Signals(sig).name
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class StandIn:
    """The registry stand-in (tests/dbus: tessarin-test-service) on the bus at address
    (DBUS_SYSTEM_BUS_ADDRESS by default), serving one scenario, written to workdir, until
    stopped; run under prefix (taskset, say) when given."""

    def __init__(self, binary, scenario, workdir, address=None, prefix=()):
        self.record = os.path.join(workdir, "record.json")
        if os.path.exists(self.record):
            os.unlink(self.record)
        path = os.path.join(workdir, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        env = dict(os.environ)
        if address:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        self.proc = subprocess.Popen(list(prefix) + emulator_argv() + [binary, path, self.record],
                                     stdout=subprocess.PIPE, env=env)
        if self.proc.stdout.readline() != b"ready\n":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("registry stand-in did not start")

    def received(self):
        """The id and version of the last GetApiList it answered, or None."""
        if not os.path.exists(self.record):
            return None
        with open(self.record, encoding="utf-8") as f:
            got = json.load(f)
        return (got["id"], got["version"])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class _Lines:
    """The lines a child process writes to standard output, read as they come."""

    def __init__(self, process):
        self.process = process
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def next(self, timeout):
        try:
            return self.queue.get(timeout=timeout)
        except queue.Empty:
            return None


class Client:
    """One connection that registers what it is told (tessarin-test-register), run under
    prefix (as_user) when given; what it registered lasts until close()."""

    def __init__(self, program, address, prefix=()):
        argv = list(prefix) + emulator_argv() + [program]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=dict(os.environ,
                                                            DBUS_SYSTEM_BUS_ADDRESS=address))
        self.lines = _Lines(self.process)
        first = self._answer()
        if first[0] != "name":
            raise RuntimeError(f"tessarin-test-register started with {first}")
        self.name = first[1]

    def _answer(self, timeout=60):
        line = self.lines.next(timeout)
        if line is None:
            raise RuntimeError("tessarin-test-register gave no answer")
        return json.loads(line)

    def register(self, apis):
        """Register with apis, each a dictionary or a list of (key, value) pairs; returns
        ("ok",) or ("error", name, message)."""
        pairs = [list(a.items()) if isinstance(a, dict) else list(a) for a in apis]
        self.process.stdin.write("register " + json.dumps(pairs) + "\n")
        self.process.stdin.flush()
        return tuple(self._answer())

    def unregister(self):
        self.process.stdin.write("unregister\n")
        self.process.stdin.flush()
        return tuple(self._answer())

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(20)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Listener:
    """A subscriber to ApiListChanged (tessarin-test-listener), run under prefix (as_user) when
    given; collects the serials that come."""

    def __init__(self, program, address, prefix=()):
        argv = list(prefix) + emulator_argv() + [program]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address))
        self.lines = _Lines(self.process)
        if self.lines.next(60) != "ready":
            raise RuntimeError("tessarin-test-listener did not subscribe")
        self.serials = []

    def wait(self, count, timeout=10):
        """Waits until count signals have come in all; returns the serials."""
        deadline = time.monotonic() + timeout
        while len(self.serials) < count and time.monotonic() < deadline:
            line = self.lines.next(max(0.0, deadline - time.monotonic()))
            if line is None:
                break
            self.serials.append(int(line.split()[1]))
        return list(self.serials)

    def settle(self, seconds=0.3):
        """The serials that came, after waiting seconds for any still on their way."""
        return self.wait(len(self.serials) + 1000, seconds)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(20)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
