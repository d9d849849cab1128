#!/usr/bin/env python3
"""Our packages in a whole VM booted with its own kernel (qemu, no KVM): the armhf release
packages on the device's architecture, or the amd64 ones where the registry's MemoryMax= is
in force under the VM's memory controller, which the container lacks.

    test_vm.py --arch armhf|amd64 --image ROOT --packages DIR --folder DIR
               [--flood-build DIR [--flood-seconds N]] [NAME ...]

The image's unit runs guest.sh from a 9p share once the system is up: it installs the
packages and enables lighttpd's fragment; this side then asks both methods through a port of
127.0.0.1 that qemu forwards to the VM's port 80 (the VM reaches nothing else), and checks
what the script found. With --flood-build, the script then floods the unit's registry with
tests/load/flood (this tree's, and the tessarin-flood of that build) under its MemoryMax=."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

from tests.support import SOURCE_DIR, examples, tally
from tests.support.curl import request
from tests.support.ports import free_port
from tests.support.process import wait_for
from tests.support.replies import CONTENT_TYPE, api_list, versions
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

HERE = os.path.dirname(os.path.abspath(__file__))
GSV = b'{"method": "getSupportedVersions", "context": "s"}'
GET_ALL = b'{"method": "getApiList", "apiVersion": "1.1"}'
# Emulated (TCG), the VM runs far slower than this machine: a flood's first seconds, while its
# 25 600 calls arrive, hold root's call for seconds. The latency bound is the bus's call
# timeout; the figures are in the results.
FLOOD_P99_MS = 25000
# The registry's resident goal under a flood, the floods test's own.
FLOOD_PEAK_MIB = 48
FLOODS = ("get", "long_ids", "large", "register")
# What keeps the whole floods test from passing in every run inside the VM, while it stands.
FLOODS_FAULT = ("emulated, root's GetApiList waits out the first seconds of the get and "
                "long_ids floods (12-33 s) and their backlog is still resident a second after; "
                "on Debian's system bus the 31 MB flood fills the registry's queue at the bus, "
                "which then refuses root's calls (\"destination has a full message queue\")")

MACHINES = {
    "armhf": dict(qemu=["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15"],
                  console="ttyAMA0", bus="device"),
    "amd64": dict(qemu=["qemu-system-x86_64", "-M", "q35", "-cpu", "max"],
                  console="ttyS0", bus="pci"),
}


def disk(root):
    """The root as an ext4 disk image, made once beside it."""
    path = root.rstrip("/") + ".ext4"
    if not os.path.exists(path):
        tmp = path + ".tmp"
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-d", root, "-L", "root", tmp, "3G"],
                       check=True)
        os.rename(tmp, path)
    return path


def boot_files(root):
    kernels = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))
    initrds = sorted(glob.glob(os.path.join(root, "boot", "initrd.img-*")))
    if not kernels or not initrds:
        raise RuntimeError(f"{root}/boot holds no kernel and initrd")
    return kernels[-1], initrds[-1]


def qemu_argv(arch, root, folder, port):
    machine = MACHINES[arch]
    kernel, initrd = boot_files(root)
    bus = machine["bus"]
    return machine["qemu"] + [
        "-accel", "tcg,thread=multi", "-smp", "2", "-m", "1024", "-nographic", "-no-reboot",
        "-kernel", kernel, "-initrd", initrd,
        "-append", f"root=/dev/vda rw console={machine['console']} panic=-1 quiet",
        # snapshot: the VM's writes go to a temporary file, the disk stays as made.
        "-drive", f"if=none,id=hd,format=raw,snapshot=on,file={disk(root)}",
        "-device", f"virtio-blk-{bus},drive=hd",
        # restrict=on: the VM reaches nothing, the forwarded port alone reaches it.
        "-netdev", f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{port}-:80",
        "-device", f"virtio-net-{bus},netdev=net",
        "-fsdev", f"local,id=share,path={folder}/share,security_model=none",
        "-device", f"virtio-9p-{bus},fsdev=share,mount_tag=share",
        "-serial", f"file:{folder}/console.log", "-monitor", "none"]


def read_facts(path):
    facts = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                facts[key] = value.strip()
    return facts


driver = Driver(__doc__)
driver.add_argument("--arch", choices=MACHINES, required=True)
driver.add_argument("--image", required=True, help="the VM's root, made by tests/device/image")
driver.add_argument("--packages", required=True, help="a folder holding only our .deb files")
driver.add_argument("--folder", required=True, help="the run's folder (emptied)")
driver.add_argument("--flood-build", help="a build tree of the VM's architecture whose "
                    "tessarin-flood floods the registry inside the VM")
driver.add_argument("--flood-seconds", type=float, default=10, help="seconds per flood")
driver.add_argument("--timeout", type=float, default=900)
# What the VM's run gave: the host's replies and the script's facts.
run = {"replies": {}, "facts": {}}


def share_flood(args, folder):
    """The flood test as the VM runs it: the tree's tests (the driver, the harness and the
    fixtures it reads), the flooder, its options."""
    shutil.copytree(os.path.join(SOURCE_DIR, "tests"), os.path.join(folder, "src", "tests"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    built = os.path.join(folder, "build", "tests", "load")
    os.makedirs(built)
    shutil.copy(os.path.join(args.flood_build, "tests", "load", "tessarin-flood"), built)
    with open(os.path.join(folder, "args"), "w", encoding="utf-8") as f:
        f.write(f"--seconds {args.flood_seconds:g} --p99-ms {FLOOD_P99_MS} "
                f"--peak-mib {FLOOD_PEAK_MIB}\n")


def flood_results():
    """The flood test's summary lines, one a flood, from its log in the share."""
    path = os.path.join(driver.args.folder, "share", "floods.log")
    results = []
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith('{"flood"'):
                    results.append(json.loads(line))
    return results


