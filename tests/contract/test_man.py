#!/usr/bin/env python3
"""The manual pages as built (roff from scdoc): man --warnings (groff with every warning)
reports nothing for each, and a broken page shows that it would; each program's --help
names exactly the options its page names, and --version gives its name and version.

    test_man.py --page ROFF... --program BINARY=ROFF... --version VERSION
"""

import os
import re
import subprocess
import sys
import tempfile

from tests.support.process import emulator_argv
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

ENV = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="300")
# A page with an undefined macro and a font left open.
BROKEN = ".TH BROKEN 8\n.SH NAME\nbroken \\- a page with faults\n.XX undefined\n\\fBbold\n"


def render(page):
    """man's text of page, its warnings and its exit status."""
    p = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                       env=ENV, timeout=60)
    return p.stdout, p.stderr, p.returncode


def options(text):
    return sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text)))


def check_page(page):
    name = os.path.basename(page)
    text, warnings, status = render(page)
    check_equal((status, warnings), (0, ""), name + ": man --warnings reports nothing")
    title = re.match(r"(.+)\.(\d)$", name)
    check(text.startswith("%s(%s)" % title.groups()) and "\nNAME\n" in text and
          "\nDESCRIPTION\n" in text and "\nSEE ALSO\n" in text,
          name + ": has its title, NAME, DESCRIPTION and SEE ALSO", detail=text[:400])


def check_program(binary, page, version):
    name = os.path.basename(binary)

    def run(*args):
        return subprocess.run(emulator_argv() + [binary] + list(args),
                              capture_output=True, text=True, timeout=60)

    p = run("--help")
    check_equal(p.returncode, 0, name + " --help exits 0")
    text, _, _ = render(page)
    check_equal(options(p.stdout), options(text),
                name + ": --help and %s name the same options" % os.path.basename(page))
    p = run("--version")
    check_equal((p.returncode, p.stdout), (0, "%s %s\n" % (name, version)),
                name + " --version")


driver = Driver(__doc__)
driver.add_argument("--page", action="append", required=True)
driver.add_argument("--program", action="append", default=[], help="BINARY=PAGE")
driver.add_argument("--version", required=True)


@driver.case
def case_pages():
    args = driver.args
    for page in args.page:
        check_page(page)
    with tempfile.TemporaryDirectory() as folder:
        broken = os.path.join(folder, "broken.8")
        with open(broken, "w", encoding="utf-8") as f:
            f.write(BROKEN)
        _, warnings, _ = render(broken)
        check("macro 'XX' not defined" in warnings, "man --warnings reports a broken page",
              detail=warnings)
    for program in args.program:
        binary, page = program.split("=", 1)
        check_program(binary, page, args.version)


if __name__ == "__main__":
    sys.exit(driver.main())
