"""bench/README.md, written from a run's results (bench.csv, bench.md, bench.png) and never
edited by hand: the goals, the plot, each section's rows with what they mean, and how to
reproduce them."""

import os
import textwrap

import sections
from settings import GOAL_NO_BUS_RSS_KB, GOAL_API_LIST_INSTRUCTIONS, GOAL_PATTERN_RATIO
from table import Table, group, show

INTRO = """\
# Benchmarks

<!-- Written by bench/run from bench/results/; change bench/readme.py or bench/sections.py,
     or run `bench/run --readme`, rather than editing this file. -->

A web server starts a new `tessarin` for every request, so what a request costs is mostly
process start-up. `bench/run` measures every path of the CGI against floors: C programs in
this folder that do the least a CGI can (a fixed reply; the one sd-bus call), so that each
figure says how far the CGI is from what any program in its place would cost. It also
measures the real registry as its table grows and against hostile id patterns. Every figure
below comes from the files in `results/`: `bench.csv` (one row per figure), `bench.md` (the
whole table) and `bench.png` (the plot).
"""

REPRODUCE = """\
## Reproducing

As root on Debian 12, from the top of the tree:

```sh
bench/run              # the full run; installs hyperfine, wrk and gnuplot-nox when missing
bench/run --smoke      # each measurement once, results in build/bench/smoke/, not here
bench/run --no-armhf   # without the armhf build (its sizes are then left out)
bench/run --readme     # only this file again, from results/
```

It builds the `release` preset in `build/bench`, the CGI with lazy binding in
`build/bench-lazy`, and the `armhf-release` preset in `build/bench-armhf` when
`tools/deps-armhf` can provide the cross toolchain; then starts a private bus with the tests'
fixture and on it, in turn, the tests' registry stand-in (`tessarin-test-service`) and the
real `tessarin-registry`. Each web server and the CGIs it starts (and hyperfine) run pinned
to one core, wrk on two others, the bus and the registry on a fourth.

| file | what it is |
|---|---|
| `run` | the command: arguments, the order of the measurements, the results |
| `settings.py` | the repetitions, the programs, the cores and the goals of a run |
| `build.py` | building the CGI, the registry and the C floors |
| `harness.py` | what bench borrows from the tests: the private bus, the registry's names, the test service |
| `processes.py` | the registry, its stand-in and the web servers, started and stopped |
| `measure.py` | one program measured: callgrind, hyperfine, /usr/bin/time, wrk, strip |
| `per_request.py` | each request path against its floor; through the web servers; sizes; `-z now` |
| `registry.py` | the real registry: growth, and GetApiList by id pattern |
| `table.py`, `sections.py` | the table and what its sections mean |
| `plot.py`, `plot.gp` | the plot |
| `readme.py` | this file |
| `floor_reply.c`, `floor_bus.c` | the C floors; `floor_bus -n` is also the latency probe |
| `stdin_shell.c` | the static wrapper that hands hyperfine's programs their body |
| `lighttpd.conf`, `apache2.conf`, `nginx.conf` | the web servers for the throughput rows |
"""


def goals(table):
    lines = ["## Where the goals stand", "",
             "Every figure that has a goal, from the table below:", "",
             table.markdown([r for r in table.rows if r["goal"]]).rstrip(), ""]
    met = sum(r["status"] == "met" for r in table.rows)
    missed = sum(r["status"] == "NOT MET" for r in table.rows)
    lines += [f"{met} met, {missed} not met.", ""]
    return lines


def floors(table):
    """What the floors alone cost, next to the goals they bound."""
    def value(section, case, metric):
        r = table.find(section, case, metric)
        return None if r is None else r["value"]

    gj_rss = value(sections.PEAK_RSS, "C fixed reply + GLib, Jansson linked", "peak RSS")
    bus_ir = value(sections.INSTRUCTIONS, "C sd-bus GetApiList call, 1 entry", "instructions")
    gj_ir = value(sections.INSTRUCTIONS, "C fixed reply + GLib, Jansson linked", "instructions")
    dyn_ir = value(sections.INSTRUCTIONS, "C fixed reply, dynamic (libc)", "instructions")
    rps_bus = table.find(sections.THROUGHPUT, "C sd-bus CGI (the call, then a fixed reply)",
                         "requests/s")
    if None in (gj_rss, bus_ir, gj_ir, dyn_ir) or rps_bus is None:
        return []
    bullets = [
        f"A C program that links GLib and Jansson and calls neither already peaks at "
        f"{show(gj_rss, 'kB')}, against the goal of {group(GOAL_NO_BUS_RSS_KB)} kB for the "
        f"CGI without the bus: the pages of the libraries that start-up touches.",
        f"One sd-bus call in C, in a program that links nothing but libsystemd, takes "
        f"{group(bus_ir)} instructions; loading GLib and Jansson adds "
        f"{group(gj_ir - dyn_ir)} (the floors \"dynamic\" and \"+ GLib, Jansson\"). "
        f"Together that is {group(bus_ir + gj_ir - dyn_ir)}, against the goal of "
        f"{group(GOAL_API_LIST_INSTRUCTIONS)} for getApiList with one entry, before the "
        f"CGI does any work of its own.",
        f"Through lighttpd, the C program that makes the call and writes a fixed reply "
        f"reaches {rps_bus['ratio']:.2f}× the fixed-reply C CGI."]
    return (["## What the floors say", ""] +
            [wrap(b, "- ", "  ") for b in bullets] + [""])


def patterns(table):
    rows = [r for r in table.rows if r["section"] == sections.PATTERNS and r["ratio"]]
    if not rows:
        return []
    worst = max(rows, key=lambda r: r["ratio"])
    return [wrap(f"The costliest id here, {worst['case']}, takes {worst['ratio']:.1f}× the "
                 f"time of `*` (the goal: at most {GOAL_PATTERN_RATIO:.0f}×)."), ""]


def wrap(text, first="", rest=""):
    return textwrap.fill(text, width=96, initial_indent=first, subsequent_indent=rest,
                         break_on_hyphens=False, break_long_words=False)


def write_readme(results, path):
    table = Table.read_csv(os.path.join(results, "bench.csv"))
    with open(os.path.join(results, "bench.md")) as f:
        run_line = f.readline().strip()
    rel = os.path.relpath(results, os.path.dirname(path))
    out = [INTRO, wrap(f"The last run: {run_line}."), ""]
    out += goals(table)
    out += floors(table)
    out += ["## The plot", "",
            f"![Instructions per request; the registry's growth; GetApiList by id pattern]"
            f"({rel}/bench.png)", "",
            "## The figures, section by section", ""]
    for title in table.sections():
        out += [f"### {title[0].upper()}{title[1:]}", "",
                sections.MEANING.get(title, "").strip(), ""]
        if title == sections.PATTERNS:
            out += patterns(table)
        out += [table.markdown([r for r in table.rows if r["section"] == title]).rstrip(), ""]
    out += [REPRODUCE]
    with open(path, "w") as f:
        f.write("\n".join(out))
