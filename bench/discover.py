#!/usr/bin/env python3
"""tessarin-discover's cost per device, and the number of devices it asks at once: a fleet of
real devices in network namespaces (tests.support.fleet, root only), the release client run
against it under /usr/bin/time with each --in-flight bound, then against half the fleet.
Per device: the client's CPU time and peak memory, from the difference between the whole
fleet and its half; per bound: the time the queries take after browsing. The default bound is
the smallest whose query time is within 10 % of the best.

  bench/discover.py            64 devices, 5 runs per bound; writes bench/results/discover.md
  bench/discover.py --smoke    8 devices, 1 run; writes build/bench/smoke/results/discover.md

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bench/discover.py: needs root (network namespaces)", file=sys.stderr)
        return 2
    devices, runs = sizes(args.smoke)
    build_dir = build_client()
    table = Table()
    log(f"tessarin-discover against {devices} devices in namespaces")
    chosen = measure_discover(table, build_dir, devices, runs)
    top = os.path.join(BUILD, "smoke") if args.smoke else os.path.join(SOURCE, "bench")
    results = os.path.join(top, "results")
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, "discover.md"), "w", encoding="utf-8") as f:
        f.write(f"`bench/discover.py{' --smoke' if args.smoke else ''}`: {devices} devices in "
                f"network namespaces on {os.cpu_count()} cores, Linux {os.uname().release}, "
                f"browse time {BROWSE:g} s, median of {runs} runs; the client's default "
                f"--in-flight follows the last row ({chosen}).\n\n")
        f.write(table.markdown())
    table.write_csv(os.path.join(results, "discover.csv"))
    print(table.text(), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
