#!/usr/bin/env python3
"""The install tree: cmake --install into a staging folder (DESTDIR) puts exactly the device
files where the build's layout says, and the files agree with each other.

    test_tree.py --build-dir DIR
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from tests.support.names import (BUS_NAME, GET_API_LIST, INTERFACE, REGISTRATION_INTERFACE,
                                 URL_PATH)
from tests.support.ports import free_port
from tests.support.process import emulator_argv
from tests.support.runner import Driver
from tests.support.stage import install_stage
from tests.support.tally import check, check_equal

FILES = {
    "cgi": 0o755,
    "registry": 0o755,
    "publish": 0o755,
    "announce": 0o755,
    "announce_conf": 0o644,
    "announce_unit": 0o644,
    "announce_sysusers": 0o644,
    "dbus_policy": 0o644,
    "dbus_activation": 0o644,
    "systemd_unit": 0o644,
    "sysusers": 0o644,
    "lighttpd_fragment": 0o644,
    "openapi": 0o644,
    "dbus_interface": 0o644,
    "apache2_conf": 0o644,
    "nginx_snippet": 0o644,
    "fcgiwrap_socket": 0o644,
    "fcgiwrap_service": 0o644,
    "busybox_conf": 0o644,
    "avahi_service": 0o644,
}
DESCRIPTORS = {"vendor_apis": ["api-discovery.json"], "examples": ["lighting.json", "system.json"]}
# The documents beside the programs: the schemas and the manual pages. Each package's
# copyright file, changelog and lintian overrides are debhelper's to install, from debian/.
DOCUMENTS = {
    "schemas": ["request.schema.json", "reply-supported-versions.schema.json",
                "reply-api-list.schema.json", "api-entry.schema.json", "reply-error.schema.json",
                "descriptor.schema.json", "discover-line.schema.json"],
    "man": ["man8/tessarin.8.gz", "man8/tessarin-registry.8.gz", "man5/tessarin-apis.d.5.gz",
            "man1/tessarin-publish.1.gz", "man8/tessarin-announce.8.gz"],
}


def read_ini(path):
    """A unit or activation file as {section: {key: [values]}}."""
    sections = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), {})
                continue
            key, _, value = line.partition("=")
            current.setdefault(key, []).append(value)
    return sections


def tree(root):
    """Every file and every empty folder under root, as installed paths."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in files:
            found.add(os.path.join(folder, name)[len(root):])
        if not dirs and not files:
            found.add(folder[len(root):] + "/")
    return found


def check_tree(stage):
    layout = stage.layout
    expected = {layout[key] for key in FILES}
    for key, names in list(DESCRIPTORS.items()) + list(DOCUMENTS.items()):
        expected |= {layout[key] + "/" + name for name in names}
    expected.add(layout["admin_apis"] + "/")
    expected.add(layout["busybox_cgi"])
    if layout["discover"]:
        # The workstation's client, in the builds that make it.
        expected |= {layout["discover"], layout["man"] + "/man1/tessarin-discover.1.gz"}
    check_equal(sorted(tree(stage.root)), sorted(expected), "the installed tree")
    for key, mode in FILES.items():
        path = stage.path(key)
        if os.path.exists(path):
            check_equal(oct(stat.S_IMODE(os.stat(path).st_mode)), oct(mode), f"the mode of {key}")


def check_registry(stage):
    run = emulator_argv() + [stage.path("registry")]
    p = subprocess.run(run + ["--help"], capture_output=True, text=True, timeout=60)
    for key in ("vendor_apis", "admin_apis"):
        check_equal(stage.layout[key] in p.stdout, True,
                    f"the registry's default folder is the installed {key}")
    p = subprocess.run(run + ["--check", stage.path("vendor_apis"), stage.path("examples")],
                       capture_output=True, text=True, timeout=60)
    check_equal((p.returncode, p.stdout, p.stderr),
                (0, "5 API(s) in 3 descriptor file(s), no faults\n", ""),
                "the shipped descriptors pass --check")


