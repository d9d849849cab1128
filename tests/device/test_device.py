#!/usr/bin/env python3
"""The release packages installed into a Debian 12 system booted with systemd as PID 1 (a
container), and everything they ship exercised there: the install, its users, the registry
started by D-Bus activation under its unit's sandbox and every path it runs there, each web
server from its shipped configuration as the manual pages say to enable it, the CGI's log
lines in the journal, tessarin-publish as a service, the units' exposure, a restart of the
system, an upgrade in place and the purge; then the field upgrade from the previous release
(0.1.0), to the other build of the CGI and back, down to 0.1.0 and up again, and the install
once more with dbus-broker as the system bus.

    test_device.py --image ROOT --packages DIR --other DIR --previous DIR --folder DIR
                   [NAME ...]

Requests come from this side through the container's network namespace, to its loopback."""

import json
import os
import re
import subprocess
import sys
import threading
import time
import traceback

from tests.device.system import System
from tests.support import SOURCE_DIR, examples
from tests.support.names import (BUS_NAME, INTERFACE, OBJECT_PATH, REGISTER,
                                  REGISTRATION_INTERFACE, URL_PATH)
from tests.support.process import wait_for
from tests.support.replies import CONTENT_TYPE, api_list, versions
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

ADMIN = "/etc/tessarin/apis.d"
EXAMPLES = "/usr/share/doc/tessarin-registry/examples/apis.d"
GSV = b'{"method": "getSupportedVersions", "context": "s"}'
GET_ALL = b'{"method": "getApiList", "apiVersion": "1.1"}'
GLOB = b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-*", "version": "2"}}'
# Our test's own unit for BusyBox httpd, which the package documents but does not ship.
BUSYBOX_UNIT = """[Unit]
Description=BusyBox httpd serving the API-discovery CGI
[Service]
ExecStart=/bin/busybox httpd -f -p 127.0.0.1:8083 -c /etc/tessarin/busybox-httpd.conf -u www-data
[Install]
WantedBy=multi-user.target
"""
# Each web server: its port, the CGI's path on it, its units, and where the CGI's standard
# error goes: lighttpd and BusyBox pass on their own, the journal, which has the system
# log's copy already; Apache and fcgiwrap (-f) put it in the server's error log.
SERVERS = {
    "lighttpd": dict(port=80, path=URL_PATH, units=["lighttpd"], error_log=None),
    "apache": dict(port=8081, path=URL_PATH, units=["apache2"],
                   error_log="/var/log/apache2/error.log"),
    "nginx": dict(port=8082, path=URL_PATH, units=["nginx", "tessarin-fcgiwrap.socket"],
                  error_log="/var/log/nginx/error.log"),
    "busybox": dict(port=8083, path="/cgi-bin" + URL_PATH, units=["busybox-httpd"],
                    error_log=None),
}

driver = Driver(__doc__)


def our_packages():
    """The names of the packages given, sorted."""
    return sorted(subprocess.run(["dpkg-deb", "-f", os.path.join(driver.args.packages, n),
                                  "Package"], capture_output=True, text=True,
                                 check=True).stdout.strip()
                  for n in os.listdir(driver.args.packages))


def expected_reply(line):
    return (line + "\n").encode("utf-8")


def post(s, server, body):
    """(status, content type, body) of a POST to the CGI through server, from this side."""
    conf = SERVERS[server]
    p = s.host_side(["curl", "-sS", "--max-time", "30", "-o", "-", "-w",
                     "\n%{http_code} %{content_type}", "-H", "Content-Type: application/json",
                     "--data-binary", "@-", f"http://127.0.0.1:{conf['port']}{conf['path']}"],
                    input=body, timeout=40)
    if p.returncode != 0:
        return (None, None, p.stderr)
    payload, _, trailer = p.stdout.rpartition(b"\n")
    status, _, ctype = trailer.decode().partition(" ")
    return (int(status), ctype, payload)


def registry_state(s):
    return s.show("tessarin-registry.service", "ActiveState", "MainPID", "NRestarts", "Result",
                  "ExecMainStatus", "ExecMainCode")


def get_api_list(s, id_="", version=""):
    out = s.out(f"busctl --json=short call {BUS_NAME} {OBJECT_PATH} {INTERFACE} GetApiList "
                f"ss '{id_}' '{version}'")
    return json.loads(out)["data"][0]


def registry_lines(s, cursor):
    """(priority, message) of the registry's journal lines after cursor."""
    return [(int(e["PRIORITY"]), e["MESSAGE"]) for e in
            s.journal(cursor, _SYSTEMD_UNIT="tessarin-registry.service",
                      SYSLOG_IDENTIFIER="tessarin-registry")]


def wait_line(s, cursor, pattern, timeout=10):
    """The first registry line after cursor that matches pattern, waited for."""
    found = []

    def seen():
        found[:] = [line for line in registry_lines(s, cursor) if re.search(pattern, line[1])]
        return bool(found)
    try:
        wait_for(seen, timeout, f"a registry line matching {pattern!r}")
    except RuntimeError:
        return None
    return found[0]


def resident_kib(s, pid):
    text = s.out(f"cat /proc/{pid}/status")
    return int(re.search(r"^VmRSS:\s+(\d+)", text, re.M).group(1))


def descriptor(apis):
    return json.dumps({"apis": apis})


