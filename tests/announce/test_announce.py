#!/usr/bin/env python3
"""tessarin-announce for real: a device namespace on a bridge of the test's own, with its
private system bus, the staged registry by activation and avahi-daemon on that bus, and the
staged tessarin-announce with the shipped configuration; a client namespace whose own
avahi-daemon browses the bridge. Without a registry, the instance goes out without a token
and the failure is logged once; then it appears once with the token of the registry's
list; a registration changes the token on the link within 2 s and its withdrawal brings the
earlier one back; the registry killed, changed and started again is followed; avahi-daemon
restarted is followed, also onto a host name another host holds; a burst of changes makes
at most one TXT update a second, the last with the newest token; and another host holding
the instance name ends in the name avahi gives. As root only (skipped otherwise); the cases
share one fleet and run in this order.

    test_announce.py --build-dir DIR --client PROGRAM
"""

import hashlib
import os
import re
import signal
import struct
import subprocess
import sys
import time

from tests.support.avahi import DBUS_POLICY, AvahiDaemon
from tests.support.bus import Monitor, PrivateBus, adapted_activation, name_owner_pid
from tests.support.fleet import SERVICE_TYPE, running_fleet, unescape
from tests.support.folders import world_readable_dir
from tests.support.process import emulator_argv, process_alive, terminate, wait_for
from tests.support.registry import Client, api, get_api_list, write_descriptor
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

HOST = "dev0"
INSTANCE = "Tessarin on dev0"
PATH = "/api/discovery"

driver = Driver(__doc__, options=("build-dir",))
driver.add_argument("--client", required=True, help="tessarin-test-register")


def token_of(answer):
    """The token as the announcer makes it, made here apart: the first 16 hex digits of the
    SHA-256 of the answer's dictionaries, each string after its 4-byte big-endian length."""
    def number(n):
        return struct.pack(">I", n)

    def text(s):
        b = s.encode()
        return number(len(b)) + b
    out = number(len(answer))
    for entries in answer:
        out += number(len(entries))
        for key, value in entries.items():
            out += text(key) + text(value)
    return hashlib.sha256(out).hexdigest()[:16]


def txt_strings(field):
    """The TXT strings of a line of avahi-browse -p: each in double quotes."""
    return sorted(re.findall(r'"((?:[^"\\]|\\.)*)"', field))


class Device:
    """The device's namespace and what runs for it."""

    def __init__(self, fleet, folder):
        self.fleet = fleet
        self.stage = fleet.stage
        self.folder = world_readable_dir(folder)
        self.ns = fleet.add_namespace("d", 0)
        self.admin = world_readable_dir(os.path.join(self.folder, "apis.d"))
        activation = adapted_activation(self.stage, [
            "--vendor-dir=" + self.stage.path("vendor_apis"), "--admin-dir=" + self.admin])
        self.bus = PrivateBus(os.path.join(self.folder, "bus"),
                              [self.stage.path("dbus_policy"), DBUS_POLICY], activation).start()
        self.avahi = AvahiDaemon(os.path.join(self.folder, "avahi"), HOST,
                                 bus_address=self.bus.address, netns=self.ns).start()
        self.log_path = os.path.join(self.folder, "announce.log")
        self.process = None

    def start_announce(self):
        argv = emulator_argv() + [self.stage.path("announce"), "--config",
                                  self.stage.path("announce_conf")]
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(argv, stdout=log, stderr=log, env=self.bus.env())

    def stop_announce(self):
        terminate(self.process)
        self.process = None

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def answer(self):
        return get_api_list(self.bus.address, "*", "")

    def stop(self):
        if self.process:
            self.stop_announce()
        self.avahi.stop()
        pid = name_owner_pid(self.bus.address)
        if pid:
            os.kill(pid, signal.SIGTERM)
        self.bus.stop()


BROWSE = ["avahi-browse", "-p", "-t", "-r", SERVICE_TYPE]


def parse_browse(output):
    """{instance name: sorted TXT strings} of avahi-browse -p -r's lines, and how many times
    each name came (once per interface and protocol)."""
    seen, counts = {}, {}
    for line in output.splitlines():
        fields = line.split(";", 9)
        if fields[0] != "=" or len(fields) < 10:
            continue
        name = unescape(fields[3])
        seen[name] = txt_strings(fields[9])
        counts[name] = counts.get(name, 0) + 1
    return seen, counts


