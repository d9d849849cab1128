#!/usr/bin/env python3
"""The descriptor schema (dist/schemas/descriptor.schema.json) against tessarin-registry
--check, file by file, on every descriptor file of the registry's test data and of dist/:
each file is accepted by both or refused by both, but for the differences listed here (and
in the README), which must stay exactly these.

    test_descriptors.py --registry BIN --data DIR
"""

import glob
import os
import subprocess
import sys

from tests.support import SOURCE_DIR, schemas
from tests.support.process import emulator_argv
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

# File (relative to the data folder) -> what --check refuses or accepts that the schema
# cannot say.
DIFFERENCES = {
    "broken/duplicate-member.json": "a member name twice: JSON's data model keeps the last, "
                                    "the registry refuses the file",
    "broken/duplicate-api.json": "an id and version listed twice: no schema keyword compares "
                                 "members of different items",
    "admin/masked.json": "an empty file masks the file of the same name in an earlier folder; "
                         "it is no JSON document",
}


def schema_verdict(path):
    """None when the schema accepts the file's JSON, else why not."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        document = schemas.endpoint_json(data)
    except (ValueError, RecursionError) as e:
        return "not JSON: %s" % e
    found = schemas.problems(schemas.DESCRIPTOR, document)
    return "; ".join(found) if found else None


def check_verdict(registry, path):
    """None when --check accepts the file, else its fault."""
    p = subprocess.run(emulator_argv() + [registry, "--check", path], capture_output=True,
                       text=True, errors="replace", timeout=60)
    if p.returncode not in (0, 1):
        raise RuntimeError("--check %s: exit status %d\n%s" % (path, p.returncode, p.stderr))
    return p.stderr.splitlines()[0] if p.returncode else None


driver = Driver(__doc__, options=("registry",))
driver.add_argument("--data", required=True, help="the registry's test descriptors")


@driver.case
def case_schema_and_check():
    args = driver.args

    files = sorted(glob.glob(os.path.join(args.data, "**", "*.json"), recursive=True) +
                   glob.glob(os.path.join(args.data, "**", ".*.json"), recursive=True))
    shipped = sorted(glob.glob(os.path.join(SOURCE_DIR, "dist", "**", "*.json"),
                               recursive=True))
    shipped = [f for f in shipped if os.path.basename(os.path.dirname(f)) in
               ("apis.d", "examples")]
    check(len(shipped) >= 3, "the shipped descriptors are found", detail=str(shipped))

    differ = {}
    agree = {"accepted": 0, "refused": 0}
    for path in files + shipped:
        name = os.path.relpath(path, args.data if path in files else SOURCE_DIR)
        by_schema, by_check = schema_verdict(path), check_verdict(args.registry, path)
        if (by_schema is None) != (by_check is None):
            differ[name] = (by_schema, by_check)
            continue
        agree["accepted" if by_check is None else "refused"] += 1
        if path in shipped:
            check(by_check is None, name + ": a shipped descriptor is accepted by both",
                  detail=by_check or "")
    print("schema and --check agree on %d files (%d accepted, %d refused) of %d"
          % (sum(agree.values()), agree["accepted"], agree["refused"], len(files + shipped)))
    for name, (by_schema, by_check) in sorted(differ.items()):
        check(name in DIFFERENCES, name + ": a listed difference",
              detail="schema: %s\n--check: %s" % (by_schema or "accepts",
                                                  by_check or "accepts"))
        if name in DIFFERENCES:
            print("differ: %s: %s (--check: %s)" % (name, DIFFERENCES[name],
                                                    by_check or "accepts"))
    check_equal(sorted(set(DIFFERENCES) - set(differ)), [],
                "every listed difference is still one")
    check(agree["accepted"] >= 5 and agree["refused"] >= 25,
          "the data holds good and broken files on which both agree", detail=str(agree))


if __name__ == "__main__":
    sys.exit(driver.main())
