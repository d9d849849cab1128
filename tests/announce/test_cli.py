#!/usr/bin/env python3
"""tessarin-announce's command line and configuration file as the program reads them: --check
and a start refused with the fault's file and line and status 1, a file that cannot be read,
wrong usage with status 2, the journal's priority prefix. No bus: every row ends before it.

    test_cli.py --binary PROGRAM
"""

import os
import subprocess
import sys
import tempfile

from tests.support.process import emulator_argv
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

driver = Driver(__doc__)
driver.add_argument("--binary", required=True, help="the built tessarin-announce")

GOOD = "# the defaults but one\nport = 8080\n"
BAD = "port = 8080\ncolour = blue\n"

# Name: (the file's text or None for none, arguments after --config FILE, extra environment,
# expected status, expected standard error with FILE for the file's path).
ROWS = {
    "check_good": (GOOD, ["--check"], {}, 0, ""),
    "check_unknown_key": (BAD, ["--check"], {}, 1,
                          "tessarin-announce: FILE:2: unknown key colour\n"),
    "check_bad_number": ("ttl = 5\n", ["--check"], {}, 1,
                         "tessarin-announce: FILE:1: ttl must be a number of seconds from 10 "
                         "to 86400\n"),
    "check_relative_path": ("\n\npath = api\n", ["--check"], {}, 1,
                            "tessarin-announce: FILE:3: path must start with / and be at most "
                            "250 bytes without spaces\n"),
    "start_refused": (BAD, [], {}, 1, "tessarin-announce: FILE:2: unknown key colour\n"),
    "check_missing_file": (None, ["--check"], {}, 1,
                           "tessarin-announce: FILE: No such file or directory\n"),
    "journal_priority": (BAD, ["--check"], {"JOURNAL_STREAM": "8:1"}, 1,
                         "<3>FILE:2: unknown key colour\n"),
    "unknown_option": (GOOD, ["--colour"], {}, 2, None),
    "extra_argument": (GOOD, ["--check", "extra"], {}, 2, None),
}


def run_row(text, args, env, status, stderr):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "announce.conf")
        if text is not None:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        environment = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        environment.update(env)
        # No bus to reach: a row that went on would fail to connect, not hang.
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(folder, "none")
        p = subprocess.run(emulator_argv() + [driver.args.binary, "--config", path] + args,
                           capture_output=True, text=True, timeout=60, env=environment)
    if stderr is None:
        check_equal(p.returncode, status, "the exit status")
        check("\nUsage: tessarin-announce" in "\n" + p.stderr, "the usage on standard error",
              "Usage: ...", p.stderr)
        return
    check_equal((p.returncode, p.stdout, p.stderr), (status, "", stderr.replace("FILE", path)),
                "the exit status, output and log line")


for name, row in ROWS.items():
    driver.add(name, lambda row=row: run_row(*row))

if __name__ == "__main__":
    sys.exit(driver.main())
