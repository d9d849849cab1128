#!/usr/bin/env python3
"""The site DNS part of tessarin-announce (through tessarin-test-site-dns, which runs it in an
event loop) against a real knotd: in a network namespace of the test's own, whose dummy
interface holds the addresses the device publishes, with knotd on its 127.0.0.1 (as root;
skipped otherwise). Each device's TSIG key may change only its own names (knot's ACL); the
zone holds another device, dev1, from the start.

Cases: an update accepted and seen by kdig (PTR, SRV, TXT, A, AAAA, TTL), a TXT change and an
address change seen on the next query, the withdrawal leaving dev1's PTR; a wrong secret and
an unknown key refused with the records unchanged; a name outside the key's ACL refused; the
server gone, silent, then back: registered again without a restart, each cause logged once;
the ACL holding a key off another device's SRV, while the shared PTR set lets it delete
another device's PTR record. Figures: the time from set_service to the record in kdig's
answer."""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from tests.support.fleet import delete_netns
from tests.support.knot import ALGORITHM, Knot, key_file_text, new_secret
from tests.support.process import emulator_argv, terminate, wait_for
from tests.support.runner import Driver, skip
from tests.support.tally import check, check_equal

driver = Driver(__doc__)
driver.add_argument("--client", required=True, help="the built tessarin-test-site-dns")

ZONE = "site.test"
SERVICE = f"_tessarin._tcp.{ZONE}"
INSTANCE = "Tessarin on dev0"
# Names as knot's ACL and kdig write them: presentation form, \032 for a space.
INSTANCE_NAME = f"Tessarin\\032on\\032dev0.{SERVICE}"
DEV1_INSTANCE_NAME = f"Tessarin\\032on\\032dev1.{SERVICE}"
TTL = 60
ADDRESS4, ADDRESS6, ADDRESS4_MORE = "192.0.2.10", "2001:db8::10", "192.0.2.11"
DEV1_RECORDS = [
    f"_tessarin._tcp PTR {DEV1_INSTANCE_NAME}.",
    f"{DEV1_INSTANCE_NAME}. SRV 0 0 80 dev1",
    f'{DEV1_INSTANCE_NAME}. TXT "txtvers=1" "token=dev1"',
    "dev1 A 192.0.2.21",
]
DEV1_SRV = ["0 0 80 dev1.site.test."]


def ip(*args, ns=None):
    argv = ["ip"] + (["-n", ns] if ns else []) + list(args)
    subprocess.run(argv, check=True, capture_output=True, text=True)


def lower(names):
    """knotd keeps the names in a record's data in lower case."""
    return sorted(n.lower() for n in names)


