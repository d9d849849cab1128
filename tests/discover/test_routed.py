#!/usr/bin/env python3
"""Devices behind a router (tests.support.routed): two on each of two device subnets, each
announced by tessarin-announce on its link and in the site's DNS (knotd, zone site.test,
each device with a TSIG key limited to its own names and the shared PTR owner); the client
on a third subnet. Multicast DNS never crosses the router, so browsing the link finds
nothing from the client and --domain site.test finds every device; a change of a device's
API list reaches its link and the DNS within 2 s and --watch re-asks that device alone; a
wrong key is refused; one device's key may delete another's PTR record but not its SRV or
TXT (docs/site-dns.md); a device registers again once its server is back; a device that
stops is withdrawn from both. The cases share one fleet and run in this order."""

import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

from tests.support import knot
from tests.support.fleet import device_apis, netns_names, running_fleet
from tests.support.process import processes, terminate
from tests.support.routed import (DNS_ADDRESS, SERVICE, ZONE, RoutedFleet, instance,
                                  instance_owner, subnet_of)
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

DEVICES = (0, 1, 2, 3)
# Each device's records live this long; it refreshes them before.
TTL = 10
# How soon a change of a device's list must show, on its link and in the DNS.
PROMPT = 2.0
DOMAIN_ARGS = ("--domain", ZONE, "--dns-server", f"{DNS_ADDRESS}#53")
BROWSE = 2
TIMEOUT = 3

driver = Driver(__doc__, options=("build-dir",))
# The fleet the selected cases share, and the vendor's entries every device lists.
fleet = None
vendor = []


def entry_keys(entries):
    return sorted((e["id"], e["version"], e["status"]) for e in entries)


def token(txt):
    """The token= of TXT strings; None without one (or without TXT)."""
    found = [t[len("token="):] for t in txt or () if t.startswith("token=")]
    return found[0] if len(found) == 1 else None


def dns_txt(index):
    """Device index's TXT strings in the site's DNS, asked from the client."""
    lines = fleet.dig(instance_owner(index), "TXT")
    return re.findall(r'"([^"]*)"', lines[0]) if len(lines) == 1 else None


def dns_ptr():
    """The instances the shared PTR set names, in lower case as the server keeps names."""
    return sorted(p.lower() for p in fleet.dig(SERVICE, "PTR"))


def ptr_of(index):
    return (instance_owner(index) + ".").lower()


def dns_records(index):
    """Device index's own records, as the client reads them."""
    return {"SRV": fleet.dig(instance_owner(index), "SRV"), "TXT": dns_txt(index),
            "A": fleet.dig(f"dev{index}.{ZONE}", "A")}


