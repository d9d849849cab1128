"""Buses for the tests: a private dbus-daemon of the system type with the policy files given
and the shipped activation file adapted to a staged registry; busctl and dbus-monitor on it;
and a socket that takes a client's connection but never answers it."""

import contextlib
import grp
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import threading

from tests.support.folders import world_readable_dir, world_readable_temp_dir
from tests.support.names import BUS_NAME
from tests.support.ports import accepts_unix
from tests.support.process import emulator_argv, process_alive, terminate, wait_for

SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{servicedir}</servicedir>
{policy}
{includes}
</busconfig>
"""

# The default policy of a Debian system bus: nothing may be owned and no method called,
# except what the policy files included after it allow; root, there the bus's user, may
# monitor it, and so may this bus's user here.
DEBIAN_POLICY = """\
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
  <policy user="{user}">
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>"""

# Anyone may own names and call, as on the tests' shared bus (tests/fixtures/bus-start);
# bench measures on such a bus.
with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures",
                       "open-policy.conf"), encoding="utf-8") as _f:
    OPEN_POLICY = _f.read().rstrip("\n")


class PrivateBus:
    """A dbus-daemon of the system type in folder, with the policy files given, and when
    activation is set the shipped activation file with its Exec adapted to it. open_policy:
    OPEN_POLICY in place of Debian's; prefix: what the daemon runs under (taskset, say)."""

    def __init__(self, folder, policy_files=(), activation=None, open_policy=False, prefix=()):
        self.folder = world_readable_dir(folder)
        self.socket = os.path.join(self.folder, "system_bus_socket")
        self.servicedir = os.path.join(self.folder, "system-services")
        self.log_path = os.path.join(self.folder, "dbus-daemon.log")
        self.policy_files = list(policy_files)
        self.activation = activation
        self.policy = (OPEN_POLICY if open_policy
                       else DEBIAN_POLICY.format(user=pwd.getpwuid(os.geteuid()).pw_name))
        self.prefix = list(prefix)
        self.process = None

    @property
    def address(self):
        return "unix:path=" + self.socket

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)

    def start(self):
        os.makedirs(self.servicedir, exist_ok=True)
        includes = "\n".join(f"  <include>{p}</include>" for p in self.policy_files)
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(SYSTEM_BUS_CONFIG.format(socket=self.socket, servicedir=self.servicedir,
                                             policy=self.policy, includes=includes))
        self.set_activation(self.activation is not None, reload=False)
        with open(self.log_path, "ab") as log:
            # The daemon passes its environment on to the services it starts, so an activated
            # registry finds this bus as its system bus.
            self.process = subprocess.Popen(
                self.prefix + ["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config],
                env=self.env(), stdout=log, stderr=log, start_new_session=True)
        # The socket file is there from bind(), before the daemon listens on it.
        wait_for(lambda: accepts_unix(self.socket) or self.process.poll() is not None, 10,
                 "the bus socket")
        if self.process.poll() is not None:
            raise RuntimeError("dbus-daemon did not start:\n" + self.log())
        return self

    def set_activation(self, on, reload=True):
        """Puts the adapted activation file in place, or takes it away; the bus rereads it."""
        path = os.path.join(self.servicedir, BUS_NAME + ".service")
        if on:
            with open(path, "w", encoding="utf-8") as f:
                f.write(self.activation)
        elif os.path.exists(path):
            os.remove(path)
        if reload:
            busctl(self.address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "ReloadConfig")

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        terminate(self.process)
        self.process = None


class Monitor:
    """dbus-monitor on address, eavesdropping on the messages that the match rules select
    (the bus's own user and root may monitor it); collects its lines."""

    def __init__(self, address, *rules):
        self.process = subprocess.Popen(["dbus-monitor", "--address", address] + list(rules),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        # It has become a monitor once the bus took back the name it was given.
        try:
            wait_for(lambda: "member=NameLost" in self.text() or self.process.poll() is not None,
                     20, "dbus-monitor to start")
        except RuntimeError:
            self.close()
            raise RuntimeError("dbus-monitor did not become a monitor:\n" + self.text())
        if self.process.poll() is not None:
            raise RuntimeError("dbus-monitor did not start:\n" + self.text())

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self.lines.append(line)

    def text(self):
        with self._lock:
            return "".join(self.lines)

    def errors(self, name):
        """How many error replies named name it has seen."""
        return len(re.findall(r"^error .* error_name=" + re.escape(name) + " ", self.text(),
                              re.M))

    def close(self):
        terminate(self.process)
        self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def adapted_activation(stage, registry_args):
    """The shipped activation file, its Exec pointing at the staged registry."""
    with open(stage.path("dbus_activation"), encoding="utf-8") as f:
        text = f.read()
    argv = emulator_argv() + [stage.path("registry")] + list(registry_args)
    exec_line = "Exec=" + " ".join(shlex.quote(a) for a in argv)
    text, n = re.subn(r"^Exec=.*$", lambda _: exec_line, text, flags=re.M)
    if n != 1:
        raise RuntimeError("the activation file has no single Exec line")
    return text


def user_group(user):
    return grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name


def busctl(address, *args, user=None, check=True, timeout=30):
    """Runs busctl on the bus at address, as user when given (through setpriv)."""
    argv = ["busctl", "--address=" + address] + list(args)
    if user:
        argv = ["setpriv", "--reuid=" + user, "--regid=" + user_group(user), "--clear-groups",
                "--"] + argv
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({p.returncode}): {p.stderr.strip()}")
    return p


def name_owner_pid(address):
    """The process that owns the registry's name, or None."""
    p = busctl(address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", BUS_NAME, check=False)
    if p.returncode != 0:
        return None
    return int(p.stdout.split()[1])


def stop_registry(address):
    """Ends the registry that the bus at address started, with SIGTERM, as systemd would; it
    would leave by itself with the bus, but then what it writes last could be lost."""
    pid = name_owner_pid(address) if shutil.which("busctl") else None
    if pid:
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not process_alive(pid), 10, "the registry to stop")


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

    @property
    def address(self):
        return "unix:path=" + self.path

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


@contextlib.contextmanager
def silent_bus(prefix):
    """A SilentBus in a new folder named from prefix, which a web server's user can reach;
    closed and removed afterwards. Both time-out scenarios (HTTP and faults) start here."""
    folder = world_readable_temp_dir(prefix)
    bus = SilentBus(os.path.join(folder, "socket"))
    try:
        yield bus
    finally:
        bus.close()
        shutil.rmtree(folder, ignore_errors=True)
