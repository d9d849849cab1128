"""avahi-daemon inside a network namespace of the tests. The daemon is single-instance by its
pid file and socket under /run/avahi-daemon and reads its static services from
/etc/avahi/services, paths compiled in; so each one runs in a mount namespace of its own,
with a private /run and its own services folder mounted over the machine's (the machine's
service files are never announced). Never start one outside a namespace of the tests: it
would announce on the machine's own network."""

import os
import subprocess

from tests.support.folders import world_readable_dir
from tests.support.process import terminate, wait_for

CONFIG = """[server]
host-name={host_name}
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces={interface}
enable-dbus={dbus}
ratelimit-interval-usec=1000000
ratelimit-burst=10000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no
"""

# Run in the new mount namespace; $1 the services folder, $2 the configuration, $3 the static
# hosts file (the machine's own is never announced either).
SCRIPT = ('mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/avahi-daemon && '
          'mount --bind "$1" /etc/avahi/services && mount --bind "$3" /etc/avahi/hosts && '
          'exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$2"')

# Who may own Avahi's name on a private bus and call it: the package's own policy.
DBUS_POLICY = "/usr/share/dbus-1/system.d/avahi-dbus.conf"
DBUS_NAME = "org.freedesktop.Avahi"


def in_named_netns():
    """Whether this process runs in a named network namespace (ip netns), as the tests make
    them, rather than in the machine's own."""
    p = subprocess.run(["ip", "netns", "identify"], capture_output=True, text=True)
    return p.returncode == 0 and p.stdout.strip() != ""


class AvahiDaemon:
    """avahi-daemon with its configuration, services folder and log in folder, announcing as
    host_name on interface. bus_address, when given, is the private system bus it serves its
    clients on (libavahi-client, avahi-browse); without it, it only publishes. netns, when
    given, is the network namespace it is started in; without it, this process's, which must
    be one of the tests' own. hosts, (address, host name) pairs, are announced as static hosts
    besides its own; options, {section: {key: value}}, are set in its configuration besides
    those above."""

    def __init__(self, folder, host_name, interface="eth0", bus_address=None, netns=None,
                 hosts=(), options=None):
        self.folder = world_readable_dir(folder)
        self.services = world_readable_dir(os.path.join(self.folder, "services"))
        self.host_name = host_name
        self.interface = interface
        self.bus_address = bus_address
        self.netns = netns
        self.hosts = list(hosts)
        self.options = options or {}
        self.log_path = os.path.join(self.folder, "avahi-daemon.log")
        self.process = None

    def add_service(self, name, text):
        with open(os.path.join(self.services, name), "w", encoding="utf-8") as f:
            f.write(text)

    def start(self):
        if not self.netns and not in_named_netns():
            raise RuntimeError("avahi-daemon would announce on the machine's own network")
        config = os.path.join(self.folder, "avahi-daemon.conf")
        text = CONFIG.format(host_name=self.host_name, interface=self.interface,
                             dbus="yes" if self.bus_address else "no")
        for section, values in self.options.items():
            lines = "".join(f"{key}={value}\n" for key, value in values.items())
            text = text.replace(f"[{section}]\n", f"[{section}]\n{lines}", 1)
        with open(config, "w", encoding="utf-8") as f:
            f.write(text)
        hosts = os.path.join(self.folder, "hosts")
        with open(hosts, "w", encoding="utf-8") as f:
            f.writelines(f"{address} {name}\n" for address, name in self.hosts)
        env = dict(os.environ)
        if self.bus_address:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus_address
        argv = ["ip", "netns", "exec", self.netns] if self.netns else []
        argv += ["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRIPT,
                 "avahi", self.services, config, hosts]
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(argv, stdout=log, stderr=log, env=env,
                                            start_new_session=True)
        wait_for(lambda: "Server startup complete" in self.log() or
                 self.process.poll() is not None, 15, f"avahi-daemon of {self.host_name}")
        if self.process.poll() is not None:
            raise RuntimeError("avahi-daemon did not start:\n" + self.log())
        return self

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        # SIGTERM: it withdraws its announcements (goodbye packets) before it leaves.
        terminate(self.process)
        self.process = None
