#!/usr/bin/env python3
"""tessarin-discover browsing the site's DNS across a router: 1 000 devices in the zone of the
site's server (knotd, tests.support.routed, root only), their records written into its zone
file as each device would register them, served by a few namespaces on the two device subnets,
each with 250 addresses and one web server, registry and CGI behind them all. One
`tessarin-discover --domain site.test --json` from the client subnet, the release build,
under /usr/bin/time -v: its wall time and peak memory, the median of the runs, against the
goals of 5 s and 64 MiB; and how many devices it listed as answering.

  bench/discover_site.py                1 000 devices, 5 runs; writes
                                        bench/results/discover-site.md and .csv
  bench/discover_site.py --smoke        20 devices, 1 run; writes build/bench/smoke/results/
  --client-cores 0,1                    the client held to those cores (the fleet free); the
                                        results in discover-site-cores-0,1.md"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from discover import build_client  # noqa: E402
from settings import BUILD, SOURCE, log, run  # noqa: E402
from table import Table  # noqa: E402
from tests.support.routed import (DNS_ADDRESS, ZONE, RoutedFleet, subnet_of,  # noqa: E402
                                  zone_records)

SECTION = "tessarin-discover across a router, from the site's DNS"
GOAL_WALL_S = 5.0
GOAL_PEAK_KB = 64 * 1024
# Addresses per namespace: each namespace's are on one subnet.
GROUP = 250


def zone(devices):
    """Every device's PTR, SRV, TXT and A, as the zone file's lines."""
    lines = []
    for index in range(devices):
        lines += zone_records(index, ["txtvers=1", "path=/api/discovery",
                                      f"token={index:016x}"])
    return lines


def groups(devices):
    """The namespaces' devices: each group on one subnet, the two subnets in turn."""
    by_subnet = {1: [], 2: []}
    for index in range(devices):
        by_subnet[subnet_of(index)].append(index)
    found = []
    for indexes in by_subnet.values():
        found += [indexes[i:i + GROUP] for i in range(0, len(indexes), GROUP)]
    return found


def measured(fleet, folder, binary, cores):
    """One client run: wall seconds, peak KiB, devices listed as answering."""
    out = os.path.join(folder, "time")
    held = ["taskset", "-c", cores] if cores else []
    argv = held + ["/usr/bin/time", "-v", "-o", out, binary, "--json", "--domain", ZONE,
                   "--dns-server", f"{DNS_ADDRESS}#53"]
    started = time.monotonic()
    p = subprocess.run(fleet.in_client_argv(argv), capture_output=True, text=True,
                       env=fleet.client_env(), timeout=300)
    wall = time.monotonic() - started
    with open(out, encoding="utf-8") as f:
        report = f.read()
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
    answered = sum(1 for line in p.stdout.splitlines() if '"apiList"' in line)
    return wall, kib, answered


def measure(table, build_dir, devices, runs, cores):
    binary = os.path.join(build_dir, "discover", "tessarin-discover")
    with tempfile.TemporaryDirectory(prefix="bench-site.") as folder:
        fleet = RoutedFleet(build_dir, folder, records=zone(devices), ttl=120)
        try:
            started = time.monotonic()
            fleet.start()
            for number, indexes in enumerate(groups(devices)):
                fleet.add_host_group(number, indexes)
            fleet.wait_ready(list(fleet.devices))
            log(f"{devices} devices up in {time.monotonic() - started:.1f} s")
            results = [measured(fleet, folder, binary, cores) for _ in range(runs)]
        finally:
            fleet.stop()
    wall, kib, answered = (statistics.median(c) for c in zip(*results))
    case = f"{devices} devices, {len(groups(devices))} namespaces"
    table.add(SECTION, case, "devices listed as answering", answered, "devices")
    table.add(SECTION, case, "wall time", wall, "s", goal=f"≤ {GOAL_WALL_S:g} s",
              met=wall <= GOAL_WALL_S)
    table.add(SECTION, case, "peak memory", kib, "kB", goal="≤ 64 MiB",
              met=kib <= GOAL_PEAK_KB)
    table.add(SECTION, case, "wall time, slowest run", max(r[0] for r in results), "s")
    table.add(SECTION, case, "peak memory, largest run", max(r[1] for r in results), "kB")
    return answered == devices


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--client-cores", help="cores for the client (taskset -c)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bench/discover_site.py: needs root (network namespaces)", file=sys.stderr)
        return 2
    devices, runs = (20, 1) if args.smoke else (1000, 5)
    commit = run(["git", "rev-parse", "--short", "HEAD"], cwd=SOURCE, capture_output=True,
                 text=True).stdout.strip()
    build_dir = build_client()
    table = Table()
    whole = measure(table, build_dir, devices, runs, args.client_cores)
    top = os.path.join(BUILD, "smoke") if args.smoke else os.path.join(SOURCE, "bench")
    results = os.path.join(top, "results")
    os.makedirs(results, exist_ok=True)
    name = "discover-site" + (f"-cores-{args.client_cores}" if args.client_cores else "")
    with open(os.path.join(results, name + ".md"), "w", encoding="utf-8") as f:
        flags = " --smoke" if args.smoke else ""
        flags += f" --client-cores {args.client_cores}" if args.client_cores else ""
        f.write(f"`bench/discover_site.py{flags}` at commit {commit} on {os.cpu_count()} "
                f"cores, Linux {os.uname().release}: {devices} devices in the zone of the "
                f"site's server, namespaces of {GROUP} addresses on two subnets behind a "
                f"router, the client on a third; the release client, median of {runs} "
                f"run(s).\n\n")
        f.write(table.markdown())
    table.write_csv(os.path.join(results, name + ".csv"))
    print(table.text(), end="")
    if not whole:
        print("bench/discover_site.py: not every device was listed as answering",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
