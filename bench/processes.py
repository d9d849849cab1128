"""The processes a measurement runs against, all of them the tests' own: the registry or its
stand-in on the private bus, pinned to the bus's core, and the web servers (lighttpd, BusyBox
httpd, Apache with mod_cgid, nginx with fcgiwrap) serving the staged CGI through its shipped
configuration, with the other CGIs measured beside it, pinned to the CGI's core."""

import json
import os
import re
import shutil
import subprocess
import urllib.request

import harness
from settings import log, pinned

# The tests' servers, lighttpd first, in their order.
SERVERS = list(harness.SERVERS.values())


def api_dicts(n):
    return [harness.api(f"api-{i:06d}", "1.0", f"API number {i}", "released",
                        f"https://docs.korvel.example/api-{i:06d}/1.0") for i in range(n)]


def start_test_service(s, n):
    """The tests' registry stand-in, answering n APIs."""
    scenario = {"reply": "list",
                "dicts": [[[k, v] for k, v in d.items()] for d in api_dicts(n)]}
    return harness.StandIn(s.programs.test_service, scenario, s.work, address=s.bus.address,
                           prefix=pinned([s.cores.bus], []))


def start_registry(s, name, apis, per_file=1000):
    """The real registry with apis in descriptor files of its vendor folder; up once it
    answers all of them (start_seconds: how long that took)."""
    vendor = os.path.join(s.work, f"vendor-{name}")
    admin = os.path.join(s.work, "admin")
    shutil.rmtree(vendor, ignore_errors=True)
    os.makedirs(vendor)
    os.makedirs(admin, exist_ok=True)
    for k in range(0, len(apis), per_file):
        with open(os.path.join(vendor, f"bench-{k // per_file:04d}.json"), "w") as f:
            json.dump({"apis": apis[k:k + per_file]}, f, indent=1)

    def answers():
        found = probe(s, 1, check=False)
        return found is not None and found[0]["apis"] == len(apis)

    try:
        return harness.Registry(s.programs.registry, f"--vendor-dir={vendor}",
                                f"--admin-dir={admin}", address=s.bus.address,
                                prefix=pinned([s.cores.bus], []), ready=answers, timeout=120)
    except RuntimeError as e:
        raise SystemExit(f"bench: the registry never answered as expected: {e}")


def probe(s, calls, ids=("*",), check=True, core=None):
    """GetApiList timed by the C probe (bench/floor_bus.c -n): calls rounds of one call per id,
    each id's APIs answered and median and least time of one call in microseconds."""
    argv = [s.programs.floor_bus, "-n", str(calls), *ids]
    if core is not None:
        argv = pinned([core], argv)
    r = subprocess.run(argv, env=s.env_bus(), capture_output=True, text=True)
    found = [{"apis": int(m[0]), "median_us": float(m[1]), "min_us": float(m[2])}
             for m in re.findall(r"apis (-?\d+) median_us ([\d.]+) min_us ([\d.]+)", r.stdout)]
    if r.returncode == 0 and len(found) == len(ids):
        return found
    if check:
        raise SystemExit(f"bench: latency probe said: {r.stdout!r} {r.stderr[-400:]!r}")
    return None


def start_server(s, server_class, cgis):
    """server_class serving the staged CGI on the private bus, and cgis (name: program)
    beside it; the server, its helpers and its CGIs on the CGI's core. Started as root, it
    drops to nobody, as the tests' servers do."""
    folder = os.path.join(s.work, server_class.name)
    shutil.rmtree(folder, ignore_errors=True)
    server = server_class(folder, s.stage, harness.free_port(), s.bus.address,
                          user="nobody" if os.geteuid() == 0 else None, core=s.cores.cgi,
                          cgis=cgis)
    try:
        return server.start()
    except RuntimeError as e:
        server.stop()
        log(server.error_log())
        raise SystemExit(f"bench: {server_class.name} did not start: {e}")


def http_post(url, body):
    request = urllib.request.Request(url, data=body.encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.read()
