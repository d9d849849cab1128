"""A fleet of devices on one network of the tests' own: network namespaces on one bridge,
which lives in a namespace of its own, so nothing is attached to the machine's interfaces
and multicast DNS never leaves the fleet. Each device namespace runs tests.support.fleet_device
(its own endpoint, registry and descriptors, avahi-daemon); the client namespace runs
avahi-daemon on a private system bus, and tessarin-discover against it.

Namespaces are named PREFIX-sw (the bridge), PREFIX-c (the client) and PREFIX-N (device N),
PREFIX unique to the process (tsd-PID); stop() deletes every one of them, also after a
failure half-way."""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from tests.support import SOURCE_DIR
from tests.support.avahi import DBUS_NAME, DBUS_POLICY, AvahiDaemon
from tests.support.bus import PrivateBus, busctl
from tests.support.folders import world_readable_dir
from tests.support.process import process_alive, terminate, wait_for
from tests.support.runner import skip
from tests.support.stage import install_stage

SERVICE_TYPE = "_tessarin._tcp"


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True, text=True)


def netns_names(prefix):
    p = subprocess.run(["ip", "-j", "netns", "list"], capture_output=True, text=True)
    names = [n["name"] for n in json.loads(p.stdout or "[]")]
    return [n for n in names if n.startswith(prefix + "-")]


def delete_netns(ns):
    """Ends whatever still runs in the namespace (a CGI its server left, say), then deletes it."""
    p = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
    for pid in p.stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def sweep_stale():
    """Deletes the namespaces of fleets whose process is gone (killed before its stop())."""
    for ns in netns_names("tsd"):
        pid = ns.split("-")[1]
        if pid.isdigit() and not process_alive(int(pid)):
            delete_netns(ns)


def unescape(text):
    """A name as avahi-browse -p prints it: bytes other than letters and digits as \\DDD
    (decimal; each byte of a UTF-8 sequence apart), dots and backslashes as \\. and \\\\."""
    raw = re.sub(rb"\\(\d{3}|.)", lambda m: bytes([int(m.group(1))]) if len(m.group(1)) == 3
                 else m.group(1), text.encode())
    return raw.decode("utf-8", "replace")


def avahi_on_bus(bus_address):
    p = busctl(bus_address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus", "NameHasOwner", "s", DBUS_NAME, check=False)
    return p.stdout.strip() == "b true"


def start_watcher(folder, ns, host_name, options=None):
    """A private bus in folder and avahi-daemon in namespace ns serving it as host_name, as
    the client's machine runs them, for avahi-browse and tessarin-discover: (bus, avahi)."""
    bus = PrivateBus(os.path.join(folder, "bus"), [DBUS_POLICY]).start()
    try:
        avahi = AvahiDaemon(os.path.join(folder, "avahi"), host_name,
                            bus_address=bus.address, netns=ns, options=options).start()
        wait_for(lambda: avahi_on_bus(bus.address), 10, "Avahi on the bus of " + ns)
    except BaseException:
        bus.stop()
        raise
    return bus, avahi


def browse(ns, bus_address, resolve=True):
    """What avahi-browse sees now from namespace ns through the avahi-daemon on bus_address:
    {instance name: its TXT strings} of those resolved, or with resolve=False {name: []} of
    those announced."""
    argv = ["ip", "netns", "exec", ns, "avahi-browse", "-p", "-t"] + (["-r"] if resolve else [])
    p = subprocess.run(argv + [SERVICE_TYPE], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address))
    mark = "=" if resolve else "+"
    seen = {}
    for line in p.stdout.splitlines():
        fields = line.split(";")
        if fields[0] == mark and len(fields) > 3:
            # -p quotes each TXT string and escapes its quotes and backslashes.
            txt = re.findall(r'"((?:[^"\\]|\\.)*)"', fields[9]) if len(fields) > 9 else []
            seen[unescape(fields[3])] = [re.sub(r"\\(.)", r"\1", t) for t in txt]
    return seen


def device_apis(index):
    """Device index's own descriptors: one API only it has, and a light-control API whose
    version tells even devices from odd ones."""
    light = (("2.0", "released") if index % 2 == 0 else ("1.4", "deprecated"))
    return {"apis": [
        {"id": f"unit{index}-status", "version": "1.0", "name": f"Unit {index} status",
         "status": "released", "docLink": ""},
        {"id": "light-control", "version": light[0], "name": "Light control",
         "status": light[1], "docLink": ""},
    ]}


def address(index):
    """Device index's address on the fleet's /16; the client is 10.77.255.1."""
    return f"10.77.{index // 250}.{index % 250 + 1}"