def resolved(fleet):
    """What the client resolves on the link now."""
    p = subprocess.run(fleet.in_client_argv(BROWSE), capture_output=True, text=True,
                       env=fleet.client_env(), timeout=60)
    return parse_browse(p.stdout)


def expected_txt(token):
    return sorted(["txtvers=1", "path=" + PATH, "token=" + token])


def wait_txt(fleet, name, txt, timeout, since=None):
    """Polls the link until name resolves with txt; the seconds from since (default now) to
    the start of the first browse that saw it, or None, and what was last seen. A browse
    answers from the client's cache at once but ends a second later, so one starts every
    0.1 s, and each one's start is when it looked."""
    start = time.monotonic()
    since = start if since is None else since
    running, seen = [], {}
    try:
        while True:
            now = time.monotonic()
            if now - start < timeout and len(running) < 20:
                running.append((now, subprocess.Popen(
                    fleet.in_client_argv(BROWSE), stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL, text=True, env=fleet.client_env())))
            elif not running:
                return None, seen
            time.sleep(0.1)
            while running and running[0][1].poll() is not None:
                began, process = running.pop(0)
                seen, _ = parse_browse(process.stdout.read())
                if seen.get(name) == txt:
                    return began - since, seen
    finally:
        for _, process in running:
            process.kill()
            process.wait()


def check_link(what, txt, timeout=10, name=INSTANCE, since=None):
    took, seen = wait_txt(fleet, name, txt, timeout, since)
    check(took is not None, what, {name: txt}, seen, device.log())
    return took


@driver.case
def case_registry_later():
    """No registry to activate at first: the instance is announced without token=, the
    failure logged once however often it is tried again; once the registry can be started,
    a later try reads its list."""
    check_link("the instance without a token before the first read",
               sorted(["txtvers=1", "path=" + PATH]))
    time.sleep(2)
    failures = re.findall(r"cannot read the API list: .*", device.log())
    check_equal(len(failures), 1, f"the failure logged once in 2 s of tries: {failures}")
    check(bool(failures) and "ServiceUnknown" in failures[0], "its cause is named",
          "ServiceUnknown", failures)
    device.bus.set_activation(True)
    took = check_link("the token once the registry can be started",
                      expected_txt(token_of(device.answer())), timeout=10)
    if took is not None:
        print(f"the list read {took:.1f} s after activation came back")


@driver.case
def case_announced():
    """Once up, the instance is on the link once, with the token of the registry's list."""
    token = token_of(device.answer())
    check_link("the instance with txtvers, path and the list's token", expected_txt(token))
    _, counts = resolved(fleet)
    check_equal(counts, {INSTANCE: 1}, "the instance, announced once")


@driver.case
def case_register():
    """A registration changes the token within 2 s; its withdrawal brings the earlier token
    back, the same list giving the same token."""
    before = token_of(device.answer())
    with Client(driver.args.client, device.bus.address) as client:
        start = time.monotonic()
        check_equal(client.register([api("announce-test", "1.0")]), ("ok",), "registered")
        after = token_of(device.answer())
        check(after != before, "a registration changes the list's token", before, after)
        took = check_link("the new token on the link", expected_txt(after), timeout=10,
                          since=start)
        if took is not None:
            print(f"Register to the new TXT seen on the link: {took * 1000:.0f} ms")
            check(took <= 2, "the new token on the link within 2 s", "<= 2 s", f"{took:.2f} s")
        check_equal(client.unregister(), ("ok",), "withdrawn")
    check_equal(token_of(device.answer()), before, "the same list, the same token")
    check_link("the earlier token back on the link", expected_txt(before))


@driver.case
def case_registry_restart():
    """The registry killed keeps the token announced; a descriptor added while it is away is
    in the token once a new registry owns the name, started by D-Bus activation."""
    before = token_of(device.answer())
    pid = name_owner_pid(device.bus.address)
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not process_alive(pid), 10, "the registry to die")
    write_descriptor(os.path.join(device.admin, "late.json"),
                     [api("late-arrival", "2.0")])
    time.sleep(1.5)
    check_link("the token kept while the registry is away", expected_txt(before), timeout=5)
    check(process_alive(device.process.pid), "the announcer outlives the registry")
    after = token_of(device.answer())  # activates the new registry
    check(after != before, "the file is in the new registry's list", before, after)
    check_link("the new registry's token on the link", expected_txt(after))
    os.remove(os.path.join(device.admin, "late.json"))
    check_link("the file's removal followed", expected_txt(before))


