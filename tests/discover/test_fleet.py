#!/usr/bin/env python3
"""tessarin-discover against real hosts: devices in network namespaces on one bridge of the
test's own, each announcing the shipped service file with its own avahi-daemon and serving
its own endpoint and registry; the client in a namespace of its own. Two devices answer, and
three fail each in its own way; the client lists every one with its cause within its time-out,
its JSON lines fit the replies' schemas, a filter reaches the devices, --watch sees a device's
token change on the link, and a device that goes away is no longer listed. The cases share
one fleet, started once for those selected, and run in this order: case_gone takes a device
away, and the watch comes after it, since a browse left running in the client's avahi-daemon
keeps a device that leaves in its cache (seen with avahi-browse -r as well)."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

from tests.support import schemas
from tests.support.fleet import address, device_apis, running_fleet
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

# Device index: its fault (None: it answers), and the cause the client gives.
DEVICES = {
    0: (None, None),
    1: (None, None),
    2: ("no-registry", "error-reply"),
    3: ("wrong-path", "http-status"),
    4: ("silent", "timeout"),
}
BROWSE = 2
TIMEOUT = 3


def name(index):
    return f"Tessarin on dev{index}"


def entry_keys(entries):
    return sorted((e["id"], e["version"], e["status"]) for e in entries)


def run_json(fleet, *args):
    p = fleet.discover("--json", "--browse-time", str(BROWSE), "--timeout", str(TIMEOUT), *args)
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    return p, {line.get("name"): line for line in lines}, len(lines)


def schema_problems(line):
    """What the lines' schema finds wrong with a line, and the replies' schemas with the parts
    of it taken from replies."""
    found = schemas.problems(schemas.load("discover-line.schema.json"), line)
    if "versions" in line:
        found += schemas.problems(schemas.REPLY_SCHEMAS["getSupportedVersions"], {
            "method": "getSupportedVersions", "data": {"apiVersions": line["versions"]}})
        found += schemas.problems(schemas.REPLY_SCHEMAS["getApiList"], {
            "method": "getApiList", "apiVersion": "1.1", "data": {"apiList": line["apiList"]}})
    if "reply" in line.get("error", {}):
        found += schemas.problems(schemas.REPLY_SCHEMAS["error"], line["error"]["reply"])
    return found


driver = Driver(__doc__, options=("build-dir",))
# The fleet the selected cases share, and the vendor's entries every device lists.
fleet = None
vendor = []


@driver.case
def case_whole_fleet():
    start = time.monotonic()
    p, lines, count = run_json(fleet)
    elapsed = time.monotonic() - start
    check_equal(p.returncode, 1, "exit 1: some devices did not answer")
    check_equal((sorted(lines), count), (sorted(name(i) for i in DEVICES), len(DEVICES)),
                "every device listed once")
    # Browsing, then one time-out for the silent device, with room for a loaded machine.
    check(elapsed < BROWSE + TIMEOUT + 10, "the run ends within browse time and time-out",
          detail=f"{elapsed:.1f} s")
    for index, (fault, cause) in DEVICES.items():
        line = lines.get(name(index), {})
        what = f"dev{index} ({fault or 'answers'})"
        check_equal((line.get("addresses"), line.get("port")), ([address(index)], 80),
                    what + ": its address and port")
        check_equal(schema_problems(line), [], what + ": its line and replies fit the schemas")
        if fault is None:
            check_equal((entry_keys(line.get("apiList", [])), line.get("versions")),
                        (entry_keys(vendor + device_apis(index)["apis"]), ["1.1"]),
                        what + ": exactly its own APIs")
        else:
            check_equal(line.get("error", {}).get("cause"), cause, what + ": its cause")
    check_equal(lines.get(name(2), {}).get("error", {}).get("reply", {}).get("error", {})
                .get("code"), 8000, "dev2: the endpoint's error 8000 for the registry")
    check_equal(lines.get(name(3), {}).get("error", {}).get("httpStatus"), 404,
                "dev3: the web server's 404 page for the path it does not serve")


@driver.case
def case_deadline_while_browsing():
    """A grace longer than the run: the deadline ends browsing, and the devices resolved by
    then were asked meanwhile."""
    start = time.monotonic()
    p, lines, _ = run_json(fleet, "--grace", "30", "--deadline", "2")
    elapsed = time.monotonic() - start
    check_equal(p.returncode, 1, "past the deadline: exit 1")
    causes = {i: lines.get(name(i), {}).get("error", {}).get("cause", "answered")
              for i in DEVICES}
    check_equal(causes, {i: "deadline" if fault == "silent" else cause or "answered"
                         for i, (fault, cause) in DEVICES.items()},
                "asked while browsing: each answer or cause, the silent one past the deadline")
    check(elapsed < 2 + 5, "the run ends at its deadline, not the grace",
          detail=f"{elapsed:.1f} s")


@driver.case
def case_filter():
    p, lines, _ = run_json(fleet, "--api-id", "light-*", "--api-version", "2.0")
    got = {i: entry_keys(lines.get(name(i), {}).get("apiList", [])) for i in (0, 1)}
    check_equal(got, {0: [("light-control", "2.0", "released")], 1: []},
                "the filter reaches the devices: light-* at 2.0 on the even one only")
    p = fleet.discover("--api-id", "light-*", "--browse-time", str(BROWSE), "--timeout",
                       str(TIMEOUT))
    rows = [line.split() for line in p.stdout.splitlines()]
    check_equal(rows[0], ["DEVICE", "ADDRESS", "API", "ID", "VERSION", "STATUS"],
                "the table's heading")
    check(["Tessarin", "on", "dev0", address(0), "light-control", "2.0", "released"] in rows,
          "the table: one row per API", detail=p.stdout)
    check(["Tessarin", "on", "dev4", address(4), "-", "-", "timeout:", "no", "answer", "within",
           f"{TIMEOUT}", "s"] in rows, "the table: a device that failed, with its cause",
          detail=p.stdout)


@driver.case
def case_host():
    p = fleet.discover("--json", "--host", address(0), "--timeout", str(TIMEOUT))
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    check_equal((p.returncode, [line.get("name") for line in lines]), (0, [address(0)]),
                "--host asks the one device, without browsing; exit 0")
    check_equal(schema_problems(lines[0]) if lines else ["no line"], [],
                "--host: the replies fit the schemas")


@driver.case
def case_gone():
    fleet.remove_device(1)
    p, lines, _ = run_json(fleet)
    check_equal(sorted(lines), sorted(name(i) for i in DEVICES if i != 1),
                "a device that went away is no longer listed")


def set_token(fleet, index, token):
    """Device index announces token= from now on: its service file rewritten, which its
    avahi-daemon reads again at once."""
    path = os.path.join(fleet.folder, f"dev{index}", "avahi", "services", "tessarin.service")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = "\n".join(line for line in text.splitlines() if "token=" not in line)
    text = text.replace("</service>", f"  <txt-record>token={token}</txt-record>\n  </service>")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def link_has_token(fleet, token):
    argv = fleet.in_client_argv(["avahi-browse", "-rpt", "_tessarin._tcp"])
    p = subprocess.run(argv, capture_output=True, text=True, env=fleet.client_env(), timeout=60)
    return f"token={token}" in p.stdout


@driver.case
def case_watch():
    """--watch on the link: every device there appears once; a new token= of one device is its
    one "changed" line, with its list asked again; a device taken away leaves; SIGTERM ends
    it with status 0. The fleet's last case: it takes dev3 away."""
    present = [i for i in DEVICES if i in fleet.devices]
    old, new = "00000000000000a0", "00000000000000a1"
    set_token(fleet, 0, old)
    deadline = time.monotonic() + 20
    while not link_has_token(fleet, old) and time.monotonic() < deadline:
        time.sleep(0.2)
    binary = os.path.join(fleet.build_dir, "discover", "tessarin-discover")
    process = subprocess.Popen(fleet.in_client_argv([binary, "--watch", "--json", "--timeout",
                                                     "1"]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=fleet.client_env())
    lines = []
    arrived = threading.Condition()

    def read():
        for line in process.stdout:
            with arrived:
                lines.append(json.loads(line))
                arrived.notify_all()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def wait(count, timeout):
        with arrived:
            arrived.wait_for(lambda: len(lines) >= count, timeout)
            return list(lines)

    try:
        first = wait(len(present), 20)
        set_token(fleet, 0, new)
        wait(len(present) + 1, 20)
        time.sleep(2)  # nothing more may come
        changed = len(lines)
        fleet.remove_device(3)
        wait(changed + 1, 20)
        process.send_signal(signal.SIGTERM)
        status = process.wait(10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    reader.join(10)
    errors = process.stderr.read()
    process.stdout.close()
    process.stderr.close()
    check_equal(sorted((line.get("event"), line.get("name")) for line in first),
                sorted(("appeared", name(i)) for i in present), "every device appears once")
    check_equal([line.get("token") for line in first if line.get("name") == name(0)], [old],
                "dev0 appears with its token")
    later = [(line.get("event"), line.get("name"), line.get("token"), "apiList" in line)
             for line in lines[len(first):]]
    check_equal(later[:1], [("changed", name(0), new, True)],
                "one line more: dev0 changed, its list asked again")
    check_equal(later[1:], [("left", name(3), None, False)],
                "then, once dev3 is taken away, it leaves")
    check_equal([schema_problems(line) for line in lines], [[]] * len(lines),
                "the watch's lines fit the schemas")
    check_equal((status, errors), (0, ""), "SIGTERM ends the watch: status 0")


def run_all(cases):
    global fleet, vendor
    with running_fleet(driver.args.build_dir, "tessarin-fleet.") as fleet:
        for index, (fault, _) in DEVICES.items():
            fleet.add_device(index, fault)
        fleet.wait_ready(DEVICES)
        fleet.wait_announced([name(i) for i in DEVICES])
        vendor = fleet.vendor_entries()
        for case in cases:
            case.run()


driver.run_together = run_all


if __name__ == "__main__":
    sys.exit(driver.main())
