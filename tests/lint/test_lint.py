#!/usr/bin/env python3
"""The sources are formatted as committed: clang-format --dry-run -Werror with .clang-format
over the C and C++, flake8 with .flake8 (its exceptions, each with its reason) over the
Python, programs without the .py suffix included.

    test_lint.py
"""

import os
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


if __name__ == "__main__":
    sys.exit(driver.main())
