"""bench/README.md, written from a run's results (bench.csv, bench.md, bench.png) and never
edited by hand: how to run it, the goals, the plot, each section's rows with what they mean,
and the files."""

import os
import textwrap

import sections
from settings import (GOAL_API_LIST_INSTRUCTIONS, GOAL_NO_BUS_RSS_KB, GOAL_PATTERN_RATIO,
                      GOAL_STATIC_NO_BUS_INSTRUCTIONS, GOAL_STATIC_SIZE_ARMHF)
from table import Table, group, show

TITLE = """\
# Benchmarks

<!-- Written by bench/run from bench/results/; change bench/readme.py or bench/sections.py,
     or run `bench/run --readme`, rather than editing this file. -->
"""

ABOUT = """\
## What it measures

A web server starts a new `tessarin` for every request, so what a request costs is mostly
process start-up. `bench/run` measures every path of the CGI against floors: C programs in
this folder that do the least a CGI can (a fixed reply; the one sd-bus call), so that each
figure says how far the CGI is from what any program in its place would cost. It also
measures the real registry as its table grows and against hostile id patterns. Every figure
below comes from the files in `results/`: `bench.csv` (one row per figure), `bench.md` (the
whole table) and `bench.png` (the plot).
"""

RUNNING = """\
## Running it

As root on Debian 12, from the top of the tree:

```sh
bench/run              # the full run; installs hyperfine, wrk and gnuplot-nox when missing
bench/run --smoke      # each measurement once, results in build/bench/smoke/, not here
bench/run --no-armhf   # without the armhf build (its sizes are then left out)
bench/run --readme     # only this file again, from results/
```

It builds the `release` preset in `build/bench`, the `release-static` preset's CGI in
`build/bench-static`, both CGIs with lazy binding in `build/bench-lazy` and
`build/bench-static-lazy`, and the `armhf-release` and `armhf-release-static` presets in
`build/bench-armhf` and `build/bench-armhf-static` when `tools/deps-armhf` can provide the
cross toolchain; then starts a private bus (the tests' `PrivateBus`, with its open policy) and
on it, in turn, the tests' registry stand-in (`tessarin-test-service`) and the real
`tessarin-registry`. Each web server and the CGIs it starts (and hyperfine) run pinned to one
core, wrk on two others, the bus and the registry on a fourth.
"""

