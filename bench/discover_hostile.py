#!/usr/bin/env python3
"""tessarin-discover against lying devices and beside a scripted peer, before and after a
change: fleets in network namespaces (tests.support.fleet, root only; lying devices from
tests.support.liar), each client run under /usr/bin/time.

  bench/discover_hostile.py --before BINARY [--after BINARY] [SCENARIO...]

BINARY is a release tessarin-discover (by default the one this script builds in
build/bench-discover, which also stages the fleet's devices). Scenarios: terminal,
bad_path, memory, flood_1100, silent_48, silent_500, peer (100 real devices beside
avahi-browse and curl, 16 at a time), honest_1000. Writes bench/results/discover_hostile.md.
Takes some minutes: the silent scenarios run the client as long as silent devices hold it."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from settings import SOURCE, log, run  # noqa: E402
from tests.support.fleet import Fleet  # noqa: E402

RESULTS = os.path.join(SOURCE, "bench", "results", "discover_hostile.md")
ESC_NAME = "Tessarin \x1b[2J clear".encode().decode("latin-1")


def one(name, port=80, path="/api/discovery"):
    return {"name": name, "port": port, "txt": ["txtvers=1", "path=" + path]}


def build():
    build_dir = os.path.join(SOURCE, "build", "bench-discover")
    run(["cmake", "--preset", "release", "-B", build_dir, "-DBUILD_TESTING=OFF"],
        stdout=subprocess.DEVNULL, cwd=SOURCE)
    run(["cmake", "--build", build_dir, "--parallel", str(min(8, os.cpu_count() or 1))],
        cwd=SOURCE)
    return build_dir


def client(fleet, binary, args, cores=None):
    """One run: (wall s, peak MiB, stdout bytes)."""
    out = os.path.join(fleet.folder, "time")
    argv = ["/usr/bin/time", "-f", "%M", "-o", out, binary] + list(args)
    if cores:
        argv = ["taskset", "-c", cores] + argv
    start = time.monotonic()
    p = subprocess.run(fleet.in_client_argv(argv), capture_output=True, env=fleet.client_env())
    wall = time.monotonic() - start
    with open(out, encoding="utf-8") as f:
        mib = int(f.read().split()[-1]) / 1024
    return wall, mib, p.stdout


def control_bytes(out):
    """Bytes a terminal acts on: C0 but line feeds, DEL, and C1 whether raw or as UTF-8."""
    text = out.decode("utf-8", "surrogateescape")
    return sum(1 for c in text if (c != "\n" and ord(c) < 0x20) or 0x7f <= ord(c) < 0xa0
               or 0xdc80 <= ord(c) <= 0xdc9f)


def json_lines(out):
    return [json.loads(line) for line in out.decode().splitlines() if line.strip()]


def causes(lines):
    counts = {}
    for line in lines:
        cause = line.get("error", {}).get("cause", "answered")
        counts[cause] = counts.get(cause, 0) + 1
    return ", ".join(f"{n} {c}" for c, n in sorted(counts.items()))


def fleet_of(build_dir, folder, liars, real=0):
    """A fleet: real devices 0..real-1, then liars {index: (lie, instances, silent_ports)}."""
    fleet = Fleet(build_dir, folder)
    fleet.start()
    for index in range(real):
        fleet.add_device(index)
    for index, (lie, instances, silent) in liars.items():
        fleet.add_liar(index, lie, instances, silent)
    fleet.wait_ready(list(range(real)) + list(liars))
    time.sleep(2)  # announcements in the client's cache
    return fleet


def scenario(build_dir, liars, real=0):
    def decorate(fn):
        def measured(binaries):
            with tempfile.TemporaryDirectory(prefix="bench-hostile.") as folder:
                fleet = fleet_of(build_dir, folder, liars, real)
                try:
                    return fn(fleet, binaries)
                finally:
                    fleet.stop()
        measured.__name__ = fn.__name__
        return measured
    return decorate


def scenarios(build_dir):
    honest = {i: ("honest", None, ()) for i in range(1, 6)}

    @scenario(build_dir, {10: ("escape-message", None, ()),
                          11: ("honest", [one(ESC_NAME)], ()),
                          17: ("escape-fields", None, ())})
    def terminal(fleet, binaries):
        rows = []
        for label, binary in binaries:
            _, _, out = client(fleet, binary, ["--browse-time", "2"])
            rows.append((label, f"{control_bytes(out)} control bytes in {len(out)} bytes, "
                                f"{len(out.splitlines())} lines"))
        return rows

    paths = [one(f"Liar {i}", path=f"/api/discovery/{i}") for i in range(49)]
    paths.append(one("Liar bad", path="/api/\xff"))

    @scenario(build_dir, {10: ("honest", paths, ())})
    def bad_path(fleet, binaries):
        rows = []
        for label, binary in binaries:
            _, _, out = client(fleet, binary, ["--json", "--browse-time", "2"])
            rows.append((label, f"{len(json_lines(out))} JSON lines for 50 devices"))
        return rows

    four = [one(f"Empty {i}", path=f"/e{i}") for i in range(4)]
    largest = {10 + i: ("largest", None, ()) for i in range(16)}

    @scenario(build_dir, {**{30: ("empty-entries", four, ())}, **largest})
    def memory(fleet, binaries):
        rows = []
        for label, binary in binaries:
            figures = []
            for args in (["--json", "--in-flight", "1"], ["--in-flight", "1"],
                         ["--json"], []):
                _, mib, _ = client(fleet, binary, ["--browse-time", "2"] + args)
                figures.append(f"{mib:.0f}")
            rows.append((label, "peak MiB, --json / table: asked one at a time "
                                f"{figures[0]} / {figures[1]}; 16 at once {figures[2]} / "
                                f"{figures[3]} (4 instances of a megabyte of empty entries, "
                                "16 devices of the largest list)"))
        return rows

    flood = [one(f"Flood {i}", port=9) for i in range(1100)]

    @scenario(build_dir, {**honest, 40: ("honest", flood, ())})
    def flood_1100(fleet, binaries):
        rows = []
        for label, binary in binaries:
            for cores in (None, "0,1"):
                wall, _, out = client(fleet, binary, ["--json", "--browse-time", "2"], cores)
                lines = json_lines(out)
                found = [x for x in lines if x["name"].startswith("Liar on dev")]
                answered = [x for x in found if "apiList" in x]
                rows.append((label + (" (2 cores)" if cores else ""),
                             f"{len(lines)} of 1105 listed: {causes(lines)}; honest "
                             f"{len(answered)} of 5 answered; {wall:.1f} s"))
        return rows

    def silent_of(n):
        instances = [one(f"Silent {i}", port=81, path=f"/s{i}") for i in range(n)]

        @scenario(build_dir, {**honest, 40: ("honest", instances, [81])})
        def silent(fleet, binaries):
            rows = []
            for label, binary in binaries:
                wall, _, out = client(fleet, binary, ["--json"])
                rows.append((label, f"{n} silent instances: {wall:.1f} s, "
                                    f"{causes(json_lines(out))}"))
            return rows
        silent.__name__ = f"silent_{n}"
        return silent

    @scenario(build_dir, {}, real=100)
    def peer(fleet, binaries):
        client(fleet, binaries[-1][1], ["--json"])  # the announcements settled
        script = ("avahi-browse -rpt _tessarin._tcp | awk -F';' '$1==\"=\" && $3==\"IPv4\" "
                  "{p=\"/api/discovery\"; if (match($10, /path=[^\"]*/)) "
                  "p=substr($10, RSTART+5, RLENGTH-5); print \"http://\" $8 \":\" $9 p}' | "
                  "sort -u | xargs -P 16 -I URL sh -c "
                  "'curl -s -d \"{\\\"method\\\":\\\"getSupportedVersions\\\"}\" URL >/dev/null"
                  " && curl -s -d \"{\\\"method\\\":\\\"getApiList\\\",\\\"apiVersion\\\":"
                  "\\\"1.1\\\"}\" URL; echo' | grep -c getApiList")
        rows = []
        # Warm: the client's avahi-daemon has the announcements cached, as on a workstation
        # that has been up; cold: restarted before each run. Each program on all cores, then
        # held to two (the devices keep theirs).
        for cold in (False, True):
            for cores in (None, "0,1"):
                walls = {label: [] for label, _ in binaries}
                walls["avahi-browse + curl"] = []
                listed = {}
                for _ in range(3):
                    for label, binary in binaries + [("avahi-browse + curl", None)]:
                        if cold:
                            fleet.client_avahi.stop()
                            fleet.client_avahi.start()
                            time.sleep(1)
                        if binary:
                            wall, _, out = client(fleet, binary, ["--json"], cores)
                            count = sum(1 for x in json_lines(out) if "apiList" in x)
                        else:
                            argv = ["sh", "-c", script]
                            argv = ["taskset", "-c", cores] + argv if cores else argv
                            start = time.monotonic()
                            p = subprocess.run(fleet.in_client_argv(argv), capture_output=True,
                                               text=True, env=fleet.client_env())
                            wall = time.monotonic() - start
                            count = int(p.stdout.strip() or 0)
                        walls[label].append(wall)
                        listed[label] = count
                where = ("cold" if cold else "warm") + (", 2 cores" if cores else "")
                rows += [(f"{label} ({where})",
                          f"100 devices: {listed[label]} listed, median "
                          f"{statistics.median(w):.2f} s of {', '.join(f'{x:.2f}' for x in w)}")
                         for label, w in walls.items()]
        return rows

    many = [one(f"Honest {i}", path=f"/h{i}") for i in range(1000)]

    @scenario(build_dir, {40: ("honest", many, ())})
    def honest_1000(fleet, binaries):
        rows = []
        for label, binary in binaries:
            wall, mib, out = client(fleet, binary, ["--json", "--browse-time", "5"])
            rows.append((label, f"1000 honest instances of one host, each its own path: "
                                f"{causes(json_lines(out))}; peak {mib:.1f} MiB, {wall:.1f} s"))
        return rows

    return [terminal, bad_path, memory, flood_1100, silent_of(48), silent_of(500), peer,
            honest_1000]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True, help="the client before the change")
    ap.add_argument("--after", help="the client after it (default: the one built here)")
    ap.add_argument("names", nargs="*", help="scenarios to run (default: all)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/discover_hostile.py: network namespaces need root")
    build_dir = build()
    after = args.after or os.path.join(build_dir, "discover", "tessarin-discover")
    binaries = [("before", os.path.abspath(args.before)), ("after", os.path.abspath(after))]
    rows = previous_rows()
    order = [fn.__name__ for fn in scenarios(build_dir)]
    for fn in scenarios(build_dir):
        if args.names and fn.__name__ not in args.names:
            continue
        log(f"scenario {fn.__name__}")
        rows[fn.__name__] = []
        for label, text in fn(binaries):
            rows[fn.__name__].append(f"| {fn.__name__} | {label} | {text} |")
            log(f"  {label}: {text}")
    lines = ["# tessarin-discover against lying devices, before and after", "",
             f"Generated by bench/discover_hostile.py on {os.cpu_count()} cores; scenarios run"
             " alone replace their rows.", "", "| scenario | client | figures |", "|---|---|---|"]
    for name in order:
        lines += rows.get(name, [])
    with open(RESULTS, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def previous_rows():
    """The rows of the results file by scenario, to keep those not run again."""
    rows = {}
    if os.path.exists(RESULTS):
        with open(RESULTS, encoding="utf-8") as f:
            for line in f:
                cells = line.split(" | ")
                if line.startswith("| ") and len(cells) >= 3 and cells[0] != "| scenario":
                    rows.setdefault(cells[0][2:], []).append(line.rstrip("\n"))
    return rows


if __name__ == "__main__":
    main()
