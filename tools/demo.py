#!/usr/bin/env python3
"""tools/demo's endpoint: a staged install of the build served on 127.0.0.1 as a device runs
it (tests.support.endpoint: a private system bus with the shipped D-Bus policy and activation
file, the registry by activation, a web server with its shipped configuration: lighttpd,
BusyBox httpd, Apache or nginx with fcgiwrap). Prints curl commands, sends the sample
requests and compares the replies, then serves until Ctrl-C or SIGTERM.

Every program of the build runs under TESSARIN_EMULATOR when it is set (a cross build's qemu);
the CGI also under TESSARIN_TEST_WRAPPER (valgrind, say)."""

import argparse
import os
import shlex
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests.support

from tests.support import examples  # noqa: E402
from tests.support.bus import name_owner_pid  # noqa: E402
from tests.support.curl import curl_argv, request  # noqa: E402
from tests.support.endpoint import Endpoint  # noqa: E402
from tests.support.ports import free_port, port_is_free  # noqa: E402
from tests.support.replies import api_list, versions  # noqa: E402
from tests.support.web import SERVERS  # noqa: E402

# Each request with its expected reply; the example descriptors give the list.
REQUESTS = [
    ('{"method": "getSupportedVersions", "context": "demo"}', versions("demo")),
    ('{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}, "context": "demo"}',
     api_list(examples.entries(), "demo")),
]
MORE = [
    '{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "light-*", "version": "2"}}',
]


def interrupt(*_):
    raise KeyboardInterrupt


def run(args):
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
        endpoint = Endpoint(args.build_dir, folder, port, server=args.server)
        endpoint.start()
        return session(endpoint, args.check)
    except KeyboardInterrupt:
        print("\nstopping")
        return 0
    finally:
        if endpoint:
            endpoint.stop()
        shutil.rmtree(folder, ignore_errors=True)


def session(endpoint, check):
    url = endpoint.web.url
    print(f"tessarin serving {url}")
    print(f"  {endpoint.web.name} as {endpoint.web.user or 'this user'}, its shipped "
          f"configuration; private system bus {endpoint.bus.address}")
    print("  the registry starts by D-Bus activation on the first getApiList\n")
    print("Try:")
    for body, _ in REQUESTS:
        print("  " + shlex.join(curl_argv(url, body)))
    for body in MORE:
        print("  " + shlex.join(curl_argv(url, body)))
    print()
    failed = 0
    for body, expected in REQUESTS:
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
    print(f"tools/demo: {endpoint.web.name} or the bus stopped on its own", file=sys.stderr)
    return 1


def main():
    parser = argparse.ArgumentParser(prog="tools/demo", description=__doc__)
    parser.add_argument("--build-dir", required=True, help="the built tree to stage")
    parser.add_argument("--server", choices=list(SERVERS), default="lighttpd",
                        help="the web server in front (default lighttpd)")
    parser.add_argument("--port", type=int, default=8080, help="TCP port, 0 for any free one")
    parser.add_argument("--check", action="store_true",
                        help="send the sample requests, then stop; exit 1 if a reply differs")
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
