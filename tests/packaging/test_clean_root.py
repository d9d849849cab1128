#!/usr/bin/env python3
"""The release packages on a clean Debian root, installed as an image builder installs them.

A minimal bookworm root (mmdebstrap --variant=apt; cached as a tarball keyed by what it holds,
with the packages the test installs downloaded into it, so that a run needs no network) is
unpacked twice: once as it is, without systemd, and once with systemd installed but not
running. In each, inside namespaces of the test's own (mounts, processes, network: only the
root's loopback) and with a /dev of its own (a tmpfs with the few nodes a root needs):
  - apt-get install ./tessarin*.deb: the registry's user and group exist;
  - each web server in turn (lighttpd, Apache, nginx with fcgiwrap, BusyBox httpd), enabled as
    tessarin(8) says, answers both methods on its port 80, the registry started by the
    root's dbus-daemon --system as its own user; tessarin-publish registers as a member of
    the publishers' group;
  - the registry through dpkg: a reinstallation replaces the running process, removal ends
    it, a new installation with the bus running makes the user again and is served;
  - purge: no file or link of ours left, every server's configuration passes its test, the
    server starts and no longer serves the endpoint.
Also dpkg --root (DPKG_ROOT) from outside: the user is made in that root only. At the end the
machine's /dev/null is still mode 666. Needs root; skipped otherwise.

    test_clean_root.py --packages DIR --work DIR --cache DIR
"""

import fcntl
import glob
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import time

from tests.support.examples import entries, entry_json
from tests.support.replies import api_list, versions
from tests.support.runner import Driver, skip
from tests.support.tally import check, check_equal
HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = "bookworm"

# The web servers, each with the packages that make it; the order they are installed in.
SERVERS = {
    "lighttpd": ["lighttpd"],
    "apache": ["apache2"],
    # fcgiwrap depends on systemd or spawn-fcgi: the root without systemd takes spawn-fcgi.
    "nginx": ["nginx-light", "fcgiwrap", "spawn-fcgi"],
    "busybox": ["busybox"],
}
# What the runs install besides the servers: curl for the requests, systemd for the second
# run. Each is downloaded into the cached root with what our packages depend on.
TOOLS = ["curl"]
DOWNLOADS = sorted({p for ps in SERVERS.values() for p in ps} | set(TOOLS) |
                   {"systemd", "dbus", "adduser", "passwd", "libglib2.0-0", "libjansson4",
                    "libsystemd0", "procps"})
# mmdebstrap mounts no /dev of the machine's into the root (its own device nodes serve apt),
# and keeps the package lists and the downloaded packages.
MMDEBSTRAP = ["--variant=apt", "--mode=root", "--format=tar", "--skip=chroot/mount/dev",
              "--skip=cleanup/apt", '--aptopt=APT::Install-Recommends "false"']

# What apt says when the mirror is out of reach: then the root cannot be made and the test
# is skipped, as the contract tests are without the npm registry.
UNREACHABLE = ("Temporary failure resolving", "Could not resolve", "Failed to fetch",
               "Could not connect", "Network is unreachable")

# Run first in each new set of namespaces, on the machine's programs: a /dev of the root's
# own, its /proc and /run, its loopback; then the script in the root, in a clean environment.
PRELUDE = r"""
set -e
root=$1
mount -t tmpfs -o mode=755,nosuid,size=256k clean-root-dev "$root/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<EOF
$node
EOF
    mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 clean-root-pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev clean-root-shm "$root/dev/shm"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t proc -o nosuid,nodev,noexec clean-root-proc "$root/proc"
# /run empty in each, as after a boot.
mount -t tmpfs -o mode=755,nosuid,nodev clean-root-run "$root/run"
mkdir -m 1777 "$root/run/lock"
ip link set lo up
exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/sh -c "$2"
"""

APT = "apt-get -q -y -o Dpkg::Use-Pty=0 --no-install-recommends"


def inside(root, script, timeout=600):
    """script run by the root's /bin/sh in new mount, process, network, UTS and IPC
    namespaces: everything it starts ends with it, and nothing it mounts is seen outside."""
    argv = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
            "--kill-child", "--net", "--uts", "--ipc", "--", "sh", "-c", PRELUDE, "prelude",
            root, script]
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def notes(output):
    """The NAME=VALUE lines a script printed."""
    values = {}
    for line in output.splitlines():
        key, sep, value = line.partition("=")
        if sep and key and " " not in key:
            values[key] = value
    return values


