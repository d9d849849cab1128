#!/usr/bin/env python3
"""tessarin-registry as a program: --check, and the service on the test bus
(DBUS_SYSTEM_BUS_ADDRESS) loading, matching, reloading and stopping.

    test_registry.py --registry BIN --data DIR CASE
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from tests.support import registry
from tests.support.bus import busctl
from tests.support.memory import program_resident_kib
from tests.support.names import BUS_NAME, GET_API_LIST, INTERFACE, OBJECT_PATH
from tests.support.process import emulator_argv, wait_for
from tests.support.registry import api, owns_name, write_descriptor
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

BUS = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS", "")
driver = Driver(__doc__, options=("registry",), needs_bus=True)
driver.add_argument("--data", required=True, help="the registry's test descriptors")


def Registry(*args):  # pylint: disable=invalid-name
    """The registry under test on the test bus."""
    return registry.Registry(driver.args.registry, *args, address=BUS)


def get_api_list(id_="", version=""):
    return registry.get_api_list(BUS, id_, version)


def wait_for_answer(expected, id_="", version="", timeout=10):
    return registry.wait_for_answer(BUS, expected, id_, version, timeout)


def data(*parts):
    return os.path.join(driver.args.data, *parts)


def run_check(*args):
    argv = emulator_argv() + [driver.args.registry] + list(args)
    p = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


# ---- cases ------------------------------------------------------------------------------

@driver.case(tags=("own_bus",))
def case_check():
    status, out, err = run_check("--check", data("good"))
    check_equal((status, out, err), (0, "6 API(s) in 5 descriptor file(s), no faults\n", ""),
                "--check of good files passes")

    broken = data("broken")
    with open(data("broken.txt"), encoding="utf-8") as f:
        rows = [line.rstrip("\n") for line in f if line.strip()]
    expected = "".join(f"{broken}/{row}\n" for row in rows)
    expected += f"{len(rows)} fault(s) in {len(rows)} descriptor file(s)\n"
    status, out, err = run_check("--check", broken)
    check_equal((status, out), (1, ""), "--check of broken files fails")
    check_equal(err, expected, "--check prints each fault with its path")

    status, out, err = run_check("--check", data("vendor"), data("admin"))
    check_equal((status, err), (1, f"{data('admin')}/broken-override.json: apis[0]: Object item "
                                   "not found: version\n1 fault(s) in 5 descriptor file(s)\n"),
                "--check applies overrides: a later folder's file replaces an earlier one's")

    status, out, err = run_check("--check", data("vendor"), data("good", "minimal.json"))
    check_equal((status, out), (0, "5 API(s) in 5 descriptor file(s), no faults\n"),
                "--check takes files as well as folders")

    status, out, err = run_check("--check", data("duplicates"))
    check_equal(status, 1, "--check reports an API that two files list")

    status, out, err = run_check("--check", "/nonexistent/apis.d")
    check_equal((status, err), (1, "/nonexistent/apis.d: No such file or directory\n"
                                   "1 fault(s) in 0 descriptor file(s)\n"),
                "--check of a missing folder fails")

    status, out, err = run_check("--check", "--vendor-dir=" + data("good"),
                                 "--admin-dir=/nonexistent/apis.d")
    check_equal((status, out), (0, "6 API(s) in 5 descriptor file(s), no faults\n"),
                "--check without paths checks the service's folders; a missing one is no fault")

    status, out, err = run_check("--bogus")
    check_equal(status, 2, "an unknown option is a usage error")
    status, out, err = run_check(data("good"))
    check_equal(status, 2, "a path without --check is a usage error")
    status, out, err = run_check("--help")
    check(status == 0 and "--vendor-dir" in out, "--help prints the options", None, out)


@driver.case
def case_load():
    expected = [api("base", "1.0", "Base"), api("extra", "1.0", "Extra"),
                api("replaced", "2.0", "The administrator's", "beta",
                    "https://docs.example/replaced")]
    with Registry("--vendor-dir=" + data("vendor"), "--admin-dir=" + data("admin")) as r:
        check_equal(get_api_list("*", ""), expected,
                    "the administrator's files override the vendor's by name; broken ones skip")
        # The five keys, in this order, in every dictionary.
        p = busctl(BUS, "call", BUS_NAME, OBJECT_PATH, INTERFACE, GET_API_LIST, "ss", "base",
                   "")
        check_equal(p.stdout.strip(), 'aa{ss} 1 5 "id" "base" "version" "1.0" "name" "Base" '
                    '"status" "released" "docLink" ""', "the answer's dictionaries and key order")
        log = r.log()
        line = (f"tessarin-registry: {data('admin')}/broken-override.json: apis[0]: Object item "
                "not found: version")
        check(line in log.splitlines(), "a broken file is logged with its path and reason",
              line, log)
    with Registry("--vendor-dir=" + data("good"), "--admin-dir=" + data("broken")) as r:
        check_equal(len(get_api_list()), 6, "good files load next to broken ones")
        broken = [n for n in os.listdir(data("broken")) if n.endswith(".json")]
        check_equal(r.log().count(data("broken") + "/"), len(broken), "every broken file is logged")
    with Registry("--vendor-dir=/nonexistent/vendor", "--admin-dir=/nonexistent/admin") as r:
        check_equal(get_api_list(), [], "missing folders: an empty list, and the service runs")


@driver.case
def case_match():
    rows = [
        ("", "", ["a" * 255 + "@999999999.0", "alpha@1.9", "alpha@1.10", "kitchen_lights@0.1",
                  "minimal@1.0", "zeta@2.0"]),
        ("*", "1", ["alpha@1.9", "alpha@1.10", "minimal@1.0"]),
        ("alpha", "", ["alpha@1.9", "alpha@1.10"]),
        ("alpha", "1.10", ["alpha@1.10"]),
        ("?eta", "", ["zeta@2.0"]),
        ("*a", "2", ["zeta@2.0"]),
        ("Alpha", "", []),
        ("alpha", "3", []),
        ("nothing*", "", []),
    ]
    with Registry("--vendor-dir=" + data("good"), "--admin-dir=/nonexistent"):
        for id_, version, expected in rows:
            answer = [a["id"] + "@" + a["version"] for a in get_api_list(id_, version)]
            check_equal(answer, expected, f"GetApiList({id_!r}, {version!r})")


@driver.case
def case_introspect():
    with Registry("--vendor-dir=" + data("good"), "--admin-dir=/nonexistent"):
        p = busctl(BUS, "introspect", BUS_NAME, OBJECT_PATH, INTERFACE)
        rows = [line.split() for line in p.stdout.splitlines()]
        check([".GetApiList", "method", "ss", "aa{ss}", "-"] in rows,
              "busctl introspect shows GetApiList(ss) -> aa{ss}", None, p.stdout)
        p = busctl(BUS, "introspect", "--xml-interface", BUS_NAME, OBJECT_PATH)
        for arg in ('<arg type="s" name="id" direction="in"/>',
                    '<arg type="s" name="version" direction="in"/>',
                    '<arg type="aa{ss}" name="apis" direction="out"/>'):
            check(arg in p.stdout, "the introspection names the argument: " + arg, None, p.stdout)


@driver.case
def case_signals():
    for sig in (signal.SIGTERM, signal.SIGINT):
        r = Registry("--vendor-dir=" + data("good"), "--admin-dir=/nonexistent")
        status = r.stop(sig)
        check_equal(status, 0, f"the registry exits with 0 on {sig.name}")
        check(not owns_name(BUS), f"the name is free after {sig.name}")
        check("stopping on" in r.log(), f"the registry logs its stop on {sig.name}", None, r.log())


@driver.case
def case_reload_sighup():
    with tempfile.TemporaryDirectory() as tmp:
        vendor = os.path.join(tmp, "vendor")
        elsewhere = os.path.join(tmp, "elsewhere")
        os.makedirs(vendor)
        os.makedirs(elsewhere)
        target = os.path.join(elsewhere, "linked.json")
        write_descriptor(target, [api("linked", "1.0")])
        os.symlink(target, os.path.join(vendor, "linked.json"))
        write_descriptor(os.path.join(vendor, "plain.json"), [api("plain", "1.0")])
        with Registry("--vendor-dir=" + vendor, "--admin-dir=" + os.path.join(tmp, "admin")) as r:
            check_equal(get_api_list(), [api("linked", "1.0"), api("plain", "1.0")], "at start")
            # A change behind a link is not seen in the folder; SIGHUP reloads.
            write_descriptor(target, [api("linked", "2.0")], atomic=False)
            time.sleep(0.5)
            check_equal(get_api_list(), [api("linked", "1.0"), api("plain", "1.0")],
                        "a change behind a link waits for SIGHUP")
            r.send(signal.SIGHUP)
            check_equal(wait_for_answer([api("linked", "2.0"), api("plain", "1.0")]),
                        [api("linked", "2.0"), api("plain", "1.0")], "SIGHUP reloads")

            # Every file broken: what loaded before stays served.
            with open(target, "w", encoding="utf-8") as f:
                f.write("{not json")
            with open(os.path.join(vendor, "plain.json"), "w", encoding="utf-8") as f:
                f.write('{"apis": [{"id": "plain"}]}')
            r.send(signal.SIGHUP)
            wait_for(lambda: r.log().count("keeping the 1 API") >= 2, 10,
                              "the reload with broken files")
            check_equal(get_api_list(), [api("linked", "2.0"), api("plain", "1.0")],
                        "a reload that finds only broken files keeps serving what loaded")
            check_equal(r.process.poll(), None, "the registry runs on after broken reloads")

            os.remove(os.path.join(vendor, "linked.json"))
            os.remove(os.path.join(vendor, "plain.json"))
            r.send(signal.SIGHUP)
            check_equal(wait_for_answer([]), [], "removed files take their APIs with them")


@driver.case
def case_reload_inotify():
    with tempfile.TemporaryDirectory() as tmp:
        vendor = os.path.join(tmp, "vendor")
        admin = os.path.join(tmp, "etc", "tessarin", "apis.d")
        os.makedirs(vendor)
        write_descriptor(os.path.join(vendor, "a.json"), [api("a", "1.0")])
        with Registry("--vendor-dir=" + vendor, "--admin-dir=" + admin):
            check_equal(get_api_list(), [api("a", "1.0")], "at start")
            write_descriptor(os.path.join(vendor, "b.json"), [api("b", "1.0")])
            check_equal(wait_for_answer([api("a", "1.0"), api("b", "1.0")]),
                        [api("a", "1.0"), api("b", "1.0")], "a file moved into the folder loads")
            write_descriptor(os.path.join(vendor, "a.json"), [api("a", "1.1")], atomic=False)
            check_equal(wait_for_answer([api("a", "1.1"), api("b", "1.0")]),
                        [api("a", "1.1"), api("b", "1.0")], "a file written in place reloads")
            os.remove(os.path.join(vendor, "b.json"))
            check_equal(wait_for_answer([api("a", "1.1")]), [api("a", "1.1")],
                        "a removed file's APIs go")
            # The administrator's folder did not exist at start.
            os.makedirs(admin)
            write_descriptor(os.path.join(admin, "a.json"), [api("a", "9.0", "Override")])
            check_equal(wait_for_answer([api("a", "9.0", "Override")]),
                        [api("a", "9.0", "Override")],
                        "a folder made after start is watched and overrides")
            shutil.rmtree(os.path.join(tmp, "etc"))
            check_equal(wait_for_answer([api("a", "1.1")]), [api("a", "1.1")],
                        "the vendor's file is back when the override's folder goes")
            os.makedirs(admin)
            write_descriptor(os.path.join(admin, "c.json"), [api("c", "1.0")])
            check_equal(wait_for_answer([api("a", "1.1"), api("c", "1.0")]),
                        [api("a", "1.1"), api("c", "1.0")], "and watched again when it returns")


@driver.case
def case_reload_in_flight():
    """Calls keep arriving while the folder changes and reloads run; each is answered, with
    the table from before or after a reload, never a part of one."""
    files = 500
    with tempfile.TemporaryDirectory() as tmp:
        vendor = os.path.join(tmp, "vendor")
        os.makedirs(vendor)
        for i in range(files):
            write_descriptor(os.path.join(vendor, f"api-{i:04}.json"), [api(f"api-{i:04}", "1.0")])
        marker = os.path.join(vendor, "marker.json")
        states = {(): "without marker", ("marker@1.0",): "marker 1.0",
                  ("marker@2.0",): "marker 2.0"}
        answers = []
        latencies = []
        errors = []
        stop = threading.Event()

        def caller(id_):
            while not stop.is_set():
                try:
                    start = time.monotonic()
                    answer = get_api_list(id_, "")
                    latencies.append(time.monotonic() - start)
                    markers = tuple(a["id"] + "@" + a["version"]
                                    for a in answer if a["id"] == "marker")
                    answers.append((id_, len(answer), markers))
                except Exception as e:  # pylint: disable=broad-except
                    errors.append(str(e))

        with Registry("--vendor-dir=" + vendor, "--admin-dir=" + os.path.join(tmp, "admin")) as r:
            # One caller asks for the whole table, two for the marker alone, which is quick.
            threads = [threading.Thread(target=caller, args=(id_,))
                       for id_ in ("*", "marker", "marker")]
            for t in threads:
                t.start()
            try:
                # At least 12 rounds, and on until enough calls overlapped them: a loaded
                # or emulated machine answers fewer calls per round.
                round_ = 0
                deadline = time.monotonic() + 120
                while round_ < 12 or (time.monotonic() < deadline and (
                        len(answers) < 40 or sum(1 for a in answers if a[0] == "*") < 3)):
                    round_ += 1
                    if round_ % 3 == 2:
                        os.remove(marker)
                    else:
                        write_descriptor(marker, [api("marker", f"{round_ % 3 + 1}.0")])
                    r.send(signal.SIGHUP)
                    time.sleep(0.25)
            finally:
                stop.set()
                for t in threads:
                    t.join()
            reloads = r.log().count("reload on SIGHUP") + r.log().count("folders changed")
        check_equal(errors, [], "no call fails while reloads run")
        bad = [a for a in answers if a[2] not in states or
               a[1] != (files if a[0] == "*" else 0) + len(a[2])]
        check_equal(bad, [], "every answer comes from a whole table")
        whole = sum(1 for a in answers if a[0] == "*")
        check(len(answers) >= 40 and whole >= 3, "calls kept arriving during the reloads",
              ">= 40 calls, >= 3 of the whole table", (len(answers), whole))
        # Signals that arrive during a reload merge into one, so not every SIGHUP counts.
        check(reloads >= 4, "the registry reloaded while called", ">= 4", reloads)
        print(f"{len(answers)} calls ({whole} of the whole table) answered across {reloads} "
              f"reloads of {files + 1} files; longest call {max(latencies) * 1000:.0f} ms")


def call_error(id_, version):
    """The D-Bus error of a GetApiList call that fails: 'name: message'."""
    p = subprocess.run(["dbus-send", "--bus=" + BUS, "--print-reply", "--dest=" + BUS_NAME,
                        OBJECT_PATH, INTERFACE + "." + GET_API_LIST,
                        "string:" + id_, "string:" + version],
                       capture_output=True, text=True, timeout=60)
    if p.returncode == 0:
        return "answered"
    return p.stderr.strip().removeprefix("Error ")


def long_id(i):
    return f"{i:03}" + "a" * 251 + "b"


@driver.case
def case_bounded_calls():
    """Ids and versions beyond the CGI's 1024 bytes are refused at once; worst-case patterns
    within the bound answer what they match."""
    ids = [long_id(i) for i in range(40)] + ["a" * 255]
    with tempfile.TemporaryDirectory() as tmp:
        write_descriptor(os.path.join(tmp, "long.json"), [api(i, "1.0") for i in ids])
        with Registry("--vendor-dir=" + tmp, "--admin-dir=/nonexistent") as r:
            for what, id_, version in (("id", "*" * 1025, ""), ("id", "*" * 100000 + "a", ""),
                                       ("version", "", "1" * 1025)):
                check_equal(call_error(id_, version),
                            "org.freedesktop.DBus.Error.InvalidArgs: "
                            f"{what} is longer than 1024 bytes",
                            f"a {len(id_ or version)}-byte {what} is refused")
            rows = [
                ("*" * 1023 + "b", ids[:40]),
                ("*" * 1023 + "c", []),
                ("*" + "a" * 251 + "b", ids[:40]),
                ("*" + "a" * 254 + "b", []),
                ("?" * 255, ids),
                ("?" * 256, []),
                ("*?" * 512, []),
                ("*a" * 255 + "*", ["a" * 255]),
                ("01?" + "*a" * 250 + "*b", [i for i in ids if i.startswith("01")]),
                ("*" * 500 + "039" + "*" * 521, [long_id(39)]),
            ]
            for id_, expected in rows:
                check(len(id_) <= 1024, "the row stays within the bound", "<= 1024", len(id_))
                answer = [a["id"] for a in get_api_list(id_, "1")]
                check_equal(answer, expected, f"GetApiList of a {len(id_)}-byte worst case "
                                              f"{id_[:12]}...")
            check_equal(r.process.poll(), None, "the registry runs on")


@driver.case
def case_unsendable_text():
    """A descriptor holding a text that sd-bus will not send is a fault of its own file; the
    full listing goes on answering the rest."""
    with tempfile.TemporaryDirectory() as tmp:
        write_descriptor(os.path.join(tmp, "good.json"), [api("good", "1.0")])
        bad = os.path.join(tmp, "nonchar.json")
        write_descriptor(bad, [api("other", "1.0"), api("bad", "1.0", name="x\uffff")])
        with Registry("--vendor-dir=" + tmp, "--admin-dir=/nonexistent") as r:
            check_equal(get_api_list(), [api("good", "1.0")],
                        "the full listing answers without the faulty file")
            line = (f"tessarin-registry: {bad}: apis[1]: name holds U+FFFF at byte 1, which "
                    "cannot be sent on the bus")
            check(line in r.log().splitlines(), "the fault is logged with path and reason",
                  line, r.log())
        status, _, err = run_check("--check", tmp)
        check_equal((status, err.splitlines()[0]), (1, line.removeprefix("tessarin-registry: ")),
                    "--check reports it")


def big_descriptor(path, prefix, count, text):
    write_descriptor(path, [api(f"{prefix}{i}", "1.0", name=text, status=text, doc_link=text)
                            for i in range(count)])


@driver.case
def case_table_bound():
    """Files that would make the answer too large for the bus are faults in name order; the
    listing of what fits is answered, and the registry serves on."""
    text = "t" * 1000
    with tempfile.TemporaryDirectory() as tmp:
        for f in range(5):
            big_descriptor(os.path.join(tmp, f"f{f}.json"), f"api{f}-", 300, text)
        with Registry("--vendor-dir=" + tmp, "--admin-dir=/nonexistent") as r:
            answer = get_api_list()
            check_equal(len(answer), 1200, "four files of 300 APIs fit")
            check_equal({a["id"].split("-")[0] for a in answer}, {"api0", "api1", "api2", "api3"},
                        "the first four by name")
            line = (f"tessarin-registry: {tmp}/f4.json: its 300 APIs would make the answer "
                    "larger than 4194304 bytes")
            check(line in r.log().splitlines(), "the fifth file is a fault", line, r.log())
            check_equal(len(get_api_list()), 1200, "a second full listing is answered")
            check_equal(r.process.poll(), None, "the registry runs on")
        status, _, err = run_check("--check", tmp)
        check_equal((status, err.splitlines()[0]), (1, line.removeprefix("tessarin-registry: ")),
                    "--check reports it")


@driver.case
def case_rewrite_in_place():
    """A file truncated for a rewrite, read by a reload that another file caused, keeps its
    APIs; a file left empty masks once it has stayed so."""
    with tempfile.TemporaryDirectory() as tmp:
        a_path = os.path.join(tmp, "a.json")
        write_descriptor(a_path, [api("a", "1.0")])
        with Registry("--vendor-dir=" + tmp, "--admin-dir=/nonexistent") as r:
            check_equal(get_api_list(), [api("a", "1.0")], "at start")
            with open(a_path, "w", encoding="utf-8") as rewrite:
                write_descriptor(os.path.join(tmp, "b.json"), [api("b", "1.0")])
                # Its summary line is written after the note.
                wait_for(lambda: "a.json: empty; its 1 API(s) stay" in r.log() and
                         ": folders changed: " in r.log(), 20,
                         "the reload that reads the truncated file")
                reloads = [line for line in r.log().splitlines() if "folders changed" in line]
                check_equal(reloads[0], "tessarin-registry: folders changed: 2 API(s) from 2 "
                                        "descriptor file(s), 0 fault(s)",
                            "that reload keeps the APIs of the file being rewritten")
                rewrite.write(json.dumps({"apis": [api("a", "2.0")]}))
            check_equal(wait_for_answer([api("a", "2.0"), api("b", "1.0")]),
                        [api("a", "2.0"), api("b", "1.0")], "the rewritten file loads")
            with open(a_path, "w", encoding="utf-8"):
                pass
            check_equal(wait_for_answer([api("b", "1.0")]), [api("b", "1.0")],
                        "a file that stays empty masks")
            check(r.log().count("a.json: empty; its 1 API(s) stay") >= 2,
                  "the mask waited for the file to stay empty", ">= 2 notes", r.log())


@driver.case
def case_memory_given_back():
    """After a reload that shrinks the table, the resident size falls back near what a fresh
    start with the smaller table takes."""
    text = "t" * 1000
    with tempfile.TemporaryDirectory() as tmp:
        big_descriptor(os.path.join(tmp, "a.json"), "small-", 20, "Name")
        for f in range(4):
            big_descriptor(os.path.join(tmp, f"f{f}.json"), f"api{f}-", 300, text)
        with Registry("--vendor-dir=" + tmp, "--admin-dir=/nonexistent") as r:
            check_equal(len(get_api_list()), 1220, "the big table")
            big = program_resident_kib(r.process.pid)
            for f in range(4):
                os.remove(os.path.join(tmp, f"f{f}.json"))
            r.send(signal.SIGHUP)
            wait_for(lambda: "20 API(s) from 1 descriptor file(s)" in r.log(), 20,
                              "the reload that shrinks the table")
            check_equal(len(get_api_list()), 20, "the small table")
            shrunk = program_resident_kib(r.process.pid)
        with Registry("--vendor-dir=" + tmp, "--admin-dir=/nonexistent") as r:
            check_equal(len(get_api_list()), 20, "a fresh start with the small table")
            fresh = program_resident_kib(r.process.pid)
        print(f"resident: {big} KiB with the big table, {shrunk} KiB after shrinking, "
              f"{fresh} KiB fresh")
        if os.environ.get("TESSARIN_SANITIZED"):
            print("sanitizer build: its allocator keeps freed memory, the sizes are not compared")
            return
        check(shrunk <= fresh + 2048, "the shrunk table's resident size is near a fresh start's",
              f"<= {fresh + 2048} KiB", shrunk)


if __name__ == "__main__":
    sys.exit(driver.main())
