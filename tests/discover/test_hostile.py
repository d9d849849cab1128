#!/usr/bin/env python3
"""tessarin-discover against devices that lie, beside honest ones: a fleet on a bridge of the
test's own where two real devices answer and each lying device (tests.support.liar, its own
multicast DNS and HTTP) lies one way of LIARS. Every device is listed exactly once with what
it answered or the cause it is given; nothing a device sent reaches the terminal raw; the JSON
lines fit their schema; a host announcing hundreds of instances hides no other device; memory
stays bounded; and many silent instances end the run at its deadline. The cases share one
fleet and run in this order: the last adds the silent instances."""

import json
import os
import signal
import sys
import tempfile
import time

from tests.support import schemas
from tests.support.fleet import Fleet, address, device_apis
from tests.support.runner import Driver, skip
from tests.support.tally import check, check_equal

BROWSE = 30  # the upper bound only: browsing ends once the network has answered
TIMEOUT = 3
HONEST = (0, 1)
FLOOD = 300  # instances of one host, on a closed port
SILENT = 200  # silent instances of one host, each its own path
ESC_NAME = "Tessarin \x1b[2J clear"
NOT_UTF8_PATH = "path=/api/\xff"  # Latin-1: the byte 0xff


def one(name, port=80, txt=("txtvers=1", "path=/api/discovery")):
    return {"name": name, "port": port, "txt": list(txt)}


# Device index: its lie, its instances (None: one, "Liar on devN"), the cause it is given
# (None: it answers), and what its row in the table shows, escaped, besides its name.
LIARS = {
    10: ("escape-message", None, "error-reply",
         r"8000: \x1b[2J\x1b]52;c;aGFja2Vk\x07\x0dfine\x0anext"),
    11: ("honest", [one(ESC_NAME.encode().decode("latin-1"))], None, r"Tessarin \x1b[2J clear"),
    12: ("honest", [one("Liar on dev12", txt=["txtvers=1", NOT_UTF8_PATH])], None, None),
    13: ("empty-entries", None, "garbage", "an API entry without its five texts"),
    14: ("endless", None, "garbage", "a reply larger than 8 MiB"),
    15: ("loose-versions", None, "unsupported", "no version 1 among"),
    16: ("largest", None, None, "i" * 255),
    17: ("escape-fields", None, None, (r"a\x1b[31m", r"1.0\x0d", r"\u009b2Jdone\u202e")),
    18: ("deep", None, "garbage", "a reply nested deeper than 64"),
    19: ("not-utf8", None, "garbage", r"not a JSON reply: "),
    20: ("drip", None, "timeout", f"no answer within {TIMEOUT} s"),
    21: ("honest", [one(f"Flood {i}", port=9) for i in range(FLOOD)], "connect",
         "connection refused"),
    22: ("honest", [one(f"Twin {i}") for i in range(5)], None, "Twin 4"),
}


def instance_names(index):
    lie, instances, _, _ = LIARS[index]
    return [i["name"].encode("latin-1").decode("utf-8", "replace")
            for i in instances] if instances else [f"Liar on dev{index}"]


def honest_name(index):
    return f"Tessarin on dev{index}"


def all_names():
    names = [honest_name(i) for i in HONEST]
    for index in LIARS:
        names += instance_names(index)
    return names


def line_schema():
    return schemas.load("discover-line.schema.json")


def peak_kib(p):
    """The client's peak resident size, from /usr/bin/time's last line of errors."""
    return int(p.stderr.strip().splitlines()[-1])


def discover(fleet, *args):
    """The client run whole under /usr/bin/time: its exit, output and peak memory, and its wall
    time."""
    start = time.monotonic()
    p = fleet.discover("/usr/bin/time", "-f", "%M", "--", "--browse-time", str(BROWSE),
                       "--timeout", str(TIMEOUT), *args, wrap=True)
    return p, time.monotonic() - start


driver = Driver(__doc__, options=("build-dir",))
fleet = None
vendor = []