class Fleet:
    def __init__(self, build_dir, folder, prefix=None, client_options=None):
        """client_options: the client's avahi-daemon configuration besides the tests' own
        (tests.support.avahi.AvahiDaemon's options)."""
        if os.geteuid() != 0:
            raise RuntimeError("a fleet needs root: network namespaces and mounts")
        self.build_dir = os.path.abspath(build_dir)
        self.folder = world_readable_dir(folder)
        self.prefix = prefix or f"tsd-{os.getpid()}"
        self.switch = self.prefix + "-sw"
        self.client_ns = self.prefix + "-c"
        self.stage = None
        self.devices = {}  # index: process
        self.client_bus = None
        self.client_avahi = None
        self.client_options = client_options

    # The network.
    def start(self):
        sweep_stale()
        self.stage = install_stage(self.build_dir, os.path.join(self.folder, "root"))
        self._network()
        self._attach(self.client_ns, "vc", self.client_address)
        self._start_client()
        return self

    # Where the client is, and the one link every namespace is attached to.
    client_address = "10.77.255.1"

    def _network(self):
        ip("netns", "add", self.switch)
        self._add_bridge("br0")

    def _add_bridge(self, name, addr=None):
        """A bridge in the switch's namespace; with addr ("A.B.C.D/N"), the switch's own
        address on it."""
        ip("-n", self.switch, "link", "add", name, "type", "bridge", "mcast_snooping", "0")
        if addr:
            ip("-n", self.switch, "addr", "add", addr, "dev", name)
        ip("-n", self.switch, "link", "set", name, "up")

    def subnet(self, addr):
        """The bridge an address is on, its prefix length and its gateway (None: no route
        beyond the link)."""
        return "br0", 16, None

    def address(self, index):
        """Device index's address."""
        return address(index)

    def _attach(self, ns, port_name, addr):
        """A new namespace ns with eth0 at addr, on addr's bridge through port_name."""
        bridge, length, gateway = self.subnet(addr)
        ip("netns", "add", ns)
        ip("-n", self.switch, "link", "add", port_name, "type", "veth", "peer", "name", "eth0",
           "netns", ns)
        ip("-n", self.switch, "link", "set", port_name, "master", bridge, "up")
        ip("-n", ns, "addr", "add", f"{addr}/{length}", "dev", "eth0")
        ip("-n", ns, "link", "set", "eth0", "up")
        ip("-n", ns, "link", "set", "lo", "up")
        if gateway:
            ip("-n", ns, "route", "add", "default", "via", gateway)

    def add_namespace(self, key, index):
        """A namespace of its own on the bridge, PREFIX-key at index's address, for a test that
        runs its own programs there; returns its name. remove_device does not apply to it."""
        ns = f"{self.prefix}-{key}"
        self._attach(ns, f"v{key}", self.address(index))
        return ns

    def _start_client(self):
        self.client_bus, self.client_avahi = start_watcher(
            os.path.join(self.folder, "client"), self.client_ns, "client", self.client_options)

    def restart_client_avahi(self):
        """A new avahi-daemon for the client, its cache empty: what it lists next it has
        asked the network for."""
        self.client_avahi.stop()
        wait_for(lambda: not avahi_on_bus(self.client_bus.address), 10,
                 "Avahi gone from the client's bus")
        self.client_avahi.start()
        wait_for(lambda: avahi_on_bus(self.client_bus.address), 10, "Avahi on the client's bus")

    # Devices.
    def _spawn(self, key, folder, module_argv):
        """Runs python3 -m MODULE_ARGV in device key's namespace, its errors in its folder's
        device.log; it says "ready" on its output once up (wait_ready)."""
        argv = ["ip", "netns", "exec", f"{self.prefix}-{key}", sys.executable, "-m"]
        env = dict(os.environ, PYTHONPATH=SOURCE_DIR, PYTHONDONTWRITEBYTECODE="1")
        with open(os.path.join(folder, "device.log"), "ab") as log:
            self.devices[key] = subprocess.Popen(argv + module_argv, stdout=subprocess.PIPE,
                                                 stderr=log, env=env, start_new_session=True)
        return self.devices[key]

    def _start_device(self, key, indexes, more_argv=()):
        """Starts tests.support.fleet_device as device key, in namespace PREFIX-key at the
        addresses of indexes, with the APIs of the first; more_argv, its further arguments."""
        ns = f"{self.prefix}-{key}"
        self._attach(ns, f"v{key}", self.address(indexes[0]))
        if len(indexes) > 1:
            length = self.subnet(self.address(indexes[0]))[1]
            batch = "".join(f"addr add {self.address(i)}/{length} dev eth0\n"
                            for i in indexes[1:])
            subprocess.run(["ip", "-n", ns, "-batch", "-"], input=batch, check=True,
                           capture_output=True, text=True)
        folder = world_readable_dir(os.path.join(self.folder, f"dev{key}"))
        apis = world_readable_dir(os.path.join(folder, "apis.d"))
        with open(os.path.join(apis, "device.json"), "w", encoding="utf-8") as f:
            json.dump(device_apis(indexes[0]), f)
        return self._spawn(key, folder, [
            "tests.support.fleet_device", "--build-dir", self.build_dir,
            "--stage-root", self.stage.root, "--folder", folder, "--host-name", f"dev{key}",
            "--apis", apis] + list(more_argv))

    def add_device(self, index, fault=None):
        """Device index in a namespace of its own; fault as tests.support.fleet_device has
        it."""
        return self._start_device(index, [index], ["--fault", fault] if fault else [])

    def add_host_group(self, group, indexes):
        """One namespace standing for the devices indexes at once: each its own address on
        the namespace's interface and its own announced host devINDEX.local, with instance
        "Tessarin on devINDEX"; one web server, registry and CGI behind them all, with the
        APIs of the first. Known as "gGROUP" to wait_ready and remove_device."""
        key = f"g{group}"
        indexes = list(indexes)
        hosts = os.path.join(world_readable_dir(os.path.join(self.folder, f"dev{key}")),
                             "hosts")
        with open(hosts, "w", encoding="utf-8") as f:
            f.writelines(f"{self.address(i)} dev{i}\n" for i in indexes)
        return self._start_device(key, indexes, ["--hosts", hosts])

    def add_liar(self, index, lie="honest", instances=None, silent_ports=()):
        """A lying device at index (tests.support.liar): its own answers to multicast DNS for
        instances, each {"name", "port", "txt"} of Latin-1 text (by default one, "Liar on
        devN" on port 80 with path=/api/discovery), and HTTP that answers with lie."""
        ns = f"{self.prefix}-{index}"
        self._attach(ns, f"v{index}", self.address(index))
        folder = world_readable_dir(os.path.join(self.folder, f"dev{index}"))
        if instances is None:
            instances = [{"name": f"Liar on dev{index}", "port": 80,
                          "txt": ["txtvers=1", "path=/api/discovery"]}]
        config = os.path.join(folder, "liar.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"host": f"dev{index}", "address": self.address(index), "lie": lie,
                       "instances": instances, "silent_ports": list(silent_ports),
                       "log": self.liar_log(index)}, f)
        return self._spawn(index, folder, ["tests.support.liar", config])

    def liar_log(self, index):
        """Where the lying device at index writes the method of each request it is sent."""
        return os.path.join(self.folder, f"dev{index}", "requests.log")

    def vendor_entries(self):
        """The vendor's descriptors that every device's registry lists besides its own."""
        folder = self.stage.path("vendor_apis")
        entries = []
        for file in sorted(os.listdir(folder)):
            with open(os.path.join(folder, file), encoding="utf-8") as f:
                entries += json.load(f)["apis"]
        return entries

    def wait_ready(self, indexes):
        for index in indexes:
            line = self.devices[index].stdout.readline()
            if line.strip() != b"ready":
                raise RuntimeError(f"device {index} did not start:\n" + self.device_log(index))

    def device_log(self, index):
        path = os.path.join(self.folder, f"dev{index}", "device.log")
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def remove_device(self, index):
        terminate(self.devices.pop(index), group=True)
        delete_netns(f"{self.prefix}-{index}")

    # The client.
    def client_env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.client_bus.address)

    def in_client_argv(self, argv):
        return ["ip", "netns", "exec", self.client_ns] + list(argv)

    def browse(self, resolve=True):
        """The instance names avahi-browse sees now from the client: those resolved, or with
        resolve=False those announced."""
        return set(browse(self.client_ns, self.client_bus.address, resolve))

    def wait_announced(self, names, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen = self.browse()
            if set(names) <= seen:
                return
        raise RuntimeError(f"not announced within {timeout} s: {sorted(set(names) - seen)}")

    def wait_gone(self, names, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen = self.browse(resolve=False)
            if not set(names) & seen:
                return
        raise RuntimeError(f"still announced after {timeout} s: {sorted(set(names) & seen)}")

    def discover(self, *args, wrap=False, timeout=300):
        """Runs tessarin-discover in the client namespace: its exit status, output, errors.
        With wrap, args start with a command that runs it, up to "--"."""
        binary = os.path.join(self.build_dir, "discover", "tessarin-discover")
        args = list(args)
        if wrap:
            cut = args.index("--")
            argv = args[:cut] + [binary] + args[cut + 1:]
        else:
            argv = [binary] + args
        return subprocess.run(self.in_client_argv(argv), capture_output=True, text=True,
                              env=self.client_env(), timeout=timeout)

    def stop(self):
        for index in list(self.devices):
            terminate(self.devices.pop(index), group=True)
        if self.client_avahi:
            self.client_avahi.stop()
        if self.client_bus:
            self.client_bus.stop()
        for ns in netns_names(self.prefix):
            delete_netns(ns)
        shutil.rmtree(os.path.join(self.folder, "root"), ignore_errors=True)


@contextlib.contextmanager
def running_fleet(build_dir, prefix, kind=Fleet, **options):
    """A driver's fleet (kind, with options), started in a temporary folder named from prefix
    and stopped whatever happens; the run is skipped when not root. SIGTERM ends it through
    the stop, as Ctrl-C does."""
    if os.geteuid() != 0:
        skip("network namespaces need root")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix=prefix) as folder:
        fleet = kind(build_dir, folder, **options)
        try:
            yield fleet.start()
        finally:
            fleet.stop()