def check_bus_files(stage):
    registry = stage.layout["registry"]
    service = read_ini(stage.path("dbus_activation"))["D-BUS Service"]
    check_equal(service, {"Name": [BUS_NAME], "Exec": [registry],
                          "User": ["tessarin-registry"],
                          "SystemdService": [os.path.basename(stage.layout["systemd_unit"])]},
                "the activation file")
    check_equal(os.path.basename(stage.layout["dbus_activation"]), BUS_NAME + ".service",
                "the activation file is named after the bus name")

    policy = ET.parse(stage.path("dbus_policy")).getroot()
    owners = sorted(p.get("user") for p in policy.iter("policy")
                    if any(a.get("own") == BUS_NAME for a in p.iter("allow")))
    check_equal(owners, ["root", "tessarin-registry"], "the users the policy lets own the name")
    allowed = sorted((p.get("context") or p.get("user") or "group " + p.get("group"),
                      a.get("send_interface"), a.get("send_member"))
                     for p in policy.iter("policy") for a in p.iter("allow")
                     if a.get("send_destination"))
    check_equal(allowed, [("default", INTERFACE, GET_API_LIST),
                          ("default", "org.freedesktop.DBus.Introspectable", "Introspect"),
                          ("group tessarin-publish", REGISTRATION_INTERFACE, None),
                          ("root", REGISTRATION_INTERFACE, None)],
                "the only calls the policy lets through, and to whom")

    with open(stage.path("sysusers"), encoding="utf-8") as f:
        rows = [line.split()[:2] for line in f if line[:2] in ("u ", "g ")]
    check_equal(rows, [["u", "tessarin-registry"], ["g", "tessarin-publish"]],
                "sysusers.d creates the service's user and the publishers' group")


def check_unit(stage):
    unit = read_ini(stage.path("systemd_unit"))["Service"]
    want = {"Type": ["dbus"], "BusName": [BUS_NAME],
            "ExecStart": [stage.layout["registry"]], "Restart": ["on-failure"],
            "User": ["tessarin-registry"], "DynamicUser": ["yes"], "ProtectSystem": ["strict"],
            "NoNewPrivileges": ["yes"], "ProcSubset": ["pid"], "IPAddressDeny": ["any"],
            "SystemCallFilter": ["@system-service", "~@privileged @resources"],
            "MemoryMax": ["64M"]}
    check_equal({k: unit.get(k) for k in want}, want, "the systemd unit's settings")
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze not found: the unit is not verified")
        return
    with tempfile.TemporaryDirectory() as tmp:
        # The unit as it would be on the device, its program at the staged path.
        name = os.path.basename(stage.layout["systemd_unit"])
        with open(stage.path("systemd_unit"), encoding="utf-8") as f:
            text = f.read().replace(stage.layout["registry"], stage.path("registry"))
        with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
            f.write(text)
        # Its Documentation= pages, as man finds them in the staged tree.
        p = subprocess.run([analyze, "verify", os.path.join(tmp, name)], capture_output=True,
                           text=True, timeout=60, env=dict(os.environ,
                                                           MANPATH=stage.path("man")))
        check_equal((p.returncode, p.stdout + p.stderr), (0, ""), "systemd-analyze verify")
        p = subprocess.run([analyze, "security", "--offline=yes", "--threshold=9",
                            os.path.join(tmp, name)], capture_output=True, text=True,
                           timeout=60)
        exposure = [line for line in p.stdout.splitlines() if "Overall exposure" in line]
        check_equal(p.returncode, 0, f"the unit's exposure stays at 0.9 or below: {exposure}")


def check_announce(stage):
    """The announcer: the shipped configuration passes its own --check with every key at its
    default, and its unit names the installed program, its user and a sandbox that
    systemd-analyze rates at 2.0 or below."""
    run = emulator_argv() + [stage.path("announce")]
    p = subprocess.run(run + ["--check", "--config", stage.path("announce_conf")],
                       capture_output=True, text=True, timeout=60)
    check_equal((p.returncode, p.stdout + p.stderr), (0, ""),
                "the shipped announce.conf passes --check")
    keys = re.findall(r"^#([a-z-]+) =", read(stage, "announce_conf"), re.M)
    check_equal(keys, ["name", "port", "path", "domain", "server", "server-port", "key-file",
                       "host", "ttl"], "announce.conf shows every key, commented")
    p = subprocess.run(run + ["--help"], capture_output=True, text=True, timeout=60)
    check_equal(stage.layout["announce_conf"] in p.stdout, True,
                "the announcer's default configuration is the installed one")
    with open(stage.path("announce_sysusers"), encoding="utf-8") as f:
        rows = [line.split()[:2] for line in f if line[:2] in ("u ", "g ")]
    check_equal(rows, [["u", "tessarin-announce"]], "sysusers.d creates the announcer's user")
    unit = read_ini(stage.path("announce_unit"))
    want = {"Type": ["notify"], "ExecStart": [stage.layout["announce"]],
            "Restart": ["on-failure"], "User": ["tessarin-announce"], "DynamicUser": ["yes"],
            "ReadOnlyPaths": [os.path.dirname(stage.layout["announce_conf"])]}
    check_equal({k: unit["Service"].get(k) for k in want}, want,
                "the announcer's unit's settings")
    check_equal(unit["Install"], {"WantedBy": ["multi-user.target"]},
                "the announcer starts with the system")
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze not found: the announcer's unit is not verified")
        return
    with tempfile.TemporaryDirectory() as tmp:
        name = os.path.join(tmp, os.path.basename(stage.layout["announce_unit"]))
        with open(name, "w", encoding="utf-8") as f:
            f.write(read(stage, "announce_unit").replace(stage.layout["announce"],
                                                         stage.path("announce")))
        p = subprocess.run([analyze, "verify", name], capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, MANPATH=stage.path("man")))
        check_equal((p.returncode, p.stdout + p.stderr), (0, ""),
                    "systemd-analyze verify, the announcer's unit")
        p = subprocess.run([analyze, "security", "--offline=yes", name], capture_output=True,
                           text=True, timeout=60)
        level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", p.stdout)
        check(level is not None, "systemd-analyze rates the announcer's unit", None,
              p.stdout[-300:] + p.stderr)
        if level:
            print(f"the announcer's exposure: {level.group(1)}")
            check(float(level.group(1)) <= 2.0, "the announcer's exposure", "<= 2.0",
                  level.group(1))