@driver.case
def case_json_lines():
    p, elapsed = discover(fleet, "--json")
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    by_name = {}
    for line in lines:
        by_name.setdefault(line.get("name"), []).append(line)
    # The instance names as the client writes them: ESC stays in JSON, escaped by JSON itself.
    expected = sorted(all_names())
    check_equal((len(lines), sorted(by_name)), (len(expected), expected),
                "one line for each instance, none lost, none twice")
    check_equal([(line.get("name"), schemas.problems(line_schema(), line)) for line in lines
                 if schemas.problems(line_schema(), line)], [],
                "every line fits discover-line.schema.json")
    for index in HONEST:
        line = by_name.get(honest_name(index), [{}])[0]
        got = sorted((e["id"], e["version"]) for e in line.get("apiList", []))
        want = sorted((e["id"], e["version"]) for e in vendor + device_apis(index)["apis"])
        check_equal(got, want, f"dev{index}: honest, listed exactly beside the lies")
    for index, (lie, _, cause, _) in LIARS.items():
        for name in instance_names(index):
            line = by_name.get(name, [{}])[0]
            check_equal(line.get("error", {}).get("cause"), cause, f"dev{index} ({lie}): cause")
    with open(fleet.liar_log(22), encoding="utf-8") as f:
        check_equal(f.read().split(), ["getSupportedVersions", "getApiList"],
                    "instances of one address, port and path: asked once, each listed")
    bad = by_name.get("Liar on dev12", [{}])[0]
    check_equal(bad.get("path"), "/api/\\xff", "a path= not UTF-8: listed, its byte escaped")
    largest = by_name.get("Liar on dev16", [{}])[0]
    check_equal(len(largest.get("apiList", [])), 1209,
                "the largest list a real device can send is taken whole")
    check(elapsed < BROWSE / 2, "browsing ends once the network has answered, not at"
          " --browse-time; a time-out after", detail=f"{elapsed:.1f} s")
    check(peak_kib(p) < 160 * 1024, "memory bounded beside the lies", detail=f"{peak_kib(p)} KiB")


def control_characters(text):
    """The characters of text that a terminal acts on rather than shows."""
    bidi = set(range(0x202a, 0x202f)) | set(range(0x2066, 0x206a)) | {0x200e, 0x200f, 0x061c}
    return [hex(ord(c)) for c in text if c != "\n" and (ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0
                                                        or ord(c) in bidi)]


@driver.case
def case_table():
    p, _ = discover(fleet)
    out = p.stdout.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    check_equal(control_characters(out), [], "no control character reaches the terminal")
    rows = out.splitlines()
    liar_instances = sum(len(instance_names(i)) for i in LIARS)
    expected_rows = 1 + len(HONEST) * (len(vendor) + 2) + liar_instances + 1209 - 1
    check_equal(len(rows), expected_rows, "one line a row, whatever a device sent")
    for index, (lie, _, _, shown) in LIARS.items():
        if shown:
            mine = [r for r in rows if r.startswith(tuple(instance_names(index)))][:1]
            parts = shown if isinstance(shown, tuple) else (shown,)
            check(any(all(part in row for part in parts) for row in rows),
                  f"dev{index} ({lie}): shown escaped",
                  detail=f"{shown!r} in {mine!r}")
    columns = [rows[0].index(word) for word in ("ADDRESS", "API ID", "VERSION", "STATUS")]
    for start, cells in ((honest_name(0), [address(0), "light-control"]),
                         (r"Tessarin \x1b[2J clear", [address(11), "liar-api", "1.0",
                                                       "released"])):
        row = next((r for r in rows if r.startswith(start) and cells[1] in r), "")
        check_equal([row[c:c + len(cell)] for c, cell in zip(columns, cells)], cells,
                    f"{start}: its cells under their headings: {row}")


@driver.case
def case_deadline():
    """Silent instances, each its own endpoint: the run ends at its deadline, every device
    listed, the honest ones answered first."""
    index = 30
    fleet.add_liar(index, instances=[one(f"Silent {i}", port=81, txt=["path=/s%d" % i])
                                     for i in range(SILENT)], silent_ports=[81])
    fleet.wait_ready([index])
    deadline = 5
    p, elapsed = discover(fleet, "--json", "--deadline", str(deadline))
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    silent = [line for line in lines if line["name"].startswith("Silent ")]
    check(elapsed < deadline + 4, "the run ends by its deadline", detail=f"{elapsed:.1f} s")
    check_equal((len(silent), sorted({line["error"]["cause"] for line in silent})),
                (SILENT, ["deadline", "timeout"]),
                "every silent instance listed, those not asked in time as deadline")
    answered = {line["name"] for line in lines if "apiList" in line}
    check(set(honest_name(i) for i in HONEST) <= answered, "the honest devices answered",
          detail=sorted(answered))


def run_all(cases):
    global fleet, vendor
    if os.geteuid() != 0:
        skip("network namespaces need root")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="tessarin-hostile.") as folder:
        fleet = Fleet(driver.args.build_dir, folder)
        try:
            fleet.start()
            for index in HONEST:
                fleet.add_device(index)
            for index, (lie, instances, _, _) in LIARS.items():
                fleet.add_liar(index, lie, instances)
            fleet.wait_ready(list(HONEST) + list(LIARS))
            fleet.wait_announced([honest_name(i) for i in HONEST])
            folder_apis = fleet.stage.path("vendor_apis")
            for file in sorted(os.listdir(folder_apis)):
                with open(os.path.join(folder_apis, file), encoding="utf-8") as f:
                    vendor += json.load(f)["apis"]
            for case in cases:
                case.run()
        finally:
            fleet.stop()


driver.run_together = run_all


if __name__ == "__main__":
    sys.exit(driver.main())
