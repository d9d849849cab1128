#!/usr/bin/env python3
"""The endpoint run for real from a staged install: a private bus of the system type with the
shipped D-Bus policy and activation file, and lighttpd serving the CGI through the shipped
fragment. tools/demo runs it (the "demo" command below); the HTTP and policy tests import it.

Every program of the build runs under TESSARIN_EMULATOR when it is set (a cross build's qemu);
the CGI also under TESSARIN_TEST_WRAPPER (valgrind, say)."""

import argparse
import fcntl
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BUS_NAME = "com.korvel.Tessarin1"
OBJECT_PATH = "/com/korvel/Tessarin1"
INTERFACE = "com.korvel.Tessarin1"
URL_PATH = "/api/discovery"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def emulator_argv():
    """The emulator that runs every built program of a cross build."""
    return shlex.split(os.environ.get("TESSARIN_EMULATOR", ""))


def test_wrapper_argv():
    """What tests run the CGI under besides the emulator (valgrind, say)."""
    return shlex.split(os.environ.get("TESSARIN_TEST_WRAPPER", ""))


def cgi_wrapper_argv():
    """What the CGI runs under: the emulator, then the test wrapper."""
    return emulator_argv() + test_wrapper_argv()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def terminate(process):
    """Stops a child we started: SIGTERM, then SIGKILL if it has not gone in 10 s."""
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out after {timeout} s waiting for {what}")


def make_world_readable_dir(path):
    """A folder that the web server's unprivileged user can enter."""
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)
    return path


class Stage:
    """An install of a build tree under a staging folder, as DESTDIR puts it there."""

    def __init__(self, build_dir, root):
        self.build_dir = os.path.abspath(build_dir)
        self.root = os.path.abspath(root)
        with open(os.path.join(self.build_dir, "tessarin-layout.json"), encoding="utf-8") as f:
            self.layout = json.load(f)

    def path(self, key):
        """Where the file that the layout names key lies in the staging folder."""
        return self.root + self.layout[key]


def install_stage(build_dir, root):
    """Installs build_dir under root (DESTDIR). Installs of one build tree take turns: each
    rewrites the build tree's install manifest."""
    build_dir = os.path.abspath(build_dir)
    with open(os.path.join(build_dir, "tessarin-install.lock"), "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run(["cmake", "--install", build_dir], env=dict(os.environ, DESTDIR=root),
                       check=True, stdout=subprocess.DEVNULL)
    return Stage(build_dir, root)


