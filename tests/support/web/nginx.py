"""nginx with fcgiwrap serving the staged CGI through the shipped server-block snippet and
the shipped fcgiwrap service's command line."""

import os
import shlex
import shutil

from tests.support.folders import world_readable_dir
from tests.support.ports import accepts_unix
from tests.support.web.base import Cut, WebServer

FASTCGI_PARAMS = "/etc/nginx/fastcgi_params"


class Nginx(WebServer):
    """nginx in the foreground with a server block of its own that includes the shipped
    snippet, and fcgiwrap as the shipped service runs it, on a socket of the test's folder.
    The snippet's CGI path, bus, bound and socket are adapted."""

    name = "nginx"
    body_bound = 16384
    error_mark = "[error]"
    cut = Cut(504, "text/html", "upstream timed out", ends_cgi=False)
    log_names = ("error.log", "fcgiwrap.out")

    @property
    def socket(self):
        return os.path.join(self.path("fcgiwrap"), "socket")

    def snippet(self):
        text = self.shipped("nginx_snippet")
        shipped_socket = self.fcgiwrap_socket()
        if text.count("unix:" + shipped_socket + ";") != 1:
            raise RuntimeError("the shipped nginx snippet does not pass to " + shipped_socket)
        text = text.replace("unix:" + shipped_socket + ";", "unix:" + self.socket + ";")
        return self.bounded(text, r"^\s*fastcgi_read_timeout (\d+)s;$", self.read_timeout)

    def fcgiwrap_socket(self):
        for line in self.shipped("fcgiwrap_socket").splitlines():
            if line.startswith("ListenStream="):
                return line.split("=", 1)[1]
        raise RuntimeError("the shipped fcgiwrap socket unit has no ListenStream")

    def fcgiwrap_argv(self):
        """The shipped service's command line, on the test's socket, as the server's user."""
        starts = [line.split("=", 1)[1] for line in self.shipped("fcgiwrap_service").splitlines()
                  if line.startswith("ExecStart=")]
        if len(starts) != 1:
            raise RuntimeError("the shipped fcgiwrap service has no single ExecStart")
        argv = shlex.split(starts[0]) + ["-s", "unix:" + self.socket]
        # The shipped -p lets the CGI alone run; each program of cgis is let run too.
        for name in self.cgis:
            argv += ["-p", os.path.join(self.others, name)]
        if self.user:
            argv = ["setpriv", "--reuid=" + self.user, "--regid=" + self.group,
                    "--clear-groups", "--"] + argv
        return argv

    def config(self):
        world_readable_dir(self.path("www"))
        snippet = self.path("tessarin.conf")
        with open(snippet, "w", encoding="utf-8") as f:
            f.write(self.snippet())
        # The snippet includes fastcgi_params from beside the configuration, as in /etc/nginx.
        shutil.copyfile(FASTCGI_PARAMS, self.path("fastcgi_params"))
        temp = world_readable_dir(self.path("temp"))
        user = f"user {self.user} {self.group};" if self.user else ""
        text = f"""daemon off;
{user}
worker_processes 1;
pid {self.path("nginx.pid")};
error_log {self.path("error.log")} info;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    fastcgi_temp_path {temp}/fastcgi;
    proxy_temp_path {temp}/proxy;
    scgi_temp_path {temp}/scgi;
    uwsgi_temp_path {temp}/uwsgi;
    server {{
        listen 127.0.0.1:{self.port};
        root {self.path("www")};
        include {snippet};
{self.others_config()}
    }}
}}
"""
        path = self.path("nginx.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def others_config(self):
        if not self.cgis:
            return ""
        return f"""        location ~ ^{self.others_path}([^/]+)$ {{
            include fastcgi_params;
            fastcgi_param SCRIPT_FILENAME {self.others}/$1;
            fastcgi_param DBUS_SYSTEM_BUS_ADDRESS {self.bus_address};
            fastcgi_pass unix:{self.socket};
        }}"""

    def check_argv(self, config):
        return ["nginx", "-t", "-q", "-e", self.path("error.log"), "-p", self.folder,
                "-c", config]

    def run_argv(self, config):
        return ["nginx", "-e", self.path("error.log"), "-p", self.folder, "-c", config]

    def start_helpers(self):
        self.owned_dir("fcgiwrap")
        if os.path.exists(self.socket):
            os.remove(self.socket)
        self.start_helper("fcgiwrap", self.fcgiwrap_argv(), lambda: accepts_unix(self.socket))