def wait_until(what, timeout, interval=0.02):
    """Polls what() until it is true: the seconds it took, or None past timeout."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if what():
            return time.monotonic() - start
        time.sleep(interval)
    return None


def wait_registered(indexes, timeout=20):
    """Until every device of indexes is in the DNS with the token its link shows."""
    def registered():
        return all(token(dns_txt(i)) is not None and
                   token(dns_txt(i)) == token(fleet.resolve_link(subnet_of(i), i))
                   and ptr_of(i) in dns_ptr() for i in indexes)
    return wait_until(registered, timeout, 0.2)


def listed(index):
    """Device index's name as the client lists it from the DNS: knotd keeps the names in a
    record's data in lower case (docs/site-dns.md), the PTR's target among them."""
    return instance(index).lower()


def run_json(*args):
    p = fleet.discover("--json", "--browse-time", str(BROWSE), "--timeout", str(TIMEOUT), *args)
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    return p, {line.get("name"): line for line in lines}, len(lines)


class Publisher:
    """tessarin-publish on device index's bus, in its namespace, with one API of its own."""

    def __init__(self, index, api_id):
        self.path = os.path.join(fleet.folder, f"publish-{api_id}.json")
        with open(self.path, "w", encoding="utf-8") as f:
            json.dump({"apis": [{"id": api_id, "version": "1.0", "name": api_id,
                                 "status": "released", "docLink": ""}]}, f)
        binary = os.path.join(fleet.build_dir, "publish", "tessarin-publish")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=fleet.device_bus_address(index))
        self.process = subprocess.Popen(["ip", "netns", "exec", f"{fleet.prefix}-{index}",
                                         binary, self.path], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        terminate(self.process)


class Watch:
    """tessarin-discover --watch --json on the site's domain in the client's namespace, each
    line it prints queued with the time it came."""

    def __init__(self):
        binary = os.path.join(fleet.build_dir, "discover", "tessarin-discover")
        argv = fleet.in_client_argv([binary, "--watch", "--json", "--interval", "1",
                                     "--timeout", str(TIMEOUT), *DOMAIN_ARGS])
        with open(os.path.join(fleet.folder, "watch.log"), "a", encoding="utf-8") as log:
            self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log, text=True,
                                            env=fleet.client_env())
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line) if line.startswith("{") else {"text": line})

    def events(self, count, timeout):
        """Up to count lines, those that come within timeout."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            try:
                got.append(self.lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                break
        return got

    def stop(self):
        terminate(self.process)


def event_names(lines):
    return sorted((line.get("event"), line.get("name")) for line in lines)


@driver.case
def case_link_only():
    """Multicast DNS stays on its link: each watcher sees its own subnet's devices, the
    client none, through avahi-browse or tessarin-discover browsing the link."""
    for number in (1, 2):
        seen = set(fleet.browse_link(number))
        check_equal(sorted(seen), sorted(instance(i) for i in DEVICES if subnet_of(i) == number),
                    f"on subnet {number}, avahi-browse sees that subnet's devices alone")
    check_equal(fleet.browse(resolve=False), set(),
                "from the client subnet, avahi-browse sees no device")
    p = fleet.discover("--json", "--browse-time", str(BROWSE))
    check_equal((p.returncode, p.stdout), (0, ""),
                "tessarin-discover browsing the link from the client: none found, exit 0")
    routes = subprocess.run(["ip", "-n", fleet.switch, "mroute", "show"], capture_output=True,
                            text=True)
    check_equal(routes.stdout, "", "the router has no multicast route")


@driver.case
def case_site_domain():
    p, lines, count = run_json(*DOMAIN_ARGS)
    check_equal(p.returncode, 0, "--domain site.test: every device answered, exit 0")
    check_equal((sorted(lines), count), (sorted(listed(i) for i in DEVICES), len(DEVICES)),
                "--domain site.test: every device listed once, across the router")
    for index in DEVICES:
        line = lines.get(listed(index), {})
        check_equal((line.get("addresses"), line.get("port")), ([fleet.address(index)], 80),
                    f"dev{index}: its address on subnet {subnet_of(index)} and port")
        check_equal((entry_keys(line.get("apiList", [])), line.get("versions")),
                    (entry_keys(vendor + device_apis(index)["apis"]), ["1.1"]),
                    f"dev{index}: exactly its own APIs")
        check_equal(token(dns_txt(index)), token(fleet.resolve_link(subnet_of(index), index)),
                    f"dev{index}: the same token in the DNS as on its link")


@driver.case
def case_change():
    """A publisher on dev0: its token changes on the link and in the DNS within 2 s, and
    --watch prints one "changed" event and asks dev0 alone again."""
    index = 0
    watch = Watch()
    appeared = watch.events(len(DEVICES), 20)
    check_equal(event_names(appeared), sorted(("appeared", listed(i)) for i in DEVICES),
                "--watch: each device appeared, once")
    asked = {i: len(fleet.access_log(i)) for i in DEVICES}
    before = token(fleet.resolve_link(subnet_of(index), index))
    publisher = Publisher(index, "routed-extra")
    try:
        start = time.monotonic()
        link = dns = None
        while (link is None or dns is None) and time.monotonic() - start < 10:
            if link is None and token(fleet.resolve_link(subnet_of(index), index)) != before:
                link = time.monotonic() - start
            if dns is None and token(dns_txt(index)) != before:
                dns = time.monotonic() - start
            time.sleep(0.02)
        check(link is not None and link <= PROMPT, "the new token on dev0's link within 2 s",
              detail=f"{link} s")
        check(dns is not None and dns <= PROMPT, "the new token in the DNS within 2 s",
              detail=f"{dns} s")
        print(f"token changed on the link after {link} s, in the DNS after {dns} s")
        check_equal(token(dns_txt(index)), token(fleet.resolve_link(subnet_of(index), index)),
                    "the link's token and the DNS's agree")
        # Two intervals of the watch after the change, and its questions.
        changed = watch.events(len(DEVICES), 2 + TIMEOUT)
        check_equal(event_names(changed), [("changed", listed(index))],
                    "--watch: exactly one event, dev0 changed")
        line = changed[0] if changed else {}
        check(("routed-extra", "1.0", "released") in entry_keys(line.get("apiList", [])),
              "--watch: the changed device's new list", detail=str(line))
        again = {i: len(fleet.access_log(i)) - asked[i] for i in DEVICES}
        print(f"requests after the change, by device: {again}")
        check(again[index] > 0 and all(again[i] == 0 for i in DEVICES if i != index),
              "--watch asked dev0 again and no other device", detail=str(again))
    finally:
        watch.stop()
        publisher.stop()


def unchanged(index, before, what):
    check_equal(dns_records(index), before, what)


@driver.case
def case_wrong_key():
    """An update signed with another secret than dev2's own key is refused; its records stay."""
    index = 2
    before = dns_records(index)
    owner = instance_owner(index)
    p = fleet.update(f"dev{index}", knot.new_secret(),
                     [f"update delete {owner}. SRV", f"update delete {owner}. TXT"])
    check(p.returncode != 0, "an update with a wrong secret is refused",
          detail=p.stdout + p.stderr)
    unchanged(index, before, "dev2's records as they were")
    check(ptr_of(index) in dns_ptr(), "dev2's PTR record as it was")


