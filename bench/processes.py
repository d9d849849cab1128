"""The processes a measurement runs against: the registry or its stand-in on the private bus,
and the web servers: lighttpd, BusyBox httpd, Apache with mod_cgid, nginx with fcgiwrap."""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import time
import urllib.request

import harness
from settings import BENCH, pinned


class Service:
    """A process on the bus that owns the registry's name until stopped. It is up once it has
    printed ready_line, or once probe() holds."""

    def __init__(self, argv, env, core, ready_line=None, probe=None):
        started = time.monotonic()
        self.proc = subprocess.Popen(pinned([core], argv), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        if ready_line:
            line = self.proc.stdout.readline().strip()
            if line != ready_line:
                self.stop()
                raise SystemExit(f"bench: {argv[0]} did not start")
        if probe:
            deadline = time.monotonic() + 120
            while not probe():
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise SystemExit(f"bench: {argv[0]} never answered as expected")
                time.sleep(0.05)
        self.start_seconds = time.monotonic() - started

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def api_dicts(n):
    return [dict(zip(harness.ENTRY_KEYS, (f"api-{i:06d}", "1.0", f"API number {i}", "released",
                                          f"https://docs.korvel.example/api-{i:06d}/1.0")))
            for i in range(n)]


def start_test_service(s, n):
    """The tests' registry stand-in, answering n APIs."""
    argv, ready = harness.test_service_argv(s.programs.test_service, s.work, str(n),
                                            api_dicts(n))
    return Service(argv, s.env_bus(), s.cores.bus, ready_line=ready)


def start_registry(s, name, apis, per_file=1000):
    """The real registry with apis in descriptor files of its vendor folder; up once it
    answers all of them."""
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

    return Service([s.programs.registry, f"--vendor-dir={vendor}", f"--admin-dir={admin}"],
                   s.env_bus(), s.cores.bus, probe=answers)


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


class WebServer:
    """A web server on a free port of 127.0.0.1 that runs every file of root as a CGI (at
    /NAME, or where the server runs CGIs), itself, its helpers and its CGIs pinned to core,
    the CGIs given the private bus. A subclass writes its configuration (config) and gives
    its command line (argv)."""

    name = None
    prefix = "/"
    closes = False  # whether it closes each connection after its response

    def __init__(self, s, root, core):
        self.s = s
        self.root = root
        self.port = harness.free_port()
        self.folder = os.path.join(s.work, self.name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o755)
        self.helpers = []
        try:
            self.start_helpers(core)
            self.proc = subprocess.Popen(pinned([core], self.argv(self.config())),
                                         env=self.env(), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            self.wait_for_port()
        except SystemExit:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.folder, name)

    def env(self):
        return None

    def start_helpers(self, core):
        pass

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{self.prefix}{path}"

    def wait_for_port(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit(f"bench: {self.name} exited")
            if harness.accepts(self.port):
                return
            time.sleep(0.05)
        raise SystemExit(f"bench: {self.name} did not listen")

    def stop(self):
        for proc in [getattr(self, "proc", None)] + self.helpers:
            if proc and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def unprivileged():
    """The user a server drops to when started as root, and its group."""
    return ("nobody", "nogroup") if os.geteuid() == 0 else (None, None)


class Lighttpd(WebServer):
    """lighttpd from bench/lighttpd.conf."""

    name = "lighttpd"

    def config(self):
        with open(os.path.join(BENCH, "lighttpd.conf")) as f:
            conf = f.read()
        conf = (conf.replace("@ROOT@", self.root).replace("@PORT@", str(self.port))
                .replace("@ERRORLOG@", os.path.join(self.s.work, "lighttpd-error.log"))
                .replace("@BUS@", self.s.bus.address))
        path = self.path("lighttpd.conf")
        with open(path, "w") as f:
            f.write(conf)
        return path

    def argv(self, config):
        return ["lighttpd", "-D", "-f", config]


class Busybox(WebServer):
    """BusyBox httpd, root as its cgi-bin/; it hands the CGIs its own environment."""

    name = "busybox"
    prefix = "/cgi-bin/"
    closes = True

    def config(self):
        os.symlink(self.root, self.path("cgi-bin"))
        return self.folder

    def argv(self, home):
        user, group = unprivileged()
        return (["busybox", "httpd", "-f", "-p", f"127.0.0.1:{self.port}", "-h", home]
                + (["-u", f"{user}:{group}"] if user else []))

    def env(self):
        return self.s.env_bus()


class Apache(WebServer):
    """Apache with mod_cgid from bench/apache2.conf."""

    name = "apache"

    def config(self):
        user, group = unprivileged()
        with open(os.path.join(BENCH, "apache2.conf")) as f:
            conf = f.read()
        conf = (conf.replace("@ROOT@", self.root).replace("@PORT@", str(self.port))
                .replace("@FOLDER@", self.folder).replace("@BUS@", self.s.bus.address))
        if user:
            conf += f"User {user}\nGroup {group}\n"
        path = self.path("apache2.conf")
        with open(path, "w") as f:
            f.write(conf)
        return path

    def argv(self, config):
        return ["apache2", "-f", config, "-DFOREGROUND"]


class Nginx(WebServer):
    """nginx from bench/nginx.conf, and fcgiwrap with the shipped service's four processes."""

    name = "nginx"

    def start_helpers(self, core):
        user, group = unprivileged()
        sockets = self.path("fcgiwrap")
        os.makedirs(sockets)
        self.socket = os.path.join(sockets, "socket")
        argv = ["fcgiwrap", "-c", "4", "-s", "unix:" + self.socket]
        if user:
            os.chown(sockets, *pwd.getpwnam(user)[2:4])
            argv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups", "--"] + argv
        proc = subprocess.Popen(pinned([core], argv), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.helpers.append(proc)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("bench: fcgiwrap did not start")
            time.sleep(0.05)

    def config(self):
        user, group = unprivileged()
        shutil.copy("/etc/nginx/fastcgi_params", self.folder)
        with open(os.path.join(BENCH, "nginx.conf")) as f:
            conf = f.read()
        conf = (conf.replace("@ROOT@", self.root).replace("@PORT@", str(self.port))
                .replace("@FOLDER@", self.folder).replace("@SOCKET@", self.socket)
                .replace("@BUS@", self.s.bus.address)
                .replace("@USER@", f"user {user} {group};" if user else ""))
        path = self.path("nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        return path

    def argv(self, config):
        return ["nginx", "-e", self.path("error.log"), "-p", self.folder, "-c", config]


SERVERS = [Lighttpd, Busybox, Apache, Nginx]


def http_post(url, body):
    request = urllib.request.Request(url, data=body.encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.read()