class Site:
    """The namespace, its interface's addresses, knotd with dev0's and dev1's keys, and the
    key files; stop() ends and deletes all of it."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tessarin-site-dns-")
        self.ns = f"tsdns-{os.getpid()}"
        self.knot = None
        self.devices = []

    def start(self):
        delete_netns(self.ns)
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        ip("link", "set", "lo", "up", ns=self.ns)
        # A veth pair with both ends inside: the kernel here may lack the dummy device.
        ip("link", "add", "site0", "type", "veth", "peer", "name", "site1", ns=self.ns)
        ip("link", "set", "site0", "up", ns=self.ns)
        ip("link", "set", "site1", "up", ns=self.ns)
        ip("addr", "add", ADDRESS4 + "/24", "dev", "site0", ns=self.ns)
        ip("addr", "add", ADDRESS6 + "/64", "dev", "site0", "nodad", ns=self.ns)
        self.secrets = {"dev0": new_secret(), "dev1": new_secret()}
        self.knot = Knot(os.path.join(self.folder, "knot"), ZONE, netns=self.ns,
                         keys=self.secrets, ttl=TTL, records=DEV1_RECORDS,
                         updates={"dev0": [INSTANCE_NAME + ".", f"dev0.{ZONE}.", SERVICE + "."],
                                  "dev1": [DEV1_INSTANCE_NAME + ".", f"dev1.{ZONE}.",
                                           SERVICE + "."]})
        self.knot.start()

    def key_file(self, name, secret, mode=0o600):
        path = os.path.join(self.folder, f"{name}-{len(os.listdir(self.folder))}.key")
        with open(path, "w", encoding="utf-8") as f:
            f.write(key_file_text(name, secret))
        os.chmod(path, mode)
        return path

    def device(self, key_name="dev0", secret=None, host="dev0"):
        d = Device(self, self.key_file(key_name, secret or self.secrets[key_name]), host)
        self.devices.append(d)
        return d

    def query(self, name, rtype):
        return self.knot.query(name, rtype)

    def ttls(self, name, rtype):
        p = subprocess.run(self.knot.dig_argv("+tcp", "+noall", "+answer", name, rtype),
                           capture_output=True, text=True, timeout=30)
        return sorted({int(line.split()[1]) for line in p.stdout.splitlines() if line.strip()})

    def nsupdate(self, key_name, commands):
        """knsupdate with the key given as -y (it does not read tsig-keygen's files)."""
        text = f"server 127.0.0.1 {self.knot.port}\nzone {ZONE}.\n" + "\n".join(commands) + \
            "\nsend\n"
        argv = ["ip", "netns", "exec", self.ns, "knsupdate", "-y",
                f"{ALGORITHM}:{key_name}:{self.secrets[key_name]}"]
        return subprocess.run(argv, input=text, capture_output=True, text=True, timeout=30)

    def stop(self):
        for d in self.devices:
            d.stop()
        if self.knot:
            self.knot.stop()
        delete_netns(self.ns)
        shutil.rmtree(self.folder, ignore_errors=True)


class Device:
    """tessarin-test-site-dns in the site's namespace, its log in a file."""

    def __init__(self, site, key_file, host):
        self.log_path = os.path.join(site.folder, f"device-{len(site.devices)}.log")
        self.log_file = open(self.log_path, "wb")
        argv = ["ip", "netns", "exec", site.ns] + emulator_argv() + [
            driver.args.client, "--domain", ZONE, "--server", "127.0.0.1",
            "--port", str(site.knot.port), "--key", key_file, "--host", host,
            "--ttl", str(TTL)]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log_file)
        self.expect("started")

    def expect(self, answer, timeout=20):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline().decode().strip() if ready else "(nothing)"
        if line != answer:
            raise RuntimeError(f"expected {answer!r} from the client, got {line!r}:\n"
                               + self.log())

    def set_service(self, instance=INSTANCE, port=8080, txt=("txtvers=1", "token=1")):
        line = "\t".join([instance, str(port)] + list(txt))
        self.process.stdin.write(f"service {line}\n".encode())
        self.process.stdin.flush()
        self.expect("set")

    def withdraw(self, timeout_ms=2000):
        self.process.stdin.write(f"withdraw {timeout_ms}\n".encode())
        self.process.stdin.flush()
        self.expect("withdrawn", timeout=timeout_ms / 1000 + 10)
        self.process.wait(timeout=10)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def lines(self, text):
        return [line for line in self.log().splitlines() if text in line]

    def wait_log(self, text, count=1, timeout=20):
        wait_for(lambda: len(self.lines(text)) >= count, timeout,
                 f"{count} log line(s) with {text!r}:\n{self.log()}")

    def stop(self):
        terminate(self.process)
        self.log_file.close()


def site_case(fn):
    """A case with a site of its own, as root only."""
    def run():
        if os.geteuid() != 0:
            skip("needs root for a network namespace")
        site = Site()
        try:
            site.start()
            fn(site)
        except (RuntimeError, subprocess.SubprocessError) as e:
            check(False, fn.__name__ + " ran to its end", detail=str(e))
        finally:
            site.stop()
    run.__name__ = fn.__name__
    return driver.case(run)


