"""What every web server of the tests does; a server's own module says how."""

import os
import shlex
import subprocess

from tests.support.names import URL_PATH
from tests.support.process import (accepts, cgi_wrapper_argv, terminate, wait_for,
                                   world_readable_dir)


class WebServer:
    """A web server on 127.0.0.1:port serving the staged CGI at URL_PATH, handing the CGI
    DBUS_SYSTEM_BUS_ADDRESS=bus_address. user, when given, is the user it drops to (it must be
    started as root then); read_timeout, when given, replaces the shipped configuration's
    bound on the CGI's run, in seconds.

    A subclass names its program (name), writes its configuration into folder and returns
    its path (config), and gives the command lines that check it (check_argv) and run the
    server in the foreground (run_argv); log_names are the files of folder it writes to."""

    name = None
    log_names = ()

    def __init__(self, folder, stage, port, bus_address, user=None, read_timeout=None):
        self.folder = world_readable_dir(folder)
        self.stage = stage
        self.port = port
        self.bus_address = bus_address
        self.user = user
        self.read_timeout = read_timeout
        self.process = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}{URL_PATH}"

    def config(self):
        raise NotImplementedError

    def check_argv(self, config):
        raise NotImplementedError

    def run_argv(self, config):
        raise NotImplementedError

    def cgi_program(self):
        """What the server runs: the staged CGI, or a script that runs it under the emulator
        and test wrapper, since servers take a program, not a command line."""
        if not cgi_wrapper_argv():
            return self.stage.path("cgi")
        return os.path.join(self.folder, "tessarin-cgi")

    def write_cgi_wrapper(self):
        wrapper = cgi_wrapper_argv()
        if wrapper:
            with open(self.cgi_program(), "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexec " + shlex.join(wrapper + [self.stage.path("cgi")]) + "\n")
            os.chmod(self.cgi_program(), 0o755)

    def start(self):
        config = self.config()
        check = subprocess.run(self.check_argv(config), capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError(f"{self.name} rejects its configuration:\n" + check.stdout +
                               check.stderr)
        with open(os.path.join(self.folder, self.name + ".out"), "ab") as out:
            self.process = subprocess.Popen(self.run_argv(config), stdout=out, stderr=out,
                                            start_new_session=True)
        wait_for(lambda: accepts(self.port) or self.process.poll() is not None, 10,
                 f"{self.name} on port {self.port}")
        if self.process.poll() is not None:
            raise RuntimeError(f"{self.name} did not start:\n" + self.error_log())
        return self

    def error_log(self):
        """What the server and the CGIs it ran wrote to its output and logs."""
        text = ""
        for name in (self.name + ".out",) + tuple(self.log_names):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def stop(self):
        terminate(self.process)
        self.process = None