def read(stage, key):
    with open(stage.path(key), encoding="utf-8") as f:
        return f.read()


def check_text(stage, key, lines):
    """Each of lines is a line of the file, its leading white space aside."""
    text = [line.strip() for line in read(stage, key).splitlines()]
    for line in lines:
        check_equal(line in text, True, f"{key}: {line}")


def check_runs(argv, what, env=None):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)
    check_equal((p.returncode, p.stdout + p.stderr), (0, ""), what)


def check_lighttpd(stage):
    layout = stage.layout
    check_text(stage, "lighttpd_fragment", [
        f'alias.url += ( "{URL_PATH}" => "{layout["cgi"]}" )',
        f'setenv.set-environment = ( "DBUS_SYSTEM_BUS_ADDRESS" => "{layout["bus_address"]}" )',
        'cgi.limits = ( "read-timeout" => 30, "write-timeout" => 30 )',
        "server.max-request-size = 64"])
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "lighttpd.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f'server.document-root = "{tmp}"\nserver.port = {free_port()}\n'
                    f'server.bind = "127.0.0.1"\ninclude "{stage.path("lighttpd_fragment")}"\n')
        check_runs(["lighttpd", "-tt", "-f", config],
                   "lighttpd loads its modules with the fragment")


def check_apache(stage):
    layout = stage.layout
    check_text(stage, "apache2_conf", [
        f"ScriptAlias {URL_PATH} {layout['cgi']}",
        f"SetEnv DBUS_SYSTEM_BUS_ADDRESS {layout['bus_address']}",
        "CGIDScriptTimeout 30", "LimitRequestBody 16384",
        "RequestReadTimeout header=20-40,MinRate=500 body=10,MinRate=500"])
    modules = "/usr/lib/apache2/modules"
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "apache2.conf")

        def apache_t(names):
            with open(config, "w", encoding="utf-8") as f:
                f.write("".join(f"LoadModule {m}_module {modules}/mod_{m}.so\n" for m in names))
                f.write(f"ServerRoot {tmp}\nServerName 127.0.0.1\nErrorLog {tmp}/error.log\n"
                        f"Listen 127.0.0.1:{free_port()}\n")
                if "cgid" in names:
                    f.write(f"ScriptSock {tmp}/cgid.sock\n")
                f.write(f"Include {stage.path('apache2_conf')}\n")
            return subprocess.run(["apache2", "-t", "-f", config], capture_output=True,
                                  text=True, timeout=60)

        base = ["mpm_event", "authz_core", "alias", "env"]
        p = apache_t(base + ["cgid", "reqtimeout"])
        check_equal((p.returncode, p.stderr.strip()), (0, "Syntax OK"),
                    "apache2 -t passes with the snippet, mod_cgid and mod_reqtimeout")
        for module, directive in (("cgid", "CGIDScriptTimeout"),
                                  ("reqtimeout", "RequestReadTimeout")):
            p = apache_t(base + [m for m in ("cgid", "reqtimeout") if m != module])
            check_equal((p.returncode != 0, directive in p.stderr), (True, True),
                        f"without mod_{module} the snippet fails the configuration test")


def unit_value(stage, key, name):
    values = [line.split("=", 1)[1] for line in read(stage, key).splitlines()
              if line.startswith(name + "=")]
    return values[0] if len(values) == 1 else values


