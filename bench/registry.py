"""The real registry on the private bus: GetApiList as the table grows, what the id's pattern
costs against "*", and registered APIs beside the files'."""

import subprocess
import time

import sections
from measure import Case, bus_env, cgi_env, expect_api_list, instructions, verify
from processes import api_dicts, probe, start_registry
from settings import (GOAL_PATTERN_RATIO, GOAL_PER_API_INSTRUCTIONS, GOAL_REGISTERED_RATIO, log,
                      pinned)
from table import group

API_LIST = b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}}'


def measure_growth(table, s):
    """Start time, GetApiList latency and both CGIs' instructions for each registry size.
    Returns (APIs, latency in µs, CGI instructions, floor instructions, static CGI
    instructions) for each size."""
    p = s.programs
    points = []
    static_ir = {}
    for n in s.registry_sizes:
        log(f"registry with {n} APIs")
        with start_registry(s, str(n), api_dicts(n)) as service:
            calls = s.latency_calls if n <= 10000 else max(3, s.latency_calls // 10)
            (found,) = probe(s, calls, core=s.cores.cgi)
            if found["apis"] != n:
                raise SystemExit(f"bench: the registry answered {found['apis']} APIs, not {n}")
            case = Case(f"reg{n}", f"CGI getApiList, {n} APIs", [p.cgi],
                        cgi_env(body=API_LIST, bus=s.bus.address), API_LIST, expect_api_list(n))
            verify(case)
            ir = instructions(case, 1)
            static = Case(f"sreg{n}", f"static CGI getApiList, {n} APIs", [p.static_cgi],
                          case.env, API_LIST, expect_api_list(n))
            verify(static)
            static_ir[n] = instructions(static, 1)
            floor = instructions(Case(f"regf{n}", "floor", [p.floor_bus], bus_env(s.bus.address)),
                                 1)
        points.append((n, found["median_us"], ir, floor, service.start_seconds))

    title = sections.GROWTH
    previous = None
    goal = f"≤ {group(GOAL_PER_API_INSTRUCTIONS)}/API"
    for n, latency, ir, floor, start in points:
        table.add(title, f"{group(n)} APIs", "start until it answers", start, "s")
        table.add(title, f"{group(n)} APIs", "GetApiList latency", latency, "us")
        table.add(title, f"{group(n)} APIs", "CGI instructions", ir, "instructions",
                  "C sd-bus call", floor)
        table.add(title, f"{group(n)} APIs", "static CGI instructions", static_ir[n],
                  "instructions", "C sd-bus call", floor)
        if previous:
            added = n - previous[0]
            for metric, value in [("CGI", (ir - previous[2]) / added),
                                  ("static CGI", (static_ir[n] - static_ir[previous[0]]) / added),
                                  ("C sd-bus call", (floor - previous[3]) / added)]:
                table.add(title, f"{group(previous[0])} → {group(n)} APIs",
                          f"{metric} instructions per added API", value, "instructions/API",
                          goal=None if metric.startswith("C ") else goal,
                          met=None if metric.startswith("C ") else
                          value <= GOAL_PER_API_INSTRUCTIONS)
        previous = (n, latency, ir, floor)
    slopes = [(b[2] - a[2]) / (b[0] - a[0]) for a, b in zip(points, points[1:]) if a[0] >= 1000]
    if len(slopes) >= 2:
        linear = max(slopes) <= 1.5 * min(slopes)
        table.add(title, "from 1 000 APIs on", "growth", "linear" if linear else "not linear",
                  "", goal="linear", met=linear)
    return [point[:4] + (static_ir[point[0]],) for point in points]


# 1 000 ids of 255 bytes: a long run of one letter, then what makes each id unique, so that a
# pattern can fail late in every id.
PATTERN_APIS = 1000
PATTERN_ID_RUN = 248


def pattern_apis():
    return [{"id": "a" * PATTERN_ID_RUN + f"-{i:06d}", "version": "1.0", "name": f"API {i}",
             "status": "released", "docLink": f"https://docs.korvel.example/{i:06d}"}
            for i in range(PATTERN_APIS)]


# The ids of GetApiList timed against "*": (label, id, APIs it selects). Each is at most the
# 1 024 bytes the CGI lets through, and written to cost a glob matcher the most: runs of '*'
# or '?', a '*' before every letter (one that selects every API, so that it pays the whole
# answer too), more literal characters than any id has, and literal runs that match far
# into every id before they fail.
PATTERNS = [
    ("`*` (every API)", "*", PATTERN_APIS),
    ("1 023 × `*`, `a`", "*" * 1023 + "a", 0),
    ("`*a` × 512", "*a" * 512, 0),
    ("`*a` × 124, `*`", "*a" * 124 + "*", PATTERN_APIS),
    ("`*?` × 512", "*?" * 512, 0),
    ("`*`, 1 023 × `?`", "*" + "?" * 1023, 0),
    ("`*`, 127 × `?`, `x`", "*" + "?" * 127 + "x", 0),
    ("1 000 × `a`, `*`", "a" * 1000 + "*", 0),
    ("`*`, 1 000 × `a`", "*" + "a" * 1000, 0),
    ("`*`, 124 × `a`, `x`", "*" + "a" * 124 + "x", 0),
    ("`*`, 193 × `a`, `-`, 5 × `?`, `x`", "*" + "a" * 193 + "-" + "?" * 5 + "x", 0),
]


def measure_patterns(table, s):
    """GetApiList's time for each id of PATTERNS, all timed in the same rounds. Returns
    (label, median µs) for each, "*" first."""
    log(f"registry with {PATTERN_APIS} APIs of 255-byte ids, {len(PATTERNS)} patterns")
    with start_registry(s, "patterns", pattern_apis()):
        found = probe(s, s.pattern_rounds, [pattern for _, pattern, _ in PATTERNS],
                      core=s.cores.cgi)
    for (label, pattern, selects), got in zip(PATTERNS, found):
        if got["apis"] != selects:
            raise SystemExit(f"bench: GetApiList {label!r} selected {got['apis']} APIs, "
                             f"not {selects}")

    star = found[0]["median_us"]
    table.add(sections.PATTERNS, PATTERNS[0][0], "GetApiList latency", star, "us")
    for (label, pattern, _), got in zip(PATTERNS[1:], found[1:]):
        ratio = got["median_us"] / star
        table.add(sections.PATTERNS, f"{label} ({group(len(pattern))} bytes)",
                  "GetApiList latency", got["median_us"], "us", "`*`", star,
                  goal=f"≤ {GOAL_PATTERN_RATIO:.0f}×", met=ratio <= GOAL_PATTERN_RATIO)
    return [(label, got["median_us"]) for (label, _, _), got in zip(PATTERNS, found)]


FILED_APIS = 1000
PUBLISHERS = 64
PUBLISHED_APIS = 16


def measure_registrations(table, s):
    """GetApiList with 64 publishers' 16 APIs each registered beside 1 000 APIs in files,
    against the same number of APIs all in files."""
    total = FILED_APIS + PUBLISHERS * PUBLISHED_APIS
    log(f"registry with {FILED_APIS} APIs in files and {PUBLISHERS} x {PUBLISHED_APIS} "
        f"registered, against {total} in files")
    with start_registry(s, "all-filed", api_dicts(total)):
        (filed,) = probe(s, s.latency_calls, core=s.cores.cgi)
    with start_registry(s, "beside", api_dicts(FILED_APIS)):
        started = time.monotonic()
        hold = subprocess.Popen(
            pinned([s.cores.cgi], [s.programs.load_publishers, "hold", str(PUBLISHERS),
                                   str(PUBLISHED_APIS)]),
            env=s.env_bus(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if hold.stdout.readline().strip() != "ready":
                raise SystemExit("bench: the publishers did not register")
            registering = time.monotonic() - started
            (beside,) = probe(s, s.latency_calls, core=s.cores.cgi)
        finally:
            hold.stdin.close()
            hold.wait()
    for found in (filed, beside):
        if found["apis"] != total:
            raise SystemExit(f"bench: the registry answered {found['apis']} APIs, not {total}")
    title = sections.REGISTRATIONS
    table.add(title, f"{group(total)} APIs in files", "GetApiList latency", filed["median_us"],
              "us")
    ratio = beside["median_us"] / filed["median_us"]
    table.add(title, f"{group(FILED_APIS)} in files, {PUBLISHERS} × {PUBLISHED_APIS} "
                     "registered", "GetApiList latency", beside["median_us"], "us",
              f"{group(total)} APIs in files", filed["median_us"],
              goal=f"≤ {GOAL_REGISTERED_RATIO:.2f}×", met=ratio <= GOAL_REGISTERED_RATIO)
    table.add(title, f"{PUBLISHERS} publishers × {PUBLISHED_APIS} APIs", "registering",
              registering, "s")