def boot_and_run(args):
    """Boots the VM, asks both methods once the script is ready, waits for the power-off."""
    shutil.rmtree(args.folder, ignore_errors=True)
    share = os.path.join(args.folder, "share")
    shutil.copytree(args.packages, os.path.join(share, "packages"))
    shutil.copy(os.path.join(HERE, "guest.sh"), os.path.join(share, "run.sh"))
    if args.flood_build:
        share_flood(args, os.path.join(share, "flood"))
    port = free_port()
    start = time.monotonic()
    argv = qemu_argv(args.arch, args.image, args.folder, port)
    with open(os.path.join(args.folder, "qemu.log"), "wb") as log:
        vm = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=log)
    try:
        wait_for(lambda: os.path.exists(os.path.join(share, "ready")) or vm.poll() is not None,
                 args.timeout, "the VM to boot and install the packages")
        if vm.poll() is None:
            print(f"{args.arch}: booted and installed in {time.monotonic() - start:.0f} s")
            for body in (GSV, GET_ALL):
                run["replies"][body] = request(f"http://127.0.0.1:{port}/api/discovery", body,
                                               timeout=120)
    except RuntimeError as e:
        check(False, f"{args.arch}: requests from this side", detail=str(e))
    open(os.path.join(share, "go"), "w").close()
    try:
        vm.wait(timeout=max(60, args.timeout - (time.monotonic() - start)))
    except subprocess.TimeoutExpired as e:
        check(False, f"{args.arch}: the VM runs its script to the end", detail=str(e))
        vm.kill()
        vm.wait()
    print(f"{args.arch}: {time.monotonic() - start:.0f} s from start to power-off")
    run["facts"] = read_facts(os.path.join(share, "facts"))


@driver.case
def case_boot():
    facts, arch = run["facts"], driver.args.arch
    check_equal(facts.get("state"), "running", f"{arch}: the system starts up")
    check_equal(facts.get("network"), "0", f"{arch}: the VM's interface is up")
    check_equal(facts.get("install"), "0", f"{arch}: apt-get installs the packages")
    check_equal(facts.get("lighttpd"), "active", f"{arch}: lighttpd runs")
    check_equal(facts.get("failed"), "", f"{arch}: no failed unit")
    check_equal(facts.get("announce"), "active", f"{arch}: the announcer runs")
    exposure = facts.get("announce_exposure", "")
    check(re.fullmatch(r"\d+\.\d+", exposure) is not None and float(exposure) <= 2.0,
          f"{arch}: the announcer's exposure, as systemd-analyze scores it", "<= 2.0", exposure)


