"""The plot of a run (bench/plot.gp): instructions per request against the floors, the
registry's growth, and GetApiList's time by id pattern against "*"."""

import os

from settings import (BENCH, GOAL_API_LIST_INSTRUCTIONS, GOAL_NO_BUS_INSTRUCTIONS,
                      GOAL_PATTERN_RATIO, run)

# The bars of the first panel: label, the case's key in the per-request results, colour
# (1 the C floors, 2 the CGI, 3 busctl, 4 the CGI with static libraries).
BARS = [("static C", "f_static", 1), ("dynamic C", "f_dynamic", 1),
        ("C+GLib+Jansson", "f_gj", 1), ("C+all libs", "f_all", 1),
        ("getSupportedVersions", "gsv", 2), ("not POST", "get", 2),
        ("too large", "large", 2), ("parse error", "syntax", 2),
        ("bad apiVersion", "version", 2), ("unknown method", "unknown", 2),
        ("bad params", "params", 2), ("static: getSupportedVersions", "s_gsv", 4),
        ("static: bad params", "s_params", 4), ("C sd-bus call", "f_bus1", 1),
        ("getApiList 1", "api1", 2), ("static: getApiList 1", "s_api1", 4),
        ("getApiList 100", "api100", 2), ("getApiList 5000", "api5000", 2),
        ("static: getApiList 5000", "s_api5000", 4), ("busctl call", "busctl1", 3)]


def plot(requests, growth, patterns, out_png, work):
    """requests: figures by case key; growth: (APIs, latency µs, CGI instructions, floor
    instructions, static CGI instructions) per size; patterns: (label, median µs) per id,
    "*" first."""
    bars = os.path.join(work, "bars.dat")
    with open(bars, "w") as f:
        for label, key, color in BARS:
            if key in requests:
                f.write(f'"{label}" {requests[key]["ir"]} {color}\n')
    registry = os.path.join(work, "registry.dat")
    with open(registry, "w") as f:
        for n, latency, ir, floor, static_ir in growth:
            f.write(f"{n} {ir} {floor} {latency} {static_ir}\n")
    ids = os.path.join(work, "patterns.dat")
    star = patterns[0][1]
    with open(ids, "w") as f:
        for label, median in patterns[1:]:
            f.write(f'"{label.replace("`", "")}" {median / star}\n')
    largest = max(growth)
    run(["gnuplot", "-e", f"bars='{bars}'; registry='{registry}'; patterns='{ids}'; "
         f"out='{out_png}'; goal_nobus={GOAL_NO_BUS_INSTRUCTIONS}; "
         f"goal_api={GOAL_API_LIST_INSTRUCTIONS}; goal_pattern={GOAL_PATTERN_RATIO}; "
         f"ref_n={largest[0]}.0; ref_ir={largest[2]}.0",
         os.path.join(BENCH, "plot.gp")])
