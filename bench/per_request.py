"""What one request costs: every path of the CGI, as the default build links it and with
static libraries, against the C floors, in instructions, wall time and peak memory; through
lighttpd and the other web servers; the programs' sizes; and the price of -z now."""

import os

import harness
import sections
from measure import (REPLY_HEADER, Case, bus_env, cgi_env, expect_api_list, expect_error,
                     expect_versions, hyperfine_median, instructions, peak_rss_kb, reply_json,
                     requests_per_second, stripped_size, verify, wall_time)
from processes import SERVERS, http_post, start_server, start_test_service
from settings import (GOAL_API_LIST_INSTRUCTIONS, GOAL_NO_BUS_INSTRUCTIONS, GOAL_NO_BUS_RSS_KB,
                      GOAL_RPS_API_LIST, GOAL_RPS_SUPPORTED_VERSIONS,
                      GOAL_STATIC_API_LIST_INSTRUCTIONS, GOAL_STATIC_NO_BUS_INSTRUCTIONS,
                      GOAL_STATIC_NO_BUS_RSS_KB, GOAL_STATIC_RPS_SUPPORTED_VERSIONS,
                      GOAL_PER_API_INSTRUCTIONS, GOAL_STATIC_SIZE_ARMHF, log)
from table import group

GSV = b'{"method": "getSupportedVersions", "context": "bench"}'
API_LIST = b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}, ' \
           b'"context": "bench"}'


def entries(n):
    return "1 entry" if n == 1 else f"{group(n)} entries"


# The two builds of the CGI: the key prefix of their cases, the label prefix of their rows,
# and the goals that differ between them.
BUILDS = [
    dict(prefix="", label="CGI ", no_bus_ir=GOAL_NO_BUS_INSTRUCTIONS,
         no_bus_rss=GOAL_NO_BUS_RSS_KB, api1_ir=GOAL_API_LIST_INSTRUCTIONS),
    dict(prefix="s_", label="static CGI ", no_bus_ir=GOAL_STATIC_NO_BUS_INSTRUCTIONS,
         no_bus_rss=GOAL_STATIC_NO_BUS_RSS_KB, api1_ir=GOAL_STATIC_API_LIST_INSTRUCTIONS),
]


def cgi_of(p, build):
    return p.static_cgi if build["prefix"] else p.cgi


def no_bus_cases(p, build=BUILDS[0]):
    """Every path of the CGI that does not reach the bus, keyed with the build's prefix."""
    cgi = [cgi_of(p, build)]

    def case(key, label, env, body, check):
        return Case(build["prefix"] + key, label, cgi, env, body, check)

    def post(key, label, body, check):
        return case(key, label, cgi_env(body=body), body, check)

    return [
        post("gsv", "getSupportedVersions", GSV, expect_versions),
        case("get", "error: not POST (2002)", cgi_env("GET"), b"", expect_error(2002)),
        case("large", "error: body too large (4000)", cgi_env(length=20000), b"",
             expect_error(4000)),
        post("syntax", "error: parse error (4000)", b'{"method": ', expect_error(4000)),
        post("version", "error: bad apiVersion (2003)",
             b'{"method": "getApiList", "apiVersion": "x1"}', expect_error(2003)),
        post("unknown", "error: unknown method (2004)",
             b'{"method": "getFoo", "apiVersion": "1.1"}', expect_error(2004)),
        post("params", "error: bad params (4002)",
             b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": 5}}',
             expect_error(4002)),
    ]


def floor_cases(p):
    """The fixed-reply C programs: static, dynamic, and with the CGI's libraries linked."""
    return [Case(key, label, [path], cgi_env(body=GSV), GSV, expect_versions)
            for key, label, path in [
                ("f_static", "C fixed reply, static", p.floor_static),
                ("f_dynamic", "C fixed reply, dynamic (libc)", p.floor_dynamic),
                ("f_gj", "C fixed reply + GLib, Jansson linked", p.floor_glib_jansson),
                ("f_all", "C fixed reply + GLib, Jansson, libsystemd linked", p.floor_all_libs)]]


def bus_cases(p, bus, n):
    """getApiList with n entries: the C sd-bus call, both CGIs, and with one entry busctl."""
    cases = [Case(f"f_bus{n}", f"C sd-bus GetApiList call, {entries(n)}", [p.floor_bus],
                  bus_env(bus))]
    cases += [Case(f"{b['prefix']}api{n}", f"{b['label']}getApiList, {entries(n)}",
                   [cgi_of(p, b)], cgi_env(body=API_LIST, bus=bus), API_LIST,
                   expect_api_list(n)) for b in BUILDS]
    if n == 1:
        cases.append(Case("busctl1", "busctl call GetApiList, 1 entry (the peer)",
                          ["busctl", "--system", "call", harness.BUS_NAME, harness.OBJECT_PATH,
                           harness.INTERFACE, "GetApiList", "ss", "*", ""], bus_env(bus)))
    return cases


