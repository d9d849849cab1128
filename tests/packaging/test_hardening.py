#!/usr/bin/env python3
"""The release build's programs as the device image gets them: position independent,
read-only relocations bound at start-up, a non-executable stack, stack protector and
fortified libc calls in use, and stripped. Read with readelf, which handles every target."""

import re
import subprocess
import sys

from tests.support.runner import Driver
from tests.support.tally import check


def readelf(args, path):
    p = subprocess.run(["readelf", "-W"] + args + [path], capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("readelf %s %s failed:\n%s" % (" ".join(args), path, p.stderr))
    return p.stdout


def has_segment(segments, name):
    return re.search(r"^\s*%s\s" % name, segments, re.M) is not None


# Each check: what it shows, the readelf output printed when it fails, and a test on the
# outputs (header, segments, dynamic section, dynamic symbols, sections).
CHECKS = [
    ("PIE: ELF type DYN with an interpreter", "header",
     lambda e: e["header"].find("DYN (") >= 0 and has_segment(e["segments"], "INTERP")),
    ("RELRO: a GNU_RELRO segment", "segments", lambda e: has_segment(e["segments"], "GNU_RELRO")),
    ("BIND_NOW: -z now in FLAGS or FLAGS_1", "dynamic",
     lambda e: re.search(r"\((FLAGS|FLAGS_1)\)\s.*\bNOW\b", e["dynamic"]) is not None),
    ("non-executable stack: GNU_STACK without E", "segments",
     lambda e: re.search(r"^\s*GNU_STACK\s.*\sRW\s", e["segments"], re.M) is not None),
    ("stack protector: imports __stack_chk_fail", "symbols",
     lambda e: re.search(r"\s__stack_chk_fail\b", e["symbols"]) is not None),
    ("stripped: no .symtab and no debug sections", "sections",
     lambda e: re.search(r"\s\.(symtab|debug_\w+)\s", e["sections"]) is None),
]

# Only for programs whose code makes calls that _FORTIFY_SOURCE replaces (printf family,
# syslog): their checked variants are imported instead.
FORTIFY = ("fortified libc calls: imports __*_chk variants", "symbols",
           lambda e: re.search(r"\s__\w+_chk\b", e["symbols"]) is not None)


driver = Driver(__doc__, verbose=True)
driver.add_argument("--program", action="append", default=[])
driver.add_argument("--fortified", action="append", default=[],
                    help="a program that must also show fortified calls")


@driver.case
def case_hardening():
    args = driver.args

    for path in args.program + args.fortified:
        elf = dict(header=readelf(["-h"], path), segments=readelf(["-l"], path),
                   dynamic=readelf(["-d"], path), symbols=readelf(["--dyn-syms"], path),
                   sections=readelf(["-S"], path))
        checks = CHECKS + ([FORTIFY] if path in args.fortified else [])
        for what, shown, ok in checks:
            holds = ok(elf)
            check(holds, "%s: %s" % (path, what),
                  detail="" if holds else "readelf says:\n" + elf[shown])


if __name__ == "__main__":
    sys.exit(driver.main())
