#!/usr/bin/env python3
"""tessarin-discover --domain on loopback: knotd as the site's DNS server on 127.0.0.1 and a
free port, the devices' endpoints stand-ins on 127.0.0.1 (tests.support.site). Instances are
found through their PTR, SRV, TXT and A records and asked; names the server lowered still
find their SRV and TXT; a PTR set too large for UDP comes whole over TCP; no PTR lists nothing;
a server that refuses or is not there fails the browse; and --watch prints what appears,
changes its token and leaves, asking again only the device whose token changed."""

import json
import signal
import subprocess
import sys
import tempfile
import threading
import time

from tests.support import schemas
from tests.support.knot import Knot, new_secret
from tests.support.ports import free_port
from tests.support.process import terminate
from tests.support.runner import Driver
from tests.support.site import (Endpoints, device_entry, device_records, instance_name,
                                txt_text, update)
from tests.support.tally import check, check_equal

ZONE = "site.test"

driver = Driver(__doc__)
driver.add_argument("--binary", required=True, help="the built tessarin-discover")


class Site:
    """knotd serving ZONE with records (a list, or a function of the stand-ins' port that
    gives it), the stand-ins, and the client's command line."""

    def __init__(self, records, keys=None):
        self.folder = tempfile.TemporaryDirectory(prefix="tessarin-domain.")
        self.endpoints = Endpoints()
        if callable(records):
            records = records(self.endpoints.port)
        self.knot = Knot(self.folder.name, ZONE, port=free_port(), records=records,
                         keys=keys, updates={name: None for name in keys or {}})

    def __enter__(self):
        self.knot.start()
        return self

    def __exit__(self, *_):
        self.knot.stop()
        self.endpoints.close()
        self.folder.cleanup()

    def argv(self, *args, domain=ZONE):
        return [driver.args.binary, "--domain", domain, "--dns-server",
                f"127.0.0.1#{self.knot.port}", "--timeout", "5"] + list(args)

    def run(self, *args, domain=ZONE):
        return subprocess.run(self.argv(*args, domain=domain), capture_output=True, text=True,
                              timeout=60)


def lines_of(p):
    return [json.loads(line) for line in p.stdout.splitlines()]


def schema_problems(line):
    return schemas.problems(schemas.load("discover-line.schema.json"), line)


def hosts():
    return ["dev A 127.0.0.1"]


@driver.case
def case_found():
    """Each instance asked at its SRV's port and its TXT's path; the names as the PTR has
    them, lowered by the server or not, matched to their SRV and TXT all the same."""
    devices = [
        # name as registered, path, token
        ("Tessarin on dev0", "/dev0", "00000000000000a0"),
        ("Tessarin on DEV1", "/dev1", None),  # no token: the old service file
        ("Tessarin.2 on café", "/dev2", "00000000000000a2"),
    ]

    def records(port):
        lines = hosts() + [f"_tessarin._tcp PTR {instance_name('Unresolved one', ZONE)}"]
        for name, path, token in devices:
            lines += device_records(name, ZONE, port, "dev", path, token)
        return lines

    with Site(records) as site:
        ptr = site.knot.query(f"_tessarin._tcp.{ZONE}", "PTR")
        p = site.run("--json")
        lines = {line["name"].lower(): line for line in lines_of(p)}
        asked = [site.endpoints.requests(path) for _, path, _ in devices]
    check_equal((p.returncode, len(lines)), (1, 4),
                "exit 1 (one unresolved), every instance listed once")
    for name, path, token in devices:
        line = lines.get(name.lower(), {})
        what = f"{name!r}"
        shown = [n for n in ptr if n.lower().startswith(name.lower()[:8])]
        check_equal((line.get("domain"), line.get("addresses"), line.get("port"),
                     line.get("path"), line.get("host"), line.get("token")),
                    (ZONE, ["127.0.0.1"], site.endpoints.port, path, f"dev.{ZONE}", token),
                    what + ": its domain, address, SRV's port and host, TXT's path and token")
        check_equal(line.get("apiList"), [device_entry(path)], what + ": its own list")
        check_equal(schema_problems(line), [], what + ": its line fits the schema")
        check(bool(shown), what + ": in the server's PTR answer", detail=str(ptr))
    check_equal(asked, [(1, 1)] * 3, "each endpoint asked once for each method")
    check_equal(lines.get("tessarin.2 on café", {}).get("name", "").lower(),
                "tessarin.2 on café", "a dot and UTF-8 of the name unescaped to their bytes")
    check(any(n.startswith("tessarin\\032on\\032dev1") for n in ptr) and
          "tessarin on dev1" in {line["name"] for line in lines.values()},
          "the server lowered a name: shown as its PTR has it, found by its SRV and TXT",
          detail=str(ptr))
    unresolved = lines.get("unresolved one", {})
    check_equal(unresolved.get("error", {}).get("cause"), "unresolved",
                "an instance without SRV: unresolved")


