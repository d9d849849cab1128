#!/usr/bin/env python3
"""The versions that builds carry (cmake/version.cmake) and releases (tools/release), in a
repository of the test's own that holds the two scripts and a changelog: a release commit
carries its version, the commits before the next release sort between the two, every commit
after the one before it, and tools/release refuses what would not upgrade."""

import os
import shutil
import subprocess
import sys
import tempfile

from tests.support import SOURCE_DIR
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

driver = Driver(__doc__)

RELEASED = """tessarin (0.1.0) stable; urgency=medium

  * The first release.

 -- Tessarin developers <tessarin@korvel.invalid>  Thu, 24 Dec 2026 00:00:00 +0000
"""
UNRELEASED = """tessarin (0.2.0~git) UNRELEASED; urgency=medium

  * A change written along the way.

 -- Tessarin developers <tessarin@korvel.invalid>  Sat, 02 Jan 2027 00:00:00 +0000

"""


def run(argv, cwd, ok=True):
    p = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    if ok and p.returncode != 0:
        sys.exit("%s failed (%d): %s%s" % (" ".join(argv), p.returncode, p.stdout, p.stderr))
    return p


class Repo:
    def __init__(self, path):
        self.path = path
        for name in ("cmake/version.cmake", "tools/release"):
            os.makedirs(os.path.join(path, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), os.path.join(path, name))
        os.makedirs(os.path.join(path, "debian"))
        self.git("init", "-q", "-b", "main")
        self.write("debian/changelog", RELEASED)
        self.commit("Release 0.1.0")

    def git(self, *args):
        return run(["git", "-c", "user.name=Test", "-c", "user.email=test@invalid"] +
                   list(args), self.path).stdout.strip()

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def commit(self, subject, name="work", text=None):
        if text is not None or name == "work":
            self.write(name, text if text is not None else subject)
        self.git("add", "-A")
        self.git("commit", "-q", "-m", subject)

    def version(self, path=None):
        return run(["cmake", "-DSOURCE_DIR=" + (path or self.path), "-P",
                    os.path.join(self.path, "cmake/version.cmake")], self.path).stdout.strip()

    def release(self, version):
        return run([os.path.join(self.path, "tools/release"), version], self.path, ok=False)

    def head(self):
        return self.git("rev-parse", "--short=7", "HEAD")

    def count(self):
        return self.git("rev-list", "--count", "HEAD")


def sorts_before(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0


@driver.case
def case_versions_sort():
    with tempfile.TemporaryDirectory() as d:
        repo = Repo(d)
        seen = [repo.version()]
        check_equal(seen[0], "0.1.0", "a release commit carries the release's version")

        repo.commit("A fix after 0.1.0")
        check_equal(repo.version(), f"0.1.0+git{repo.count()}.{repo.head()}",
                    "a commit after a release: +git<count>.<hash>")
        seen.append(repo.version())

        with open(os.path.join(d, "debian/changelog")) as f:
            old = f.read()
        repo.commit("Open 0.2.0", "debian/changelog", UNRELEASED + old)
        seen.append(repo.version())
        check_equal(seen[-1], f"0.2.0~git{repo.count()}.{repo.head()}",
                    "towards the next release: ~git<count>.<hash>")
        repo.commit("Another change")
        seen.append(repo.version())

        p = repo.release("0.2.0")
        check(p.returncode == 0, "tools/release 0.2.0", detail=p.stderr)
        seen.append(repo.version())
        check_equal(seen[-1], "0.2.0", "the release commit carries 0.2.0")
        check_equal(repo.git("describe", "--exact-match"), "v0.2.0", "and is tagged v0.2.0")
        with open(os.path.join(d, "debian/changelog")) as f:
            entry = f.read().split("\n\n -- ")[0]
        check(entry.startswith("tessarin (0.2.0) stable; urgency=medium\n") and
              "A change written along the way." in entry,
              "the UNRELEASED entry became the release's, with its changes", detail=entry)

        repo.commit("After 0.2.0")
        seen.append(repo.version())
        p = repo.release("0.3.0")
        check(p.returncode == 0, "tools/release 0.3.0 after a released entry",
              detail=p.stderr)
        with open(os.path.join(d, "debian/changelog")) as f:
            entry = f.read().split("\n\n -- ")[0]
        check("  * After 0.2.0" in entry, "a new entry lists the commits since the last release",
              detail=entry)
        seen.append(repo.version())

        for a, b in zip(seen, seen[1:]):
            check(sorts_before(a, b), f"{a} sorts before {b}")

        # What would not upgrade the last release, or not be what was built.
        for version, why in (("0.2.9", "a version below the last release"),
                             ("0.3.0", "the same version again"),
                             ("1.0", "not X.Y.Z")):
            p = repo.release(version)
            check(p.returncode != 0, f"tools/release refuses {why} ({version})",
                  detail=p.stdout + p.stderr)
        repo.write("work", "not committed")
        p = repo.release("0.4.0")
        check(p.returncode != 0 and "not committed" in p.stderr,
              "tools/release refuses a checkout with changes", detail=p.stderr)


@driver.case
def case_source_package_tree():
    """A tree without git (a source package, or tools/packages' copy) takes the entry's
    version as it is, however it was stamped."""
    with tempfile.TemporaryDirectory() as d:
        repo = Repo(os.path.join(d, "repo"))
        plain = os.path.join(d, "tree")
        shutil.copytree(repo.path, plain, ignore=shutil.ignore_patterns(".git"))
        with open(os.path.join(plain, "debian/changelog"), "w") as f:
            f.write(UNRELEASED.replace("(0.2.0~git)", "(0.2.0~git7.abcdef0)") + RELEASED)
        check_equal(repo.version(plain), "0.2.0~git7.abcdef0",
                    "no git: the first entry's version as it is")
        # A tree taken from a commit towards 0.2.0 without its history (an archive of it)
        # builds below every snapshot and the release, which then upgrade it.
        with open(os.path.join(plain, "debian/changelog"), "w") as f:
            f.write(UNRELEASED + RELEASED)
        unstamped = repo.version(plain)
        check_equal(unstamped, "0.2.0~git", "no git, no stamp: the entry's 0.2.0~git")
        for later in ("0.2.0~git1.0000000", "0.2.0"):
            check(sorts_before(unstamped, later), f"{unstamped} sorts before {later}")


if __name__ == "__main__":
    sys.exit(driver.main())
