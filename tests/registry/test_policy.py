#!/usr/bin/env python3
"""The shipped D-Bus policy on a bus of the system type: root may own the registry's name,
an unprivileged user may not; anyone may call GetApiList, introspect and receive
ApiListChanged; root and the members of the publishers' group may register; nothing else goes
through. Unprivileged clients run as nobody through setpriv, so the test needs root.

    test_policy.py --registry BIN --client BIN --listener BIN
                   --policy dist/com.korvel.Tessarin1.conf
"""

import grp
import json
import os
import shutil
import subprocess
import sys

from tests.support.bus import PrivateBus, busctl, name_owner_pid, user_group
from tests.support.folders import world_readable_dir, world_readable_temp_dir
from tests.support.names import (BUS_NAME, ENTRY_KEYS, GET_API_LIST, INTERFACE, OBJECT_PATH,
                                 PUBLISH_GROUP, REGISTRATION_INTERFACE)
from tests.support.process import emulator_argv, wait_for
from tests.support.registry import Client, Listener, api, as_user, get_api_list
from tests.support.runner import Driver, skip
from tests.support.tally import check, check_equal


def call(bus, *args, user=None):
    return busctl(bus.address, "call", *args, user=user, check=False)


def send(bus, interface, member, *args, user=None, dest=(BUS_NAME, OBJECT_PATH)):
    """A call with dbus-send, which prints the whole error that the bus answers."""
    argv = ["dbus-send", "--bus=" + bus.address, "--print-reply", "--dest=" + dest[0], dest[1],
            f"{interface}.{member}"] + list(args)
    if user:
        argv = ["setpriv", "--reuid=" + user, "--regid=" + user_group(user),
                "--clear-groups", "--"] + argv
    return subprocess.run(argv, capture_output=True, text=True, timeout=30)


def denied_by_bus(p):
    return p.returncode != 0 and \
        "org.freedesktop.DBus.Error.AccessDenied: Rejected send" in p.stderr


# The group that stands in for the publishers' group on a machine without it (the package's
# sysusers.d file creates it); any group that nobody is not in will do.
STAND_IN_GROUP = "users"


def publishers_group(policy, folder):
    """The policy to test and the group its publishers' rule names: the shipped file when this
    machine has the group, else a copy that names the stand-in group, since the bus ignores a
    rule for a group it cannot find."""
    try:
        grp.getgrnam(PUBLISH_GROUP)
        return policy, PUBLISH_GROUP
    except KeyError:
        pass
    with open(policy, encoding="utf-8") as f:
        text = f.read()
    rule = f'<policy group="{PUBLISH_GROUP}">'
    if text.count(rule) != 1:
        raise RuntimeError(f"the policy has no single rule for the group {PUBLISH_GROUP}")
    adapted = os.path.join(folder, os.path.basename(policy))
    with open(adapted, "w", encoding="utf-8") as f:
        f.write(text.replace(rule, f'<policy group="{STAND_IN_GROUP}">'))
    print(f"no group {PUBLISH_GROUP} here: its rule is tested with the group {STAND_IN_GROUP}")
    return adapted, STAND_IN_GROUP


def check_registration(bus, folder, programs, group):
    """Root and the group's members may register; nobody may not, but may see the change."""
    client, listener = (os.path.join(folder, os.path.basename(p)) for p in programs)
    for program, copy in zip(programs, (client, listener)):
        shutil.copy(program, copy)
    nobody = as_user("nobody")
    member = as_user("nobody", [group])
    with Listener(listener, bus.address, nobody) as signals:
        for who, prefix, name in (("root", (), "root-api"), (f"a member of {group}", member,
                                                              "member-api")):
            with Client(client, bus.address, prefix) as c:
                check_equal(c.register([api(name, "1.0")]), ("ok",), f"{who} may register")
                check(api(name, "1.0") in get_api_list(bus.address, name),
                      f"{who}'s API is listed")
                check_equal(c.unregister(), ("ok",), f"{who} may unregister")
        check_equal(signals.wait(4), [1, 2, 3, 4], "nobody receives ApiListChanged")
        with Client(client, bus.address, nobody) as c:
            for what, answer in (("Register", c.register([api("nobodys", "1.0")])),
                                 ("Unregister", c.unregister())):
                check(answer[:2] == ("error", "org.freedesktop.DBus.Error.AccessDenied") and
                      "Rejected send message" in answer[2],
                      f"the bus refuses {REGISTRATION_INTERFACE}.{what} from nobody", None,
                      answer)
        check_equal(get_api_list(bus.address, "nobodys"), [], "nothing of nobody's is listed")
        check_equal(signals.settle(), [1, 2, 3, 4], "and nothing is announced")


