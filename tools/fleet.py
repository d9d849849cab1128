#!/usr/bin/env python3
"""tools/demo --fleet N: N devices, each in a network namespace of its own on one bridge in a
namespace of its own (tests.support.fleet), each with its own endpoint, registry, descriptors
and avahi-daemon announcing the shipped service file; then tessarin-discover, in a client
namespace, finds and lists them all. Nothing is attached to the machine's interfaces, so no
announcement reaches its network. Needs root. Prints the client's output, its time and peak
memory, then takes everything down."""

import argparse
import os
import signal
import shlex
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests.support

from tests.support.fleet import Fleet  # noqa: E402


def timed_discover(fleet, folder, args):
    """tessarin-discover under /usr/bin/time: its run, wall seconds and peak resident KiB."""
    times = os.path.join(folder, "time")
    p = fleet.discover("/usr/bin/time", "-f", "%e %M", "-o", times, "--", *args, wrap=True)
    with open(times, encoding="utf-8") as f:
        seconds, kib = f.read().split()[-2:]
    return p, float(seconds), int(kib)


def run(args):
    if os.geteuid() != 0:
        print("tools/demo --fleet: needs root (network namespaces, mounts)", file=sys.stderr)
        return 2
    # SIGTERM ends the run through the clean-up below, as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="tessarin-fleet.") as folder:
        fleet = Fleet(args.build_dir, folder)
        try:
            started = time.monotonic()
            fleet.start()
            for index in range(args.fleet):
                fleet.add_device(index)
            fleet.wait_ready(range(args.fleet))
            names = [f"Tessarin on dev{i}" for i in range(args.fleet)]
            fleet.wait_announced(names, timeout=60 + args.fleet)
            print(f"{args.fleet} devices up and announced in {time.monotonic() - started:.1f} s"
                  f" (namespaces {fleet.prefix}-*)\n")
            argv = ["tessarin-discover"] + args.discover_args
            print("$ " + shlex.join(argv))
            p, seconds, kib = timed_discover(fleet, folder, argv[1:])
            print(p.stdout + p.stderr, end="")
            print(f"\nexit status {p.returncode}; {seconds:.2f} s, peak memory "
                  f"{kib / 1024:.1f} MiB")
            return p.returncode
        finally:
            fleet.stop()


def main():
    parser = argparse.ArgumentParser(prog="tools/demo --fleet")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--fleet", type=int, required=True, help="how many devices (1-250)")
    parser.add_argument("discover_args", nargs="*",
                        help="tessarin-discover's options (after --)")
    args = parser.parse_args()
    if not 1 <= args.fleet <= 250:
        parser.error("--fleet: 1 to 250 devices")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
