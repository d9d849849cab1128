"""What bench/ borrows from the tests: the private bus (tests.support.bus, with the open
policy), the registry's names on it, the CGI's reply header, the ports, the staged install,
the web servers, the registry's launcher and its stand-in, and the load publishers. The one
module of bench/ that reaches into tests/."""

import os
import sys

from settings import SOURCE

sys.path.insert(0, SOURCE)
# pylint: disable=wrong-import-position,unused-import
from tests.support.bus import PrivateBus  # noqa: E402,F401
from tests.support.cgirun import HEADER  # noqa: E402,F401
from tests.support.names import BUS_NAME, INTERFACE, OBJECT_PATH  # noqa: E402,F401
from tests.support.ports import free_port  # noqa: E402,F401
from tests.support.registry import Registry, StandIn, api  # noqa: E402,F401
from tests.support.stage import install_stage  # noqa: E402,F401
from tests.support.web import SERVERS, Lighttpd  # noqa: E402,F401

# The CMake target of the test service, and where a build directory has it.
TEST_SERVICE_TARGET = "tessarin-test-service"
TEST_SERVICE_PATH = os.path.join("tests", "dbus", "tessarin-test-service")
# Publishers in numbers, each its own connection (tests/load/load_publishers.cpp).
LOAD_PUBLISHERS_TARGET = "tessarin-load-publishers"
LOAD_PUBLISHERS_PATH = os.path.join("tests", "load", "tessarin-load-publishers")
