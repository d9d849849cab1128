#!/usr/bin/env python3
"""The sources are formatted as committed: clang-format --dry-run -Werror with .clang-format
over the C and C++, flake8 with .flake8 (its exceptions, each with its reason) over the
Python, programs without the .py suffix included. The table of the programs the tests run
(tests/README.md) names for each a package that tools/deps or tools/deps-armhf installs,
which holds the program on this machine.

    test_lint.py
"""

import os
import re
import shutil
import subprocess
import sys

from tests.support import SOURCE_DIR
from tests.support.runner import Driver
from tests.support.tally import check

C_SUFFIXES = (".c", ".cpp", ".h")
driver = Driver(__doc__, verbose=True)


def source_files():
    """The committed files, or without git every file outside build/ and the node modules."""
    p = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z"], capture_output=True)
    if p.returncode == 0:
        return sorted(n for n in p.stdout.decode().split("\0") if n)
    found = []
    for folder, dirs, files in os.walk(SOURCE_DIR):
        dirs[:] = [d for d in dirs if d not in (".git", "build", "node_modules")]
        found += [os.path.relpath(os.path.join(folder, f), SOURCE_DIR) for f in files]
    return sorted(found)


def is_python(name):
    if name.endswith(".py"):
        return True
    try:
        with open(os.path.join(SOURCE_DIR, name), "rb") as f:
            first = f.readline(200)
    except OSError:
        return False
    return first.startswith(b"#!") and b"python" in first


def run_tool(argv, files):
    if not shutil.which(argv[0]):
        return 127, f"{argv[0]} is not installed (tools/deps installs it)"
    p = subprocess.run(argv + files, cwd=SOURCE_DIR, capture_output=True, text=True, timeout=300)
    return p.returncode, (p.stdout + p.stderr).strip()


@driver.case
def case_clang_format():
    files = [n for n in source_files() if n.endswith(C_SUFFIXES)]
    status, out = run_tool(["clang-format", "--dry-run", "-Werror"], files)
    check(files and status == 0, f"clang-format finds the {len(files)} C and C++ files formatted",
          detail=out[-3000:] + "\nformat with: clang-format -i FILE" if status else "")


@driver.case
def case_flake8():
    files = [n for n in source_files() if is_python(n)]
    status, out = run_tool(["flake8"], files)
    check(files and status == 0, f"flake8 finds nothing in the {len(files)} Python files",
          detail=out[-3000:] if status else "")


def deps_packages():
    """The packages tools/deps and tools/deps-armhf name in their lists, without :arch."""
    names = set()
    for script in ("tools/deps", "tools/deps-armhf"):
        with open(os.path.join(SOURCE_DIR, script)) as f:
            text = f.read()
        for body in re.findall(r"(?ms)^(?:servers|packages)=\((.*?)\)$", text):
            for word in re.sub(r"#.*", "", body).split():
                word = word.strip('"').split(":")[0]
                if re.fullmatch(r"[a-z0-9][a-z0-9.+-]+", word):
                    names.add(word)
    return names


def installed_depends():
    """Each installed package's Depends, Pre-Depends and Provides, as lists of
    alternatives."""
    p = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Depends}, "
                        "${Pre-Depends}, ${Provides}\n"], capture_output=True, text=True)
    depends = {}
    for line in p.stdout.splitlines():
        name, status, rest = line.split("\t")
        if not status.endswith(" installed"):
            continue
        clauses = [[re.split(r"[\s(:]", alt.strip(), 1)[0] for alt in c.split("|")]
                   for c in rest.split(",") if c.strip()]
        depends[name] = clauses
    return depends


def closure(roots, depends):
    """The installed packages that roots bring in, through each clause's installed
    alternatives."""
    seen, todo = set(), [r for r in roots if r in depends]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for clause in depends.get(name, []):
            todo += [alt for alt in clause if alt in depends and alt not in seen]
    return seen


def owner(program):
    """The package that holds the program found on the PATH (or at its absolute path)."""
    path = program if program.startswith("/") else shutil.which(program)
    if not path:
        return None
    for candidate in (path, os.path.realpath(path)):
        for name in (candidate, re.sub(r"^/usr/", "/", candidate)):
            p = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
            if p.returncode == 0:
                return p.stdout.split(":")[0].split(",")[0].strip()
    return None


@driver.case
def case_programs():
    with open(os.path.join(SOURCE_DIR, "tests/README.md")) as f:
        block = f.read().partition("<!-- programs -->")[2].partition("<!-- /programs -->")[0]
    rows = re.findall(r"(?m)^\| (.+?) \| `([^`]+)` \|$", block)
    check(len(rows) > 0, "tests/README.md lists the programs the tests run")
    deps = deps_packages()
    depends = installed_depends()
    for programs, package in rows:
        check(package in deps, f"{package}: named by tools/deps or tools/deps-armhf")
        brought = closure([package], depends)
        for program in re.findall(r"`([^`]+)`", programs):
            found = owner(program)
            check(found in brought, f"{program} comes from {package}",
                  detail=f"held by {found}; {package} brings {sorted(brought)[:40]}")


if __name__ == "__main__":
    sys.exit(driver.main())