FILES = """\
## The files

| file | what it is |
|---|---|
| `run` | the command: arguments, the order of the measurements, the results |
| `settings.py` | the repetitions, the programs, the cores and the goals of a run |
| `build.py` | building the CGI, the registry and the C floors |
| `harness.py` | what bench borrows from the tests: the private bus, the registry's launcher and stand-in, the web servers, the staged install |
| `processes.py` | the registry, its stand-in and the web servers started as a measurement needs them |
| `measure.py` | one program measured: callgrind, hyperfine, /usr/bin/time, wrk, strip |
| `per_request.py` | each request path of both CGIs against its floor; through the web servers; sizes; `-z now` |
| `static_size.py` | where the static CGI's bytes come from (its link map), and what each measure saves |
| `registry.py` | the real registry: growth, and GetApiList by id pattern |
| `table.py`, `sections.py` | the table and what its sections mean |
| `plot.py`, `plot.gp` | the plot |
| `readme.py` | this file |
| `floor_reply.c`, `floor_bus.c` | the C floors; `floor_bus -n` is also the latency probe |
| `stdin_shell.c` | the static wrapper that hands hyperfine's programs their body |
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
    bullets += static_floors(table)
    return (["## What the floors say", ""] +
            [wrap(b, "- ", "  ") for b in bullets] + [""])


def trade_off(table):
    """The two builds side by side, and which one an image wants."""
    def row(section, case, metric):
        return table.find(section, case, metric)

    def both(section, case, metric, unit):
        cells = []
        for prefix in ("CGI ", "static CGI "):
            r = row(section, prefix + case, metric)
            cells.append("" if r is None else show(r["value"], unit))
        return cells

    def per_api(prefix):
        rows = [r for r in table.rows if r["section"] in (sections.PER_API, sections.GROWTH)
                and r["metric"] == f"{prefix}instructions per added API"]
        return max(rows, key=lambda r: r["value"]) if rows else None

    def rps(prefix):
        r = row(sections.THROUGHPUT, prefix + "getSupportedVersions", "requests/s")
        return "" if r is None else f"{show(r['value'], 'requests/s')} ({r['ratio']:.2f}×)"

    lines = [("getSupportedVersions, instructions",
              both(sections.INSTRUCTIONS, "getSupportedVersions", "instructions",
                   "instructions")),
             ("getApiList with 1 entry, instructions",
              both(sections.INSTRUCTIONS, "getApiList, 1 entry", "instructions",
                   "instructions")),
             ("each API of the answer, instructions (the most, 10 to 100 000 APIs)",
              [show(r["value"], "instructions/API") if r else ""
               for r in (per_api("CGI "), per_api("static CGI "))]),
             ("getSupportedVersions, wall time",
              both(sections.WALL_TIME, "getSupportedVersions", "wall time", "s")),
             ("getSupportedVersions, peak resident memory",
              both(sections.PEAK_RSS, "getSupportedVersions", "peak RSS", "kB")),
             ("getSupportedVersions through lighttpd on one core (× the C CGI)",
              [rps("CGI "), rps("static CGI ")])]
    for arch in ("x86_64", "armhf"):
        dynamic = row(sections.SIZES, f"CGI tessarin ({arch})", "size")
        static = row(sections.SIZES, f"static CGI tessarin ({arch})", "size")
        if dynamic and static and not isinstance(dynamic["value"], str):
            lines.append((f"stripped size, {arch}",
                          [show(dynamic["value"], "bytes"), show(static["value"], "bytes")]))
    lines.append(("the package depends on", ["libc6, libglib2.0-0, libjansson4, libsystemd0",
                                              "libc6, libsystemd0"]))
    out = ["## The two builds", "",
           "| | GLib, Jansson, PCRE2 shared (`release`) | linked in (`release-static`) |",
           "|---|---|---|"]
    out += [f"| {what} | {a} | {b} |" for what, (a, b) in lines]
    out.append("")
    dynamic = row(sections.SIZES, "CGI tessarin (armhf)", "size")
    static = row(sections.SIZES, "static CGI tessarin (armhf)", "size")
    shared = row(sections.SIZES, "GLib, PCRE2 and Jansson as shared libraries (armhf)", "size")
    if dynamic and static and shared and not isinstance(dynamic["value"], str):
        extra = static["value"] - dynamic["value"]
        out += [wrap(
            f"Which one an image wants is the image builder's choice. On the device the static "
            f"CGI takes {show(extra, 'bytes')} more flash than the default one; the three "
            f"shared libraries it no longer needs take {show(shared['value'], 'bytes')}. An "
            f"image where other programs use GLib (most that have D-Bus or GLib-based tools "
            f"do) keeps them anyway and pays the whole difference; an image where the CGI is "
            f"their only user saves {show(shared['value'] - extra, 'bytes')} with the static "
            f"build. Either way each request costs less with it, and its package, "
            f"`tessarin-static`, no longer pulls GLib in: install it in place of `tessarin` "
            f"(`tools/packages --arch armhf` builds both)."), ""]
    return out


def static_floors(table):
    """What binds the static CGI's instructions and size, when the run measured them."""
    bullets = []
    now = table.find(sections.LAZY_BINDING, "static CGI getSupportedVersions, -z now",
                     "instructions")
    if now:
        bullets.append(
            f"The static CGI binds at every start each C-library symbol that its GLib, Jansson "
            f"and PCRE2 objects refer to, called or not, since the release builds link with "
            f"`-z now`: getSupportedVersions takes {group(now['value'])} instructions, and "
            f"{group(now['floor_value'])} with lazy binding, against the goal of "
            f"{group(GOAL_STATIC_NO_BUS_INSTRUCTIONS)}.")
    tables = [r for r in table.rows if r["section"] == sections.STATIC_SIZE
              and r["case"].endswith("(armhf)") and "Unicode" in r["case"]]
    if tables:
        total = tables[0]["floor_value"]
        bullets.append(
            f"Of the static CGI's {show(total, 'bytes')} on armhf, "
            f"{show(sum(r['value'] for r in tables), 'bytes')} are the Unicode tables of GLib and "
            f"PCRE2, which come whole with GLib's string functions and PCRE2's compiler: "
            f"Debian's archives have one section per file, not per function, so "
            f"`--gc-sections` cannot leave out what the CGI never calls. The goal of "
            f"{show(GOAL_STATIC_SIZE_ARMHF, 'bytes')} would take leaving most of these tables "
            f"out, which needs GLib and PCRE2 built otherwise (with a section per function "
            f"and per table), not Debian's archives.")
    return bullets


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
    out = [TITLE, RUNNING, ABOUT, wrap(f"The last run: {run_line}."), ""]
    out += goals(table)
    out += trade_off(table)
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
    out += [FILES]
    with open(path, "w") as f:
        f.write("\n".join(out))
