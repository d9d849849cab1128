#!/usr/bin/env python3
"""tessarin-discover's cost per device, and the number of devices it asks at once: a fleet of
real devices in network namespaces (tests.support.fleet, root only), the release client run
against it under /usr/bin/time with each --in-flight bound, then against half the fleet.
Per device: the client's CPU time and peak memory, from the difference between the whole
fleet and its half; per bound: the time the queries take after browsing. The default bound is
the smallest whose query time is within 10 % of the best.

At scale: 100 and 1 000 devices, in namespaces of 100 addresses each, every address its own
announced host with the namespace's one web server, registry and CGI behind them; the client
with its defaults, listing them whole, beside the scripted peer a user would write instead
(avahi-browse -rpt, then curl 16 at a time): wall time, CPU time and peak memory of each, per
device, and how many devices each listed.

  bench/discover.py            64 devices, 5 runs per bound; 100 and 1 000 at scale, 3 runs
                               each; writes bench/results/discover.md
  bench/discover.py --smoke    8 devices, 1 run; 10 and 20 at scale; writes
                               build/bench/smoke/results/discover.md
  bench/discover.py --scale    the scale rows alone
  --client-cores 0,1           with --scale: the client and the peer held to those cores
                               (the fleet free); results in discover-scale-cores-0,1.md
  --devices 100                with --scale: those fleets alone (default 100,1000)

bench/run measures the same into its table when run as root (measure_discover)."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from sections import DISCOVER as SECTION  # noqa: E402
from sections import DISCOVER_SCALE as SCALE_SECTION  # noqa: E402
from settings import BUILD, SOURCE, log, run  # noqa: E402
from table import Table  # noqa: E402
from tests.support.fleet import Fleet  # noqa: E402

BROWSE = 2.0
BOUNDS = [1, 2, 4, 8, 16, 32, 64]
# Within this much of the best query time, the smallest bound is taken.
GOOD_ENOUGH = 1.10


def build_client():
    """A release build of everything (the fleet stages its install), in build/bench-discover."""
    build_dir = os.path.join(SOURCE, "build", "bench-discover")
    run(["cmake", "--preset", "release", "-B", build_dir, "-DBUILD_TESTING=OFF"],
        stdout=subprocess.DEVNULL, cwd=SOURCE)
    run(["cmake", "--build", build_dir, "--parallel", str(min(8, os.cpu_count() or 1))], cwd=SOURCE)
    return build_dir


def timed(fleet, folder, args):
    """One client run: (wall s, CPU s, peak KiB), and whether every device answered. The CPU
    time is the resource usage of /usr/bin/time and the client together (time's own is
    next to nothing); the peak memory is the client's alone, as time reports it: a child of
    this process would count this Python's pages."""
    binary = os.path.join(fleet.build_dir, "discover", "tessarin-discover")
    out = os.path.join(folder, "time")
    argv = fleet.in_client_argv(["/usr/bin/time", "-f", "%M", "-o", out, binary, "--json",
                                 "--browse-time", str(BROWSE), *args])
    started = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=fleet.client_env())
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - started
    p.returncode = os.waitstatus_to_exitcode(status)
    with open(out, encoding="utf-8") as f:
        kib = int(f.read().split()[-1])
    return (wall, usage.ru_utime + usage.ru_stime, kib), p.returncode == 0


def series(fleet, folder, runs, args):
    results = []
    for _ in range(runs):
        figures, ok = timed(fleet, folder, args)
        if not ok:
            raise RuntimeError("a device did not answer: " + " ".join(args))
        results.append(figures)
    return [statistics.median(column) for column in zip(*results)]


