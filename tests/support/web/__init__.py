"""The web servers that serve the staged CGI, by name. Each is a WebServer (base.py) that
writes its own configuration from the staged install's; a new server is a module here and a
line in SERVERS."""

from tests.support.web.base import WebServer
from tests.support.web.lighttpd import Lighttpd

SERVERS = {"lighttpd": Lighttpd}

__all__ = ["SERVERS", "Lighttpd", "WebServer"]
