"""The web servers that serve the staged CGI, by name. Each is a WebServer (base.py) that
writes its own configuration from the staged install's; a new server is a module here and a
line in SERVERS."""

from tests.support.web.apache import Apache
from tests.support.web.base import WebServer
from tests.support.web.busybox import Busybox
from tests.support.web.lighttpd import Lighttpd
from tests.support.web.nginx import Nginx

SERVERS = {"lighttpd": Lighttpd, "busybox": Busybox, "apache": Apache, "nginx": Nginx}

__all__ = ["SERVERS", "Apache", "Busybox", "Lighttpd", "Nginx", "WebServer"]
