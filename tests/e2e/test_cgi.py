#!/usr/bin/env python3
"""Runs an end-to-end case table (cases.py, or hostile.py with --table hostile) against the
built CGI and compares its whole standard output byte for byte, its exit status and its log
lines. Every case must also stay within a bound on its peak resident size: that of a plain
request plus RSS_SLACK_KIB."""

import importlib
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from tests.support.cgirun import run_cgi
from tests.support.runner import Driver
from tests.support.tally import check

# A request is at most 16 KiB; what the CGI builds from it takes about 1 MiB at most. The
# bound is well above that and far below what a parse or copy gone wrong would take.
RSS_SLACK_KIB = 8192


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def run_case(binary, case, nobus, rss_bound):
    """Runs one case; returns the list of its failures (empty when it passed) and the
    case's peak resident size in KiB."""
    env = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path={nobus}"}
    env.update(case.env)
    env = {k: v.replace("{nobus}", nobus) for k, v in env.items()}
    try:
        r = run_cgi(binary, case.body, env=env, method=case.method,
                    content_length=case.content_length, measure_rss=True, args=case.args)
    except subprocess.TimeoutExpired:
        return ["timed out"], 0

    failures = []
    if r.max_rss_kib > rss_bound:
        failures.append("peak resident size %d KiB is over the bound of %d KiB"
                        % (r.max_rss_kib, rss_bound))
    if r.stdout != case.stdout:
        at = first_difference(r.stdout, case.stdout)
        failures.append("standard output differs at byte %d\n  expected: %r\n  actual:   %r"
                        % (at, case.stdout, r.stdout))
    if r.status != case.status:
        failures.append("exit status: expected %d, actual %d" % (case.status, r.status))
    lines = r.log_lines()
    for line in lines:
        if not any(re.search(p, line) for p in case.logs):
            failures.append("unexpected log line: %r" % line)
    for pattern in case.logs:
        if not any(re.search(pattern, line) for line in lines):
            failures.append("no log line matches %r" % pattern)
    if failures and r.stderr:
        failures.append("standard error:\n" + r.stderr.decode("utf-8", "replace"))
    return failures, r.max_rss_kib


driver = Driver(__doc__, options=("cgi",), verbose=True)
driver.add_argument("--table", default="cases", choices=["cases", "hostile"],
                    help="the case table to run")


def collect(args):
    for case in importlib.import_module("tests.e2e." + args.table).CASES:
        driver.add(case.name, record=case)


def run_all(selected):
    cgi = driver.args.cgi
    # The same plain request under the same emulator and wrapper sets the baseline.
    baseline = run_cgi(cgi, b'{"method": "getSupportedVersions"}', measure_rss=True).max_rss_kib
    rss_bound = baseline + RSS_SLACK_KIB
    cases = [c.record for c in selected]
    with tempfile.TemporaryDirectory() as tmp:
        nobus = os.path.join(tmp, "no-such-dir", "bus")
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(lambda c: run_case(cgi, c, nobus, rss_bound), cases))

    for case, (failures, _) in zip(cases, results):
        check(not failures, case.name, detail="\n".join(failures))
    if results:
        peak, name = max((rss, case.name) for case, (_, rss) in zip(cases, results))
        print("peak resident size %d KiB (%s); a plain request %d KiB, bound %d KiB"
              % (peak, name, baseline, rss_bound))


driver.collect = collect
driver.run_together = run_all

if __name__ == "__main__":
    sys.exit(driver.main())
