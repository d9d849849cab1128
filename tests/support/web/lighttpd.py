"""lighttpd serving the staged CGI through the shipped fragment."""

import os
import shlex

from tests.support.folders import world_readable_dir
from tests.support.web.base import Cut, WebServer


class Lighttpd(WebServer):
    """lighttpd with the shipped fragment, its CGI path, bus and bound adapted to the test."""

    name = "lighttpd"
    body_bound = 64 * 1024
    error_mark = "(mod_cgi"
    cut = Cut(504, "text/html", "read timeout on CGI", ends_cgi=True)
    log_names = ("error.log",)
    # With access_log set, each request's line in access.log of its folder: a fleet's device
    # counts the requests a client sent it. Through a pipe, since lighttpd holds a file's
    # lines up to 4 s and writes a pipe's at once.
    access_log = False

    def fragment(self):
        return self.bounded(self.shipped("lighttpd_fragment"), r'"read-timeout" => (\d+)',
                            self.read_timeout)

    def config(self):
        docroot = world_readable_dir(self.path("www"))
        uploads = world_readable_dir(self.path("uploads"))
        # lighttpd opens its error log after dropping to the user.
        error_log = self.owned_file("error.log")
        if self.user:
            os.chown(uploads, *self.ids())
        fragment = self.path("tessarin.conf")
        with open(fragment, "w", encoding="utf-8") as f:
            f.write(self.fragment())
        lines = [
            f'server.document-root = "{docroot}"',
            f'server.bind = "{self.bind}"',
            f"server.port = {self.port}",
            f'server.errorlog = "{error_log}"',
            f'server.upload-dirs = ( "{uploads}" )',
            f'include "{fragment}"',
            self.others_config(),
        ]
        if self.access_log:
            lines += ['server.modules += ( "mod_accesslog" )',
                      f'accesslog.filename = "|exec cat >> '
                      f'{shlex.quote(self.owned_file("access.log"))}"']
        if self.user:
            lines += [f'server.username = "{self.user}"', f'server.groupname = "{self.group}"']
        path = self.path("lighttpd.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def others_config(self):
        if not self.cgis:
            return ""
        # The fragment loads the modules this needs.
        return "\n".join([
            f'$HTTP["url"] =~ "^{self.others_path}" {{',
            f'    alias.url += ( "{self.others_path}" => "{self.others}/" )',
            '    cgi.assign = ( "" => "" )',
            f'    setenv.set-environment = ( "DBUS_SYSTEM_BUS_ADDRESS" => "{self.bus_address}" )',
            "}"])

    def check_argv(self, config):
        return ["lighttpd", "-tt", "-f", config]

    def run_argv(self, config):
        return ["lighttpd", "-D", "-f", config]
