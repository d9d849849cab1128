"""knotd as the site's authoritative DNS server for one zone, with its configuration, zone
file, journal and log in a folder of the test's own: on 127.0.0.1 of this namespace, or on
an address of a network namespace of the tests. Dynamic updates are refused unless signed
with one of its TSIG keys, each limited to the names it is given (or the whole zone).

knotd binds with SO_REUSEPORT: a stale one on the same address and port would silently take
part of the queries, so give each server a port of its own (tests.support.ports) or a
namespace. The zone file is read once at start; updates live in the journal, never written
back, so a restart (stop, then start) keeps them, as the site's server would."""

import base64
import os
import subprocess
import time

from tests.support.folders import world_readable_dir
from tests.support.process import terminate

ALGORITHM = "hmac-sha256"


def new_secret():
    return base64.b64encode(os.urandom(32)).decode()


def key_file_text(name, secret, algorithm=ALGORITHM):
    """A TSIG key as tsig-keygen writes it, which nsupdate, knsupdate and the device read."""
    return f'key "{name}" {{\n\talgorithm {algorithm};\n\tsecret "{secret}";\n}};\n'


def quoted(text):
    """A name or path in double quotes: knot reads what is between them as it stands, so a DNS
    name keeps its presentation form (\\032 for a space)."""
    return '"' + text + '"'


class Knot:
    """The server for zone (as "site.test") at address:port. keys, {name: secret}, names of
    letters, digits and hyphens; updates, {key name: [owner names it may change]} (absolute,
    in presentation form) or {key name: None} for any name of the zone; records, zone file
    lines besides the SOA and NS; ttl, the zone's default TTL."""

    def __init__(self, folder, zone, address="127.0.0.1", port=53, netns=None, keys=None,
                 updates=None, records=(), ttl=60):
        self.folder = world_readable_dir(folder)
        self.zone = zone.rstrip(".")
        self.address = address
        self.port = port
        self.netns = netns
        self.keys = dict(keys or {})
        self.updates = dict(updates or {})
        self.records = list(records)
        self.ttl = ttl
        self.log_path = os.path.join(self.folder, "knotd.log")
        self.process = None
        self._written = False

    def _config(self):
        lines = [
            "server:",
            f"    listen: {self.address}@{self.port}",
            f"    rundir: {quoted(self.folder)}",
            "    user: root",
            "database:",
            f"    storage: {quoted(os.path.join(self.folder, 'db'))}",
            # At debug, it says which ACL and key allowed or denied each update.
            "log:",
            "  - target: stderr",
            "    any: debug",
        ]
        if self.keys:
            lines.append("key:")
            for name, secret in self.keys.items():
                lines += [f"  - id: {name}", f"    algorithm: {ALGORITHM}",
                          f"    secret: {quoted(secret)}"]
        if self.updates:
            lines.append("acl:")
            for i, (name, owners) in enumerate(self.updates.items()):
                lines += [f"  - id: update{i}", f"    key: {name}", "    action: update"]
                if owners is not None:
                    lines += ["    update-owner: name", "    update-owner-match: equal",
                              "    update-owner-name: [" + ", ".join(quoted(o) for o in owners)
                              + "]"]
        lines += [
            "zone:",
            f"  - domain: {self.zone}.",
            f"    storage: {quoted(self.folder)}",
            "    file: zone",
            "    zonefile-sync: -1",
            "    zonefile-load: whole",
            "    journal-content: changes",
            "    serial-policy: increment",
        ]
        if self.updates:
            lines.append("    acl: [" + ", ".join(f"update{i}" for i in range(len(self.updates)))
                         + "]")
        return "\n".join(lines) + "\n"

    def _zone_file(self):
        head = [f"$ORIGIN {self.zone}.", f"$TTL {self.ttl}",
                f"@ SOA ns hostmaster 1 60 60 600 {self.ttl}", "@ NS ns",
                f"ns {'AAAA' if ':' in self.address else 'A'} {self.address}"]
        return "\n".join(head + self.records) + "\n"

    def start(self, timeout=10):
        if not self._written:
            with open(os.path.join(self.folder, "knot.conf"), "w", encoding="utf-8") as f:
                f.write(self._config())
            with open(os.path.join(self.folder, "zone"), "w", encoding="utf-8") as f:
                f.write(self._zone_file())
            os.makedirs(os.path.join(self.folder, "db"), exist_ok=True)
            self._written = True
        argv = ["knotd", "-c", os.path.join(self.folder, "knot.conf")]
        if self.netns:
            argv = ["ip", "netns", "exec", self.netns] + argv
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while not self.query(self.zone, "SOA"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("knotd did not start:\n" + self.log())
            time.sleep(0.05)
        return self

    def stop(self):
        if self.process:
            terminate(self.process)
            self.process = None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def dig_argv(self, *args):
        """kdig asking this server, in its namespace."""
        argv = ["kdig", f"@{self.address}", "-p", str(self.port), "+time=2", "+retry=0"]
        argv += list(args)
        return (["ip", "netns", "exec", self.netns] if self.netns else []) + argv

    def query(self, name, rtype):
        """The records' data (kdig +short), one string each; [] when none or no answer."""
        p = subprocess.run(self.dig_argv("+short", "+tcp", name, rtype), capture_output=True,
                           text=True, timeout=30)
        return p.stdout.splitlines() if p.returncode == 0 else []