@driver.case
def case_shared_ptr():
    """The PTR set is every device's: dev1's key deletes dev0's PTR record, but neither its
    SRV nor its TXT; dev0 puts its PTR back when it refreshes, within its TTL."""
    victim, other = 0, 1
    secret = fleet.secrets[f"dev{other}"]
    before = dns_records(victim)
    for rtype in ("SRV", "TXT"):
        p = fleet.update(f"dev{other}", secret,
                         [f"update delete {instance_owner(victim)}. {rtype}"])
        check(p.returncode != 0, f"dev1's key may not delete dev0's {rtype}",
              detail=p.stdout + p.stderr)
    p = fleet.update(f"dev{other}", secret,
                     [f"update delete {SERVICE}. PTR {instance_owner(victim)}."])
    check_equal(p.returncode, 0, "dev1's key deletes dev0's PTR record")
    check(ptr_of(victim) not in dns_ptr() and ptr_of(other) in dns_ptr(),
          "dev0's PTR record gone, dev1's still there", detail=str(dns_ptr()))
    unchanged(victim, before, "dev0's SRV, TXT and A as they were")
    back = wait_until(lambda: ptr_of(victim) in dns_ptr(), TTL + 5, 0.2)
    check(back is not None, "dev0's PTR record back at its refresh, within its TTL",
          detail=f"after {back} s")