@driver.case
def case_methods():
    arch = driver.args.arch
    want = {GSV: versions("s"), GET_ALL: api_list(examples.entries(*examples.VENDOR))}
    for body, line in want.items():
        r = run["replies"].get(body)
        got = (r.status, r.header("Content-Type"), r.body) if r else None
        check_equal(got, (200, CONTENT_TYPE, (line + "\n").encode()),
                    f"{arch}: {json.loads(body)['method']} through lighttpd, from this side")


@driver.case
def case_registry():
    facts, arch = run["facts"], driver.args.arch
    registry = facts.get("registry", "").split()
    check_equal(registry[:4], ["active", "0", "success", "0"],
                f"{arch}: the registry, activated, runs its unit (state, restarts, result, "
                "status)")
    check_equal((facts.get("seccomp"), facts.get("no_new_privs"), facts.get("cap_eff"),
                 facts.get("user")), ("2", "1", "0000000000000000", "tessarin-registry"),
                f"{arch}: under its sandbox: seccomp, no privileges, its own user")
    check_equal(facts.get("reload", "").split(), registry,
                f"{arch}: a reload under the seccomp filter keeps the process")
    check_equal(facts.get("journal"), "1", f"{arch}: the reload's journal line")


@driver.case
def case_memory_max():
    facts, arch = run["facts"], driver.args.arch
    check_equal(facts.get("memory_max"), str(64 << 20),
                f"{arch}: MemoryMax= in force in the unit's cgroup")


@driver.case
def case_floods():
    """The flood test against the unit's registry, its MemoryMax= in force."""
    facts, arch = run["facts"], driver.args.arch
    if not driver.args.flood_build:
        print(f"{arch}: no floods (no --flood-build)")
        return
    check_equal(facts.get("flood_table"), "1001", f"{arch}: the floods' table is served")
    for r in flood_results():
        print(f"{arch}: flood {r['flood']}: peak {r['peak_kib']} KiB, "
              f"{r['rss_before_kib']} KiB before, {r['rss_1s_after_kib']} KiB 1 s after, "
              f"p99 {r['probe'].get('p99_ms')} ms")
    print(f"{arch}: the unit's cgroup: memory.peak {facts.get('memory_peak')} bytes")
    results = {r["flood"]: r for r in flood_results()}
    check_equal(sorted(results), sorted(FLOODS), f"{arch}: every flood ran against the unit")
    for name, r in sorted(results.items()):
        check(r["peak_kib"] < FLOOD_PEAK_MIB * 1024,
              f"{arch}: {name}: the registry's peak resident size below {FLOOD_PEAK_MIB} MiB",
              f"< {FLOOD_PEAK_MIB * 1024} KiB", r["peak_kib"])
    registry = facts.get("registry", "").split()
    check_equal(facts.get("floods_registry", "").split(), registry,
                f"{arch}: the same registry after the floods (state, restarts, result, status, "
                "process)")
    check_equal(facts.get("oom_kill"), "0", f"{arch}: no OOM kill in the unit's cgroup")
    check(facts.get("published_before", "").startswith("16 ")
          and facts.get("published_after") == facts.get("published_before"),
          f"{arch}: the publisher's registration outlives the floods",
          facts.get("published_before"), facts.get("published_after"))
    what = f"{arch}: the floods test passes whole against the unit"
    if facts.get("floods") == "0":
        print(f"XPASS {what} (this run; the mark stays while runs fail on: {FLOODS_FAULT})")
        check(True, what)
    else:
        with open(os.path.join(driver.args.folder, "share", "floods.log"), encoding="utf-8",
                  errors="replace") as f:
            failed = [line.rstrip() for line in f if line.startswith("FAIL ")]
        print(f"XFAIL {what}: {FLOODS_FAULT}\n  " + "\n  ".join(failed))


def run_all(selected):
    boot_and_run(driver.args)
    for c in selected:
        c.run()
    check_equal(os.stat("/dev/null").st_mode & 0o777, 0o666, "the machine's /dev/null is intact")
    if tally.failures:
        for name in ("share/log", "console.log"):
            path = os.path.join(driver.args.folder, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name}\n" + f.read()[-3000:])


driver.run_together = run_all

if __name__ == "__main__":
    sys.exit(driver.main())
