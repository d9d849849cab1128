"""The real registry on the private bus: GetApiList as the table grows."""

import sections
from measure import Case, bus_env, cgi_env, expect_api_list, instructions, verify
from processes import api_dicts, probe, start_registry
from settings import log
from table import group

API_LIST = b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}}'


def measure_growth(table, s):
    """Start time, GetApiList latency and the CGI's instructions for each registry size.
    Returns (APIs, latency in µs, CGI instructions, floor instructions) for each size."""
    p = s.programs
    points = []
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
            floor = instructions(Case(f"regf{n}", "floor", [p.floor_bus], bus_env(s.bus.address)),
                                 1)
        points.append((n, found["median_us"], ir, floor, service.start_seconds))

    title = sections.GROWTH
    previous = None
    for n, latency, ir, floor, start in points:
        table.add(title, f"{group(n)} APIs", "start until it answers", start, "s")
        table.add(title, f"{group(n)} APIs", "GetApiList latency", latency, "us")
        table.add(title, f"{group(n)} APIs", "CGI instructions", ir, "instructions",
                  "C sd-bus call", floor)
        if previous:
            table.add(title, f"{group(previous[0])} → {group(n)} APIs",
                      "CGI instructions per added API", (ir - previous[2]) / (n - previous[0]),
                      "instructions/API")
        previous = (n, latency, ir)
    slopes = [(b[2] - a[2]) / (b[0] - a[0]) for a, b in zip(points, points[1:]) if a[0] >= 1000]
    if len(slopes) >= 2:
        linear = max(slopes) <= 1.5 * min(slopes)
        table.add(title, "from 1 000 APIs on", "growth", "linear" if linear else "not linear",
                  "", goal="linear", met=linear)
    return [point[:4] for point in points]

