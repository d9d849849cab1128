#!/usr/bin/env python3
"""The OpenAPI document (dist/openapi.json, with the schemas it refers to) through two OpenAPI
validators from the npm registry at the versions tests/contract/npm pins: Redocly CLI's linter
with its recommended rules as errors, and ReadMe's OpenAPI parser (the document against the
OpenAPI schema of its version, and its own rules). The tools are installed once into the given
folder (under build/) with npm ci; without Node.js 20.19 or later and npm, or when the install
fails (no registry to reach), the test is skipped. Copies of the document with faults show
that each validator refuses them.

    test_openapi.py --tools DIR
"""

import json
import os
import re
import shutil
import sys
import tempfile

from tests.support import SOURCE_DIR, npm
from tests.support.runner import Driver, skip
from tests.support.tally import check

CONFIG = os.path.join(npm.NPM_DIR, "redocly.yaml")
LINTER = "@redocly/cli"
VALIDATOR = "@readme/openapi-parser"
HERE = os.path.dirname(os.path.abspath(__file__))


def lint(tools, document):
    """The linter's exit status and its report, without the banners it frames in boxes."""
    status, out = npm.run(tools, os.path.join(LINTER, "bin", "cli.js"), "lint", "--config",
                          CONFIG, "--format", "stylish", document)
    lines = out.splitlines()
    return status, "\n".join(line for line in lines
                             if line.strip() and not re.match(r"\s*[╔║╚]", line))


def validate(tools, document):
    return npm.run(tools, os.path.join(HERE, "validate_openapi.cjs"), document)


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


def without_a_description(folder):
    """The document in folder, its 200 response without the description OpenAPI requires."""
    with open(os.path.join(SOURCE_DIR, "dist", "openapi.json"), encoding="utf-8") as f:
        doc = json.load(f)
    del doc["paths"]["/api/discovery"]["post"]["responses"]["200"]["description"]
    path = os.path.join(folder, "undescribed.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    return path


driver = Driver(__doc__)
driver.add_argument("--tools", required=True, help="where the tools are installed")


@driver.case
def case_lint():
    args = driver.args
    why = npm.install(args.tools)
    if why:
        skip("the OpenAPI validators cannot be had: " + why)
    document = os.path.join(SOURCE_DIR, "dist", "openapi.json")
    status, out = lint(args.tools, document)
    clean = status == 0 and not re.search(r"\b(warning|error)s?\b", out.split("validating")[-1])
    check(clean, "Redocly CLI %s lints dist/openapi.json with no error and no warning"
          % npm.pinned_version(LINTER), detail=out)
    print(out)
    status, out = validate(args.tools, document)
    check(status == 0 and out.startswith("valid"), "%s %s finds dist/openapi.json valid" % (
        VALIDATOR, npm.pinned_version(VALIDATOR)), detail=out)
    with tempfile.TemporaryDirectory() as folder:
        path, rules = faulty_copy(folder)
        status, out = lint(args.tools, path)
        check(status != 0, "the linter refuses a faulty copy", detail=out)
        for rule in rules:
            check(rule in out, "the linter names the fault: " + rule, detail=out)
        status, out = validate(args.tools, without_a_description(folder))
        check(status != 0 and "description" in out,
              "the second validator refuses a response without a description", detail=out)


if __name__ == "__main__":
    sys.exit(driver.main())