@driver.case
def case_truncated():
    """200 instances: their PTR answer does not fit 4 096 bytes of UDP, and comes whole over
    TCP."""
    records = hosts()
    for i in range(200):
        records += device_records(f"Tessarin on dev{i}", ZONE, 9, "dev", f"/dev{i}")
    with Site(records) as site:
        kdig = subprocess.run(site.knot.dig_argv("+notcp", "+bufsize=4096", "+ignore",
                                                 f"_tessarin._tcp.{ZONE}", "PTR"),
                              capture_output=True, text=True, timeout=30)
        p = site.run("--json", "--timeout", "1")
    check(" tc" in kdig.stdout.split("Flags:")[1].split(";")[0] if "Flags:" in kdig.stdout
          else False, "the PTR answer is truncated over UDP with EDNS", detail=kdig.stdout[:400])
    names = sorted(line["name"] for line in lines_of(p))
    check_equal(names, sorted(f"tessarin on dev{i}" for i in range(200)),
                "every one of the 200 instances listed")
    check_equal({line.get("error", {}).get("cause") for line in lines_of(p)}, {"connect"},
                "each resolved and asked (nothing listens on port 9)")


@driver.case
def case_no_ptr():
    """NXDOMAIN for the PTR: no device, as when none is found on the link."""
    with Site(hosts()) as site:
        p = site.run()
        j = site.run("--json")
    check_equal((p.returncode, p.stdout, p.stderr),
                (0, "DEVICE  ADDRESS  API ID  VERSION  STATUS\n",
                 "tessarin-discover: no device found\n"), "no PTR: no device, exit 0")
    check_equal(j.stdout, "", "no PTR: no JSON line")


@driver.case
def case_refused():
    with Site(hosts()) as site:
        p = site.run(domain="other.test")
        port = site.knot.port
    check_equal((p.returncode, p.stdout, p.stderr),
                (1, "", f"tessarin-discover: browsing other.test failed: the DNS server "
                        f"127.0.0.1#{port} answered REFUSED\n"),
                "a domain the server does not serve: the browse's failure, exit 1")


@driver.case
def case_server_down():
    port = free_port()
    start = time.monotonic()
    p = subprocess.run([driver.args.binary, "--domain", ZONE, "--dns-server",
                        f"127.0.0.1#{port}"], capture_output=True, text=True, timeout=60)
    elapsed = time.monotonic() - start
    check_equal((p.returncode, p.stdout), (1, ""), "no server: exit 1, nothing listed")
    check_equal(p.stderr, f"tessarin-discover: browsing {ZONE} failed: the DNS server "
                f"127.0.0.1#{port} refused (nothing listens there)\n", "no server: said so")
    check(elapsed < 3, "no server: known at once", detail=f"{elapsed:.1f} s")


