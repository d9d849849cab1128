#!/usr/bin/env python3
"""Writes tests/results.md from the long runs' result files in tests/results/: load.json
(tests/load/run --results), registrations.json (tests/load/registrations --results),
waiting_publishers.json, fuzz.json, and the text around their figures (text.md, where
@NAME@ stands for a table and @FILE.KEY@ for one figure).

  tests/results.py           writes tests/results.md
  tests/results.py --check   fails when tests/results.md is not what it would write
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
OUT = os.path.join(HERE, "results.md")

HEAD = """\
# Test results

<!-- Written by tests/results.py from tests/results/: the figures in its .json files, which
     the long runs write (each section names its command), the text around them in text.md.
     Run `tests/results.py` after a run rather than editing this file. The how-to (layout,
     harness, running one test) is in README.md beside this file. -->

"""


def group(n):
    """An integer with its thousands apart, as the figures elsewhere are written."""
    return f"{round(n):,}".replace(",", " ")


def ms(us):
    value = us / 1000
    return f"{value:.1f}" if value < 100 else f"{value:.0f}"


def latency(row):
    return f"{ms(row['p50_us'])} / {ms(row['p99_us'])} / {ms(row['max_us'])} ms"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += [("| " + " | ".join(row) + " |").replace("|  |", "| |") for row in rows]
    return "\n".join(lines)


def load_table(data):
    rows = []
    for server in data.values():
        for k, run in enumerate(server["runs"]):
            name = run["name"]
            if name == "mixed":
                name = f"mixed ({run['requests']} requests)"
            rows.append([server["label"] if k == 0 else "", name, group(run["responses"]),
                         group(run["rps"]), latency(run), str(run["samples"])])
    return table(["server", "run", "responses", "per second", "latency p50 / p99 / max",
                  "curl samples"], rows)


def registrations_table(d):
    return table(["responses", "per second", "latency p50 / p99 / max", "with registrations",
                  "not 200 or other body", "registry RSS"],
                 [[group(d["responses"]), group(d["rps"]), latency(d),
                   f"{group(d['with_registrations'])} (up to {d['most_publishers']} publishers "
                   "in one)", str(d["bad"]),
                   f"{group(d['rss_before_kib'])} → {group(d['rss_after_kib'])} KiB"]])


def waiting_table(data):
    rows = []
    for k, r in enumerate(data["runs"]):
        shown = k == 0 or data["runs"][k - 1]["pace"] != r["pace"]
        rows.append([r["pace"] if shown else "", r["publisher"], group(r["refusals"]),
                     group(r["registry_refusal_lines"]), group(r["registry_lines"]),
                     group(r["publisher_lines"]), group(r["changed_signals"])])
    return table(["flipping", "publisher", "Conflict refusals", "registry's refusal lines",
                  "registry's lines", "publishers' lines", "ApiListChanged"], rows)


def fuzz_table(data):
    return table(["target", "executions", "exec/s", "cov", "ft", "corpus", "faults"],
                 [[f"`{t['target']}`", group(t["executions"]), group(t["exec_per_s"]),
                   group(t["cov"]), group(t["ft"]), f"{group(t['corpus'])} inputs", t["faults"]]
                  for t in data["targets"]])


TABLES = {"load": load_table, "registrations": registrations_table,
          "waiting_publishers": waiting_table, "fuzz": fuzz_table}


def read(name):
    with open(os.path.join(RESULTS, name + ".json"), encoding="utf-8") as f:
        return json.load(f)


def render():
    with open(os.path.join(RESULTS, "text.md"), encoding="utf-8") as f:
        text = f.read()

    def figure(m):
        name, _, key = m.group(1).partition(".")
        if not key:
            return TABLES[name](read(name))
        value = read(name)[key]
        return group(value) if isinstance(value, (int, float)) else str(value)

    return HEAD + re.sub(r"@([a-z_]+(?:\.[a-z_]+)?)@", figure, text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="fail when tests/results.md differs from what would be written")
    args = parser.parse_args()
    text = render()
    if args.check:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != text:
                print("tests/results.md is not what tests/results.py writes; run it",
                      file=sys.stderr)
                return 1
        return 0
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
