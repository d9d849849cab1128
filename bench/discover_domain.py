#!/usr/bin/env python3
"""tessarin-discover --domain at scale, on loopback: knotd serving a zone of 1 000 instances
(their records straight in the zone file), their endpoints stand-ins (tests.support.site) in
8 processes of 125 endpoints each, one port each. The release client under /usr/bin/time:
wall time and peak memory of one run listing them all, the median of 3, also with
the client held to two cores; the DNS part alone (every SRV to a port where nothing
listens); and a --watch of the 1 000 in which one device's token changes: how long until its
"changed" line, and how many devices were asked again.

  bench/discover_domain.py [--instances 1000] [--runs 3]

Writes bench/results/discover_domain.md. Needs knotd and knsupdate (tools/deps); no root."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from settings import SOURCE, log, run  # noqa: E402
from tests.support.knot import Knot, new_secret  # noqa: E402
from tests.support.ports import free_port  # noqa: E402
from tests.support.process import terminate  # noqa: E402
from tests.support.site import device_records, instance_name, txt_text, update  # noqa: E402

RESULTS = os.path.join(SOURCE, "bench", "results", "discover_domain.md")
ZONE = "site.test"
PROCESSES = 8


def build():
    build_dir = os.path.join(SOURCE, "build", "bench-discover")
    run(["cmake", "--preset", "release", "-B", build_dir, "-DBUILD_TESTING=OFF"],
        stdout=subprocess.DEVNULL, cwd=SOURCE)
    run(["cmake", "--build", build_dir, "--parallel", str(min(8, os.cpu_count() or 1)),
         "--target", "tessarin-discover"], cwd=SOURCE)
    return os.path.join(build_dir, "discover", "tessarin-discover")


def start_endpoints():
    """The stand-in processes: their ports, and the processes."""
    ports, processes = [], []
    env = dict(os.environ, PYTHONPATH=SOURCE, PYTHONDONTWRITEBYTECODE="1")
    for _ in range(PROCESSES):
        port = free_port()
        p = subprocess.Popen([sys.executable, "-m", "tests.support.site", str(port)],
                             stdout=subprocess.PIPE, env=env)
        if p.stdout.readline().strip() != b"ready":
            raise RuntimeError("a stand-in did not start")
        ports.append(port)
        processes.append(p)
    return ports, processes


def asked(ports):
    """Every stand-in's requests: {path: (versions, lists)}."""
    counts = {}
    for port in ports:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as r:
            counts.update({k: tuple(v) for k, v in json.load(r).items()})
    return counts


def zone_records(count, ports, ttl=None):
    lines = ["dev A 127.0.0.1"]
    for i in range(count):
        lines += device_records(f"Tessarin on dev{i}", ZONE, ports[i % len(ports)], "dev",
                                f"/dev{i}", "%016x" % i, ttl=ttl)
    return lines


def timed(argv, cores=None):
    """One run: wall s, peak MiB, the output's lines, the exit status."""
    with tempfile.NamedTemporaryFile() as out:
        full = ["/usr/bin/time", "-f", "%M", "-o", out.name] + argv
        if cores:
            full = ["taskset", "-c", cores] + full
        started = time.monotonic()
        p = subprocess.Popen(full, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        stdout, _ = p.communicate()
        wall = time.monotonic() - started
        with open(out.name, encoding="utf-8") as f:
            kib = int(f.read().split()[-1])
    return wall, kib / 1024, stdout.decode().splitlines(), p.returncode


def series(argv, runs, cores=None):
    walls, peaks, listed, answered = [], [], [], []
    for _ in range(runs):
        wall, peak, lines, _ = timed(argv, cores)
        walls.append(wall)
        peaks.append(peak)
        parsed = [json.loads(line) for line in lines]
        listed.append(len(parsed))
        answered.append(sum(1 for line in parsed if "apiList" in line))
    return (f"{min(listed)}–{max(listed)} listed, {min(answered)}–{max(answered)} answered; "
            f"median {statistics.median(walls):.2f} s of "
            + ", ".join(f"{w:.2f}" for w in walls)
            + f"; peak {max(peaks):.1f} MiB")


def watch_change(binary, folder, count, ports):
    """A watch of count devices; one token changed: seconds to its line, devices asked again."""
    secret = new_secret()
    knot = Knot(os.path.join(folder, "watch"), ZONE, port=free_port(),
                records=zone_records(count, ports, ttl=60), keys={"bench": secret},
                updates={"bench": None}).start()
    try:
        argv = [binary, "--watch", "--json", "--interval", "1", "--domain", ZONE,
                "--dns-server", f"127.0.0.1#{knot.port}"]
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            seen = [p.stdout.readline() for _ in range(count)]
            appeared = sum(1 for line in seen if json.loads(line).get("event") == "appeared")
            owner = instance_name("Tessarin on dev7", ZONE)
            before = asked(ports)
            started = time.monotonic()
            update(knot, "bench", secret, [f"update delete {owner} TXT",
                                           f"update add {owner} 60 TXT "
                                           + txt_text("/dev7", "ffffffffffffffff")])
            line = json.loads(p.stdout.readline())
            took = time.monotonic() - started
            time.sleep(3)  # three more looks
            p.terminate()
            rest = [json.loads(x) for x in p.stdout.read().splitlines()]
            status = p.wait(10)
            after = asked(ports)
        finally:
            terminate(p)
    finally:
        knot.stop()
    again = sorted(path for path in after if after[path] != before.get(path))
    return (f"{appeared} appeared; the change of {line.get('name')} seen as "
            f"{line.get('event')!r} after {took:.2f} s (looks every 1 s), {len(rest)} lines "
            f"more; endpoints asked again: {len(again)} ({', '.join(again)}); SIGTERM: "
            f"status {status}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--instances", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    binary = build()
    ports, processes = start_endpoints()
    rows = []
    try:
        with tempfile.TemporaryDirectory(prefix="tessarin-bench-domain.") as folder:
            knot = Knot(os.path.join(folder, "zone"), ZONE, port=free_port(),
                        records=zone_records(args.instances, ports)).start()
            dns_only = Knot(os.path.join(folder, "dns"), ZONE, port=free_port(),
                            records=zone_records(args.instances, [9])).start()
            try:
                def argv(server):
                    return [binary, "--json", "--domain", ZONE, "--dns-server",
                            f"127.0.0.1#{server.port}"]
                for label, server, cores in (("listed and asked", knot, None),
                                             ("listed and asked, 2 cores", knot, "0,1"),
                                             ("DNS alone (nothing listens)", dns_only, None)):
                    text = series(argv(server), args.runs, cores)
                    log(f"{label}: {text}")
                    rows.append(f"| {args.instances} instances | {label} | {text} |")
            finally:
                knot.stop()
                dns_only.stop()
            text = watch_change(binary, folder, args.instances, ports)
            log(f"watch: {text}")
            rows.append(f"| {args.instances} instances | --watch, one token changed | {text} |")
    finally:
        for p in processes:
            terminate(p)
    lines = ["# tessarin-discover --domain at scale", "",
             f"Generated by bench/discover_domain.py on {os.cpu_count()} cores: knotd on "
             f"loopback, {PROCESSES} stand-in processes for the endpoints, the release client "
             f"with its defaults, {args.runs} runs.", "",
             "| fleet | run | figures |", "|---|---|---|"] + rows
    with open(RESULTS, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