def measure_discover(table, build_dir, devices, runs):
    with tempfile.TemporaryDirectory(prefix="bench-discover.") as folder:
        fleet = Fleet(build_dir, folder)
        try:
            fleet.start()
            for index in range(devices):
                fleet.add_device(index)
            fleet.wait_ready(range(devices))
            fleet.wait_announced([f"Tessarin on dev{i}" for i in range(devices)], timeout=120)
            query = {}
            for bound in [b for b in BOUNDS if b <= devices]:
                wall, cpu, kib = series(fleet, folder, runs, ["--in-flight", str(bound)])
                query[bound] = wall - BROWSE
                table.add(SECTION, f"{devices} devices, --in-flight {bound}",
                          "queries after browsing", query[bound], "s")
            best = min(query.values())
            chosen = min(b for b, t in query.items() if t <= best * GOOD_ENOUGH)
            wall, cpu_all, kib_all = series(fleet, folder, runs, ["--in-flight", str(chosen)])
            for index in range(devices // 2, devices):
                fleet.remove_device(index)
            fleet.wait_gone([f"Tessarin on dev{i}" for i in range(devices // 2, devices)])
            _, cpu_half, kib_half = series(fleet, folder, runs, ["--in-flight", str(chosen)])
        finally:
            fleet.stop()
    half = devices - devices // 2
    table.add(SECTION, f"{devices} devices", "client CPU time", cpu_all, "s")
    table.add(SECTION, f"{devices // 2} devices", "client CPU time", cpu_half, "s")
    table.add(SECTION, f"{devices} devices", "client peak memory", kib_all, "kB")
    table.add(SECTION, f"{devices // 2} devices", "client peak memory", kib_half, "kB")
    table.add(SECTION, "per device", "client CPU time", (cpu_all - cpu_half) / half, "s")
    table.add(SECTION, "per device", "client peak memory", (kib_all - kib_half) / half, "kB")
    table.add(SECTION, "in flight", "smallest bound within 10 % of the best", chosen, "devices")
    return chosen


def sizes(smoke):
    """Devices in the fleet, and runs per figure."""
    return (8, 1) if smoke else (64, 5)


# What a user would script instead of the client: every resolved instance's address, port and
# path from avahi-browse, then both requests with curl, 16 devices at a time; one line of each
# getApiList reply.
PEER = r"""
avahi-browse -rpt _tessarin._tcp |
  awk -F';' '$1 == "=" && $3 == "IPv4" { print $8, $9, $10 }' |
  sed -E 's/^([^ ]+) ([^ ]+) .*"path=([^"]*)".*/\1 \2 \3/' | sort -u |
  xargs -P 16 -L 1 sh -c '
    curl -s -m 5 -d "{\"method\":\"getSupportedVersions\",\"context\":\"p\"}" \
      "http://$0:$1$2" >/dev/null &&
    curl -s -m 5 -d "{\"method\":\"getApiList\",\"apiVersion\":\"1.1\",\"context\":\"p\"}" \
      "http://$0:$1$2" && echo'
"""

# Hosts per namespace at scale.
GROUP = 100
# The client's avahi-daemon caches 4 096 records by default; each device takes four or five
# (PTR, SRV, TXT, A and its reverse), so past about 800 devices the daemon drops some and
# nothing resolves them. Raised here so that the client's limits are what is measured.
CACHE_ENTRIES = 16384
# Cores the client and the peer are held to (taskset), when set.
CLIENT_CORES = None
# Seconds for a fleet's announcements (each sent twice, a second apart) to be over.
SETTLE = 5


def measured(fleet, folder, argv, answered):
    """One run of argv in the client's namespace under /usr/bin/time: (wall s, CPU s, peak
    KiB, devices listed as answering, read from its output by answered). Peak memory is that
    of its largest process (the client; the peer's largest of avahi-browse, sh and curl)."""
    out = os.path.join(folder, "time")
    started = time.monotonic()
    held = ["taskset", "-c", CLIENT_CORES] if CLIENT_CORES else []
    p = subprocess.Popen(fleet.in_client_argv(held + ["/usr/bin/time", "-f", "%M", "-o", out] +
                                              argv),
                         stdout=subprocess.PIPE, env=fleet.client_env(), text=True)
    stdout = p.stdout.read()
    _, _, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - started
    with open(out, encoding="utf-8") as f:
        kib = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, kib, answered(stdout)


def client_answered(stdout):
    return sum(1 for line in stdout.splitlines() if '"apiList"' in line)


def peer_answered(stdout):
    return sum(1 for line in stdout.splitlines() if line.startswith('{"method": "getApiList"'))


def add_scale_rows(table, who, devices, figures):
    wall, cpu, kib, listed = figures
    case = f"{devices} devices, {who}"
    table.add(SCALE_SECTION, case, "devices listed as answering", listed, "devices")
    table.add(SCALE_SECTION, case, "wall time", wall, "s")
    table.add(SCALE_SECTION, case, "CPU time", cpu, "s")
    table.add(SCALE_SECTION, case, "peak memory", kib, "kB")
    table.add(SCALE_SECTION, case, "wall time per device", wall / devices, "s")
    table.add(SCALE_SECTION, case, "CPU time per device", cpu / devices, "s")
    table.add(SCALE_SECTION, case, "peak memory per device", kib / devices, "kB")


def start_groups(fleet, devices, group, announced=True):
    """The fleet of devices, group a namespace; with announced, once the client's Avahi
    resolves every one of them."""
    fleet.start()
    for g in range(0, devices, group):
        fleet.add_host_group(g // group, range(g, min(g + group, devices)))
    fleet.wait_ready(list(fleet.devices))
    if announced:
        fleet.wait_announced([f"Tessarin on dev{i}" for i in range(devices)], timeout=120)


def measure_default_cache(table, build_dir, binary, devices, group, runs):
    """What a workstation's avahi-daemon as installed, running while the fleet announces
    itself, makes of the largest fleet: the devices the client and the peer list, the median
    and the fewest of the runs. Its cache cannot hold them all, so the runs wait for the
    announcements to end rather than for every device to be seen."""
    listed = {}
    with tempfile.TemporaryDirectory(prefix="bench-discover.") as folder:
        fleet = Fleet(build_dir, folder)
        try:
            start_groups(fleet, devices, group, announced=False)
            time.sleep(SETTLE)
            for _ in range(runs):
                for who, argv, answered in (
                        ("tessarin-discover", [binary, "--json"], client_answered),
                        ("scripted peer", ["bash", "-c", PEER], peer_answered)):
                    listed.setdefault(who, []).append(measured(fleet, folder, argv, answered)[3])
        finally:
            fleet.stop()
    for who, counts in listed.items():
        case = f"{devices} devices, {who}, Avahi's default cache of 4 096 records"
        table.add(SCALE_SECTION, case, "devices listed as answering, median",
                  statistics.median(counts), "devices")
        table.add(SCALE_SECTION, case, "devices listed as answering, fewest", min(counts),
                  "devices")


def measure_scale(table, build_dir, counts, runs, group=GROUP):
    """The client and the scripted peer against fleets of each count of devices; then what
    one more device costs each, from the difference between the smallest and largest."""
    binary = os.path.join(build_dir, "discover", "tessarin-discover")
    medians = {}
    for devices in counts:
        log(f"tessarin-discover at scale: {devices} devices, {group} a namespace")
        with tempfile.TemporaryDirectory(prefix="bench-discover.") as folder:
            fleet = Fleet(build_dir, folder,
                          client_options={"server": {"cache-entries-max": CACHE_ENTRIES}})
            try:
                start_groups(fleet, devices, group)
                results = {}
                for cold in (False, True):
                    for who, argv, answered in (
                            ("tessarin-discover", [binary, "--json"], client_answered),
                            ("scripted peer", ["bash", "-c", PEER], peer_answered)):
                        runs_of = results.setdefault((who, cold), [])
                        for _ in range(runs):
                            if cold:
                                fleet.restart_client_avahi()
                            runs_of.append(measured(fleet, folder, argv, answered))
            finally:
                fleet.stop()
        for (who, cold), figures in results.items():
            who += ", Avahi's cache empty" if cold else ", Avahi's cache warm"
            medians[devices, who] = [statistics.median(c) for c in zip(*figures)]
            add_scale_rows(table, who, devices, medians[devices, who])
    low, high = min(counts), max(counts)
    measure_default_cache(table, build_dir, binary, high, group, runs)
    for (devices, who), figures in medians.items():
        if devices != high or low == high:
            continue
        case = f"each device from {low} to {high}, {who}"
        for i, metric, unit in ((0, "wall time", "s"), (1, "CPU time", "s"),
                                (2, "peak memory", "kB")):
            table.add(SCALE_SECTION, case, metric,
                      (figures[i] - medians[low, who][i]) / (high - low), unit)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--scale", action="store_true", help="the scale rows alone")
    parser.add_argument("--client-cores", help="with --scale: cores for the client and peer")
    parser.add_argument("--devices", help="with --scale: the fleets' sizes, comma-separated "
                        "(default 100,1000)")
    args = parser.parse_args()
    global CLIENT_CORES
    CLIENT_CORES = args.client_cores if args.scale else None
    if os.geteuid() != 0:
        print("bench/discover.py: needs root (network namespaces)", file=sys.stderr)
        return 2
    devices, runs = sizes(args.smoke)
    commit = run(["git", "rev-parse", "--short", "HEAD"], cwd=SOURCE, capture_output=True,
                 text=True).stdout.strip()
    build_dir = build_client()
    table = Table()
    chosen = None
    if not args.scale:
        log(f"tessarin-discover against {devices} devices in namespaces")
        chosen = measure_discover(table, build_dir, devices, runs)
    if args.smoke:
        measure_scale(table, build_dir, [10, 20], 1, group=10)
    else:
        counts = [int(n) for n in args.devices.split(",")] if args.scale and args.devices \
            else [100, 1000]
        measure_scale(table, build_dir, counts, 3)
    top = os.path.join(BUILD, "smoke") if args.smoke else os.path.join(SOURCE, "bench")
    results = os.path.join(top, "results")
    os.makedirs(results, exist_ok=True)
    name = "discover-scale" if args.scale else "discover"
    if CLIENT_CORES:
        name += "-cores-" + CLIENT_CORES
    with open(os.path.join(results, name + ".md"), "w", encoding="utf-8") as f:
        flags = "".join(f" --{a}" for a in ("smoke", "scale") if getattr(args, a))
        flags += f" --client-cores {CLIENT_CORES}" if CLIENT_CORES else ""
        f.write(f"`bench/discover.py{flags}` at commit {commit} on {os.cpu_count()} cores, "
                f"Linux {os.uname().release}, median of the runs. ")
        if chosen is not None:
            f.write(f"The bounds: {devices} devices in network namespaces, browse time "
                    f"{BROWSE:g} s, {runs} runs; the client's default --in-flight follows the "
                    f"last row of its section ({chosen}). ")
        f.write("At scale: the client with its defaults and the scripted peer, "
                f"{'1 run' if args.smoke else '3 runs'} each.\n\n")
        f.write(table.markdown())
    table.write_csv(os.path.join(results, name + ".csv"))
    print(table.text(), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