def measure_requests(table, s):
    """Instructions, wall time and peak memory of every request path and its floor. Returns
    each case's figures by its key (for the plot)."""
    p = s.programs
    results = {}
    wrapper_alone = hyperfine_median(s, "", cgi_env())

    def measure(case):
        verify(case)
        log(f"measuring {case.label}")
        results[case.key] = {"ir": instructions(case, s.callgrind_runs),
                             "wall": wall_time(s, case, wrapper_alone),
                             "rss": peak_rss_kb(case, s.rss_runs)}

    floors = floor_cases(p)
    # Each path's case of the default build, then the same of the static one.
    no_bus = [c for pair in zip(*(no_bus_cases(p, b) for b in BUILDS)) for c in pair]
    for c in floors + no_bus:
        measure(c)
    with_bus = {}
    for n in s.api_list_sizes:
        with start_test_service(s, n):
            with_bus[n] = bus_cases(p, s.bus.address, n)
            for c in with_bus[n]:
                measure(c)

    metrics = [(sections.INSTRUCTIONS, "ir", "instructions", "instructions"),
               (sections.WALL_TIME, "wall", "wall time", "s"),
               (sections.PEAK_RSS, "rss", "peak RSS", "kB")]
    for title, key, metric, unit in metrics:
        if key == "wall":
            table.add(title, "stdin wrapper alone (taken off every row below)", metric,
                      wrapper_alone, unit)
        static = results["f_static"][key]
        for c in floors:
            floor = (None, None) if c.key == "f_static" else ("C fixed reply, static", static)
            table.add(title, c.label, metric, results[c.key][key], unit, *floor)
        for c in no_bus:
            build = BUILDS[1] if c.key.startswith("s_") else BUILDS[0]
            value, goal, met = results[c.key][key], None, None
            if key == "ir":
                goal = f"≤ {group(build['no_bus_ir'])}"
                met = value <= build["no_bus_ir"]
            if key == "rss":
                goal = f"≤ {group(build['no_bus_rss'])} kB"
                met = value <= build["no_bus_rss"]
            table.add(title, build["label"] + c.label, metric, value, unit,
                      "C fixed reply, dynamic", results["f_dynamic"][key], goal=goal, met=met)
        for n in s.api_list_sizes:
            call, *others = with_bus[n]
            table.add(title, call.label, metric, results[call.key][key], unit)
            for c in others:
                value, goal, met = results[c.key][key], None, None
                for b in BUILDS:
                    if key == "ir" and c.key == f"{b['prefix']}api1":
                        goal = f"≤ {group(b['api1_ir'])}"
                        met = value <= b["api1_ir"]
                table.add(title, c.label, metric, value, unit, f"C sd-bus call, {entries(n)}",
                          results[call.key][key], goal=goal, met=met)
    return results


def measure_per_api(table, s):
    """What each API of the answer adds, in both CGIs and the C floor, as the answer grows."""
    p = s.programs
    counts = {}
    for n in s.per_api_sizes:
        log(f"getApiList with {group(n)} entries, both CGIs")
        with start_test_service(s, n):
            for c in bus_cases(p, s.bus.address, n)[:3]:
                verify(c)
                counts[(c.key.removesuffix(str(n)), n)] = instructions(c, 1)
    goal = f"≤ {group(GOAL_PER_API_INSTRUCTIONS)}/API"
    for a, b in zip(s.per_api_sizes, s.per_api_sizes[1:]):
        for key, label in [("api", "CGI"), ("s_api", "static CGI"), ("f_bus", "C sd-bus call")]:
            value = (counts[(key, b)] - counts[(key, a)]) / (b - a)
            cgi = key != "f_bus"
            table.add(sections.PER_API, f"{group(a)} → {group(b)} APIs",
                      f"{label} instructions per added API", value, "instructions/API",
                      goal=goal if cgi else None,
                      met=value <= GOAL_PER_API_INSTRUCTIONS if cgi else None)


def server_rps(s, server_class, cgis, runs):
    """Requests per second of each run through one server pinned to the CGI's core."""
    rps = {}
    server = start_server(s, server_class, cgis)
    try:
        for key, label, name, body, check in runs:
            url = server.url if name == "tessarin" else server.cgi_url(name)
            out = http_post(url, body)
            if not check(REPLY_HEADER + out):
                raise SystemExit(f"bench: {server.name} {label}: unexpected answer "
                                 f"{out[:300]!r}")
            log(f"wrk {server.name}: {label}")
            rps[key] = requests_per_second(s, url, body, closes=not server.keep_alive)
    finally:
        server.stop()
    return rps