def ran(p, what):
    ok = p.returncode == 0
    return check(ok, what, detail="" if ok else (p.stdout + p.stderr)[-3000:])


def cached_root(cache):
    """The root's tarball, made once for its package list and options: about 20 s and the
    downloads, then reused. Other roots of this test in the folder are removed."""
    key = hashlib.sha256(json.dumps([SUITE, MMDEBSTRAP, DOWNLOADS]).encode()).hexdigest()[:16]
    os.makedirs(cache, exist_ok=True)
    tarball = os.path.join(cache, f"clean-root-{SUITE}-{key}.tar")
    with open(os.path.join(cache, "clean-root.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(tarball):
            return tarball, False
        for old in glob.glob(os.path.join(cache, f"clean-root-{SUITE}-*.tar")):
            os.unlink(old)
        partial = tarball + ".partial"
        hook = "chroot \"$1\" apt-get install -q -y --download-only " + " ".join(DOWNLOADS)
        # Its own mount namespace: whatever mmdebstrap mounts in the root goes with it.
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "mmdebstrap"] +
                           MMDEBSTRAP + ["--customize-hook=" + hook, SUITE, partial],
                           capture_output=True, text=True, timeout=1800)
        if p.returncode != 0:
            if os.path.lexists(partial):
                os.unlink(partial)
            if any(t in p.stderr for t in UNREACHABLE):
                skip("Debian's mirror cannot be reached to make the root")
            sys.exit("mmdebstrap failed (%d):\n%s" % (p.returncode, p.stderr[-4000:]))
        os.rename(partial, tarball)
        return tarball, True


def mounts_under(path):
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f if line.split()[4].startswith(path)]


def unpack(tarball, work, name, debs):
    root = os.path.join(work, name)
    remove_root(root)
    os.makedirs(root)
    subprocess.run(["tar", "-xf", tarball, "-C", root], check=True)
    t = os.path.join(root, "tmp/t")
    os.makedirs(os.path.join(t, "debs"))
    for deb in debs:
        shutil.copy(deb, os.path.join(t, "debs"))
    shutil.copy(os.path.join(HERE, "clean_root.sh"), t)
    # Package installations start no service (each run starts what it needs itself); the
    # reloads that our scripts ask for go through.
    policy = os.path.join(root, "usr/sbin/policy-rc.d")
    with open(policy, "w") as f:
        f.write('#!/bin/sh\ncase "$2" in reload|force-reload) exit 0 ;; esac\nexit 101\n')
    os.chmod(policy, 0o755)
    return root


def remove_root(root):
    if os.path.lexists(root):
        left = mounts_under(root)
        if left:
            sys.exit("mounts left under %s: %s" % (root, left))
        shutil.rmtree(root)


def ours(root):
    """Every path in the root that names us, or a link that leads to such a path, outside
    /proc, /dev and the test's own /tmp/t."""
    found = []
    skip = {os.path.join(root, d) for d in ("proc", "dev", "tmp/t")}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in dirs + files:
            path = os.path.join(folder, name)
            target = os.readlink(path) if os.path.islink(path) else ""
            if "tessarin" in name or "tessarin" in target:
                found.append(path[len(root):] + (" -> " + target if target else ""))
    return sorted(found)


def account_entry(root, database, name):
    """The fields of name's line in the root's etc/passwd or etc/group, or None."""
    with open(os.path.join(root, "etc", database)) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields
    return None


