"""What a run measures with: the repetitions, the programs built for it, the cores, the bus,
and the goals the figures are held against."""

import os
import subprocess
import sys
from dataclasses import dataclass

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(SOURCE, "bench")
BUILD = os.path.join(SOURCE, "build", "bench")

# The goals, absolute.
GOAL_NO_BUS_INSTRUCTIONS = 640_000
GOAL_API_LIST_INSTRUCTIONS = 1_240_000
GOAL_NO_BUS_RSS_KB = 2048
GOAL_RPS_SUPPORTED_VERSIONS = 0.60
GOAL_RPS_API_LIST = 0.45
# No GetApiList id, however written, may cost more than this many times the id "*".
GOAL_PATTERN_RATIO = 10.0
# The CGI with GLib, Jansson and PCRE2 linked statically (the -static presets).
GOAL_STATIC_NO_BUS_INSTRUCTIONS = 200_000
GOAL_STATIC_NO_BUS_RSS_KB = 2200
GOAL_STATIC_API_LIST_INSTRUCTIONS = 1_200_000
GOAL_STATIC_RPS_SUPPORTED_VERSIONS = 0.80
GOAL_STATIC_SIZE_ARMHF = 600_000
# Both builds: what each API of the answer may add to a getApiList request.
GOAL_PER_API_INSTRUCTIONS = 29_000
# GetApiList with registered APIs beside the files' may cost at most this many times the same
# number of APIs all in files: one pass over one table either way.
GOAL_REGISTERED_RATIO = 1.25


@dataclass
class Programs:
    """The programs a run measures, by path."""
    cgi: str
    registry: str
    test_service: str
    stdin_shell: str
    floor_static: str
    floor_dynamic: str
    floor_reading: str            # the dynamic one, reading its body first
    floor_glib_jansson: str
    floor_all_libs: str
    floor_bus: str
    load_publishers: str
    static_cgi: str = ""          # the CGI with GLib, Jansson and PCRE2 linked statically
    static_build: str = ""        # its build directory, whose link command bench relinks
    lazy_cgi: str | None = None   # the CGI linked with lazy binding; not in a smoke run
    static_lazy_cgi: str | None = None  # the same of the static CGI
    armhf: dict | None = None     # cgi, static_cgi, static_build, floor_static, floor_dynamic
    armhf_note: str = ""          # why there is no armhf build


@dataclass
class Cores:
    """One core for lighttpd and its CGIs (and hyperfine), others for wrk, one for the bus."""
    cgi: int
    wrk: list
    bus: int


@dataclass
class Settings:
    smoke: bool
    callgrind_runs: int
    hyperfine_runs: int
    hyperfine_warmup: int
    rss_runs: int
    wrk_seconds: int
    latency_calls: int
    pattern_rounds: int
    registry_sizes: list
    api_list_sizes: list
    per_api_sizes: list
    # Filled in once the programs are built and the bus is up.
    programs: Programs | None = None
    work: str = ""
    cores: Cores | None = None
    bus: object = None   # harness.PrivateBus
    stage: object = None  # harness.Stage: the release CGI installed, as the web servers serve it

    def env_bus(self):
        """This process's environment, with the private bus as the system bus."""
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)


def make_settings(smoke):
    return Settings(
        smoke=smoke,
        callgrind_runs=1 if smoke else 3,
        hyperfine_runs=3 if smoke else 300,
        hyperfine_warmup=0 if smoke else 20,
        rss_runs=1 if smoke else 11,
        wrk_seconds=1 if smoke else 10,
        latency_calls=3 if smoke else 200,
        pattern_rounds=3 if smoke else 51,
        # 19 000 such APIs are about the most that the registry's 4 MiB answer bound admits.
        registry_sizes=[10, 100, 1000] if smoke else [10, 100, 1000, 10000, 19000],
        api_list_sizes=[1, 100, 5000],
        per_api_sizes=[10, 100, 1000] if smoke else [10, 1000, 100000],
    )


def pick_cores():
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) >= 4:
        return Cores(cgi=cores[-1], wrk=cores[-3:-1], bus=cores[-4])
    if len(cores) >= 2:
        return Cores(cgi=cores[-1], wrk=cores[:-1], bus=cores[0])
    return Cores(cgi=cores[0], wrk=cores, bus=cores[0])


def pinned(core_list, argv):
    return ["taskset", "-c", ",".join(str(c) for c in core_list)] + argv


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def run(argv, **kw):
    """Runs a command that must succeed; its output is returned when captured."""
    kw.setdefault("check", True)
    return subprocess.run(argv, **kw)
