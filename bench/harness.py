"""What bench/ borrows from the tests: the private bus (tests.support.bus, with the open
policy), the registry's names on it, the CGI's reply header, the ports, the test service
that stands in for the registry, and the load publishers. The one module of bench/ that
reaches into tests/."""

import json
import os
import sys

from settings import SOURCE

sys.path.insert(0, SOURCE)
# pylint: disable=wrong-import-position,unused-import
from tests.support.bus import PrivateBus  # noqa: E402,F401
from tests.support.cgirun import HEADER  # noqa: E402,F401
from tests.support.names import BUS_NAME, ENTRY_KEYS, INTERFACE, OBJECT_PATH  # noqa: E402,F401
from tests.support.ports import accepts, free_port  # noqa: E402,F401

# The CMake target of the test service, and where a build directory has it.
TEST_SERVICE_TARGET = "tessarin-test-service"
TEST_SERVICE_PATH = os.path.join("tests", "dbus", "tessarin-test-service")
# Publishers in numbers, each its own connection (tests/load/load_publishers.cpp).
LOAD_PUBLISHERS_TARGET = "tessarin-load-publishers"
LOAD_PUBLISHERS_PATH = os.path.join("tests", "load", "tessarin-load-publishers")


def test_service_argv(program, work, name, dicts):
    """The test service answering GetApiList with dicts (lists of key, value pairs), and the
    line it prints once it owns the name."""
    scenario = os.path.join(work, f"scenario-{name}.json")
    with open(scenario, "w") as f:
        json.dump({"reply": "list", "dicts": [[[k, v] for k, v in d.items()] for d in dicts]}, f)
    return [program, scenario, os.path.join(work, "record.json")], "ready"
