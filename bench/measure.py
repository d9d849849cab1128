"""Measuring one program: a request to it and how to tell it went right, then its
instructions (callgrind), wall time (hyperfine), peak resident memory (/usr/bin/time),
requests per second (wrk) and stripped size."""

import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile

import harness
from settings import pinned, run

REPLY_HEADER = harness.HEADER


class Case:
    """One request to a program: its environment, its body, and how to tell it went right."""

    def __init__(self, key, label, argv, env, body=b"", check=None):
        self.key, self.label, self.argv, self.env, self.body = key, label, argv, env, body
        self.check = check

    def input_file(self, work):
        path = os.path.join(work, f"body-{self.key}")
        with open(path, "wb") as f:
            f.write(self.body)
        return path


def cgi_env(method="POST", body=b"", length=None, bus=None):
    env = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": method}
    if length is None and method == "POST":
        length = len(body)
    if length is not None:
        env["CONTENT_LENGTH"] = str(length)
    if bus:
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus
    return env


def bus_env(bus):
    return {"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": bus}


def reply_json(out):
    if not out.startswith(REPLY_HEADER):
        return None
    try:
        return json.loads(out[len(REPLY_HEADER):])
    except ValueError:
        return None


def expect_error(code):
    def check(out):
        j = reply_json(out)
        return j is not None and j.get("error", {}).get("code") == code
    return check


def expect_api_list(n):
    def check(out):
        j = reply_json(out)
        return j is not None and len(j.get("data", {}).get("apiList", [])) == n
    return check


def expect_versions(out):
    j = reply_json(out)
    return j is not None and j.get("data", {}).get("apiVersions") == ["1.1"]


def verify(case):
    r = subprocess.run(case.argv, input=case.body, env=case.env, capture_output=True)
    if r.returncode != 0 or (case.check and not case.check(r.stdout)):
        raise SystemExit(f"bench: {case.label}: unexpected answer (exit {r.returncode}): "
                         f"{r.stdout[:300]!r} {r.stderr[:300]!r}")


def instructions(case, runs):
    """The median of runs counts of instructions, callgrind's "Collected"."""
    counts = []
    for _ in range(runs):
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                            *case.argv], input=case.body, env=case.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=False)
        m = re.search(rb"Collected : (\d+)", r.stderr)
        if not m:
            raise SystemExit(f"bench: callgrind on {case.label}: {r.stderr[-400:]!r}")
        counts.append(int(m.group(1)))
    return int(statistics.median(counts))


def hyperfine_median(s, inner, env):
    """Median wall time in seconds of the stdin wrapper running inner, on the CGI's core."""
    out = os.path.join(s.work, "hyperfine.json")
    command = f'{s.programs.stdin_shell} -c "{inner}"'
    run(pinned([s.cores.cgi], ["hyperfine", "-N", "--style", "none", "--warmup",
                               str(s.hyperfine_warmup), "--runs", str(s.hyperfine_runs),
                               "--export-json", out, command]),
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)["results"][0]["median"]


def wall_time(s, case, wrapper_alone):
    """Median wall time in seconds of starting and running the program, less the median of
    the static stdin wrapper that hands it the body (bench/stdin_shell.c)."""
    body = case.input_file(s.work)
    words = [shutil.which(case.argv[0]) or case.argv[0]] + case.argv[1:] + ["<", body]
    if any(re.search(r"[\s'\"\\]", w) for w in words):
        raise SystemExit(f"bench: {case.label}: arguments need quoting: {words}")
    words = [w or "''" for w in words]
    total = hyperfine_median(s, " ".join(words), case.env)
    return max(total - wrapper_alone, 0.0)


def peak_rss_kb(case, runs):
    values = []
    for _ in range(runs):
        r = subprocess.run(["/usr/bin/time", "-f", "%M", *case.argv], input=case.body,
                           env=case.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        values.append(int(r.stderr.split()[-1]))
    return int(statistics.median(values))


def requests_per_second(s, url, body, closes=False):
    """wrk on its cores, 16 connections posting body to url; any error stops the run. closes:
    the server closes each connection after its response, which wrk counts as a read error."""
    script = os.path.join(s.work, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.headers["Content-Type"] = "application/json"\n'
                f"wrk.body = {json.dumps(body)}\n")
    threads = str(len(s.cores.wrk))
    out = run(pinned(s.cores.wrk, ["wrk", "-t", threads, "-c", "16", "-d",
                                   f"{s.wrk_seconds}s", "-s", script, url]),
              capture_output=True, text=True).stdout
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       out)
    errors = [int(v) for v in errors.groups()] if errors else [0, 0, 0, 0]
    total = int(re.search(r"(\d+) requests in", out).group(1))
    if "Non-2xx" in out or errors != [0, total if closes else 0, 0, 0]:
        raise SystemExit(f"bench: wrk reported errors:\n{out}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def stripped_size(path, strip="strip"):
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "x")
        run([strip, "-o", copy, path])
        return os.path.getsize(copy)