class Lines:
    """The client's standard output read as it comes, one JSON line at a time."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.cond:
                self.lines.append(json.loads(line))
                self.cond.notify_all()

    def wait(self, count, timeout=15):
        with self.cond:
            self.cond.wait_for(lambda: len(self.lines) >= count, timeout)
            return list(self.lines)


def stop_watch(process):
    """SIGTERM to the watch: its status and standard error."""
    process.send_signal(signal.SIGTERM)
    try:
        status = process.wait(10)
    finally:
        terminate(process)
    errors = process.stderr.read()
    process.stderr.close()
    return status, errors


def new_token(site, secret, ttl, token):
    """dev0's TXT replaced with one carrying token, with the key "site"."""
    dev0 = instance_name("Tessarin on dev0", ZONE)
    update(site.knot, "site", secret, [f"update delete {dev0} TXT",
                                       f"update add {dev0} {ttl} TXT " + txt_text("/dev0", token)])


@driver.case
def case_watch_ttl():
    """A TTL shorter than --interval: the watch looks again within the TTL, and sees a new
    token in a few seconds however long the interval."""
    secret = new_secret()

    def records(port):
        return hosts() + device_records("Tessarin on dev0", ZONE, port, "dev", "/dev0",
                                        "0000000000000000", ttl=2)

    with Site(records, keys={"site": secret}) as site:
        process = subprocess.Popen(site.argv("--watch", "--json", "--interval", "600"),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out = Lines(process)
            out.wait(1)
            new_token(site, secret, 2, "0000000000000001")
            started = time.monotonic()
            lines = out.wait(2, timeout=10)
            elapsed = time.monotonic() - started
        finally:
            status, errors = stop_watch(process)
    check_equal([(line.get("event"), line.get("token")) for line in lines],
                [("appeared", "0000000000000000"), ("changed", "0000000000000001")],
                "the change seen with --interval 600")
    check(elapsed < 5, "within the records' TTL of 2 s, not the interval",
          detail=f"{elapsed:.1f} s")
    check_equal((status, errors), (0, ""), "SIGTERM: status 0")


@driver.case
def case_watch():
    """--watch --json: two devices appear; one's token changes, and it alone is asked again;
    the other's PTR goes, and it leaves; SIGTERM ends the watch with status 0."""
    secret = new_secret()

    def records(port):
        lines = hosts()
        for i in range(2):
            lines += device_records(f"Tessarin on dev{i}", ZONE, port, "dev", f"/dev{i}",
                                    f"000000000000000{i}", ttl=60)
        return lines

    with Site(records, keys={"site": secret}) as site:
        process = subprocess.Popen(site.argv("--watch", "--json", "--interval", "1"),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out = Lines(process)
            out.wait(2)
            new_token(site, secret, 60, "00000000000000ff")
            out.wait(3)
            time.sleep(2.5)  # two more looks: nothing more may come
            asked = [site.endpoints.requests(f"/dev{i}") for i in range(2)]
            dev1 = instance_name("Tessarin on dev1", ZONE)
            update(site.knot, "site", secret, [f"update delete _tessarin._tcp.{ZONE}. PTR {dev1}"])
            left = out.wait(4)
            time.sleep(2.5)
        finally:
            status, errors = stop_watch(process)
        lines = out.wait(4, timeout=0)
    events = [(line.get("event"), line.get("name"), line.get("token")) for line in lines]
    check_equal(sorted(events[:2]), [("appeared", "tessarin on dev0", "0000000000000000"),
                                     ("appeared", "tessarin on dev1", "0000000000000001")],
                "both devices appear, each with its token")
    check_equal(events[2:], [("changed", "tessarin on dev0", "00000000000000ff"),
                             ("left", "tessarin on dev1", "0000000000000001")],
                "then exactly one change, of dev0, and dev1 leaves")
    check_equal(asked, [(2, 2), (1, 1)], "dev0 asked again once; dev1, unchanged, not again")
    check_equal(lines[2].get("apiList") if len(lines) > 2 else None, [device_entry("/dev0")],
                "the change's line has the list asked again")
    check_equal([schema_problems(line) for line in lines], [[]] * len(lines),
                "every event's line fits the schema")
    check_equal((status, errors), (0, ""), "SIGTERM ends the watch: status 0")
    check_equal(len(left), 4, "nothing else printed")


if __name__ == "__main__":
    sys.exit(driver.main())