def read_out(root, name):
    path = os.path.join(root, "tmp/t/out", name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def check_user(root, label):
    user = account_entry(root, "passwd", "tessarin-registry")
    # The full name is the first of the comment's comma-separated fields; adduser writes
    # the others empty.
    check(user is not None and [user[4].split(",")[0]] + user[5:] ==
          ["Tessarin API registry", "/nonexistent", "/usr/sbin/nologin"],
          f"{label}: the system user tessarin-registry, no home, no login", actual=user)
    if user:
        group = account_entry(root, "group", "tessarin-registry")
        check(group is not None and group[2] == user[3] and int(user[2]) < 1000,
              f"{label}: a system user, its own group its primary one",
              actual=(user, group))
    check(account_entry(root, "group", "tessarin-publish") is not None,
          f"{label}: the group tessarin-publish")


def check_reply(root, name, label, expected_body, expected_status="200"):
    status, body = read_out(root, name + ".status"), read_out(root, name + ".body")
    check(status == expected_status and
          (expected_body is None or body == expected_body + "\n"),
          label, expected=(expected_status, expected_body), actual=(status, body))


def run_variant(tarball, work, debs, variant):
    label = {"plain": "no systemd", "systemd": "systemd installed"}[variant]
    root = unpack(tarball, work, variant, debs)
    try:
        sh = ". /tmp/t/clean_root.sh; "
        if variant == "systemd":
            ran(inside(root, f"{APT} install systemd"), f"{label}: systemd installed")
        p = inside(root, f"{APT} install {' '.join(TOOLS)} && "
                   f"{APT} install /tmp/t/debs/*.deb && "
                   "if command -v systemd-sysusers; then echo sysusers=yes; fi; "
                   "if [ -d /run/systemd/system ]; then echo running=yes; fi")
        ran(p, f"{label}: apt-get install ./tessarin*.deb")
        found = notes(p.stdout)
        check_equal(("sysusers" in found, "running" in found), (variant == "systemd", False),
                    f"{label}: systemd-sysusers only where systemd is installed; systemd "
                    "not running")
        check_user(root, label)
        ran(inside(root, "useradd --system --no-create-home --groups tessarin-publish "
                         "publisher"), f"{label}: a publisher, a static member of the group")

        apis = entries("apis.d/*.json")
        published = entry_json({"id": "clean-root", "version": "1.0", "name": "Clean root",
                                "status": "released",
                                "docLink": "https://docs.korvel.example/clean-root"})
        for server, packages in SERVERS.items():
            p = inside(root, f"{APT} install {' '.join(packages)} && "
                             f"{sh} enable_{server}")
            if not ran(p, f"{label}: {server} installed and enabled as tessarin(8) says"):
                continue
            publish = " publish" if server == "lighttpd" else ""
            p = inside(root, f"{sh} serve {server}{publish}")
            found = notes(p.stdout)
            failed = [k for k in found if found[k] == "failed"]
            check(not failed, f"{label}: {server}'s configuration passes its test and it starts",
                  detail=failed and (read_out(root, server + ".check") or "") +
                  (read_out(root, server + ".start") or "") + p.stderr[-2000:])
            check_reply(root, f"{server}.versions", f"{label}: {server}: getSupportedVersions",
                        versions("v"))
            check_reply(root, f"{server}.list", f"{label}: {server}: getApiList",
                        api_list(apis, "l"))
            check_equal((found.get(f"{server}.registry.user"),
                         found.get(f"{server}.registry.exe")),
                        ("tessarin-registry", "/usr/sbin/tessarin-registry"),
                        f"{label}: {server}: the bus started the registry as its user")
            if publish:
                check_reply(root, f"{server}.published",
                            f"{label}: tessarin-publish registered as a member of "
                            "tessarin-publish", api_list([published]))

        p = inside(root, sh + "lifecycle")
        found = notes(p.stdout)
        check_equal(found.get("before.user"), "tessarin-registry",
                    f"{label}: the registry runs, started by the bus")
        check_equal((found.get("reinstall"), found.get("reinstall.old_alive"),
                     found.get("reinstalled.exe")),
                    (None, "no", "/usr/sbin/tessarin-registry"),
                    f"{label}: reinstalled over a running registry: the old process ends, "
                    "the next call starts the new program")
        check_equal((found.get("remove"), found.get("remove.old_alive"),
                     found.get("remove.owner"), found.get("remove.activatable")),
                    (None, "no", "", "no"),
                    f"{label}: removed: the registry ends and the bus no longer offers it")
        installed = [found.get(k) for k in ("install", "install.activatable", "installed.user",
                                            "install.list")]
        check(installed == [None, "yes", "tessarin-registry", None],
              f"{label}: installed with the bus running: the user made again, the bus starts "
              "the registry as that user", expected=[None, "yes", "tessarin-registry", None],
              actual=installed, detail=installed[2] != "tessarin-registry" and
              (read_out(root, "install.log") or "") + (read_out(root, "install.list") or ""))

        p = inside(root, sh + "remove_and_reinstall")
        found = notes(p.stdout)
        check_equal([found.get(k) for k in ("remove_cgi", "removed.lighttpd", "removed.apache",
                                            "removed.checks")],
                    [None, "no", "no", "yesyesyes"],
                    f"{label}: tessarin removed: out of lighttpd and Apache, whose "
                    "configurations still pass, as nginx's does")
        check_equal([found.get(k) for k in ("reinstall_cgi", "reinstalled.lighttpd",
                                            "reinstalled.apache")],
                    [None, "yes", "yes"],
                    f"{label}: tessarin installed again: back in lighttpd and Apache")

        p = inside(root, f"{APT} purge tessarin tessarin-registry; status=$?; "
                         "dpkg-query -W -f='systemd=${Status}\\n' systemd; exit $status")
        ran(p, f"{label}: apt-get purge tessarin tessarin-registry")
        check_equal(notes(p.stdout).get("systemd", "").endswith(" installed"),
                    variant == "systemd", f"{label}: systemd installed only in this run")
        check_equal(ours(root), [], f"{label}: purged: no file or link of ours left")
        for server in SERVERS:
            p = inside(root, f"{sh} after_purge {server}")
            found = notes(p.stdout)
            check(not found, f"{label}: purged: {server}'s configuration passes its test "
                  "and it starts",
                  detail=found and (read_out(root, server + ".purged.check") or "") +
                  (read_out(root, server + ".purged.start") or "") + p.stderr[-2000:])
            check_reply(root, f"{server}.purged", f"{label}: purged: {server} no longer "
                        "serves the endpoint", None, "404")
    finally:
        remove_root(root)


def run_dpkg_root(tarball, work, debs):
    """dpkg --root from outside, its scripts run outside the root with DPKG_ROOT set."""
    root = unpack(tarball, work, "dpkg-root", debs)
    try:
        with open("/etc/passwd", "rb") as f:
            machine_passwd = f.read()
        with open("/etc/group", "rb") as f:
            machine_group = f.read()
        p = subprocess.run(["dpkg", "--root=" + root, "--force-script-chrootless",
                            "--force-depends", "--log=/dev/null", "-i"] + debs,
                           capture_output=True, text=True, timeout=300)
        ran(p, "DPKG_ROOT: dpkg --root installs both packages")
        check_user(root, "DPKG_ROOT")
        with open("/etc/passwd", "rb") as f:
            same = f.read() == machine_passwd
        with open("/etc/group", "rb") as f:
            same = same and f.read() == machine_group
        check(same, "DPKG_ROOT: the machine's own users and groups untouched")
    finally:
        remove_root(root)


driver = Driver(__doc__, verbose=True)
driver.add_argument("--packages", required=True, help="the folder tools/packages made")
driver.add_argument("--work", required=True, help="a folder for the roots")
driver.add_argument("--cache", required=True, help="where the root's tarball is kept")

# The packages and the root's tarball, made once for the cases that run.
prepared = {}


def prepare():
    if prepared:
        return prepared
    if os.geteuid() != 0:
        skip("needs root (mmdebstrap, chroot, namespaces)")
    for program in ("mmdebstrap", "unshare", "dpkg-deb"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing (tools/deps installs it)")
    args = driver.args
    start = time.monotonic()
    out = args.packages
    # The device's packages; the workstation's client has no place on its root.
    prepared["debs"] = sorted(glob.glob(os.path.join(out, "tessarin_*.deb")) +
                              glob.glob(os.path.join(out, "tessarin-registry_*.deb")))
    prepared["root"], made = cached_root(args.cache)
    prepared["start"] = start
    print("root: %s, %s in %.0f s" % (prepared["root"], "made" if made else "cached",
                                       time.monotonic() - start))
    return prepared


def timed(what, run, *args):
    begin = time.monotonic()
    run(*args)
    print("%s: %.0f s" % (what, time.monotonic() - begin))


@driver.case
def case_without_systemd():
    p = prepare()
    timed("without systemd", run_variant, p["root"], driver.args.work, p["debs"], "plain")


@driver.case
def case_systemd_not_running():
    p = prepare()
    timed("systemd not running", run_variant, p["root"], driver.args.work, p["debs"],
          "systemd")


@driver.case
def case_dpkg_root():
    p = prepare()
    timed("DPKG_ROOT", run_dpkg_root, p["root"], driver.args.work, p["debs"])


def summary():
    if prepared:
        check_equal(stat.S_IMODE(os.stat("/dev/null").st_mode), 0o666,
                    "the machine's /dev/null is still mode 666")
        print("clean root: %.0f s in all" % (time.monotonic() - prepared["start"]))


driver.summary = summary

if __name__ == "__main__":
    sys.exit(driver.main())
