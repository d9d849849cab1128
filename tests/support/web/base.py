"""What every web server of the tests does; a server's own module says how."""

import os
import pwd
import re
import shlex
import shutil
import subprocess
from dataclasses import dataclass

from tests.support.bus import user_group
from tests.support.folders import world_readable_dir
from tests.support.names import URL_PATH
from tests.support.ports import accepts
from tests.support.process import cgi_wrapper_argv, terminate, wait_for


@dataclass
class Cut:
    """What a server does once the CGI has written nothing for its bound on the CGI's run:
    the status and Content-Type of the page it answers, a text of the line it logs, and
    whether it ends the CGI (or leaves it to end by itself)."""
    status: int
    content_type: str
    log: str
    ends_cgi: bool


@dataclass
class BodyCut:
    """What a server does with a body that comes a byte every few seconds: after how many
    seconds it gives up on it, and the status and Content-Type of the page it answers."""
    seconds: int
    status: int
    content_type: str


class WebServer:
    """A web server on 127.0.0.1:port serving the staged CGI, handing the CGI
    DBUS_SYSTEM_BUS_ADDRESS=bus_address. user, when given, is the user it drops to (it must be
    started as root then); read_timeout, when given, replaces the shipped configuration's
    bound on the CGI's run, in seconds.

    A subclass names its program (name), writes its configuration into folder and returns
    its path (config), and gives the command lines that check it (check_argv) and run the
    server in the foreground (run_argv); log_names are the files of folder it writes to. A
    server that needs another program between it and the CGI (nginx's fcgiwrap) starts it in
    start_helpers. url_path is where the shipped configuration serves the CGI; cut is what
    the server does at its bound on the CGI's run (None: it has none); body_bound, the most
    body it takes in (None: no bound); error_mark, a text of the lines it logs when running
    a CGI fails; keep_alive, whether it keeps a connection open after a CGI's response;
    body_first, whether it takes the whole body in before it starts the CGI; body_cut, what
    it does with a body that comes too slowly, when it starts the CGI first (None: nothing,
    the CGI's own wait for its body is the bound).

    For measurements: core, when given, pins the server, its helpers and so its CGIs to that
    core; cgis, a dictionary of name and program, serves those programs beside the CGI, each
    at cgi_url(name) with the same bus, through the server's own configuration
    (others_config)."""

    name = None
    log_names = ()
    url_path = URL_PATH
    cut = None
    body_bound = None
    error_mark = None
    keep_alive = True
    body_first = True
    body_cut = None
    # Where it listens; a server inside a network namespace of the tests listens on all of
    # the namespace's addresses.
    bind = "127.0.0.1"
    # Where the programs of cgis are served.
    others_path = "/others/"

    def __init__(self, folder, stage, port, bus_address, user=None, read_timeout=None,
                 core=None, cgis=None):
        self.folder = world_readable_dir(folder)
        self.stage = stage
        self.port = port
        self.bus_address = bus_address
        self.user = user
        self.read_timeout = read_timeout
        self.core = core
        self.cgis = dict(cgis or {})
        self.process = None
        self.helpers = []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}{self.url_path}"

    def cgi_url(self, name):
        """Where the program name of cgis is served."""
        return f"http://127.0.0.1:{self.port}{self.others_path}{name}"

    @property
    def others(self):
        """The folder of links to the programs of cgis."""
        return self.path("others")

    def write_others(self):
        if not self.cgis:
            return
        world_readable_dir(self.others)
        for name, program in self.cgis.items():
            link = os.path.join(self.others, name)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(program, link)

    def others_config(self):
        """The configuration's lines that serve the programs of cgis ("" when there are
        none)."""
        return ""

    def pinned(self, argv):
        if self.core is None:
            return argv
        return ["taskset", "-c", str(self.core)] + argv

    @property
    def group(self):
        return user_group(self.user) if self.user else None

    def ids(self):
        """The uid and gid of the server's user."""
        entry = pwd.getpwnam(self.user)
        return entry.pw_uid, entry.pw_gid

    def config(self):
        raise NotImplementedError

    def check_argv(self, config):
        raise NotImplementedError

    def run_argv(self, config):
        raise NotImplementedError

    def run_env(self):
        """The server's environment; None: this process's."""
        return None

    def start_helpers(self):
        pass

    def path(self, name):
        return os.path.join(self.folder, name)

    def owned_file(self, name):
        """A file of folder that the server's user may write, for a server that opens its
        logs after dropping to it."""
        path = self.path(name)
        open(path, "a", encoding="utf-8").close()
        if self.user:
            os.chown(path, *self.ids())
        return path

    def owned_dir(self, name):
        """A folder of folder that the server's user may write."""
        path = world_readable_dir(self.path(name))
        if self.user:
            os.chown(path, *self.ids())
        return path

    def shipped(self, key):
        """The text of the shipped file that the layout names key, its paths and bus address
        those of the test: the staged CGI (or its wrapper), the test's bus."""
        with open(self.stage.path(key), encoding="utf-8") as f:
            text = f.read()
        text = text.replace(self.stage.layout["cgi"], self.cgi_program())
        return text.replace(self.stage.layout["bus_address"], self.bus_address)

    def bounded(self, text, pattern, value):
        """text with the one match of pattern's group 1 (the shipped bound on the CGI's run)
        replaced by value, when the test sets read_timeout."""
        if value is None:
            return text
        found = list(re.finditer(pattern, text, flags=re.M))
        if len(found) != 1:
            raise RuntimeError(f"the shipped {self.name} configuration has {len(found)} "
                               f"bounds on the CGI's run, not one: {pattern}")
        start, end = found[0].span(1)
        return text[:start] + str(value) + text[end:]

    def cgi_program(self):
        """What the server runs: the staged CGI, or a script that runs it under the emulator
        and test wrapper, since servers take a program, not a command line."""
        if not cgi_wrapper_argv():
            return self.stage.path("cgi")
        return self.path("tessarin-cgi")

    def write_cgi_wrapper(self):
        wrapper = cgi_wrapper_argv()
        if not wrapper:
            return
        # The server's user may not be able to read the source tree, where the wrapper's
        # own files (valgrind's suppressions) are: they are copied next to the script.
        argv = []
        for arg in wrapper:
            key, eq, value = arg.rpartition("=")
            if eq and os.path.isfile(value):
                copy = self.path(os.path.basename(value))
                shutil.copyfile(value, copy)
                os.chmod(copy, 0o644)
                arg = key + eq + copy
            argv.append(arg)
        with open(self.cgi_program(), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexec " + shlex.join(argv + [self.stage.path("cgi")]) + "\n")
        os.chmod(self.cgi_program(), 0o755)

    def start(self):
        self.write_cgi_wrapper()
        self.write_others()
        config = self.config()
        check = subprocess.run(self.check_argv(config), capture_output=True, text=True,
                               env=self.run_env())
        if check.returncode != 0:
            raise RuntimeError(f"{self.name} rejects its configuration:\n" + check.stdout +
                               check.stderr)
        self.start_helpers()
        with open(self.path(self.name + ".out"), "ab") as out:
            self.process = subprocess.Popen(self.pinned(self.run_argv(config)), stdout=out,
                                            stderr=out, env=self.run_env(),
                                            start_new_session=True)
        wait_for(lambda: accepts(self.port) or self.process.poll() is not None, 10,
                 f"{self.name} on port {self.port}")
        if self.process.poll() is not None:
            raise RuntimeError(f"{self.name} did not start:\n" + self.error_log())
        return self

    def start_helper(self, name, argv, ready):
        """Starts a program the server needs, its output in folder; ready() tells it is up."""
        with open(self.path(name + ".out"), "ab") as out:
            process = subprocess.Popen(self.pinned(argv), stdout=out, stderr=out,
                                       start_new_session=True)
        self.helpers.append(process)
        wait_for(lambda: ready() or process.poll() is not None, 10, name)
        if process.poll() is not None:
            raise RuntimeError(f"{name} did not start:\n" + self.error_log())
        return process

    def error_log(self):
        """What the server and the CGIs it ran wrote to its output and logs."""
        text = ""
        names = [self.name + ".out"] + list(self.log_names)
        for name in names:
            path = self.path(name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def stop(self):
        # The whole group: BusyBox's connection processes and whatever CGIs are still running.
        terminate(self.process, group=True)
        self.process = None
        for helper in self.helpers:
            terminate(helper, group=True)
        self.helpers = []
