"""A fleet behind a router, as a site has one: devices on two subnets of their own, the client
and the site's DNS server (knotd, zone site.test) on a third, and a router namespace between
them that forwards unicast and nothing else. Multicast DNS stays on the link it was sent on
(the router runs no multicast routing), so the client finds the devices only through the
site's DNS, where each device registers itself with a TSIG key of its own.

Namespaces (tests.support.fleet's, PREFIX tsd-PID): PREFIX-r, the router, with one bridge per
subnet and its address on each; PREFIX-c, the client, and PREFIX-dns, knotd, on the client
subnet; PREFIX-w1 and PREFIX-w2, a watcher on each device subnet (avahi-daemon on a private
bus, for avahi-browse on that link); PREFIX-N, device N. Device N is on subnet 1 + N % 2.
stop() deletes every one of them, also after a failure half-way."""

import ipaddress
import json
import os
import subprocess

from tests.support import knot
from tests.support.bus import busctl
from tests.support.fleet import SERVICE_TYPE, Fleet, browse, ip, start_watcher
from tests.support.process import terminate

ZONE = "site.test"
SERVICE = "_tessarin._tcp." + ZONE
# The client subnet, then the two device subnets, each with the router at .1.
CLIENT_SUBNET = ipaddress.ip_network("10.78.0.0/24")
DEVICE_SUBNETS = {1: ipaddress.ip_network("10.78.16.0/20"),
                  2: ipaddress.ip_network("10.78.32.0/20")}
DNS_ADDRESS = "10.78.0.2"
# The devices' first host number on their subnet; below it, the router and the watcher.
FIRST_HOST = 10


def subnet_of(index):
    return 1 + index % 2


