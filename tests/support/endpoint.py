"""The endpoint as a device runs it, from a staged install: a private bus of the system type
with the shipped D-Bus policy and activation file, the registry started by activation on the
first call, and a web server serving the CGI through the shipped configuration."""

import os
import shutil

from tests.support.bus import PrivateBus, adapted_activation, stop_registry
from tests.support.folders import world_readable_dir
from tests.support.stage import install_stage
from tests.support.web import SERVERS


class Endpoint:
    """The bus, the registry by activation, and the web server, from a staged install in
    folder. The administrator's folder holds the example descriptors, next to the vendor's."""

    def __init__(self, build_dir, folder, port, cgi_bus_address=None, read_timeout=None,
                 server="lighttpd", web_user="nobody"):
        """cgi_bus_address, when given, is the bus the CGI is sent to instead of the private
        one; read_timeout replaces the shipped bound on the CGI's run; server names the web
        server (web.SERVERS); web_user is the user it drops to when run as root."""
        self.folder = world_readable_dir(folder)
        self.stage = install_stage(build_dir, os.path.join(self.folder, "root"))
        self.admin = world_readable_dir(os.path.join(self.folder, "apis.d"))
        examples = self.stage.path("examples")
        for name in sorted(os.listdir(examples)):
            shutil.copy(os.path.join(examples, name), self.admin)
        registry_args = ["--vendor-dir=" + self.stage.path("vendor_apis"),
                         "--admin-dir=" + self.admin]
        self.bus = PrivateBus(os.path.join(self.folder, "bus"), [self.stage.path("dbus_policy")],
                              adapted_activation(self.stage, registry_args))
        # As root, the web server drops to an unprivileged user, as on a device.
        user = web_user if os.geteuid() == 0 else None
        self.web = SERVERS[server](os.path.join(self.folder, "web"), self.stage, port,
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
