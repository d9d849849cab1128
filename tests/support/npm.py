"""The npm tools that the contract tests run, as tests/contract/npm pins them (package-lock.json,
every package with its integrity hash): installed once with npm ci into a folder under build/
that the builds share, and run from there with Node.js."""

import fcntl
import json
import os
import re
import shutil
import subprocess

from tests.support import SOURCE_DIR

SKIP = 77
NPM_DIR = os.path.join(SOURCE_DIR, "tests", "contract", "npm")
# The tools would otherwise send usage data and look for newer versions.
ENV = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true",
           NO_UPDATE_NOTIFIER="1", NPM_CONFIG_UPDATE_NOTIFIER="false")
# The oldest Node.js that every pinned tool runs on.
NODE_AT_LEAST = (20, 19)


def _lock():
    with open(os.path.join(NPM_DIR, "package-lock.json"), encoding="utf-8") as f:
        return json.load(f)


def pinned_version(package):
    return _lock()["packages"]["node_modules/" + package]["version"]


def pinned_tools():
    """The packages that package.json names, each with its pinned version."""
    lock = _lock()
    return {name: lock["packages"]["node_modules/" + name]["version"]
            for name in lock["packages"][""]["devDependencies"]}


def installed_version(tools, package):
    try:
        with open(os.path.join(tools, "node_modules", package, "package.json"),
                  encoding="utf-8") as f:
            return json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        return None


def _installed(tools):
    try:
        with open(os.path.join(tools, "package-lock.json"), encoding="utf-8") as f:
            same_lock = json.load(f) == _lock()
    except (OSError, ValueError):
        return False
    return same_lock and all(installed_version(tools, name) == version
                             for name, version in pinned_tools().items())


def node_is_recent():
    node = shutil.which("node")
    if not node:
        return False
    out = subprocess.run([node, "--version"], capture_output=True, text=True).stdout
    m = re.match(r"v(\d+)\.(\d+)", out)
    return bool(m) and (int(m.group(1)), int(m.group(2))) >= NODE_AT_LEAST


def install(tools):
    """Installs the pinned tools into tools unless they are there; returns why not, or None.
    Concurrent tests wait for the one that installs."""
    if not node_is_recent() or not shutil.which("npm"):
        return "Node.js %d.%d or later and npm are not installed" % NODE_AT_LEAST
    os.makedirs(tools, exist_ok=True)
    with open(os.path.join(tools, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _installed(tools):
            return None
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(NPM_DIR, name), tools)
        try:
            p = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"],
                               cwd=tools, capture_output=True, text=True, env=ENV, timeout=240)
        except subprocess.TimeoutExpired:
            return "npm ci timed out"
        if p.returncode != 0 or not _installed(tools):
            return "npm ci failed:\n" + p.stdout + p.stderr
    return None


def run(tools, script, *args, cwd=None, timeout=120):
    """Runs a package's script file (relative to node_modules) or a script of ours with Node.js;
    returns (exit status, standard output and error together)."""
    modules = os.path.join(tools, "node_modules")
    path = script if os.path.isabs(script) else os.path.join(modules, script)
    # Our scripts outside tools find the packages through NODE_PATH (require only).
    p = subprocess.run(["node", path, *args], capture_output=True, text=True,
                       env=dict(ENV, NODE_PATH=modules), cwd=cwd, timeout=timeout)
    return p.returncode, p.stdout + p.stderr