def device_address(index):
    network = DEVICE_SUBNETS[subnet_of(index)]
    return str(network.network_address + FIRST_HOST + index // 2)


def router_address(network):
    return str(network.network_address + 1)


def instance(index):
    return f"Tessarin on dev{index}"


def instance_owner(index):
    """Device index's instance as an owner name in presentation form."""
    return instance(index).replace(" ", "\\032") + "." + SERVICE


def device_owners(index):
    """The names device index's key may change: its instance, its host, the shared PTR set."""
    return [instance_owner(index) + ".", f"dev{index}.{ZONE}.", SERVICE + "."]


def zone_records(index, txt):
    """Device index's records as zone file lines, as the device would register them."""
    strings = " ".join(f'"{t}"' for t in txt)
    return [f"{SERVICE}. PTR {instance_owner(index)}.",
            f"{instance_owner(index)}. SRV 0 0 80 dev{index}.{ZONE}.",
            f"{instance_owner(index)}. TXT {strings}",
            f"dev{index}.{ZONE}. A {device_address(index)}"]


class RoutedFleet(Fleet):
    """devices: the indexes that get a key (every device added with add_device); records:
    zone file lines besides the SOA and NS (the bench's thousand devices); ttl: what each
    device's records live for, and the zone's default."""

    client_address = "10.78.0.10"

    def __init__(self, build_dir, folder, devices=(), records=(), ttl=30, prefix=None):
        super().__init__(build_dir, folder, prefix=prefix)
        self.switch = self.prefix + "-r"
        self.dns_ns = self.prefix + "-dns"
        self.ttl = ttl
        self.secrets = {f"dev{i}": knot.new_secret() for i in devices}
        self.dns = knot.Knot(os.path.join(self.folder, "knot"), ZONE, address=DNS_ADDRESS,
                             netns=self.dns_ns, keys=self.secrets, ttl=ttl,
                             updates={f"dev{i}": device_owners(i) for i in devices},
                             records=records)
        self.watchers = {}  # subnet: (namespace, bus, avahi)

    # The network.
    def _network(self):
        ip("netns", "add", self.switch)
        self._add_bridge("brc", f"{router_address(CLIENT_SUBNET)}/{CLIENT_SUBNET.prefixlen}")
        for number, network in DEVICE_SUBNETS.items():
            self._add_bridge(f"br{number}", f"{router_address(network)}/{network.prefixlen}")
        ip("-n", self.switch, "link", "set", "lo", "up")
        # Unicast only, and only inside the router: there is no multicast routing to turn off.
        subprocess.run(["ip", "netns", "exec", self.switch, "sh", "-c",
                        "echo 1 > /proc/sys/net/ipv4/ip_forward"], check=True)
        self._attach(self.dns_ns, "vdns", DNS_ADDRESS)
        self.dns.start()
        for number, network in DEVICE_SUBNETS.items():
            ns = f"{self.prefix}-w{number}"
            self._attach(ns, f"vw{number}", str(network.network_address + 5))
            bus, avahi = start_watcher(os.path.join(self.folder, f"watch{number}"), ns,
                                       f"watch{number}")
            self.watchers[number] = (ns, bus, avahi)

    def subnet(self, addr):
        a = ipaddress.ip_address(addr)
        if a in CLIENT_SUBNET:
            return "brc", CLIENT_SUBNET.prefixlen, router_address(CLIENT_SUBNET)
        for number, network in DEVICE_SUBNETS.items():
            if a in network:
                return f"br{number}", network.prefixlen, router_address(network)
        raise ValueError(f"{addr} is on none of the fleet's subnets")

    def address(self, index):
        return device_address(index)

    # Devices.
    def key_file(self, index, secret=None):
        """Device index's key file, as tsig-keygen writes it, mode 0600; secret, another than
        its own."""
        path = os.path.join(self.folder, f"dev{index}.key")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w",
                  encoding="utf-8") as f:
            f.write(knot.key_file_text(f"dev{index}", secret or self.secrets[f"dev{index}"]))
        return path

    def announce_config(self, index, secret=None):
        """tessarin-announce's configuration for device index: its host and the site's
        domain, server and its key file."""
        path = os.path.join(self.folder, f"dev{index}-announce.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write("name = Tessarin on %h\nport = 80\npath = /api/discovery\n"
                    f"domain = {ZONE}\nserver = {DNS_ADDRESS}\nserver-port = 53\n"
                    f"key-file = {self.key_file(index, secret)}\nhost = dev{index}\n"
                    f"ttl = {self.ttl}\n")
        return path

    def add_device(self, index, secret=None):
        """Device index, announced by tessarin-announce on its link and in the site's DNS
        (with secret in place of its own key's, when given); its web server's access log
        kept."""
        return self._start_device(index, [index], [
            "--announce-config", self.announce_config(index, secret), "--access-log"])

    def access_log(self, index):
        """The lines of device index's access log: one a request."""
        path = os.path.join(self.folder, f"dev{index}", "web", "access.log")
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def device_bus_address(self, index):
        """Device index's private system bus, where its registry and announcer are."""
        return "unix:path=" + os.path.join(self.folder, f"dev{index}", "bus",
                                           "system_bus_socket")

    def announce_log(self, index):
        path = os.path.join(self.folder, f"dev{index}", "announce.log")
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # What each side sees.
    def browse_link(self, number, resolve=True):
        """{instance: TXT} that avahi-browse sees on device subnet number."""
        ns, bus, _ = self.watchers[number]
        return browse(ns, bus.address, resolve)

    def resolve_link(self, number, index):
        """Device index's TXT strings as the watcher on subnet number holds them now (None:
        not resolved). Asked over D-Bus, which avahi-daemon answers from its cache in
        milliseconds, where avahi-browse takes a second a look."""
        _, bus, _ = self.watchers[number]
        p = busctl(bus.address, "--json=short", "--", "call", "org.freedesktop.Avahi", "/",
                   "org.freedesktop.Avahi.Server", "ResolveService", "iisssiu", "-1", "0",
                   instance(index), SERVICE_TYPE, "local", "-1", "0", check=False,
                   timeout=10)
        if p.returncode != 0:
            return None
        return [bytes(t).decode("utf-8", "replace") for t in json.loads(p.stdout)["data"][9]]

    def dig_argv(self, *args):
        """kdig asking the site's server from the client's namespace, across nothing but the
        client subnet."""
        return self.in_client_argv(["kdig", f"@{DNS_ADDRESS}", "+time=2", "+retry=0"]
                                   + list(args))

    def dig(self, name, rtype):
        """The records' data as kdig +short prints it, from the client; [] when none."""
        p = subprocess.run(self.dig_argv("+short", "+tcp", name, rtype), capture_output=True,
                           text=True, timeout=30)
        return sorted(p.stdout.splitlines()) if p.returncode == 0 else []

    def update(self, key_name, secret, lines, ns=None):
        """knsupdate with key_name:secret, sending lines ("update delete ...") to the site's
        server from namespace ns (the client's by default): its run."""
        text = f"server {DNS_ADDRESS} 53\nzone {ZONE}.\n" + "".join(line + "\n" for line in lines)
        text += "send\nanswer\n"
        argv = ["ip", "netns", "exec", ns or self.client_ns, "knsupdate", "-t", "5",
                "-y", f"{knot.ALGORITHM}:{key_name}:{secret}"]
        return subprocess.run(argv, input=text, capture_output=True, text=True, timeout=30)

    def stop(self):
        try:
            # The devices first: each withdraws its records while the server still answers.
            for index in list(self.devices):
                terminate(self.devices.pop(index), group=True)
            for _, bus, avahi in self.watchers.values():
                avahi.stop()
                bus.stop()
            self.watchers = {}
            self.dns.stop()
        finally:
            super().stop()
