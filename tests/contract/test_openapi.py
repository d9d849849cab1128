#!/usr/bin/env python3
"""The OpenAPI document (dist/openapi.json, with the schemas it refers to) through an OpenAPI
linter from the npm registry, Redocly CLI at the version tests/contract/npm pins, with its
recommended rules as errors. The linter is installed once into the given folder (under
build/) with npm ci; without Node.js 20.19 or later and npm, or when the install fails (no
registry to reach), the test is skipped. A copy of the document with faults shows that the
linter refuses them.

    test_openapi.py --tools DIR
"""

import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from tests.support import SOURCE_DIR
from tests.support.runner import Driver, skip
from tests.support.tally import check

NPM_DIR = os.path.join(SOURCE_DIR, "tests", "contract", "npm")
CONFIG = os.path.join(NPM_DIR, "redocly.yaml")
PACKAGE = "@redocly/cli"
# The linter would otherwise send usage data and look for newer versions.
ENV = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true",
           NO_UPDATE_NOTIFIER="1", NPM_CONFIG_UPDATE_NOTIFIER="false")


def pinned_version():
    with open(os.path.join(NPM_DIR, "package-lock.json"), encoding="utf-8") as f:
        return json.load(f)["packages"]["node_modules/" + PACKAGE]["version"]


def installed_version(tools):
    try:
        with open(os.path.join(tools, "node_modules", PACKAGE, "package.json"),
                  encoding="utf-8") as f:
            return json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        return None


def node_is_recent():
    node = shutil.which("node")
    if not node:
        return False
    out = subprocess.run([node, "--version"], capture_output=True, text=True).stdout
    m = re.match(r"v(\d+)\.(\d+)", out)
    return bool(m) and (int(m.group(1)), int(m.group(2))) >= (20, 19)


def install(tools):
    """Installs the pinned linter into tools unless it is there; returns why not, or None."""
    if not node_is_recent() or not shutil.which("npm"):
        return "Node.js 20.19 or later and npm are not installed"
    os.makedirs(tools, exist_ok=True)
    with open(os.path.join(tools, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if installed_version(tools) == pinned_version():
            return None
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(NPM_DIR, name), tools)
        try:
            p = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"],
                               cwd=tools, capture_output=True, text=True, env=ENV, timeout=240)
        except subprocess.TimeoutExpired:
            return "npm ci timed out"
        if p.returncode != 0 or installed_version(tools) != pinned_version():
            return "npm ci failed:\n" + p.stdout + p.stderr
    return None


def lint(tools, document):
    """The linter's exit status and its report, without the banners it frames in boxes."""
    cli = os.path.join(tools, "node_modules", PACKAGE, "bin", "cli.js")
    p = subprocess.run(["node", cli, "lint", "--config", CONFIG, "--format", "stylish",
                        document], capture_output=True, text=True, env=ENV, timeout=120)
    lines = (p.stdout + p.stderr).splitlines()
    return p.returncode, "\n".join(line for line in lines
                                    if line.strip() and not re.match(r"\s*[╔║╚]", line))


def faulty_copy(folder):
    """The document and its schemas in folder, with three faults of different rules."""
    shutil.copytree(os.path.join(SOURCE_DIR, "dist", "schemas"), os.path.join(folder, "schemas"))
    with open(os.path.join(SOURCE_DIR, "dist", "openapi.json"), encoding="utf-8") as f:
        doc = json.load(f)
    del doc["info"]["license"]
    post = doc["paths"]["/api/discovery"]["post"]
    del post["operationId"]
    post["requestBody"]["content"]["application/json"]["schema"]["$ref"] = "schemas/none.json"
    path = os.path.join(folder, "openapi.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    return path, ("info-license", "operation-operationId", "no-unresolved-refs")


driver = Driver(__doc__)
driver.add_argument("--tools", required=True, help="where the linter is installed")


@driver.case
def case_lint():
    args = driver.args
    why = install(args.tools)
    if why:
        skip("the OpenAPI linter cannot be had: " + why)
    status, out = lint(args.tools, os.path.join(SOURCE_DIR, "dist", "openapi.json"))
    clean = status == 0 and not re.search(r"\b(warning|error)s?\b", out.split("validating")[-1])
    check(clean, "Redocly CLI %s lints dist/openapi.json with no error and no warning"
          % pinned_version(), detail=out)
    print(out)
    with tempfile.TemporaryDirectory() as folder:
        path, rules = faulty_copy(folder)
        status, out = lint(args.tools, path)
        check(status != 0, "the linter refuses a faulty copy", detail=out)
        for rule in rules:
            check(rule in out, "the linter names the fault: " + rule, detail=out)


if __name__ == "__main__":
    sys.exit(driver.main())