def visible_after(site, predicate, timeout=10):
    """Milliseconds until predicate() held, asking kdig again and again; None at the timeout."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if predicate():
            return round((time.monotonic() - start) * 1000)
        time.sleep(0.005)
    return None


@site_case
def case_registered(site):
    d = site.device()
    d.set_service()
    ms = visible_after(site, lambda: site.query(INSTANCE_NAME, "SRV"))
    check(ms is not None, "the SRV is in kdig's answer", detail=f"set_service to visible: {ms} ms")
    print(f"figure: set_service to the SRV in kdig's answer: {ms} ms")
    check_equal(lower(site.query(SERVICE, "PTR")),
                lower([DEV1_INSTANCE_NAME + ".", INSTANCE_NAME + "."]),
                "the PTR set: dev1's record and dev0's")
    check_equal(site.query(INSTANCE_NAME, "SRV"), [f"0 0 8080 dev0.{ZONE}."], "dev0's SRV")
    check_equal(site.query(INSTANCE_NAME, "TXT"), ['"txtvers=1" "token=1"'], "dev0's TXT")
    check_equal(site.query(f"dev0.{ZONE}", "A"), [ADDRESS4], "the host's A: its interface's")
    check_equal(site.query(f"dev0.{ZONE}", "AAAA"), [ADDRESS6], "the host's AAAA")
    for name, rtype in [(INSTANCE_NAME, "SRV"), (INSTANCE_NAME, "TXT"), (f"dev0.{ZONE}", "A")]:
        check_equal(site.ttls(name, rtype), [TTL], f"the {rtype}'s TTL is the configured one")
    check_equal(len(d.lines("registered in DNS as")), 1, "registered, logged once")

    d.set_service(txt=("txtvers=1", "token=2"))
    ms = visible_after(site, lambda: site.query(INSTANCE_NAME, "TXT") ==
                       ['"txtvers=1" "token=2"'])
    check(ms is not None, "the new TXT on the next query", detail=f"{ms} ms")
    print(f"figure: set_service to the new TXT in kdig's answer: {ms} ms")

    ip("addr", "add", ADDRESS4_MORE + "/24", "dev", "site0", ns=site.ns)
    ms = visible_after(site, lambda: sorted(site.query(f"dev0.{ZONE}", "A")) ==
                       [ADDRESS4, ADDRESS4_MORE])
    check(ms is not None, "an address added is in the next A set",
          detail=f"{ms} ms after ip addr add (the watch settles for 500 ms)")
    check_equal(len(d.lines("registered in DNS as")), 1, "refreshes are not logged")
    check_equal(d.lines("cannot"), [], "no failure logged")

    d.withdraw()
    check_equal(d.lines("withdrawn from DNS"),
                [f"tessarin-test-site-dns: withdrawn from DNS: {INSTANCE_NAME}."],
                "the withdrawal logged")
    check_equal(lower(site.query(SERVICE, "PTR")), lower([DEV1_INSTANCE_NAME + "."]),
                "withdrawn: dev0's PTR record gone, dev1's kept")
    for name, rtype in [(INSTANCE_NAME, "SRV"), (INSTANCE_NAME, "TXT"), (f"dev0.{ZONE}", "A"),
                        (f"dev0.{ZONE}", "AAAA")]:
        check_equal(site.query(name, rtype), [], f"withdrawn: no {rtype} at {name}")
    check_equal(site.query(DEV1_INSTANCE_NAME, "SRV"), DEV1_SRV, "dev1's SRV kept")


@site_case
def case_wrong_key(site):
    zone_before = {rtype: site.query(n, rtype) for n, rtype in
                   [(SERVICE, "PTR"), (DEV1_INSTANCE_NAME, "SRV"), (f"dev1.{ZONE}", "A")]}
    wrong = site.device(secret=new_secret())
    stranger = Device(site, site.key_file("dev9", new_secret()), "dev0")
    site.devices.append(stranger)
    wrong.set_service()
    stranger.set_service()
    wrong.wait_log("cannot register in DNS")
    stranger.wait_log("cannot register in DNS")
    # Tried again after 1 s and 2 s: three attempts each, one line each.
    time.sleep(3.5)
    check_equal(len(wrong.lines("cannot register in DNS")), 1, "a wrong secret: logged once")
    check("BADSIG" in wrong.log() or "BADKEY" in wrong.log(),
          "a wrong secret: the cause named", detail=wrong.log())
    check_equal(len(stranger.lines("cannot register in DNS")), 1, "an unknown key: logged once")
    check("BADKEY" in stranger.log(), "an unknown key: BADKEY", detail=stranger.log())
    check_equal(len(wrong.lines("registered in DNS as")), 0, "never registered")
    for (n, rtype), before in zip([(SERVICE, "PTR"), (DEV1_INSTANCE_NAME, "SRV"),
                                   (f"dev1.{ZONE}", "A")], zone_before.values()):
        check_equal(site.query(n, rtype), before, f"the zone's {rtype} at {n} unchanged")
    check_equal(site.query(INSTANCE_NAME, "SRV"), [], "no SRV of dev0")
    check_equal(site.query(f"dev0.{ZONE}", "A"), [], "no A of dev0")
    attempts = site.knot.log().count("BADSIG") + site.knot.log().count("BADKEY") + \
        site.knot.log().count("denied")
    check(attempts >= 4, "tried again meanwhile (knotd's log)", detail=f"{attempts} refusals")


@site_case
def case_name_outside_acl(site):
    d = site.device()
    d.set_service(instance="Intruder")
    d.wait_log("cannot register in DNS")
    check("not allowed these names (BADKEY)" in d.log(), "refused, with knot's BADKEY",
          detail=d.log())
    check_equal(site.query(f"Intruder.{SERVICE}", "SRV"), [], "no SRV for the name")
    check_equal(lower(site.query(SERVICE, "PTR")), lower([DEV1_INSTANCE_NAME + "."]),
                "no PTR for the name")
    # Back to its own name: the refused one is not in the update, which takes.
    d.set_service()
    d.wait_log("registered in DNS as", timeout=10)
    check_equal(site.query(INSTANCE_NAME, "SRV"), [f"0 0 8080 dev0.{ZONE}."],
                "its own name registered after the refusal")


@site_case
def case_server_away(site):
    d = site.device()
    d.set_service()
    d.wait_log("registered in DNS as")
    site.knot.stop()
    d.set_service(txt=("txtvers=1", "token=3"))
    d.wait_log("nothing listens on the server's port")
    # A server that takes the datagrams and never answers, for a while.
    silent = subprocess.Popen(
        ["ip", "netns", "exec", site.ns, sys.executable, "-c",
         "import socket, time\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         f"s.bind(('127.0.0.1', {site.knot.port}))\n"
         "while True: s.recv(65536)\n"])
    try:
        d.wait_log("no answer", timeout=20)
        time.sleep(3)
    finally:
        terminate(silent)
    site.knot.start()
    d.wait_log("registered in DNS as", count=2, timeout=40)
    check_equal(site.query(INSTANCE_NAME, "TXT"), ['"txtvers=1" "token=3"'],
                "back: the TXT set while it was away")
    check_equal(len(d.lines("nothing listens on the server's port")), 1,
                "port unreachable: logged once")
    check_equal(len(d.lines("no answer")), 1, "no answer: logged once")
    check_equal(len(d.lines("registered in DNS as")), 2, "the recovery logged once")
    check(d.process.poll() is None, "the same process throughout")


@site_case
def case_acl_and_the_shared_ptr(site):
    d = site.device()
    d.set_service()
    d.wait_log("registered in DNS as")
    p = site.nsupdate("dev0", [f"update delete {DEV1_INSTANCE_NAME}. SRV"])
    check(p.returncode != 0, "dev0's key may not delete dev1's SRV", detail=p.stdout + p.stderr)
    check_equal(site.query(DEV1_INSTANCE_NAME, "SRV"), DEV1_SRV, "dev1's SRV unchanged")
    # The PTR set's owner is in every key's ACL, so one device's key can remove another's
    # record from it: the operator's docs say so.
    p = site.nsupdate("dev0", [f"update delete {SERVICE}. PTR {DEV1_INSTANCE_NAME}."])
    check(p.returncode == 0, "dev0's key deletes dev1's PTR record", detail=p.stdout + p.stderr)
    check_equal(lower(site.query(SERVICE, "PTR")), lower([INSTANCE_NAME + "."]),
                "dev1's PTR record gone, dev0's kept")


if __name__ == "__main__":
    sys.exit(driver.main())