def check_nginx(stage):
    layout = stage.layout
    socket = unit_value(stage, "fcgiwrap_socket", "ListenStream")
    check_text(stage, "nginx_snippet", [
        f"location = {URL_PATH} {{", f"fastcgi_param SCRIPT_FILENAME {layout['cgi']};",
        f"fastcgi_param DBUS_SYSTEM_BUS_ADDRESS {layout['bus_address']};",
        f"fastcgi_pass unix:{socket};", "fastcgi_read_timeout 30s;", "client_max_body_size 16k;",
        "fastcgi_pass_request_headers off;"])
    check_equal(unit_value(stage, "fcgiwrap_service", "ExecStart"),
                f"/usr/sbin/fcgiwrap -f -c 4 -p {layout['cgi']}",
                "fcgiwrap runs the installed CGI and nothing else")
    check_equal({k: unit_value(stage, "fcgiwrap_socket", k)
                 for k in ("SocketUser", "SocketGroup", "SocketMode")},
                {"SocketUser": "www-data", "SocketGroup": [], "SocketMode": "0600"},
                "fcgiwrap's socket: nginx's user alone may connect")
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "nginx.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"pid {tmp}/nginx.pid;\nevents {{}}\nhttp {{\n"
                    f"server {{\nlisten 127.0.0.1:{free_port()};\n"
                    f"include {stage.path('nginx_snippet')};\n}}\n}}\n")
        # The snippet includes fastcgi_params from the folder of nginx's configuration.
        shutil.copy("/etc/nginx/fastcgi_params", tmp)
        check_runs(["nginx", "-t", "-q", "-e", os.path.join(tmp, "error.log"), "-p", tmp,
                    "-c", config], "nginx -t passes with the snippet in a server block")
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze not found: the fcgiwrap units are not verified")
        return
    with tempfile.TemporaryDirectory() as tmp:
        for key in ("fcgiwrap_socket", "fcgiwrap_service"):
            shutil.copy(stage.path(key), tmp)
        names = [os.path.join(tmp, os.path.basename(stage.layout[k]))
                 for k in ("fcgiwrap_socket", "fcgiwrap_service")]
        # Their Documentation= page, as man finds it in the staged tree.
        check_runs([analyze, "verify"] + names, "systemd-analyze verify, the fcgiwrap units",
                   env=dict(os.environ, MANPATH=stage.path("man")))
        p = subprocess.run([analyze, "security", "--offline=yes", "--threshold=20", names[1]],
                           capture_output=True, text=True, timeout=60)
        exposure = [line for line in p.stdout.splitlines() if "Overall exposure" in line]
        check_equal(p.returncode, 0, f"fcgiwrap's exposure stays at 2.0 or below: {exposure}")


def check_announcement(stage):
    """The DNS-SD announcement names the port and path the web servers serve the endpoint at:
    the shipped configurations serve URL_PATH and leave the port to the server, 80 by default;
    BusyBox's path differs, which the file itself says."""
    root = ET.parse(stage.path("avahi_service")).getroot()
    service = root.find("service")
    txt = [t.text for t in service.findall("txt-record")]
    check_equal((service.findtext("type"), service.findtext("port"), txt),
                ("_tessarin._tcp", "80", ["txtvers=1", "path=" + URL_PATH]),
                "the announcement: its type, port 80, txtvers and the path")
    check_equal(root.find("name").get("replace-wildcards"), "yes",
                "the instance is named by the device's host name")
    for key, port_setting in (("lighttpd_fragment", "server.port"), ("apache2_conf", "Listen"),
                              ("nginx_snippet", "listen")):
        check_equal(port_setting in read(stage, key), False,
                    f"{key} leaves the port to the server, as the announcement assumes")
    check_equal("/cgi-bin" + URL_PATH in read(stage, "avahi_service"), True,
                "the announcement names BusyBox's path for whoever serves it there")


def check_busybox(stage):
    layout = stage.layout
    check_equal(os.readlink(stage.path("busybox_cgi")),
                os.path.relpath(layout["cgi"], os.path.dirname(layout["busybox_cgi"])),
                "BusyBox's cgi-bin/api/discovery is a relative link to the CGI")
    check_equal(os.path.realpath(stage.path("busybox_cgi")), os.path.realpath(stage.path("cgi")),
                "the link leads to the installed CGI in the staging folder too")
    conf = [line for line in read(stage, "busybox_conf").splitlines()
            if line and not line.startswith("#")]
    check_equal(conf, ["H:" + layout["busybox_home"]],
                "busybox-httpd.conf names the home that holds the link, and nothing else")


driver = Driver(__doc__, options=("build-dir",))


@driver.case
def case_tree():
    args = driver.args
    with tempfile.TemporaryDirectory(prefix="tessarin-install.") as tmp:
        stage = install_stage(args.build_dir, os.path.join(tmp, "root"))
        check_tree(stage)
        check_registry(stage)
        check_bus_files(stage)
        check_unit(stage)
        check_announce(stage)
        check_lighttpd(stage)
        check_apache(stage)
        check_nginx(stage)
        check_busybox(stage)
        check_announcement(stage)


if __name__ == "__main__":
    sys.exit(driver.main())