@driver.case
def case_avahi_restart():
    """avahi-daemon restarted: the announcer adds the instance again, with its token."""
    token = token_of(device.answer())
    device.avahi.stop()
    fleet.wait_gone([INSTANCE])
    device.avahi.start()
    check_link("the instance back after avahi-daemon's restart", expected_txt(token),
               timeout=15)
    check(process_alive(device.process.pid), "the announcer outlives avahi-daemon")


@driver.case
def case_host_collision():
    """avahi-daemon restarted while another host holds its host name: it takes another, and
    the instance follows it, named from the template again."""
    token = token_of(device.answer())
    device.avahi.stop()
    fleet.wait_gone([INSTANCE])
    rival = AvahiDaemon(os.path.join(device.folder, "host-rival"), HOST,
                        netns=fleet.add_namespace("h", 2))
    rival.start()
    try:
        device.avahi.start()
        renamed = f"Tessarin on {HOST}-2"
        check_link("the instance named from avahi-daemon's new host name", expected_txt(token),
                   timeout=15, name=renamed)
        seen, _ = resolved(fleet)
        check_equal(sorted(seen), [renamed], "the instance under that name alone")
    finally:
        rival.stop()
        device.avahi.stop()
        device.avahi.start()
    check_link("the instance back under its own host name", expected_txt(token), timeout=15)


@driver.case
def case_txt_pacing():
    """A burst of changes: at most one TXT update a second, the last with the newest token."""
    with Monitor(device.bus.address, "type='method_call',member='UpdateServiceTxt'") as monitor:
        with Client(driver.args.client, device.bus.address) as client:
            start = time.monotonic()
            for n in range(12):
                client.register([api(f"burst-{n}", "1.0")])
                time.sleep(0.25)
            newest = token_of(device.answer())
            check_link("the newest token on the link after the burst", expected_txt(newest))
            burst = time.monotonic() - start
            time.sleep(1.2)
            text = monitor.text()
        stamps = [float(s) for s in re.findall(r"^method call time=([0-9.]+) .*"
                                               r"member=UpdateServiceTxt$", text, re.M)]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        print(f"{len(stamps)} TXT updates over {burst:.1f} s of changes; gaps "
              + ", ".join(f"{g:.2f}" for g in gaps))
        check(len(stamps) >= 2, "the burst made TXT updates", ">= 2", len(stamps), text[-2000:])
        check(len(stamps) <= burst + 2, "at most one TXT update a second",
              f"<= {burst + 2:.0f}", len(stamps))
        check(all(g >= 0.95 for g in gaps), "a second at least between TXT updates", ">= 0.95",
              gaps)
    withdrawn = token_of(device.answer())
    check_link("the token after the burst's withdrawal", expected_txt(withdrawn))


@driver.case
def case_collision():
    """Another host announcing the instance's name first: the announcer, started after it,
    takes the name avahi-daemon gives as the alternative, and announces its token there."""
    token = token_of(device.answer())
    device.stop_announce()
    fleet.wait_gone([INSTANCE])
    rival_ns = fleet.add_namespace("r", 1)
    rival = AvahiDaemon(os.path.join(device.folder, "rival"), "rival", netns=rival_ns)
    rival.add_service("rival.service", f"""<?xml version="1.0" standalone="no"?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group><name>{INSTANCE}</name>
<service><type>{SERVICE_TYPE}</type><port>80</port><txt-record>rival=1</txt-record></service>
</service-group>
""")
    rival.start()
    try:
        check_link("the rival holds the name", ["rival=1"], timeout=15)
        device.start_announce()
        renamed = INSTANCE + " #2"
        check_link("the announcer renamed as avahi-daemon says", expected_txt(token),
                   timeout=15, name=renamed)
        seen, counts = resolved(fleet)
        check_equal((seen.get(INSTANCE), counts), (["rival=1"], {INSTANCE: 1, renamed: 1}),
                    "the rival keeps its name; each instance once")
        check(f'"{renamed}"' in device.log(), "the renaming is logged", renamed, device.log())
    finally:
        rival.stop()


def run_all(cases):
    global fleet, device
    with running_fleet(driver.args.build_dir, "tessarin-announce.") as fleet:
        device = Device(fleet, os.path.join(fleet.folder, "device"))
        try:
            if any(case.name == "registry_later" for case in cases):
                device.bus.set_activation(False)
            device.start_announce()
            for case in cases:
                case.run()
        finally:
            device.stop()


driver.run_together = run_all

if __name__ == "__main__":
    sys.exit(driver.main())
