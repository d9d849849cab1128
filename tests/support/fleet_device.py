"""One device of a fleet, run inside its network namespace (python3 -m
tests.support.fleet_device): the staged endpoint as the device runs it (a private system bus,
the registry by activation with a folder of descriptors of its own, lighttpd with the shipped
configuration on port 80 of the namespace's addresses) and avahi-daemon announcing the
shipped service file. Prints "ready" once up, then serves until SIGTERM, and stops avahi-daemon
first, so its goodbye goes out while the endpoint still answers.

A device may be made faulty: --fault no-registry (nothing on its bus answers getApiList),
wrong-path (it announces a path its web server does not serve, which answers an error page),
silent (port 80 accepts connections and never answers); devices that lie as no endpoint
does are tests.support.liar. With --hosts FILE (lines "ADDRESS NAME"), it stands for many
devices at once: every address its own announced host NAME.local, with an instance
"Tessarin on NAME" of its own, all served by the one web server, registry and CGI.

With --announce-config FILE, tessarin-announce announces the device instead of the service
file, with that configuration (and so in the site's DNS when it names a domain): avahi-daemon
then serves the device's bus, where the announcer finds it and the registry; the announcer
stops first, so its records are withdrawn while the rest still runs. --access-log keeps
lighttpd's access.log, one line a request, in the device's web/ folder."""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import threading

from tests.support.avahi import DBUS_POLICY, AvahiDaemon
from tests.support.bus import PrivateBus, adapted_activation, stop_registry
from tests.support import liar
from tests.support.folders import world_readable_dir
from tests.support.process import terminate
from tests.support.stage import Stage
from tests.support.web.lighttpd import Lighttpd

PORT = 80


def announcement(stage, fault):
    """The shipped service file; the wrong-path device's with a path nothing serves."""
    with open(stage.path("avahi_service"), encoding="utf-8") as f:
        text = f.read()
    if fault == "wrong-path":
        text, n = re.subn(r"path=/\S+?<", "path=/api/elsewhere<", text)
        assert n == 1, "the service file has no single path= record"
    return text


def host_announcement(text, name):
    """The service file for one of many hosts: its own instance name, its SRV record naming
    the host."""
    text, n = re.subn(r"<name [^>]*>[^<]*</name>", f"<name>Tessarin on {name}</name>", text)
    assert n == 1, "the service file has no single name"
    return text.replace("</type>", f"</type>\n    <host-name>{name}.local</host-name>", 1)


def avahi_daemon(stage, args, folder, bus):
    """The daemon that announces the device, or with --hosts each of its hosts; with
    --announce-config, the one that tessarin-announce asks on the device's bus."""
    if args.announce_config:
        return AvahiDaemon(os.path.join(folder, "avahi"), args.host_name, bus_address=bus.address)
    text = announcement(stage, args.fault)
    if not args.hosts:
        avahi = AvahiDaemon(os.path.join(folder, "avahi"), args.host_name)
        avahi.add_service("tessarin.service", text)
        return avahi
    with open(args.hosts, encoding="utf-8") as f:
        hosts = [line.split() for line in f if line.strip()]
    # Its own name is not announced: each address is one of the hosts.
    avahi = AvahiDaemon(os.path.join(folder, "avahi"), args.host_name,
                        hosts=[(address, name + ".local") for address, name in hosts],
                        options={"publish": {"publish-addresses": "no"}})
    for _, name in hosts:
        avahi.add_service(f"tessarin-{name}.service", host_announcement(text, name))
    return avahi


class Announcer:
    """tessarin-announce with its configuration, on the device's bus, its log in folder."""

    def __init__(self, build_dir, config, bus_address, folder):
        self.argv = [os.path.join(build_dir, "announce", "tessarin-announce"),
                     "--config", config]
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address)
        self.log_path = os.path.join(folder, "announce.log")
        self.process = None

    def start(self):
        with open(self.log_path, "ab") as log:
            # A session of its own: the device's stop below, not the signal to its group,
            # ends it, while the bus and avahi-daemon still answer its withdrawal.
            self.process = subprocess.Popen(self.argv, stdout=log, stderr=log, env=self.env,
                                            start_new_session=True)

    def stop(self):
        # SIGTERM: it withdraws its records, on the link and in the site's DNS, then leaves.
        terminate(self.process)


def run(args):
    stage = Stage(args.build_dir, args.stage_root)
    folder = world_readable_dir(args.folder)
    parts = []
    bus = None
    if args.fault == "silent":
        parts.append(liar.silent(PORT))
    else:
        registry_args = ["--vendor-dir=" + stage.path("vendor_apis"),
                         "--admin-dir=" + args.apis]
        activation = (None if args.fault == "no-registry"
                      else adapted_activation(stage, registry_args))
        policies = [stage.path("dbus_policy")] + ([DBUS_POLICY] if args.announce_config else [])
        bus = PrivateBus(os.path.join(folder, "bus"), policies, activation)
        bus.start()
        parts.append(bus)
        web = Lighttpd(os.path.join(folder, "web"), stage, PORT, bus.address, user="nobody")
        web.bind = "0.0.0.0"
        web.access_log = args.access_log
        web.start()
        parts.append(web)
    avahi = avahi_daemon(stage, args, folder, bus)
    avahi.start()
    parts.append(avahi)
    if args.announce_config:
        announcer = Announcer(args.build_dir, args.announce_config, bus.address, folder)
        announcer.start()
        parts.append(announcer)
    print("ready", flush=True)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    try:
        while not stopping.wait(0.2):
            pass
    finally:
        for part in reversed(parts):
            if isinstance(part, PrivateBus):
                if part.process:
                    stop_registry(part.address)
                part.stop()
            elif isinstance(part, socket.socket):
                part.close()
            else:
                part.stop()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--stage-root", required=True)
    ap.add_argument("--folder", required=True)
    ap.add_argument("--host-name", required=True)
    ap.add_argument("--apis", required=True, help="the device's own descriptor folder")
    ap.add_argument("--fault", choices=["no-registry", "wrong-path", "silent"])
    ap.add_argument("--hosts", help="a file of the hosts it stands for: ADDRESS NAME a line")
    ap.add_argument("--announce-config",
                    help="tessarin-announce's configuration: it announces, not the service file")
    ap.add_argument("--access-log", action="store_true", help="lighttpd's access log kept")
    args = ap.parse_args()
    if args.announce_config and (args.hosts or args.fault):
        ap.error("--announce-config: one whole device, without --hosts or --fault")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
