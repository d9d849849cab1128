#!/usr/bin/env python3
"""tools/demo --fleet N: N devices, each in a network namespace of its own on one bridge in a
namespace of its own (tests.support.fleet), each with its own endpoint, registry, descriptors
and avahi-daemon announcing the shipped service file; then tessarin-discover, in a client
namespace, finds and lists them all. Nothing is attached to the machine's interfaces, so no
announcement reaches its network. Needs root. Prints the client's output, its time and peak
memory, then takes everything down.

With --routed, the devices are spread over two subnets behind a router (tests.support.routed),
each announced by tessarin-announce on its link and in the site's DNS (knotd, zone
site.test), the client on a third subnet: it prints what avahi-browse sees from the client
(none: multicast DNS does not cross the router), then tessarin-discover --domain site.test."""

import argparse
import os
import signal
import shlex
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests.support

from tests.support.fleet import Fleet  # noqa: E402
from tests.support.routed import DNS_ADDRESS, SERVICE, ZONE, RoutedFleet  # noqa: E402


def timed_discover(fleet, folder, args):
    """tessarin-discover under /usr/bin/time: its run, wall seconds and peak resident KiB."""
    times = os.path.join(folder, "time")
    p = fleet.discover("/usr/bin/time", "-f", "%e %M", "-o", times, "--", *args, wrap=True)
    with open(times, encoding="utf-8") as f:
        seconds, kib = f.read().split()[-2:]
    return p, float(seconds), int(kib)


def show_discover(fleet, folder, argv):
    """Runs tessarin-discover with argv's options in the client's namespace and prints it."""
    print("$ " + shlex.join(argv))
    p, seconds, kib = timed_discover(fleet, folder, argv[1:])
    print(p.stdout + p.stderr, end="")
    print(f"\nexit status {p.returncode}; {seconds:.2f} s, peak memory {kib / 1024:.1f} MiB")
    return p.returncode


def start_devices(fleet, count):
    """Starts the fleet with devices 0 to count - 1 and waits until each is up; returns
    when it began (time.monotonic()), for the time it took."""
    started = time.monotonic()
    fleet.start()
    for index in range(count):
        fleet.add_device(index)
    fleet.wait_ready(range(count))
    return started


def linked(fleet, folder, args):
    started = start_devices(fleet, args.fleet)
    names = [f"Tessarin on dev{i}" for i in range(args.fleet)]
    fleet.wait_announced(names, timeout=60 + args.fleet)
    print(f"{args.fleet} devices up and announced in {time.monotonic() - started:.1f} s"
          f" (namespaces {fleet.prefix}-*)\n")
    return show_discover(fleet, folder, ["tessarin-discover"] + args.discover_args)


def routed(fleet, folder, args):
    started = start_devices(fleet, args.fleet)
    deadline = time.monotonic() + 60 + args.fleet
    while len(fleet.dig(SERVICE, "PTR")) < args.fleet:
        if time.monotonic() > deadline:
            print("tools/demo --routed: not every device registered in the site's DNS",
                  file=sys.stderr)
            return 1
        time.sleep(0.5)
    print(f"{args.fleet} devices up on two subnets behind a router and registered in "
          f"{ZONE} in {time.monotonic() - started:.1f} s (namespaces {fleet.prefix}-*)\n")
    print("$ avahi-browse -rpt _tessarin._tcp    # from the client subnet")
    seen = fleet.browse()
    print("\n".join(sorted(seen)) if seen else "(nothing: multicast DNS stays on each "
          "device's subnet)")
    print()
    argv = ["tessarin-discover", "--domain", ZONE, "--dns-server", f"{DNS_ADDRESS}#53"]
    return show_discover(fleet, folder, argv + args.discover_args)


def run(args):
    if os.geteuid() != 0:
        print("tools/demo --fleet: needs root (network namespaces, mounts)", file=sys.stderr)
        return 2
    # SIGTERM ends the run through the clean-up below, as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="tessarin-fleet.") as folder:
        if args.routed:
            fleet = RoutedFleet(args.build_dir, folder, devices=range(args.fleet))
        else:
            fleet = Fleet(args.build_dir, folder)
        try:
            return (routed if args.routed else linked)(fleet, folder, args)
        finally:
            fleet.stop()


def main():
    parser = argparse.ArgumentParser(prog="tools/demo --fleet")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--fleet", type=int, required=True, help="how many devices (1-250)")
    parser.add_argument("--routed", action="store_true",
                        help="on two subnets behind a router, found through the site's DNS")
    parser.add_argument("discover_args", nargs="*",
                        help="tessarin-discover's options (after --)")
    args = parser.parse_args()
    if not 1 <= args.fleet <= 250:
        parser.error("--fleet: 1 to 250 devices")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
