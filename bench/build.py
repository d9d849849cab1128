"""Building what a run measures: the release CGI, the same with GLib, Jansson and PCRE2 linked
statically, the registry and its test stand-in, the C floors and the stdin wrapper; for a full
run also both CGIs with lazy binding, and the armhf builds when the cross toolchain is
there."""

import json
import os
import re
import shutil
import subprocess

import harness
from settings import BENCH, BUILD, SOURCE, Programs, log, run

TOOLS = ["hyperfine", "wrk", "gnuplot-nox"]


def install_tools():
    run([os.path.join(SOURCE, "tools", "deps")] + TOOLS)


def release_linker_flags():
    with open(os.path.join(SOURCE, "CMakePresets.json")) as f:
        presets = json.load(f)
    for p in presets["configurePresets"]:
        if p["name"] == "release":
            return p["cacheVariables"]["CMAKE_EXE_LINKER_FLAGS_RELEASE"]
    raise SystemExit("bench: no release preset")


def lazy_linker_flags():
    return re.sub(r",-z,now|-Wl,-z,now", "", release_linker_flags())


def build_static(preset, build_dir, extra=()):
    """The CGI of a -static preset in build_dir; returns its path."""
    cmake_build(preset, build_dir, ["tessarin"], extra)
    return os.path.join(build_dir, "src", "tessarin")


def cmake_build(preset, build_dir, targets, extra=()):
    run(["cmake", "--preset", preset, "-B", build_dir, "-DBUILD_TESTING=ON", *extra],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "--parallel", str(min(8, os.cpu_count() or 1)),
         "--target", *targets])


def build_floors(cc, out_dir, pkg_config_env=None):
    """The C floors: a fixed reply static, dynamic, and dynamic with the CGI's libraries
    linked but not called; the sd-bus call. Returns their paths by name."""
    os.makedirs(out_dir, exist_ok=True)
    reply = os.path.join(BENCH, "floor_reply.c")
    bus = os.path.join(BENCH, "floor_bus.c")

    def pkg_config(*args):
        return run(["pkg-config", *args], capture_output=True, text=True,
                   env=pkg_config_env).stdout.split()

    floors = {
        "static": ([reply, "-static"], []),
        "dynamic": ([reply], []),
        "reading": ([reply, "-DREADS_BODY"], []),
        "glib_jansson": ([reply, "-Wl,--no-as-needed"], pkg_config("--libs", "glib-2.0",
                                                                   "jansson")),
        "all_libs": ([reply, "-Wl,--no-as-needed"],
                     pkg_config("--libs", "glib-2.0", "jansson", "libsystemd")),
        "bus": ([bus, "-I", os.path.join(SOURCE, "common")] + pkg_config("--cflags", "libsystemd"),
                pkg_config("--libs", "libsystemd")),
    }
    paths = {}
    for name, (args, link) in floors.items():
        path = os.path.join(out_dir, f"floor_{name}")
        run([cc, "-O2", "-Wall", "-Wextra", "-s", "-o", path, *args, *link])
        paths[name] = path
    return paths


def build_armhf():
    """The armhf release CGI and the fixed-reply floors, or None without the toolchain."""
    deps = os.path.join(SOURCE, "tools", "deps-armhf")
    if os.path.exists(deps):
        subprocess.run([deps])
    pc_env = dict(os.environ, PKG_CONFIG_LIBDIR="/usr/lib/arm-linux-gnueabihf/pkgconfig:"
                  "/usr/share/pkgconfig", PKG_CONFIG_PATH="")
    if not shutil.which("arm-linux-gnueabihf-gcc") or subprocess.run(
            ["pkg-config", "--exists", "glib-2.0", "jansson", "libsystemd"],
            env=pc_env).returncode != 0:
        log("no armhf toolchain: armhf sizes left out")
        return None
    log("building the armhf release CGIs in build/bench-armhf and build/bench-armhf-static")
    armhf_dir = os.path.join(SOURCE, "build", "bench-armhf")
    cmake_build("armhf-release", armhf_dir, ["tessarin"])
    static_dir = os.path.join(SOURCE, "build", "bench-armhf-static")
    static_cgi = build_static("armhf-release-static", static_dir)
    floors = build_floors("arm-linux-gnueabihf-gcc", os.path.join(armhf_dir, "floors"), pc_env)
    return {"cgi": os.path.join(armhf_dir, "src", "tessarin"), "static_cgi": static_cgi,
            "static_build": static_dir, "floor_static": floors["static"],
            "floor_dynamic": floors["dynamic"]}


def build_all(smoke, armhf_wanted):
    cc = os.environ.get("CC", "cc")
    log("building the release CGI and the registry in build/bench")
    # The manual pages and the changelog too: the CGI's package stages them with it (stage_cgi).
    cmake_build("release", BUILD, ["tessarin", "tessarin-registry", "man_pages", "debian_changelog",
                                   harness.TEST_SERVICE_TARGET, harness.LOAD_PUBLISHERS_TARGET])
    floors = build_floors(cc, os.path.join(BUILD, "floors"))
    stdin_shell = os.path.join(BUILD, "floors", "stdin_shell")
    run([cc, "-O2", "-Wall", "-Wextra", "-s", "-static", "-o", stdin_shell,
         os.path.join(BENCH, "stdin_shell.c")])
    log("building the CGI with static libraries in build/bench-static")
    static_dir = os.path.join(SOURCE, "build", "bench-static")
    static_cgi = build_static("release-static", static_dir)
    programs = Programs(
        cgi=os.path.join(BUILD, "src", "tessarin"),
        static_cgi=static_cgi,
        static_build=static_dir,
        registry=os.path.join(BUILD, "registry", "tessarin-registry"),
        test_service=os.path.join(BUILD, harness.TEST_SERVICE_PATH),
        load_publishers=os.path.join(BUILD, harness.LOAD_PUBLISHERS_PATH),
        stdin_shell=stdin_shell,
        **{f"floor_{name}": path for name, path in floors.items()})

    if not smoke:
        log("building both CGIs with lazy binding in build/bench-lazy, build/bench-static-lazy")
        flags = f"-DCMAKE_EXE_LINKER_FLAGS_RELEASE={lazy_linker_flags()}"
        lazy_dir = os.path.join(SOURCE, "build", "bench-lazy")
        cmake_build("release", lazy_dir, ["tessarin"], [flags])
        programs.lazy_cgi = os.path.join(lazy_dir, "src", "tessarin")
        programs.static_lazy_cgi = build_static(
            "release-static", os.path.join(SOURCE, "build", "bench-static-lazy"), [flags])

    if armhf_wanted:
        programs.armhf = build_armhf()
    if not programs.armhf:
        programs.armhf_note = ("not built: no armhf toolchain (tools/deps-armhf)" if armhf_wanted
                               else "not built (--no-armhf, or --smoke without the toolchain)")
    return programs


def stage_cgi(work):
    """The release CGI installed with its web servers' configurations under work/stage, as the
    tests' web servers serve it."""
    return harness.install_stage(BUILD, os.path.join(work, "stage"), component="cgi")