def measure_throughput(table, s):
    """Requests per second through lighttpd on one core, against the fixed-reply C CGI; then
    the same through each of the other web servers. The staged CGI is served where its shipped
    configuration puts it, the others beside it."""
    p = s.programs
    cgis = {"tessarin-static": p.static_cgi, "floor": p.floor_dynamic,
            "floor_reading": p.floor_reading, "floor_bus": p.floor_bus}

    gsv, api = GSV.decode(), API_LIST.decode()
    runs = [("floor", "C fixed-reply CGI", "floor", gsv, expect_versions),
            ("gsv", "CGI getSupportedVersions", "tessarin", gsv, expect_versions),
            ("api", "CGI getApiList, 1 entry", "tessarin", api, expect_api_list(1)),
            ("s_gsv", "static CGI getSupportedVersions", "tessarin-static", gsv,
             expect_versions),
            ("s_api", "static CGI getApiList, 1 entry", "tessarin-static", api,
             expect_api_list(1)),
            ("bus_floor", "C sd-bus CGI (the call, then a fixed reply)", "floor_bus", api,
             lambda out: reply_json(out) is not None)]
    # Behind the others, the floor reads its body, as the CGI does.
    reading = [("floor", "C fixed-reply CGI, reading its body", "floor_reading", gsv,
                expect_versions)] + runs[1:3]
    with start_test_service(s, 1):
        rps = server_rps(s, harness.Lighttpd, cgis, runs)
        others = {server.name: server_rps(s, server, cgis, reading)
                  for server in SERVERS if server is not harness.Lighttpd}

    goals = {"gsv": GOAL_RPS_SUPPORTED_VERSIONS, "api": GOAL_RPS_API_LIST,
             "s_gsv": GOAL_STATIC_RPS_SUPPORTED_VERSIONS}
    for key, label, *_ in runs:
        if key == "floor":
            table.add(sections.THROUGHPUT, label, "requests/s", rps[key], "requests/s")
            continue
        goal = goals.get(key)
        table.add(sections.THROUGHPUT, label, "requests/s", rps[key], "requests/s", runs[0][1],
                  rps["floor"], goal=goal and f"≥ {goal:.2f}×",
                  met=None if goal is None else rps[key] / rps["floor"] >= goal)
    for name, server in others.items():
        floor = f"{name}: {reading[0][1]}"
        table.add(sections.SERVERS, floor, "requests/s", server["floor"], "requests/s")
        for key, label, *_ in reading[1:3]:
            table.add(sections.SERVERS, f"{name}: {label}", "requests/s", server[key],
                      "requests/s", floor, server["floor"])


def measure_sizes(table, s):
    p = s.programs
    builds = [("x86_64", vars(p), "strip")]
    if p.armhf:
        builds.append(("armhf", p.armhf, "arm-linux-gnueabihf-strip"))
    for arch, paths, strip in builds:
        dynamic = stripped_size(paths["floor_dynamic"], strip)
        table.add(sections.SIZES, f"C fixed reply, static ({arch})", "size",
                  stripped_size(paths["floor_static"], strip), "bytes")
        table.add(sections.SIZES, f"C fixed reply, dynamic ({arch})", "size", dynamic, "bytes")
        table.add(sections.SIZES, f"CGI tessarin ({arch})", "size",
                  stripped_size(paths["cgi"], strip), "bytes", "C fixed reply, dynamic", dynamic)
        size = stripped_size(paths["static_cgi"], strip)
        goal = GOAL_STATIC_SIZE_ARMHF if arch == "armhf" else None
        table.add(sections.SIZES, f"static CGI tessarin ({arch})", "size", size, "bytes",
                  "C fixed reply, dynamic", dynamic, goal=goal and f"≤ {group(goal)} B",
                  met=None if goal is None else size <= goal)
        table.add(sections.SIZES, f"GLib, PCRE2 and Jansson as shared libraries ({arch})", "size",
                  sum(os.path.getsize(os.path.realpath(lib)) for lib in shared_libraries(arch)),
                  "bytes")
    if not p.armhf:
        table.add(sections.SIZES, "CGI tessarin (armhf)", "size", p.armhf_note, "bytes")


def shared_libraries(arch):
    """The files of the shared libraries that the static CGI carries inside, as Debian ships
    them (already stripped)."""
    triplet = {"x86_64": "x86_64-linux-gnu", "armhf": "arm-linux-gnueabihf"}[arch]
    return [f"/usr/lib/{triplet}/{name}" for name in ("libglib-2.0.so.0", "libpcre2-8.so.0",
                                                      "libjansson.so.4")]


def measure_lazy_binding(table, s):
    """What the release builds' required -z now costs, against lazy binding."""
    p = s.programs
    with start_test_service(s, 1):
        for prefix, cgi, lazy_cgi in [("CGI", p.cgi, p.lazy_cgi),
                                      ("static CGI", p.static_cgi, p.static_lazy_cgi)]:
            for label, body, env, check in [
                    ("getSupportedVersions", GSV, cgi_env(body=GSV), expect_versions),
                    ("getApiList, 1 entry", API_LIST, cgi_env(body=API_LIST, bus=s.bus.address),
                     expect_api_list(1))]:
                now = Case("now", label, [cgi], env, body, check)
                lazy = Case("lazy", label, [lazy_cgi], env, body, check)
                verify(lazy)
                table.add(sections.LAZY_BINDING, f"{prefix} {label}, -z now", "instructions",
                          instructions(now, s.callgrind_runs), "instructions",
                          "same, lazy binding", instructions(lazy, s.callgrind_runs))