def api(id_, version="1.0", text="Text"):
    return {"id": id_, "version": version, "name": text, "status": text, "docLink": text}


# The cases, in order: each builds on the system the ones before left.

def case_install(s):
    """As an image builder does: the packages and every web server with apt-get, services
    not started while it installs."""
    debs = " ".join(f"/srv/packages/{n}" for n in sorted(os.listdir(driver.args.packages)))
    s.write("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", mode="755")
    p = s.run("apt-get install -y -q --no-install-recommends " + debs +
              " lighttpd apache2 nginx-light fcgiwrap busybox", timeout=600)
    s.out("rm /usr/sbin/policy-rc.d")
    check_equal(p.returncode, 0, "install: apt-get installs the packages and the web servers")
    if p.returncode != 0:
        print(p.stdout[-3000:], p.stderr[-3000:])
    names = " ".join(our_packages())
    status = s.out(f"dpkg-query -W -f='${{Package}} ${{Status}}\\n' {names}")
    check_equal(status.splitlines(), [f"{n} install ok installed" for n in our_packages()],
                "install: our packages are installed")


def case_sysusers(s):
    user = s.out("getent passwd tessarin-registry").strip().split(":")
    group = s.out("getent group tessarin-publish").strip().split(":")
    check(len(user) == 7 and int(user[2]) < 1000
          and user[6] in ("/usr/sbin/nologin", "/sbin/nologin"),
          "sysusers: tessarin-registry is a system user with no login", None, user)
    check(len(group) == 4 and int(group[2]) < 1000, "sysusers: tessarin-publish is a system group",
          None, group)


def no_failed_unit(s, what):
    failed = s.out("systemctl --failed --no-legend --plain").strip()
    check_equal(failed, "", what + ": systemctl lists no failed unit")


def case_enable_servers(s):
    """Each server as its manual page says, on a port of its own so that all four run."""
    s.out("lighty-enable-mod tessarin")
    s.out("a2enmod -q cgid reqtimeout && a2enconf -q tessarin")
    s.out("sed -i 's/^Listen 80$/Listen 8081/' /etc/apache2/ports.conf && "
          "sed -i 's/<VirtualHost \\*:80>/<VirtualHost *:8081>/' "
          "/etc/apache2/sites-available/000-default.conf")
    s.out("sed -i -e 's/listen 80 default_server;/listen 8082 default_server;/' "
          "-e '/listen \\[::\\]:80/d' "
          "-e 's|^\\(\\s*server_name _;\\)|\\1\\n\\tinclude snippets/tessarin.con[f];|' "
          "/etc/nginx/sites-available/default")
    s.out("systemctl enable --now tessarin-fcgiwrap.socket")
    s.write("/etc/systemd/system/busybox-httpd.service", BUSYBOX_UNIT)
    s.out("systemctl daemon-reload && systemctl enable -q lighttpd apache2 nginx busybox-httpd")
    p = s.run("systemctl restart lighttpd apache2 nginx busybox-httpd")
    check_equal((p.returncode, p.stderr), (0, ""), "servers: all four start")
    for name, conf in SERVERS.items():
        for unit in conf["units"]:
            check_equal(s.show(unit, "ActiveState")["ActiveState"], "active",
                        f"servers: {name}: {unit} is active")
    check_equal(s.show("tessarin-fcgiwrap.service", "ActiveState")["ActiveState"], "inactive",
                "servers: fcgiwrap waits for its socket's first connection")
    wait_served(s)
    no_failed_unit(s, "servers")


def case_activation(s):
    """The first getApiList, through lighttpd, starts the registry by D-Bus activation
    through its unit."""
    check_equal(registry_state(s)["ActiveState"], "inactive",
                "activation: no registry before the first getApiList")
    cursor = s.cursor()
    status, ctype, body = post(s, "lighttpd", GET_ALL)
    check_equal((status, ctype, body),
                (200, CONTENT_TYPE, expected_reply(api_list(examples.entries(*examples.VENDOR)))),
                "activation: the first getApiList answers the vendor's APIs")
    state = registry_state(s)
    check_equal(state["ActiveState"], "active", "activation: the registry runs")
    bus = [e["MESSAGE"] for e in s.journal(cursor, _SYSTEMD_UNIT="dbus.service")]
    want = (f"Activating via systemd: service name='{BUS_NAME}' "
            "unit='tessarin-registry.service'")
    check(any(want in m for m in bus), "activation: the bus handed the start to the unit", want,
          bus)
    line = wait_line(s, cursor, r"^start: ")
    check_equal(line, (6, "start: 1 API(s) from 1 descriptor file(s), 0 fault(s)"),
                "activation: the registry's start line, at priority info")


STATIC_SERVICE = "/etc/avahi/services/tessarin.service"


