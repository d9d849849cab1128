"""Apache 2.4 with mod_cgid serving the staged CGI through the shipped conf-available
snippet."""

import os
import re

from tests.support.folders import world_readable_dir
from tests.support.web.base import BodyCut, Cut, WebServer

MODULES = "/usr/lib/apache2/modules"


class Apache(WebServer):
    """apache2 in the foreground with a configuration of its own: the event MPM, the modules
    the snippet needs, and the shipped snippet, its CGI path, bus and bound adapted."""

    name = "apache"
    body_bound = 16384
    error_mark = "[cgid:"
    cut = Cut(504, "text/html; charset=iso-8859-1",
              "Script timed out before returning headers", ends_cgi=True)
    log_names = ("error.log",)
    # mod_cgid starts the CGI, then passes the body on as it comes.
    body_first = False

    @property
    def body_cut(self):
        """The shipped snippet's bound on the body's read time (mod_reqtimeout): 408."""
        found = re.findall(r"^RequestReadTimeout .*\bbody=(\d+)", self.shipped("apache2_conf"),
                           flags=re.M)
        if len(found) != 1:
            raise RuntimeError("the shipped Apache snippet has no single bound on the body")
        return BodyCut(int(found[0]), 408, "text/html; charset=iso-8859-1")

    def snippet(self):
        return self.bounded(self.shipped("apache2_conf"), r"^\s*CGIDScriptTimeout (\d+)$",
                            self.read_timeout)

    def config(self):
        docroot = world_readable_dir(self.path("www"))
        snippet = self.path("tessarin.conf")
        with open(snippet, "w", encoding="utf-8") as f:
            f.write(self.snippet())
        modules = ["mpm_event", "authz_core", "alias", "env", "cgid", "reqtimeout"]
        lines = [f"ServerRoot {self.folder}", "ServerName 127.0.0.1",
                 f"Listen 127.0.0.1:{self.port}", f"PidFile {self.path('apache2.pid')}",
                 f"ErrorLog {self.path('error.log')}", "LogLevel info",
                 f"ScriptSock {self.path('cgid.sock')}", f"DocumentRoot {docroot}",
                 # As Debian's apache2.conf: nothing is served that is not granted.
                 "<Directory />", "    Require all denied", "</Directory>"]
        lines[:0] = [f"LoadModule {m}_module {MODULES}/mod_{m}.so" for m in modules]
        if self.user:
            lines += [f"User {self.user}", f"Group {self.group}"]
        lines.append(f"Include {snippet}")
        if self.cgis:
            lines.append(self.others_config())
        path = self.path("apache2.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def others_config(self):
        return "\n".join([f"ScriptAlias {self.others_path} {self.others}/",
                          f"<Directory {self.others}>", "    Require all granted",
                          f"    SetEnv DBUS_SYSTEM_BUS_ADDRESS {self.bus_address}",
                          "</Directory>"])

    def check_argv(self, config):
        return ["apache2", "-t", "-f", config]

    def run_argv(self, config):
        return ["apache2", "-f", config, "-DFOREGROUND"]

    def run_env(self):
        # Apache reads its locale from here; nothing of it reaches the CGI.
        return dict(os.environ, LANG="C")
