#!/usr/bin/env python3
"""The contract documents as client developers' tools take them, at the versions
tests/contract/npm pins: ajv compiles every schema of dist/schemas in strict mode, each known
by its $id only, and agrees with the Python checks on the tables' replies, the wrong replies
and the documents' examples; openapi-typescript generates types from dist/openapi.json, and the
typed client of tests/contract/client compiles with TypeScript's tsc --noEmit, with every real
reply of the tables assigned to the type of its kind, while what the device refuses does not
compile (its @ts-expect-error lines). Installed and skipped as test_openapi.py says.

    test_clients.py --tools DIR
"""

import argparse
import json
import os
import sys
import tempfile

from tests.contract import test_replies as replies
from tests.support import SOURCE_DIR, npm, schemas, tally
from tests.support.tally import check, check_equal, finish

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.join(HERE, "client")
# Each kind of reply: its type in the typed client.
TYPES = {"getSupportedVersions": "SupportedVersionsReply", "getApiList": "ApiListReply",
         "error": "ErrorReply"}
# Replies longer than this stay out of the generated file: tsc would only take longer.
LONGEST = 16384


def table_replies():
    """(what, kind, reply, whether it fits its schema) of every JSON reply the tables hold."""
    for table, name, expected, stdout in replies.table_outputs():
        kind, _ = schemas.reply_problems(stdout)
        if kind in TYPES:
            line = stdout.split(b"\n\n", 1)[1].decode("utf-8")
            yield "%s: %s" % (table, name), kind, json.loads(line), not expected


def example_cases():
    doc = schemas.openapi()
    post = doc["paths"]["/api/discovery"]["post"]
    request_id = schemas.load(schemas.REQUEST)["$id"]
    for key, example in post["requestBody"]["content"]["application/json"]["examples"].items():
        yield "request example " + key, request_id, example["value"]
    for key, example in post["responses"]["200"]["content"][schemas.reply_media_type()][
            "examples"].items():
        value = example["value"]
        yield "reply example " + key, schemas.load(
            schemas.REPLY_SCHEMAS[schemas.kind(value)])["$id"], value
    for name in schemas.names():
        schema = schemas.load(name)
        for i, value in enumerate(schema.get("examples", [])):
            yield "%s example %d" % (name, i), schema["$id"], value


def ajv_cases():
    reply_id = {k: schemas.load(n)["$id"] for k, n in schemas.REPLY_SCHEMAS.items()}
    for what, kind, reply, fits in table_replies():
        yield {"what": what, "schema": reply_id[kind], "instance": reply, "valid": fits}
    for what, reply in replies.wrong_replies():
        for kind, uri in reply_id.items():
            yield {"what": "%s, as %s" % (what, kind), "schema": uri, "instance": reply,
                   "valid": False}
    for kind, path, new in replies.LATER_DEVICE:
        yield {"what": "a later device's %s with %s" % (kind, "/".join(path)),
               "schema": reply_id[kind], "instance": replies.changed(kind, path, new),
               "valid": True}
    for what, uri, value in example_cases():
        yield {"what": what, "schema": uri, "instance": value, "valid": True}


def check_ajv(tools, folder):
    cases = list(ajv_cases())
    path = os.path.join(folder, "cases.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(cases, f)
    status, out = npm.run(tools, os.path.join(HERE, "ajv_strict.cjs"), schemas.SCHEMA_DIR, path)
    try:
        result = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        check(False, "ajv ran", detail=out)
        return
    version = npm.pinned_version("ajv")
    check_equal(sorted(result["compiled"]), schemas.names(), "ajv saw every schema")
    for name, error in sorted(result["compiled"].items()):
        check(error is None, "ajv %s compiles %s in strict mode" % (version, name), detail=error)
    check(result["wrong"] == [], "ajv agrees with the Python checks on every case",
          detail="\n".join(result["wrong"][:40]))
    check_equal(result["checked"], len(cases), "ajv checked every case")
    print("ajv: %d cases checked" % result["checked"])


def ts_literal(value):
    # JSON is a TypeScript expression; ASCII keeps the file plain.
    return json.dumps(value, ensure_ascii=True)


def write_replies(folder):
    """replies.ts: every table reply that fits its schema, assigned to the type of its kind."""
    by_kind = {kind: {} for kind in TYPES}
    for what, kind, reply, fits in table_replies():
        text = ts_literal(reply)
        if fits and len(text) <= LONGEST:
            by_kind[kind].setdefault(text, what)
    lines = ['import type { %s } from "./client";' % ", ".join(sorted(TYPES.values())), ""]
    for kind, found in by_kind.items():
        check(found != {}, "the tables hold a %s reply for the typed client" % kind)
        lines.append("export const %s: %s[] = [" % (kind.replace("get", "").lower(), TYPES[kind]))
        for text, what in found.items():
            lines.append("  // %s" % what.replace("\n", " "))
            lines.append("  %s," % text)
        lines.append("];")
    with open(os.path.join(folder, "replies.ts"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return {kind: len(found) for kind, found in by_kind.items()}


def check_types(tools, folder):
    for name in ("client.ts", "tsconfig.json"):
        with open(os.path.join(CLIENT_DIR, name), encoding="utf-8") as f, \
                open(os.path.join(folder, name), "w", encoding="utf-8") as out:
            out.write(f.read())
    os.symlink(os.path.join(os.path.abspath(tools), "node_modules"),
               os.path.join(folder, "node_modules"))
    status, out = npm.run(tools, "openapi-typescript/bin/cli.js",
                          os.path.join(SOURCE_DIR, "dist", "openapi.json"),
                          "--output", os.path.join(folder, "api.d.ts"))
    check(status == 0, "openapi-typescript %s generates types from dist/openapi.json"
          % npm.pinned_version("openapi-typescript"), detail=out)
    if status != 0:
        return
    with open(os.path.join(folder, "api.d.ts"), encoding="utf-8") as f:
        generated = f.read()
    # The entry sits in its own file: no reply type carries a member of that file's $defs.
    check("$defs:" not in generated and '"$defs"' not in generated,
          "the generated reply types have no $defs member")
    counts = write_replies(folder)
    status, out = npm.run(tools, "typescript/bin/tsc", "--project",
                          os.path.join(folder, "tsconfig.json"), cwd=folder)
    check(status == 0, "tsc %s compiles the typed client with %s real replies" % (
        npm.pinned_version("typescript"), ", ".join("%d %s" % (n, k) for k, n in counts.items())),
        detail=out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True, help="where the tools are installed")
    args = parser.parse_args()
    tally.verbose = False
    why = npm.install(args.tools)
    if why:
        print("skipped: the client developers' tools cannot be had: " + why)
        return npm.SKIP
    with tempfile.TemporaryDirectory() as folder:
        check_ajv(args.tools, folder)
        check_types(args.tools, folder)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