# The default policy of a Debian system bus: nothing may be owned and no method called,
# except what the policy files included after it allow.
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{servicedir}</servicedir>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
{includes}
</busconfig>
"""


class PrivateBus:
    """A dbus-daemon of the system type in folder, with the policy files given, and when
    activation is set the shipped activation file with its Exec adapted to it."""

    def __init__(self, folder, policy_files, activation=None):
        self.folder = make_world_readable_dir(folder)
        self.socket = os.path.join(self.folder, "system_bus_socket")
        self.servicedir = os.path.join(self.folder, "system-services")
        self.log_path = os.path.join(self.folder, "dbus-daemon.log")
        self.policy_files = list(policy_files)
        self.activation = activation
        self.process = None

    @property
    def address(self):
        return "unix:path=" + self.socket

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)

    def start(self):
        os.makedirs(self.servicedir, exist_ok=True)
        includes = "\n".join(f"  <include>{p}</include>" for p in self.policy_files)
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(SYSTEM_BUS_CONFIG.format(socket=self.socket, servicedir=self.servicedir,
                                             includes=includes))
        self.set_activation(self.activation is not None, reload=False)
        with open(self.log_path, "ab") as log:
            # The daemon passes its environment on to the services it starts, so an activated
            # registry finds this bus as its system bus.
            self.process = subprocess.Popen(
                ["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config],
                env=self.env(), stdout=log, stderr=log, start_new_session=True)
        wait_for(lambda: os.path.exists(self.socket) or self.process.poll() is not None, 10,
                 "the bus socket")
        if self.process.poll() is not None:
            raise RuntimeError("dbus-daemon did not start:\n" + self.log())
        return self

    def set_activation(self, on, reload=True):
        """Puts the adapted activation file in place, or takes it away; the bus rereads it."""
        path = os.path.join(self.servicedir, BUS_NAME + ".service")
        if on:
            with open(path, "w", encoding="utf-8") as f:
                f.write(self.activation)
        elif os.path.exists(path):
            os.remove(path)
        if reload:
            busctl(self.address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "ReloadConfig")

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        terminate(self.process)
        self.process = None


def adapted_activation(stage, registry_args):
    """The shipped activation file, its Exec pointing at the staged registry."""
    with open(stage.path("dbus_activation"), encoding="utf-8") as f:
        text = f.read()
    argv = emulator_argv() + [stage.path("registry")] + list(registry_args)
    exec_line = "Exec=" + " ".join(shlex.quote(a) for a in argv)
    text, n = re.subn(r"^Exec=.*$", lambda _: exec_line, text, flags=re.M)
    if n != 1:
        raise RuntimeError("the activation file has no single Exec line")
    return text


def busctl(address, *args, user=None, check=True, timeout=30):
    """Runs busctl on the bus at address, as user when given (through setpriv)."""
    argv = ["busctl", "--address=" + address] + list(args)
    if user:
        argv = ["setpriv", "--reuid=" + user, "--regid=" + user_group(user), "--clear-groups",
                "--"] + argv
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({p.returncode}): {p.stderr.strip()}")
    return p


def user_group(user):
    import grp
    import pwd
    return grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name


def name_owner_pid(address):
    """The process that owns the registry's name, or None."""
    p = busctl(address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", BUS_NAME, check=False)
    if p.returncode != 0:
        return None
    return int(p.stdout.split()[1])


def process_alive(pid):
    """Whether pid runs, a zombie counting as ended."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_registry(address):
    """Ends the registry that the bus at address started, with SIGTERM, as systemd would; it
    would leave by itself with the bus, but then what it writes last could be lost."""
    pid = name_owner_pid(address) if shutil.which("busctl") else None
    if pid:
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not process_alive(pid), 10, "the registry to stop")


class WebServer:
    """lighttpd on 127.0.0.1:port serving the staged CGI through the shipped fragment, with
    DBUS_SYSTEM_BUS_ADDRESS handed to the CGI. user, when given, is the user lighttpd drops
    to (it must be started as root then). read_timeout replaces the fragment's bound."""

    def __init__(self, folder, stage, port, bus_address, user=None, read_timeout=None):
        self.folder = make_world_readable_dir(folder)
        self.stage = stage
        self.port = port
        self.bus_address = bus_address
        self.user = user
        self.read_timeout = read_timeout
        self.error_log_path = os.path.join(self.folder, "error.log")
        self.process = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}{URL_PATH}"

    def cgi_program(self):
        """What lighttpd runs: the staged CGI, or a script that runs it under the emulator and
        test wrapper, since cgi.assign takes a program, not a command line."""
        if not cgi_wrapper_argv():
            return self.stage.path("cgi")
        return os.path.join(self.folder, "tessarin-cgi")

    def write_cgi_wrapper(self):
        wrapper = cgi_wrapper_argv()
        if wrapper:
            with open(self.cgi_program(), "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexec " + shlex.join(wrapper + [self.stage.path("cgi")]) + "\n")
            os.chmod(self.cgi_program(), 0o755)

    def fragment(self):
        with open(self.stage.path("lighttpd_fragment"), encoding="utf-8") as f:
            text = f.read()
        text = text.replace(self.stage.layout["cgi"], self.cgi_program())
        if self.read_timeout is not None:
            text, n = re.subn(r'"read-timeout" => \d+', f'"read-timeout" => {self.read_timeout}',
                              text)
            if n != 1:
                raise RuntimeError("the lighttpd fragment has no single read-timeout")
        return text

    def config(self):
        docroot = make_world_readable_dir(os.path.join(self.folder, "www"))
        uploads = make_world_readable_dir(os.path.join(self.folder, "uploads"))
        if self.user:
            # lighttpd opens its error log after dropping to the user.
            open(self.error_log_path, "a", encoding="utf-8").close()
            for path in (uploads, self.error_log_path):
                shutil.chown(path, self.user, user_group(self.user))
        self.write_cgi_wrapper()
        fragment = os.path.join(self.folder, "tessarin.conf")
        with open(fragment, "w", encoding="utf-8") as f:
            f.write(self.fragment())
        lines = [
            f'server.document-root = "{docroot}"',
            'server.bind = "127.0.0.1"',
            f"server.port = {self.port}",
            f'server.errorlog = "{self.error_log_path}"',
            f'server.upload-dirs = ( "{uploads}" )',
            'server.modules = ( "mod_setenv" )',
            # mod_cgi gives the CGI no environment of the server's own.
            f'setenv.set-environment = ( "DBUS_SYSTEM_BUS_ADDRESS" => "{self.bus_address}" )',
            f'include "{fragment}"',
        ]
        if self.user:
            lines += [f'server.username = "{self.user}"',
                      f'server.groupname = "{user_group(self.user)}"']
        path = os.path.join(self.folder, "lighttpd.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def start(self):
        config = self.config()
        check = subprocess.run(["lighttpd", "-tt", "-f", config], capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError("lighttpd rejects its configuration:\n" + check.stdout +
                               check.stderr)
        with open(os.path.join(self.folder, "lighttpd.out"), "ab") as out:
            self.process = subprocess.Popen(["lighttpd", "-D", "-f", config], stdout=out,
                                            stderr=out, start_new_session=True)
        wait_for(lambda: self._accepts() or self.process.poll() is not None, 10,
                 f"lighttpd on port {self.port}")
        if self.process.poll() is not None:
            raise RuntimeError("lighttpd did not start:\n" + self.error_log())
        return self

    def _accepts(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def error_log(self):
        text = ""
        for name in ("lighttpd.out", "error.log"):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def stop(self):
        terminate(self.process)
        self.process = None


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for line in self.headers.splitlines():
            key, _, value = line.partition(":")
            if key.strip().lower() == name.lower():
                return value.strip()
        return None


def curl_argv(url, body=None, method="POST"):
    """The curl command line of one request, as a user would type it."""
    argv = ["curl", "-sS"]
    if method != ("POST" if body is not None else "GET"):
        argv += ["-X", method]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", body]
    return argv + [url]


def request(url, body=None, method="POST", timeout=60):
    """Sends one request with curl; body is bytes or str, or None for no body."""
    with tempfile.TemporaryDirectory() as tmp:
        head = os.path.join(tmp, "head")
        out = os.path.join(tmp, "body")
        argv = ["curl", "-sS", "--max-time", str(timeout), "-D", head, "-o", out,
                "-w", "%{http_code}", "-X", method]
        data = None
        if body is not None:
            data = body.encode("utf-8") if isinstance(body, str) else body
            argv += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        p = subprocess.run(argv + [url], input=data, capture_output=True, timeout=timeout + 10)
        if p.returncode != 0:
            raise RuntimeError(f"curl failed ({p.returncode}): {p.stderr.decode(errors='replace')}")
        with open(head, encoding="iso-8859-1") as f:
            headers = f.read()
        with open(out, "rb") as f:
            return Reply(int(p.stdout), headers, f.read())


# ---- tools/demo ------------------------------------------------------------------------

DEMO_REQUESTS = [
    ('{"method": "getSupportedVersions", "context": "demo"}',
     '{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}, "context": "demo"}'),
    ('{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}, "context": "demo"}',
     '{"method": "getApiList", "apiVersion": "1.1", "data": {"apiList": ['
     '{"id": "api-discovery", "version": "1.1", "name": "API discovery", "status": "released",'
     ' "docLink": "https://docs.korvel.example/tessarin/api-discovery/1.1"}, '
     '{"id": "light-control", "version": "1.4", "name": "Light control", "status": "deprecated",'
     ' "docLink": "https://docs.korvel.example/light-control/1.4"}, '
     '{"id": "light-control", "version": "2.0", "name": "Light control", "status": "released",'
     ' "docLink": "https://docs.korvel.example/light-control/2.0"}, '
     '{"id": "light-scenes", "version": "1.0", "name": "Light scenes", "status": "beta",'
     ' "docLink": ""}, '
     '{"id": "system-info", "version": "1.2", "name": "System information",'
     ' "status": "released", "docLink": "https://docs.korvel.example/system-info/1.2"}'
     ']}, "context": "demo"}'),
]
DEMO_MORE = [
    '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-*", "version": "2"}}',
]


class Endpoint:
    """The bus, the registry by activation, and lighttpd, from a staged install in folder."""

    def __init__(self, build_dir, folder, port, cgi_bus_address=None, read_timeout=None):
        """cgi_bus_address, when given, is the bus the CGI is sent to instead of the private
        one; read_timeout replaces the fragment's bound on the CGI's run."""
        self.folder = make_world_readable_dir(folder)
        self.stage = install_stage(build_dir, os.path.join(self.folder, "root"))
        # The administrator's folder holds the example descriptors, next to the vendor's.
        self.admin = make_world_readable_dir(os.path.join(self.folder, "apis.d"))
        examples = self.stage.path("examples")
        for name in sorted(os.listdir(examples)):
            shutil.copy(os.path.join(examples, name), self.admin)
        registry_args = ["--vendor-dir=" + self.stage.path("vendor_apis"),
                         "--admin-dir=" + self.admin]
        self.bus = PrivateBus(os.path.join(self.folder, "bus"), [self.stage.path("dbus_policy")],
                              adapted_activation(self.stage, registry_args))
        # As root, lighttpd drops to an unprivileged user, as on a device; not under a test
        # wrapper, whose own files (valgrind's suppressions) that user may not be able to read.
        user = "nobody" if os.geteuid() == 0 and not test_wrapper_argv() else None
        self.web = WebServer(os.path.join(self.folder, "web"), self.stage, port,
                             cgi_bus_address or self.bus.address, user=user,
                             read_timeout=read_timeout)

    def start(self):
        self.bus.start()
        self.web.start()
        return self

    def stop(self):
        self.web.stop()
        if self.bus.process:
            stop_registry(self.bus.address)
        self.bus.stop()


def interrupt(*_):
    raise KeyboardInterrupt


def run_demo(args):
    port = free_port() if args.port == 0 else args.port
    if not port_is_free(port):
        print(f"tools/demo: port {port} on 127.0.0.1 is in use; choose another with --port N",
              file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="tessarin-demo.")
    endpoint = None
    # Ctrl-C and SIGTERM end the serving the same way, also when started in the background.
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    try:
        endpoint = Endpoint(args.build_dir, folder, port)
        endpoint.start()
        return demo_session(endpoint, args.check)
    except KeyboardInterrupt:
        print("\nstopping")
        return 0
    finally:
        if endpoint:
            endpoint.stop()
        shutil.rmtree(folder, ignore_errors=True)


def demo_session(endpoint, check):
    url = endpoint.web.url
    print(f"tessarin serving {url}")
    print(f"  lighttpd as {endpoint.web.user or 'this user'}, the shipped fragment; "
          f"private system bus {endpoint.bus.address}")
    print("  the registry starts by D-Bus activation on the first getApiList\n")
    print("Try:")
    for body, _ in DEMO_REQUESTS:
        print("  " + shlex.join(curl_argv(url, body)))
    for body in DEMO_MORE:
        print("  " + shlex.join(curl_argv(url, body)))
    print()
    failed = 0
    for body, expected in DEMO_REQUESTS:
        reply = request(url, body)
        text = reply.body.decode("utf-8", errors="replace").rstrip("\n")
        print(f"> {body}\n< HTTP {reply.status}, {reply.header('Content-Type')}\n< {text}\n")
        if reply.status != 200 or text != expected:
            failed += 1
            print(f"  differs from the expected reply:\n  {expected}\n", file=sys.stderr)
    pid = name_owner_pid(endpoint.bus.address) if shutil.which("busctl") else None
    if pid:
        print(f"registry running as pid {pid}, started by D-Bus activation")
    if check:
        print("check: " + ("all replies as expected" if not failed else f"{failed} replies differ"))
        return 1 if failed else 0
    print(f"\nServing {url} until Ctrl-C")
    while endpoint.web.process.poll() is None and endpoint.bus.process.poll() is None:
        time.sleep(0.5)
    print("tools/demo: lighttpd or the bus stopped on its own", file=sys.stderr)
    return 1


def main():
    parser = argparse.ArgumentParser(prog="tools/demo", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="serve the endpoint on 127.0.0.1 (tools/demo)")
    demo.add_argument("--build-dir", required=True, help="the built tree to stage")
    demo.add_argument("--port", type=int, default=8080, help="TCP port, 0 for any free one")
    demo.add_argument("--check", action="store_true",
                      help="send the sample requests, then stop; exit 1 if a reply differs")
    args = parser.parse_args()
    if args.command == "demo":
        return run_demo(args)
    return 2


if __name__ == "__main__":
    sys.exit(main())