@driver.case
def case_server_restart():
    """knotd stopped while dev2's list changes, then started again: dev2 registers its new
    token without a restart, after its growing wait."""
    index = 2
    before = token(dns_txt(index))
    logged = len(fleet.announce_log(index))
    fleet.dns.stop()
    publisher = Publisher(index, "routed-while-down")
    try:
        changed = wait_until(lambda: token(fleet.resolve_link(subnet_of(index), index))
                             != before, 10)
        check(changed is not None, "dev2's new token on its link while the server is away")
        # A few failed tries, so that the wait has grown.
        time.sleep(4)
        fleet.dns.start()
        restarted = time.monotonic()
        new = token(fleet.resolve_link(subnet_of(index), index))
        took = wait_until(lambda: token(dns_txt(index)) == new, 20, 0.2)
        check(took is not None, "dev2 registers its new token once the server is back",
              detail=f"after {took} s")
        print(f"registered again {took} s after the server came back "
              f"({time.monotonic() - restarted:.1f} s)")
        check(fleet.devices[index].poll() is None, "dev2's announcer ran throughout")
        # The server may answer before the device has read the answer and logged it.
        wait_until(lambda: "registered in DNS as" in fleet.announce_log(index)[logged:], 5)
        since = fleet.announce_log(index)[logged:]
        check_equal((since.count("cannot register in DNS"), since.count("registered in DNS as")),
                    (1, 1), "dev2 logged the server's absence once, through every try, and "
                    "its registration once it was back")
    finally:
        publisher.stop()


@driver.case
def case_device_stopped():
    """A device that stops withdraws its records: gone from its link and from the DNS."""
    index = 3
    fleet.remove_device(index)
    gone = wait_until(lambda: instance(index) not in fleet.browse_link(subnet_of(index),
                                                                       resolve=False), 10)
    check(gone is not None, "dev3 gone from its link", detail=f"after {gone} s")
    check_equal((ptr_of(index) in dns_ptr(), dns_records(index)),
                (False, {"SRV": [], "TXT": None, "A": []}),
                "dev3's PTR record, SRV, TXT and A gone from the DNS")
    check(all(ptr_of(i) in dns_ptr() for i in DEVICES if i != index),
          "the other devices' PTR records stay", detail=str(dns_ptr()))
    p, lines, _ = run_json(*DOMAIN_ARGS)
    check_equal(sorted(lines), sorted(listed(i) for i in DEVICES if i != index),
                "--domain site.test: dev3 no longer listed")


class FailingClientFleet(RoutedFleet):
    """A fault injected: the client's start fails once the router, knotd and the watchers
    run."""

    def _start_client(self):
        raise RuntimeError("the client's start failed (injected)")


@driver.case
def case_failed_start():
    """A fleet whose start fails half-way leaves nothing behind once stopped."""
    prefix = f"tsd-{os.getpid()}-f"
    with tempfile.TemporaryDirectory(prefix="tessarin-routed-failed.") as folder:
        failing = FailingClientFleet(fleet.build_dir, folder, devices=(0,), prefix=prefix)
        try:
            failing.start()
            check(False, "the injected fault fails the start")
        except RuntimeError:
            check(len(netns_names(prefix)) > 3 and failing.dns.process is not None,
                  "the router, knotd and the watchers ran when the start failed",
                  detail=str(netns_names(prefix)))
        finally:
            failing.stop()
        check_equal(netns_names(prefix), [], "after the stop, none of its namespaces left")
        check_equal(processes(folder), [], "after the stop, none of its processes left")


def run_all(cases):
    global fleet, vendor
    with running_fleet(driver.args.build_dir, "tessarin-routed.", kind=RoutedFleet,
                       devices=DEVICES, ttl=TTL) as fleet:
        for index in DEVICES:
            fleet.add_device(index)
        fleet.wait_ready(DEVICES)
        vendor = fleet.vendor_entries()
        took = wait_registered(DEVICES)
        check(took is not None, "every device on its link and in the DNS",
              detail="\n".join(fleet.announce_log(i) for i in DEVICES))
        for case in cases:
            case.run()
    check_equal(netns_names(fleet.prefix), [], "every namespace of the fleet deleted")
    check_equal(processes(fleet.folder), [], "nothing of the fleet still runs")


driver.run_together = run_all


if __name__ == "__main__":
    sys.exit(driver.main())