def case_announcer(s):
    """The announcer, enabled by its package, runs from the boot on, without avahi-daemon (the
    system has none) and without the site's DNS (not configured); the static service file is
    moved where avahi-daemon does not read it, so that the instance is not announced twice."""
    check_equal(s.show("tessarin-announce.service", "ActiveState", "NRestarts"),
                {"ActiveState": "active", "NRestarts": "0"}, "announcer: it runs, never restarted")
    user = s.out("stat -c %U /proc/$(systemctl show -p MainPID --value tessarin-announce)")
    check_equal(user.strip(), "tessarin-announce", "announcer: as its own user")
    moved = s.run(f"test ! -e {STATIC_SERVICE} && test -f {STATIC_SERVICE}.announced")
    check(moved.returncode == 0, "announcer: the static service file is moved aside",
          detail=s.out("ls -a /etc/avahi/services; dpkg-divert --list '/etc/avahi/*'"))
    check_equal(s.out(f"dpkg-divert --listpackage {STATIC_SERVICE}").strip(), "tessarin-announce",
                "announcer: by its package's diversion")


def case_sandbox(s):
    pid = int(registry_state(s)["MainPID"])
    status = s.out(f"cat /proc/{pid}/status")
    fields = dict(re.findall(r"^(\w+):\s*(.*)$", status, re.M))
    uid = s.out("id -u tessarin-registry").strip()
    check_equal(fields["Uid"].split(), [uid] * 4, "sandbox: runs as tessarin-registry")
    check_equal((fields["NoNewPrivs"], fields["Seccomp"]), ("1", "2"),
                "sandbox: no new privileges, a seccomp filter")
    check_equal({fields[c] for c in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")},
                {"0000000000000000"}, "sandbox: no capabilities, none in its bounding set")
    ns = s.out(f"readlink /proc/1/ns/net /proc/{pid}/ns/net").split()
    check(ns[0] != ns[1], "sandbox: a network namespace of its own", None, ns)
    root_opts = s.out(f"findmnt -N {pid} -n -o OPTIONS /").split(",")
    check("ro" in root_opts, "sandbox: the root is read-only", "ro", root_opts)
    its_root = f"/proc/{pid}/root"
    seen = s.run(f"cd {its_root}/proc && test -d {pid} && test ! -e meminfo")
    check(seen.returncode == 0, "sandbox: its /proc holds processes only, its own among them")
    check_equal(s.show("tessarin-registry.service", "MemoryMax")["MemoryMax"], str(64 << 20),
                "sandbox: MemoryMax is set (enforced only where a memory controller is)")


def case_registry_paths(s):
    """Every path of the registry, run inside its sandbox."""
    cursor = s.cursor()
    pid = int(registry_state(s)["MainPID"])
    fresh = resident_kib(s, pid)
    s.out(f"cp {EXAMPLES}/*.json {ADMIN}/")
    line = wait_line(s, cursor, r"^folders changed: ")
    count = len(examples.entries())
    check_equal(line, (6, f"folders changed: {count} API(s) from 3 descriptor file(s), 0 fault(s)"),
                "paths: a new file reloads through inotify")
    check_equal(post(s, "lighttpd", GET_ALL)[2], expected_reply(api_list(examples.entries())),
                "paths: the full listing")
    check_equal(post(s, "lighttpd", GLOB)[2],
                expected_reply(api_list([examples.entry("light-control", "2.0")])),
                "paths: a glob and a major version")

    cursor = s.cursor()
    p = s.run("systemctl reload tessarin-registry")
    check_equal((p.returncode, p.stderr), (0, ""), "paths: systemctl reload")
    check_equal(wait_line(s, cursor, r"^reload on SIGHUP: "),
                (6, f"reload on SIGHUP: {count} API(s) from 3 descriptor file(s), 0 fault(s)"),
                "paths: the reload on SIGHUP")

    cursor = s.cursor()
    s.write(f"{ADMIN}/zz-broken.json", "{")
    line = wait_line(s, cursor, r"zz-broken\.json: ")
    check(line is not None and line[0] == 4, "paths: a broken file is logged with its path, at "
          "priority warning", None, line)
    check_equal(len(get_api_list(s)), count, "paths: the broken file leaves the others served")
    s.out(f"rm {ADMIN}/zz-broken.json")

    cursor = s.cursor()
    s.out("mkdir -p /run/publish-test")
    s.write("/run/publish-test/apis.json", descriptor([api("published")]))
    p = s.run("systemd-run -q --unit=publish-test -p Type=notify "
              "/usr/bin/tessarin-publish /run/publish-test/apis.json", timeout=60)
    check_equal(p.returncode, 0, "paths: a publisher registers and is ready")
    check_equal([a["id"] for a in get_api_list(s, "published")], ["published"],
                "paths: its API is listed")
    s.out("systemctl stop publish-test")
    # Stopped, it unregisters; killed, its connection leaving the bus withdraws the APIs.
    for how, why in (("stop", "unregistered"), ("kill -s KILL", "the connection left the bus")):
        cursor = s.cursor()
        s.run("systemd-run -q --unit=publish-test -p Type=notify "
              "/usr/bin/tessarin-publish /run/publish-test/apis.json", timeout=60)
        s.out(f"systemctl {how} publish-test; systemctl reset-failed publish-test 2>/dev/null;"
              " true")
        check(wait_line(s, cursor, rf": 1 API\(s\) withdrawn: {why}$") is not None,
              f"paths: the publisher leaving ({how}) withdraws its API: {why}")
        check_equal(get_api_list(s, "published"), [], f"paths: its API is gone ({how})")

    # The answer's bound: four files of 300 large APIs fit in 4 MiB, a fifth is a fault.
    s.out(f"rm {ADMIN}/*.json")
    wait_line(s, cursor, r"^folders changed: 1 API\(s\)")
    cursor = s.cursor()
    text = "t" * 1000
    for f in range(5):
        s.write(f"{ADMIN}/big{f}.json",
                descriptor([api(f"big{f}-{i:03}", "1.0", text) for i in range(300)]))
    line = wait_line(s, cursor, r"big4\.json: ", timeout=20)
    check_equal(line, (4, f"{ADMIN}/big4.json: its 300 APIs would make the answer larger "
                          "than 4194304 bytes"), "paths: the fifth large file is a fault")
    status, _, body = post(s, "lighttpd", GET_ALL)
    listed = json.loads(body)["data"]["apiList"] if status == 200 else []
    check_equal((status, len(listed)), (200, 1201), "paths: the listing at the bound, over HTTP")
    big = resident_kib(s, pid)
    cursor = s.cursor()
    s.out(f"rm {ADMIN}/*.json")
    wait_line(s, cursor, r"^folders changed: 1 API\(s\)", timeout=20)
    shrunk = resident_kib(s, pid)
    print(f"resident: {fresh} KiB at start, {big} KiB at the bound, {shrunk} KiB after")
    check(shrunk <= fresh + 2048, "paths: memory given back after the table shrinks",
          f"<= {fresh + 2048} KiB", shrunk)

    state = registry_state(s)
    check_equal((state["ActiveState"], state["MainPID"], state["NRestarts"], state["Result"]),
                ("active", str(pid), "0", "success"),
                "paths: the same process throughout, NRestarts=0, no seccomp kill")
    bad = [m for m in s.journal(cursor, _SYSTEMD_UNIT="tessarin-registry.service")
           if "SIGSYS" in str(m.get("MESSAGE"))]
    check_equal(bad, [], "paths: no SIGSYS in the journal")

    # Killed, it is started again by its unit (Restart=on-failure) and serves on.
    s.out("kill -KILL $(systemctl show -p MainPID --value tessarin-registry)")
    try:
        wait_for(lambda: registry_state(s)["NRestarts"] == "1"
                 and registry_state(s)["ActiveState"] == "active", 10, "the registry again")
    except RuntimeError:
        pass
    state = registry_state(s)
    check_equal((state["ActiveState"], state["NRestarts"]), ("active", "1"),
                "paths: killed, the registry is restarted by its unit")
    check_equal(post(s, "lighttpd", GSV)[0], 200, "paths: and the endpoint serves on")
    check_equal(len(get_api_list(s)), 1, "paths: with its table")


def case_cgi_logs(s):
    """A bus failure: the CGI's two lines in the journal as tessarin, once each; their copy
    on standard error only where the server keeps it in its error log."""
    s.out("systemctl mask -q --runtime tessarin-registry && systemctl stop tessarin-registry")
    for name, conf in SERVERS.items():
        cursor = s.cursor()
        mark = f"logs-{name}"
        status, _, body = post(s, name, b'{"method": "getApiList", "apiVersion": "1.1", '
                               b'"context": "' + mark.encode() + b'"}')
        reply = json.loads(body) if status == 200 else None
        check_equal(reply and reply["error"]["code"], 8000,
                    f"logs: {name}: error 8000 while the registry cannot start")
        entries = []

        def both_lines():
            entries[:] = s.journal(cursor)
            return sum(e.get("SYSLOG_IDENTIFIER") == "tessarin" for e in entries) >= 2
        try:
            wait_for(both_lines, 5, "the CGI's lines in the journal")
        except RuntimeError:
            pass
        ours = [(e.get("SYSLOG_IDENTIFIER"), int(e["PRIORITY"]), e["MESSAGE"].split(":")[0])
                for e in entries if e.get("SYSLOG_IDENTIFIER") == "tessarin"]
        check_equal(sorted(ours), [("tessarin", 4, "WARNING"), ("tessarin", 6, "DETAIL")],
                    f"logs: {name}: WARNING at priority warning and DETAIL at info, as tessarin")
        copies = [e["SYSLOG_IDENTIFIER"] for e in entries
                  if e.get("SYSLOG_IDENTIFIER") != "tessarin"
                  and "call_dbus_method_failed" in str(e.get("MESSAGE"))]
        check_equal(copies, [], f"logs: {name}: no second copy in the journal")
        if conf["error_log"]:
            log = s.out(f"cat {conf['error_log']}")
            check("call_dbus_method_failed" in log, f"logs: {name}: the error log keeps the line",
                  None, log[-500:])
    s.out("systemctl unmask -q --runtime tessarin-registry")
    check_equal(post(s, "lighttpd", GSV)[0], 200, "logs: served again")


def servers_answer(s, what, published=()):
    """Both methods through each server, from this side; published: the APIs registered
    beside the shipped ones."""
    listed = sorted(examples.apis(*examples.VENDOR) + list(published),
                    key=lambda a: a["id"].encode())
    want = {GSV: versions("s"), GET_ALL: api_list([examples.entry_json(a) for a in listed])}
    for name in SERVERS:
        for body, line in want.items():
            method = json.loads(body)["method"]
            check_equal(post(s, name, body), (200, CONTENT_TYPE, expected_reply(line)),
                        f"{what}: {name}: {method}")
    check_equal(s.show("tessarin-fcgiwrap.service", "ActiveState")["ActiveState"], "active",
                f"{what}: nginx's request started fcgiwrap through its socket")


def readme_publisher():
    """The publisher unit the README recommends, and the sysusers.d line of its user, as
    they stand there."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    units = [b for b in re.findall(r"```ini\n(.*?)```", text, re.S) if "tessarin-publish" in b]
    users = re.findall(r"`(m \S+ tessarin-publish)`", text)
    if len(units) != 1 or len(users) != 1:
        raise RuntimeError("README.md has no publisher unit and sysusers.d line")
    return units[0], users[0]


def case_publisher(s):
    """tessarin-publish as a service with the README's unit: ready once registered, gone with
    its service, back within 1 s of a registry restart."""
    unit, user = readme_publisher()
    s.write("/usr/lib/sysusers.d/lighting-apis.conf", user + "\n")
    s.out("systemd-sysusers lighting-apis.conf")
    s.write("/etc/systemd/system/lighting.service",
            "[Service]\nExecStart=/bin/sleep infinity\n")
    s.out("mkdir -p /usr/share/lighting")
    s.write("/usr/share/lighting/apis.json", descriptor([api("lighting")]))
    s.write("/etc/systemd/system/lighting-apis.service", unit)
    # Root, a static member of the publishers, so that only the bound can refuse it.
    s.write("/usr/share/lighting/many.json",
            descriptor([api(f"many-{i:03}") for i in range(300)]))
    s.write("/etc/systemd/system/lighting-many.service", "[Service]\nType=notify\n"
            "ExecStart=/usr/bin/tessarin-publish /usr/share/lighting/many.json\n")
    s.out("systemctl daemon-reload && systemctl enable -q lighting-apis")
    p = s.run("systemctl start lighting.service && timeout 60 systemctl start lighting-apis")
    started = check_equal((p.returncode, p.stderr), (0, ""), "publisher: the README's unit starts")
    if not started:
        print(s.run("journalctl -q -u lighting-apis -n 5 -o cat").stdout)
    else:
        check_equal([a["id"] for a in get_api_list(s, "lighting")], ["lighting"],
                    "publisher: registered once the unit is started (ready)")
        begin = time.monotonic()
        s.out("systemctl restart tessarin-registry")
        try:
            wait_for(lambda: get_api_list(s, "lighting") != [], 1.0, "the APIs back")
            back = True
        except RuntimeError:
            back = False
        check(back, "publisher: back within 1 s of restarting the registry", "<= 1 s",
              f"{time.monotonic() - begin:.2f} s")
        s.out("systemctl stop lighting.service")
        check_equal((s.show("lighting-apis", "ActiveState")["ActiveState"],
                     get_api_list(s, "lighting")), ("inactive", []),
                    "publisher: stopped with its service, its APIs gone")
    s.out("systemctl disable -q lighting-apis; systemctl stop lighting.service")

    s.out("systemctl start --no-block lighting-many")
    try:
        wait_for(lambda: s.show("lighting-many", "ActiveState")["ActiveState"] != "activating",
                 15, "the unit to leave activating")
    except RuntimeError:
        pass
    check_equal(s.show("lighting-many", "ActiveState", "Result"),
                {"ActiveState": "failed", "Result": "exit-code"},
                "publisher: 300 APIs in one file fail the unit at once")
    s.run("systemctl stop lighting-many; systemctl reset-failed lighting-many")


def case_security(s):
    """systemd-analyze security of each shipped unit, on the running system."""
    for unit in ("tessarin-registry.service", "tessarin-fcgiwrap.service",
                 "tessarin-announce.service"):
        p = s.run(f"systemd-analyze security --no-pager {unit}")
        level = re.search(r"Overall exposure level for \S+: ([\d.]+)", p.stdout)
        check(level is not None, f"security: {unit} is analysed", None, p.stdout[-300:] + p.stderr)
        if not level:
            continue
        print(f"security: {unit}: {level.group(1)}")
        check(float(level.group(1)) <= 2.0, f"security: {unit}'s exposure", "<= 2.0",
              level.group(1))
        check("✓ User=/DynamicUser=" in p.stdout, f"security: {unit} runs as a user of its "
              "own, not root", None, p.stdout[-300:])


def wait_served(s, timeout=10):
    """Until each server answers: systemd has them started before they listen."""
    for name in SERVERS:
        try:
            wait_for(lambda: post(s, name, GSV)[0] == 200, timeout, f"{name} to answer")
        except RuntimeError:
            pass


def registry_started_by_announcer(s, what):
    """The announcer's first read of the list starts the registry, by activation."""
    try:
        wait_for(lambda: registry_state(s)["ActiveState"] == "active", 10, "the registry")
    except RuntimeError:
        pass
    check_equal(registry_state(s)["ActiveState"], "active",
                f"{what}: the announcer's first read starts the registry")


def case_restart(s):
    s.stop()
    state = s.boot()
    check_equal(state, "running", "restart: the system comes back up")
    no_failed_unit(s, "restart")
    # The announcer, enabled by its package, starts with the system.
    registry_started_by_announcer(s, "restart")
    wait_served(s)
    servers_answer(s, "restart")


def deleted_programs(s):
    """Running processes whose program file is gone."""
    return s.out("for e in /proc/[0-9]*/exe; do l=$(readlink $e) || continue; "
                 "case $l in *'(deleted)') echo \"$e $l\";; esac; done").split("\n")[:-1]


def case_upgrade(s):
    """Installed again over the running services: none left on a deleted program."""
    post(s, "nginx", GET_ALL)
    debs = " ".join(f"/srv/packages/{n}" for n in sorted(os.listdir(driver.args.packages)))
    p = s.run("apt-get install -y -q --reinstall " + debs, timeout=300)
    check_equal(p.returncode, 0, "upgrade: the packages install over themselves")
    gone = deleted_programs(s)
    check_equal(gone, [], "upgrade: no process runs on a deleted program")
    servers_answer(s, "upgrade")


def case_purge(s):
    purge(s, "purge")


def purge(s, what, names=None):
    """Our packages (or names) purged, and nothing of ours left running or on disk."""
    s.out("systemctl disable -q --now busybox-httpd")
    p = s.run("apt-get purge -y -q " + " ".join(names or our_packages()), timeout=300)
    if not check_equal(p.returncode, 0, f"{what}: our packages purge"):
        print(p.stdout[-3000:], p.stderr[-3000:])
    active = s.run("systemctl is-active tessarin-registry.service tessarin-fcgiwrap.socket "
                   "tessarin-fcgiwrap.service").stdout.split()
    check(all(a in ("inactive", "unknown") for a in active), f"{what}: none of our units runs on",
          "inactive", active)
    reload = s.show("tessarin-registry.service", "NeedDaemonReload")["NeedDaemonReload"]
    check_equal(reload, "no", f"{what}: systemd holds no stale unit of ours")
    owned = s.run(f"busctl status {BUS_NAME}").returncode == 0
    check_equal(owned, False, f"{what}: nothing owns the bus name")
    gone = deleted_programs(s)
    check_equal(gone, [], f"{what}: no process runs on a deleted program")
    left = s.out("find /etc /usr /var/lib /run -name '*tessarin*' 2>/dev/null; "
                 "find /etc -xtype l -lname '*tessarin*' 2>/dev/null").split()
    check_equal(left, [], f"{what}: nothing of ours is left")
    # The administrator's include of our snippet stays: a pattern, it matches nothing now.
    for unit in ("lighttpd", "apache2", "nginx"):
        p = s.run(f"systemctl restart {unit}")
        started = (p.returncode, s.show(unit, "ActiveState")["ActiveState"])
        check_equal(started, (0, "active"), f"{what}: {unit} still starts")


def case_servers_both_methods(s):
    servers_answer(s, "servers")


# The field upgrade: from the release on devices before this one, with what an administrator
# and a service of the device add to it.
PREVIOUS = "0.1.0"
LIGHTTPD_CONF = "/etc/lighttpd/conf-available/50-tessarin.conf"
ADMIN_LINE = "# the administrator's line, kept across upgrades\n"
PUBLISHED = [api("lighting")]
OUR_PROGRAMS = ("/usr/lib/cgi-bin/tessarin", "/usr/sbin/tessarin-registry",
                "/usr/bin/tessarin-publish", "/usr/bin/tessarin-discover")


def debs(folder, inside):
    return " ".join(f"{inside}/{n}" for n in sorted(os.listdir(folder)) if n.endswith(".deb"))


def apt_install(s, what, args):
    """apt-get install as an image builder runs it, the administrator's changes to conffiles
    kept."""
    p = s.run("apt-get install -y -q --no-install-recommends "
              "-o Dpkg::Options::=--force-confold " + args, timeout=600)
    if not check_equal(p.returncode, 0, f"{what}: apt-get installs"):
        print(p.stdout[-3000:], p.stderr[-3000:])
    return p


def installed(s, states=("ii",)):
    """{package: version} of ours that dpkg has in one of the states (db:Status-Abbrev)."""
    text = s.out("dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\\n' 'tessarin*'")
    return {w[1]: w[2] for w in map(str.split, text.splitlines()) if w[0] in states}


def ours_deleted(s):
    """Processes of ours whose program file is gone."""
    return [line for line in deleted_programs(s)
            if line.split(" ", 1)[1].removesuffix(" (deleted)") in OUR_PROGRAMS]


def main_program(s, unit):
    """The program file the unit's main process runs, or its state when it runs none."""
    state = s.show(unit, "ActiveState", "MainPID")
    if state["MainPID"] == "0":
        return state["ActiveState"]
    return s.run(f"readlink /proc/{state['MainPID']}/exe").stdout.strip()


def serve_cgi(s):
    """Each server serves the CGI, as tessarin(8) says to enable it, after an install that
    enabled none."""
    s.out("lighty-enable-mod tessarin && a2enconf -q tessarin && "
          "systemctl enable -q --now tessarin-fcgiwrap.socket busybox-httpd && "
          "systemctl restart lighttpd apache2 nginx busybox-httpd")
    wait_served(s)


def publisher_back(s, what, program="/usr/bin/tessarin-publish"):
    """The README's publisher registered again on the installed program within 1 s."""
    begin = time.monotonic()
    try:
        wait_for(lambda: main_program(s, "lighting-apis") == program
                 and get_api_list(s, "lighting") != [], 1.0, "the publisher back")
    except RuntimeError:
        pass
    got = (main_program(s, "lighting-apis"), [a["id"] for a in get_api_list(s, "lighting")])
    check(got == (program, ["lighting"]), f"{what}: the publisher is back on the installed "
          "program within 1 s", (program, ["lighting"]), got,
          f"after {time.monotonic() - begin:.2f} s")


def settled(s, what, versions_):
    """What must hold after every step: our versions, no failed unit, nothing of ours on a
    deleted program, the registry stopped or on the installed program."""
    check_equal({n: installed(s).get(n) for n in versions_}, versions_,
                f"{what}: the versions installed")
    no_failed_unit(s, what)
    check_equal(ours_deleted(s), [], f"{what}: no process of ours runs on a deleted program")
    check(main_program(s, "tessarin-registry") in ("inactive", "/usr/sbin/tessarin-registry"),
          f"{what}: the registry stopped or on the installed program",
          "inactive or /usr/sbin/tessarin-registry", main_program(s, "tessarin-registry"))


def this_build():
    """{package: version} of the packages given."""
    found = {}
    for n in os.listdir(driver.args.packages):
        text = subprocess.run(["dpkg-deb", "-W", "--showformat=${Package} ${Version}",
                               os.path.join(driver.args.packages, n)], capture_output=True,
                              text=True, check=True).stdout
        name, version = text.split()
        found[name] = version
    return found


def case_field_previous(s):
    """The device as the field has it: 0.1.0 installed, served, an administrator's edit of a
    conffile, the README's publisher running."""
    apt_install(s, "previous", debs(driver.args.previous, "/srv/previous"))
    serve_cgi(s)
    s.out(f"cat >> {LIGHTTPD_CONF} <<'EOF'\n{ADMIN_LINE}EOF\nsystemctl restart lighttpd")
    p = s.run("systemctl start lighting.service && timeout 60 systemctl start lighting-apis")
    check_equal((p.returncode, p.stderr), (0, ""), "previous: the README's publisher starts")
    settled(s, "previous", {"tessarin": PREVIOUS, "tessarin-registry": PREVIOUS})
    wait_served(s)
    servers_answer(s, "previous", PUBLISHED)


def upgrade(s, what):
    """From 0.1.0 to this build's packages."""
    apt_install(s, what, debs(driver.args.packages, "/srv/packages"))
    publisher_back(s, what)
    check(ADMIN_LINE in s.out(f"cat {LIGHTTPD_CONF}"), f"{what}: the edit is kept")
    settled(s, what, this_build())
    servers_answer(s, what, PUBLISHED)


def case_field_upgrade(s):
    upgrade(s, "field upgrade")


def outages(answers):
    """{server: (the number of its runs of wrong answers, seconds from its first wrong answer
    to its last)} of the servers that answered wrong, from (time, server, right) in order."""
    found = {}
    for name in SERVERS:
        mine = [(at, right) for at, server, right in answers if server == name]
        wrong = [at for at, right in mine if not right]
        if wrong:
            runs = sum(1 for k, (_, right) in enumerate(mine)
                       if not right and (k == 0 or mine[k - 1][1]))
            found[name] = (runs, round(wrong[-1] - wrong[0], 2))
    return found


def switch(s, what, debs_):
    """apt-get installs debs_ while each server is asked getSupportedVersions in turn; the
    servers that answered wrong meanwhile, as outages() gives them."""
    want = (200, CONTENT_TYPE, expected_reply(versions("s")))
    done = threading.Event()
    answers = []

    def ask():
        while not done.is_set():
            for name in SERVERS:
                answers.append((time.monotonic(), name, post(s, name, GSV) == want))
    poller = threading.Thread(target=ask)
    poller.start()
    try:
        apt_install(s, what, debs_)
    finally:
        done.set()
        poller.join()
    print(f"{what}: {len(answers)} requests while apt-get ran, outages {outages(answers)}")
    return outages(answers)


def case_field_switch(s):
    """To the other build of the CGI and back, each server asked all along, the other's
    configuration files purged after."""
    cgi = [n for n in this_build() if n in ("tessarin", "tessarin-static")][0]
    other = "tessarin-static" if cgi == "tessarin" else "tessarin"
    for what, name, debs_ in (("switch", other, debs(driver.args.other, "/srv/other")),
                              ("switch back", cgi, debs(driver.args.packages, "/srv/packages"))):
        # apt removes the package that the new one conflicts with before it unpacks that:
        # for that moment no build of the CGI is on disk.
        gone = switch(s, what, debs_)
        check(all(runs == 1 for runs, _ in gone.values()),
              f"{what}: each server fails once at most, while apt swaps the builds",
              "at most one outage each", gone)
        check(ADMIN_LINE in s.out(f"cat {LIGHTTPD_CONF}"), f"{what}: the edit is kept")
        check_equal(sorted(installed(s)), sorted([name, "tessarin-announce", "tessarin-discover",
                                                  "tessarin-registry"]),
                    f"{what}: {name} takes the CGI's place")
        settled(s, what, {"tessarin-registry": this_build()["tessarin-registry"]})
        servers_answer(s, what, PUBLISHED)
    p = s.run(f"apt-get purge -y -q {other}")
    check_equal(p.returncode, 0, f"switch back: {other}'s configuration files purge")
    check_equal(s.run("systemctl is-enabled tessarin-fcgiwrap.socket").stdout.strip(), "enabled",
                f"switch back: purging {other} leaves fcgiwrap's socket enabled")
    servers_answer(s, "switch back, purged", PUBLISHED)


def case_field_downgrade(s):
    apt_install(s, "downgrade", "--allow-downgrades " + debs(driver.args.previous,
                                                             "/srv/previous"))
    publisher_back(s, "downgrade")
    settled(s, "downgrade", {"tessarin": PREVIOUS, "tessarin-registry": PREVIOUS})
    if "tessarin" in this_build():
        servers_answer(s, "downgrade", PUBLISHED)
    else:
        # 0.1.0 had no tessarin-static: apt removed it, which disabled the servers'
        # configurations, and 0.1.0's tessarin enables none; the upgrade enables them again.
        check_equal([a["id"] for a in get_api_list(s)],
                    sorted([a["id"] for a in examples.apis(*examples.VENDOR) + PUBLISHED]),
                    "downgrade: the registry answers")


def case_field_again(s):
    upgrade(s, "upgrade again")


def case_field_purge(s):
    # The service that runs the publisher goes first, as its package depends on ours.
    s.out("systemctl stop lighting.service")
    # Each build of the CGI that dpkg still knows, with its configuration files.
    purge(s, "field purge", sorted(installed(s, ("ii", "rc"))))


def as_nobody(command):
    return "setpriv --reuid=nobody --regid=nogroup --clear-groups " + command


def case_broker(s):
    """The install once more with dbus-broker as the system bus, after a reboot."""
    p = s.run("apt-get install -y -q dbus-broker && systemctl enable -q dbus-broker", timeout=300)
    if not check_equal(p.returncode, 0, "broker: dbus-broker installs and is enabled"):
        print(p.stdout[-2000:], p.stderr[-2000:])
    s.stop()
    check_equal(s.boot(), "running", "broker: the system comes up")
    check_equal(main_program(s, "dbus.service"), "/usr/bin/dbus-broker-launch",
                "broker: dbus-broker is the system bus")
    apt_install(s, "broker", debs(driver.args.packages, "/srv/packages"))
    no_failed_unit(s, "broker")
    # The announcer starts on installation.
    registry_started_by_announcer(s, "broker")
    p = s.run(as_nobody(f"busctl --json=short call {BUS_NAME} {OBJECT_PATH} {INTERFACE} "
                        "GetApiList ss '' ''"))
    listed = json.loads(p.stdout)["data"][0] if p.returncode == 0 else p.stderr
    check_equal(listed, examples.apis(*examples.VENDOR), "broker: nobody may call GetApiList")
    state = registry_state(s)
    owner = s.run(f"busctl status {BUS_NAME} | sed -n 's/^PID=//p'").stdout.strip()
    check_equal((state["ActiveState"], owner), ("active", state["MainPID"]),
                "broker: activated through its unit, whose process owns the name")
    p = s.run(as_nobody(f"busctl call {BUS_NAME} {OBJECT_PATH} {REGISTRATION_INTERFACE} "
                        f"{REGISTER} 'aa{{ss}}' 0"))
    check(p.returncode != 0 and "Access denied" in p.stderr,
          "broker: nobody gets Access denied on Register", "Access denied", p.stderr.strip())
    p = s.run("systemctl start lighting.service && timeout 60 systemctl start lighting-apis")
    check_equal((p.returncode, p.stderr), (0, ""), "broker: the README's publisher starts")
    check_equal([a["id"] for a in get_api_list(s, "lighting")], ["lighting"],
                "broker: a member of tessarin-publish registers")
    serve_cgi(s)
    servers_answer(s, "broker", PUBLISHED)


# In this order: each builds on the system the ones before left.
for case in (case_install, case_sysusers, case_enable_servers, case_activation, case_sandbox,
             case_registry_paths, case_cgi_logs, case_servers_both_methods, case_publisher,
             case_security, case_restart, case_announcer, case_upgrade, case_purge,
             case_field_previous, case_field_upgrade, case_field_switch, case_field_downgrade,
             case_field_again, case_field_purge, case_broker):
    driver.add(case.__name__.removeprefix("case_"), record=case)
driver.add_argument("--image", required=True, help="the root tests/device/image made")
driver.add_argument("--packages", required=True, help="a folder holding only our .deb files")
driver.add_argument("--other", required=True,
                    help="a folder holding the other build of the CGI's package")
driver.add_argument("--previous", required=True,
                    help="a folder holding the previous release's .deb files")
driver.add_argument("--folder", required=True, help="the run's folder (emptied)")


def run_all(selected):
    args = driver.args
    s = System(args.image, args.folder, binds=[(args.packages, "/srv/packages"),
                                               (args.other, "/srv/other"),
                                               (args.previous, "/srv/previous")])
    try:
        state = s.boot()
        print(f"boot: {s.boot_seconds:.1f} s")
        check_equal(state, "running", "boot: the system starts up")
        for c in selected:
            start = time.monotonic()
            try:
                c.record(s)
            except Exception:  # one case's failure must not hide the others'
                check(False, f"{c.name} ran to its end", detail=traceback.format_exc())
            print(f"{c.name}: {time.monotonic() - start:.1f} s")
    finally:
        s.remove()
    check_equal(os.stat("/dev/null").st_mode & 0o777, 0o666, "the machine's /dev/null is intact")


driver.run_together = run_all

if __name__ == "__main__":
    sys.exit(driver.main())
