"""BusyBox httpd serving the staged CGI from the shipped home folder's placement."""

import os

from tests.support.folders import world_readable_dir
from tests.support.web.base import WebServer


class Busybox(WebServer):
    """busybox httpd with the shipped configuration, its home a folder of the test's that
    holds the CGI where the shipped home does (cgi-bin/api/discovery). BusyBox hands a CGI
    its own environment, so the bus is named in the server's; it has no bound on the CGI's
    run to adapt."""

    name = "busybox"
    keep_alive = False
    # It starts the CGI once it has the headers, and bounds neither the body nor the CGI.
    body_first = False
    # BusyBox runs programs only from cgi-bin/.
    others_path = "/cgi-bin/others/"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        layout = self.stage.layout
        self.placement = os.path.relpath(layout["busybox_cgi"], layout["busybox_home"])
        self.url_path = "/" + self.placement

    def config(self):
        layout = self.stage.layout
        shipped_cgi = os.path.realpath(self.stage.path("busybox_cgi"))
        if shipped_cgi != os.path.realpath(self.stage.path("cgi")):
            raise RuntimeError(f"the shipped {self.placement} leads to {shipped_cgi}, "
                               "not to the CGI")
        home = world_readable_dir(self.path("www"))
        link = os.path.join(home, self.placement)
        world_readable_dir(os.path.dirname(link))
        if not os.path.lexists(link):
            os.symlink(self.cgi_program(), link)
        if self.cgis:
            others = os.path.join(home, "cgi-bin", "others")
            if not os.path.lexists(others):
                os.symlink(self.others, others)
        text = self.shipped("busybox_conf")
        shipped_home = "H:" + layout["busybox_home"] + "\n"
        if text.count(shipped_home) != 1:
            raise RuntimeError("the shipped BusyBox configuration has no single " + shipped_home)
        path = self.path("httpd.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(shipped_home, f"H:{home}\n"))
        return path

    def check_argv(self, config):
        # BusyBox has no configuration test; this one reads the file, which must exist.
        return ["test", "-r", config]

    def run_argv(self, config):
        argv = ["busybox", "httpd", "-f", "-v", "-p", f"127.0.0.1:{self.port}", "-c", config]
        if self.user:
            argv += ["-u", f"{self.user}:{self.group}"]
        return argv

    def run_env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address)
