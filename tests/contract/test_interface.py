#!/usr/bin/env python3
"""The shipped D-Bus interface file (dist/com.korvel.Tessarin1.xml) against the running
registry: on the test bus (DBUS_SYSTEM_BUS_ADDRESS), what the registry answers to Introspect
on its object holds the same interfaces of its own as the file, with the same methods,
signals and properties, each argument of the same name, type and direction, and every
annotation the service gives is in the file. gdbus-codegen reads the file as an interface
description.

    test_interface.py --registry BIN --data DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from tests.support import SOURCE_DIR
from tests.support.bus import busctl, name_owner_pid
from tests.support.names import BUS_NAME, OBJECT_PATH
from tests.support.process import emulator_argv, terminate, wait_for
from tests.support.runner import Driver
from tests.support.tally import check_equal

INTERFACE_FILE = os.path.join(SOURCE_DIR, "dist", "com.korvel.Tessarin1.xml")
STANDARD = ("org.freedesktop.DBus.",)
# Annotations for people and code generators, which the service need not repeat.
DOCUMENTATION = ("org.gtk.GDBus.DocString",)


def annotations(element):
    return {(a.get("name"), a.get("value")) for a in element.findall("annotation")
            if not a.get("name").startswith(DOCUMENTATION)}


def members(interface):
    """Each method, signal and property of interface: its arguments (name, type, direction),
    or its type and access, and its annotations and those of its arguments."""
    found = {}
    for kind in ("method", "signal", "property"):
        for member in interface.findall(kind):
            if kind == "property":
                shape = (member.get("type"), member.get("access"))
            else:
                shape = tuple((a.get("name"), a.get("type"),
                               a.get("direction") or ("in" if kind == "method" else "out"))
                              for a in member.findall("arg"))
            notes = annotations(member) | {(arg.get("name"),) + note
                                           for arg in member.findall("arg")
                                           for note in annotations(arg)}
            found[(kind, member.get("name"))] = (shape, notes)
    return found


def own_interfaces(node):
    return {i.get("name"): i for i in node.findall("interface")
            if not i.get("name").startswith(STANDARD)}


driver = Driver(__doc__, options=("registry",), verbose=True)
driver.add_argument("--data", required=True, help="descriptor folder to serve")


@driver.case
def case_introspection():
    args = driver.args
    bus = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]

    shipped = ET.parse(INTERFACE_FILE).getroot()
    registry = subprocess.Popen(emulator_argv() + [args.registry, "--vendor-dir=" + args.data,
                                                   "--admin-dir=/nonexistent"],
                                stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: name_owner_pid(bus) is not None or registry.poll() is not None, 30,
                 "the registry to own its name")
        answer = busctl(bus, "call", BUS_NAME, OBJECT_PATH,
                        "org.freedesktop.DBus.Introspectable", "Introspect", "--json=short")
    finally:
        terminate(registry)
    running = ET.fromstring(json.loads(answer.stdout)["data"][0])

    check_equal(shipped.get("name"), OBJECT_PATH, "the file describes the registry's object")
    files, answered = own_interfaces(shipped), own_interfaces(running)
    check_equal(sorted(files), sorted(answered), "the file holds the service's own interfaces")
    for name in sorted(set(files) & set(answered)):
        want, got = members(files[name]), members(answered[name])
        check_equal(sorted(want), sorted(got), name + ": the same methods, signals, properties")
        for key in sorted(set(want) & set(got)):
            check_equal(want[key][0], got[key][0], "%s.%s: the same arguments" % (name, key[1]))
            check_equal(sorted(got[key][1] - want[key][1]), [],
                        "%s.%s: the service's annotations are in the file" % (name, key[1]))
        documented = [m.get("name") for m in files[name]
                      if m.tag in ("method", "signal", "property") and not
                      any(a.get("name") == DOCUMENTATION[0] for a in m.findall("annotation"))]
        check_equal(documented, [], name + ": every member of the file has its DocString")

    codegen = shutil.which("gdbus-codegen")
    if codegen:
        with tempfile.TemporaryDirectory() as folder:
            p = subprocess.run([codegen, "--interface-info-body", "--output",
                                os.path.join(folder, "info.c"), INTERFACE_FILE],
                               capture_output=True, text=True, timeout=60)
            check_equal((p.returncode, p.stderr), (0, ""), "gdbus-codegen reads the file")
    else:
        print("gdbus-codegen not found: the file is not read by a code generator")


if __name__ == "__main__":
    sys.exit(driver.main())
