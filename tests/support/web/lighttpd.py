"""lighttpd serving the staged CGI through the shipped fragment."""

import os
import re
import shutil

from tests.support.bus import user_group
from tests.support.process import world_readable_dir
from tests.support.web.base import WebServer


class Lighttpd(WebServer):
    """lighttpd with the shipped fragment, its CGI path and bound adapted to the test."""

    name = "lighttpd"
    log_names = ("error.log",)

    @property
    def error_log_path(self):
        return os.path.join(self.folder, "error.log")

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
        docroot = world_readable_dir(os.path.join(self.folder, "www"))
        uploads = world_readable_dir(os.path.join(self.folder, "uploads"))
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

    def check_argv(self, config):
        return ["lighttpd", "-tt", "-f", config]

    def run_argv(self, config):
        return ["lighttpd", "-D", "-f", config]
