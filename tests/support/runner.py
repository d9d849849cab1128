"""The one runner of the Python test drivers.

A driver makes a Driver, declares its options, registers its cases (functions named case_*
with @driver.case, or a table's records with driver.add) and ends with
sys.exit(driver.main()). The runner then gives every driver the same command line:

    driver.py [options] [NAME ...]   run the named cases, all of them without names
    driver.py -k TEXT                run the cases whose name holds TEXT
    driver.py --list [--tag TAG]     print the case names, one a line (those with TAG)

--list needs none of the required options, so CMake reads the names at configure time
(tessarin_driver_cases) and no case name is written twice. A case may carry tags: own_bus
(it brings its own bus or needs none), per_server (it runs once per web server). The closing
line is tally's "N passed, N failed"; a case that calls skip() ends the run with status 77,
which ctest reads as skipped where the test says SKIP_RETURN_CODE 77."""

import argparse
import os
import sys

from tests.support import tally

SKIP = 77

# Options that mean the same in every driver that takes them.
COMMON_OPTIONS = {
    "build-dir": "the build tree",
    "cgi": "the built tessarin CGI",
    "registry": "the built tessarin-registry",
}


class Skipped(Exception):
    pass


def skip(reason):
    """Ends the run as skipped: what the case needs cannot be had here."""
    raise Skipped(reason)


class Case:
    def __init__(self, name, run, tags, record):
        self.name, self.run, self.tags, self.record = name, run, frozenset(tags), record


class Driver:
    """needs_bus: cases without the own_bus tag need the test bus (DBUS_SYSTEM_BUS_ADDRESS).
    verbose: also print the checks that pass."""

    def __init__(self, doc=None, options=(), needs_bus=False, verbose=False):
        self.parser = argparse.ArgumentParser(description=doc)
        for name in options:
            self.parser.add_argument("--" + name, required=True, help=COMMON_OPTIONS[name])
        self.needs_bus = needs_bus
        self.verbose = verbose
        self.cases = {}
        self.repeated = []
        self.args = None
        # For a driver whose table is chosen by an option: called with the options, it adds
        # the cases.
        self.collect = None
        # For a driver that runs its selected cases together: called with the cases.
        self.run_together = None
        # Called once the cases have run, before the closing line: a driver's totals.
        self.summary = None

    def add_argument(self, *args, **kwargs):
        return self.parser.add_argument(*args, **kwargs)

    def add(self, name, run=None, tags=(), record=None):
        if name in self.cases:
            self.repeated.append(name)
        self.cases[name] = Case(name, run, tags, record)

    def case(self, fn=None, tags=()):
        """Registers fn as the case named after it, without its case_ prefix."""
        def register(f):
            self.add(f.__name__.removeprefix("case_"), f, tags)
            return f
        return register(fn) if fn else register

    def _parse(self, argv):
        self.parser.add_argument("names", nargs="*", metavar="NAME", help="cases to run")
        self.parser.add_argument("-k", default="", metavar="TEXT",
                                 help="run only the cases whose name holds TEXT")
        self.parser.add_argument("--list", action="store_true", help="print the case names")
        self.parser.add_argument("--tag", help="with --list: only the cases with this tag")
        self.parser.add_argument("-v", "--verbose", action="store_true",
                                 help="also print the checks that pass")
        if "--list" in argv:
            for action in self.parser._actions:
                action.required = False
        return self.parser.parse_args(argv)

    def main(self, argv=None):
        args = self._parse(sys.argv[1:] if argv is None else argv)
        self.args = args
        if self.collect:
            self.collect(args)
        if self.repeated:
            print("case names are not unique: " + ", ".join(self.repeated))
            return 1
        unknown = [n for n in args.names if n not in self.cases]
        if unknown:
            self.parser.error("no such case: %s (see --list)" % ", ".join(unknown))
        selected = [c for c in self.cases.values()
                    if (not args.names or c.name in args.names) and args.k in c.name]
        if args.list:
            for c in selected:
                if not args.tag or args.tag in c.tags:
                    print(c.name)
            return 0
        if self.needs_bus and not os.environ.get("DBUS_SYSTEM_BUS_ADDRESS") and \
                any("own_bus" not in c.tags for c in selected):
            print("DBUS_SYSTEM_BUS_ADDRESS is not set: this case needs the test bus")
            return 1
        tally.verbose = self.verbose or args.verbose
        try:
            if self.run_together:
                self.run_together(selected)
            else:
                for c in selected:
                    c.run()
        except Skipped as why:
            print("skipped: %s" % why)
            return 1 if tally.failures else SKIP
        if self.summary:
            self.summary()
        return tally.finish()