driver = Driver(__doc__, options=("registry",))
driver.add_argument("--client", required=True)
driver.add_argument("--listener", required=True)
driver.add_argument("--policy", required=True)


@driver.case
def case_policy():
    args = driver.args
    if os.geteuid() != 0:
        skip("needs root, to run clients as nobody")

    folder = world_readable_temp_dir("tessarin-policy.")
    policy, group = publishers_group(os.path.abspath(args.policy), folder)
    bus = PrivateBus(os.path.join(folder, "bus"), [policy])
    registry = None
    try:
        # Where the unprivileged user can run the registry from.
        program = os.path.join(folder, "tessarin-registry")
        shutil.copy(args.registry, program)
        vendor = world_readable_dir(os.path.join(folder, "apis.d"))
        with open(os.path.join(vendor, "a.json"), "w", encoding="utf-8") as f:
            json.dump({"apis": [dict(zip(ENTRY_KEYS, ("a", "1.0", "A", "released", "")))]}, f)
        bus.start()
        argv = emulator_argv() + [program, "--vendor-dir=" + vendor, "--admin-dir=/nonexistent"]

        # An unprivileged user may not own the name: the registry gives up at once.
        p = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              "--"] + argv, env=bus.env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        try:
            _, err = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            err = "still running after 10 s, owning the name?\n" + err
        check(p.returncode == 1 and f"cannot own {BUS_NAME}: Permission denied" in err,
              "the registry run as nobody cannot own the name",
              detail=f"status {p.returncode}: {err}")
        p = send(bus, "org.freedesktop.DBus", "RequestName", "string:" + BUS_NAME,
                 "uint32:0", user="nobody", dest=("org.freedesktop.DBus", "/org/freedesktop/DBus"))
        check(p.returncode != 0 and "is not allowed to own the service" in p.stderr,
              "nobody's RequestName is refused", detail=p.stderr.strip())

        # Root may.
        registry = subprocess.Popen(argv, env=bus.env(), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
        wait_for(lambda: name_owner_pid(bus.address) is not None or registry.poll() is not None,
                 20, "the registry to own its name")
        check(registry.poll() is None, "the registry run as root owns the name")

        target = (BUS_NAME, OBJECT_PATH)
        for user in ("nobody", "root"):
            p = call(bus, *target, INTERFACE, GET_API_LIST, "ss", "*", "", user=user)
            check(p.returncode == 0 and p.stdout.startswith("aa{ss} 1 5 "),
                  f"{user} may call GetApiList", detail=p.stdout + p.stderr)
            p = call(bus, *target, "org.freedesktop.DBus.Introspectable", "Introspect",
                     user=user)
            check(p.returncode == 0 and "GetApiList" in p.stdout, f"{user} may introspect",
                  detail=p.stderr.strip())
            for member in (("org.freedesktop.DBus.Peer", "Ping"),
                           ("org.freedesktop.DBus.Properties", "GetAll",
                            "string:" + INTERFACE),
                           (INTERFACE, "Unknown")):
                p = send(bus, *member, user=user)
                check(denied_by_bus(p), f"the bus refuses {member[0]}.{member[1]} from {user}",
                      detail=p.stdout + p.stderr.strip())
        check_registration(bus, folder, (args.client, args.listener), group)
    finally:
        if registry and registry.poll() is None:
            registry.terminate()
            registry.wait(10)
        bus.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(driver.main())
