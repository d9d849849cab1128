#!/usr/bin/env python3
"""The endpoint's documents against its tables: every reply that the end-to-end, hostile and
D-Bus tables expect fits the schema of its kind (dist/schemas, with Debian's
python3-jsonschema), in the schemas' member order and under the header the OpenAPI document
names; replies that break the contract (a member missing, of the wrong type, an extra member,
a wrong value) are refused by every reply schema; a request that the request schema accepts
is never refused by the endpoint; and the documents' own examples fit."""

import copy
import json
import os
import sys
from urllib.parse import urljoin

import jsonschema

from tests.dbus import cases as dbus_cases
from tests.e2e import cases as e2e_cases
from tests.e2e import hostile
from tests.support import schemas
from tests.support.cgirun import reply as whole_reply
from tests.support.replies import CONTENT_TYPE
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

# The request errors: what a request that the request schema accepts must never get.
REQUEST_ERRORS = {2002, 2003, 2004, 4000, 4002}
# Requests of the D-Bus table that the endpoint takes although the request schema does not:
# the leniency its description names (a value ending in a line break).
LENIENT = {"id and version are sent as given, line break and wildcards included"}
ENTRY_KEYS = ("id", "version", "name", "status", "docLink")


def document_refs(value):
    """Every $ref of the OpenAPI document."""
    if isinstance(value, dict):
        if isinstance(value.get("$ref"), str):
            yield value["$ref"]
        for item in value.values():
            yield from document_refs(item)
    elif isinstance(value, list):
        for item in value:
            yield from document_refs(item)


def check_ids():
    """Each schema is known by its $id, all under one base where the document's references,
    and those between schemas, lead to them."""
    ids = {name: schemas.load(name).get("$id", "") for name in schemas.names()}
    base = urljoin(ids[schemas.REQUEST], "../")
    for name, uri in ids.items():
        check_equal(uri, urljoin(base, "schemas/" + name), name + ": its $id")
    document = urljoin(base, "openapi.json")
    files = [r for r in document_refs(schemas.openapi()) if not r.startswith("#")]
    check(files != [], "the OpenAPI document refers to the schema files")
    for ref in files:
        name = os.path.basename(ref)
        check_equal(urljoin(document, ref), ids.get(name), "the document's " + ref +
                    " is the $id of " + name)
    for name in ids:
        for ref in document_refs(schemas.load(name)):
            target = urljoin(ids[name], ref).partition("#")[0]
            check(target in schemas.by_id(), "%s: %s leads to a schema's $id" % (name, ref),
                  detail=target)


def check_documents():
    check_equal(schemas.reply_media_type(), CONTENT_TYPE,
                "the OpenAPI document's reply media type is the CGI's Content-Type")
    check_ids()
    for name in schemas.names():
        schema = schemas.load(name)
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
            valid = ""
        except jsonschema.SchemaError as e:
            valid = e.message
        check(valid == "" and schema.get("$schema") ==
              "https://json-schema.org/draft/2020-12/schema",
              name + " is a JSON Schema 2020-12", detail=valid)


def stand_in_dicts(scenario):
    """The dictionaries that the D-Bus table's registry stand-in answers, in the reply's order."""
    scenario = scenario or {}
    if scenario.get("reply") == "list":
        return scenario["dicts"]
    if scenario.get("reply") == "two":
        return scenario["first"] + scenario["second"]
    return []


def left_out(case):
    """The problems that the reply to case must have and no others: an entry made from a
    dictionary of the stand-in's that lacks some of the five keys lacks them too, which the
    device's registry, sending all five, never does."""
    found = []
    for i, pairs in enumerate(stand_in_dicts(case["scenario"] if case else None)):
        keys = {k for k, _ in pairs}
        found += ["data/apiList/%d: %r is a required property" % (i, k)
                  for k in ENTRY_KEYS if k not in keys]
    return sorted(found)


def table_outputs():
    """(table, case name, the problems its reply must have, whole standard output) of every
    expected reply."""
    for table, module in (("e2e", e2e_cases), ("hostile", hostile)):
        for case in module.CASES:
            yield table, case.name, [], case.stdout
    for case in dbus_cases.CASES:
        out = b"" if case["out"] is None else whole_reply(case["out"])
        yield "dbus", case["name"], left_out(case), out
    for name, value, out, _, _ in dbus_cases.FAULTS:
        # As test_dbus.py expects it: the fault's request carries the context "f".
        out = b"" if out is None else whole_reply(out[:-1] + ', "context": "f"}')
        yield "dbus", "fault %s=%s" % (name, value), [], out


def check_table_replies():
    counts = {}
    for table, name, expected, stdout in table_outputs():
        kind, found = schemas.reply_problems(stdout)
        what = "fits its schema" if not expected else "fits its schema but for the keys " \
            "that the registry stand-in left out"
        check_equal(sorted(found), expected, "%s: %s: the reply %s" % (table, name, what))
        check(kind is not None, "%s: %s: the reply is of a known kind" % (table, name))
        counts.setdefault(table, {}).setdefault(kind, 0)
        counts[table][kind] += 1
    for table, by_kind in counts.items():
        print("%s: %s" % (table, ", ".join("%d %s" % (n, k) for k, n in sorted(by_kind.items()))))
    # The tables reach every kind of reply, the fallback text and the silent failure.
    seen = {k for by_kind in counts.values() for k in by_kind}
    check_equal(sorted(seen), sorted(list(schemas.REPLY_SCHEMAS) +
                                     [schemas.FALLBACK, schemas.NOTHING]),
                "the tables hold every kind of reply")


def error_code(stdout):
    kind, _ = schemas.reply_problems(stdout)
    if kind != "error":
        return None
    line = stdout.split(b"\n\n", 1)[1]
    return json.loads(line)["error"]["code"]


def plain_post(case):
    """A POST with its true length: what the request schema speaks of."""
    return (case.method == "POST" and case.content_length == "auto" and
            not {"REQUEST_METHOD", "CONTENT_LENGTH"} & set(case.env) and len(case.body) <= 16384)


def check_requests():
    request = schemas.validator(schemas.REQUEST)
    accepted = refused_by_endpoint = 0
    for table, module in (("e2e", e2e_cases), ("hostile", hostile)):
        for case in module.CASES:
            if not plain_post(case):
                continue
            try:
                document = schemas.endpoint_json(case.body)
            except (ValueError, RecursionError):
                continue
            if not request.is_valid(document):
                continue
            accepted += 1
            code = error_code(case.stdout)
            ok = code not in REQUEST_ERRORS
            refused_by_endpoint += not ok
            check(ok, "%s: %s: a request the schema accepts is not refused" % (table, case.name),
                  detail="error %s for %r" % (code, case.body[:200]))
    print("%d requests of the end-to-end tables fit the request schema" % accepted)
    for case in dbus_cases.CASES:
        if case["name"] in LENIENT:
            continue
        found = schemas.problems(schemas.REQUEST, schemas.endpoint_json(case["body"]))
        check(not found, "dbus: %s: the request fits the request schema" % case["name"],
              detail="\n".join(found))


# One reply of each kind with every member it can have, and what the contract says every
# reply of its kind carries (not read from the schemas, which are what is tested).
BASE = {
    "getSupportedVersions": {"method": "getSupportedVersions",
                             "data": {"apiVersions": ["1.1"]}, "context": "c"},
    "getApiList": {"method": "getApiList", "apiVersion": "1.1",
                   "data": {"apiList": [{"id": "a", "version": "1.0", "name": "A",
                                         "status": "released", "docLink": "https://d/a"}]},
                   "context": "c"},
    "error": {"apiVersion": "1.1",
              "error": {"code": 2003, "message": "Unsupported API version '2.0'. "
                                                 "Supported version: 1.1"},
              "context": "c"},
}
REQUIRED = {
    "getSupportedVersions": [("method",), ("data",), ("data", "apiVersions")],
    "getApiList": [("method",), ("apiVersion",), ("data",), ("data", "apiList")],
    "error": [("apiVersion",), ("error",), ("error", "code"), ("error", "message")],
}
OTHER_TYPE = {str: 1, int: "2003", list: {}, dict: [], bool: 0, type(None): 0}
# Wrong values of members whose type is right.
WRONG_VALUES = [
    ("getSupportedVersions", ("method",), "getApiList"),
    ("getSupportedVersions", ("data", "apiVersions"), ["1"]),
    ("getSupportedVersions", ("data", "apiVersions"), ["1.1", "v1.2"]),
    ("getSupportedVersions", ("data", "apiVersions"), []),
    ("getSupportedVersions", ("data", "apiVersions"), ["1.1", "1.1"]),
    ("getApiList", ("apiVersion",), "1.1.0"),
    ("getApiList", ("apiVersion",), "01.1"),
    ("getApiList", ("method",), "getapilist"),
    ("error", ("apiVersion",), "1"),
    ("error", ("error", "code"), 4001),
    ("error", ("error", "code"), 2003.5),
    ("error", ("error", "code"), 2002),
    ("error", ("error", "message"), "Unsupported API version"),
]


def members(value, path=()):
    """The path of every member of value, nested ones and those of array elements too."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield path + (key,)
            yield from members(item, path + (key,))
    elif isinstance(value, list):
        for i, item in enumerate(value):
            yield from members(item, path + (i,))


def at(value, path):
    for key in path:
        value = value[key]
    return value


def changed(kind, path, new=None, remove=False):
    reply = copy.deepcopy(BASE[kind])
    parent = at(reply, path[:-1])
    if remove:
        del parent[path[-1]]
    else:
        parent[path[-1]] = new
    return reply


def wrong_replies():
    """(what, reply) for every reply that breaks the contract."""
    for kind, base in BASE.items():
        for path in REQUIRED[kind]:
            yield "%s without %s" % (kind, "/".join(path)), changed(kind, path, remove=True)
        for path in members(base):
            value = at(base, path)
            new = OTHER_TYPE[type(value)]
            yield ("%s with %s of the wrong type (%s)" % (kind, "/".join(map(str, path)),
                                                          type(new).__name__),
                   changed(kind, path, new))
            yield "%s with %s null" % (kind, "/".join(map(str, path))), changed(kind, path, None)
        objects = [()] + [p for p in members(base) if isinstance(at(base, p), dict)]
        for path in objects:
            reply = copy.deepcopy(base)
            at(reply, path)["extra"] = "x"
            yield "%s with an extra member in %s" % (kind, "/".join(map(str, path)) or "the top"), \
                reply
    for kind, path, new in WRONG_VALUES:
        yield "%s with %s = %r" % (kind, "/".join(path), new), changed(kind, path, new)
    yield "error 2002 with a context", {"apiVersion": "1.1", "error": {
        "code": 2002, "message": "HTTP request type 'GET' not supported, only POST supported"},
        "context": "c"}
    yield "error with the message of another code", {"apiVersion": "1.1", "error": {
        "code": 4002, "message": "Failed to handle query"}}


# What a later device of this API may answer: the shape stays, the values move on.
LATER_DEVICE = [
    ("getSupportedVersions", ("data", "apiVersions"), ["1.1", "1.2"]),
    ("getSupportedVersions", ("data", "apiVersions"), ["1.12"]),
    ("getApiList", ("apiVersion",), "1.2"),
    ("error", ("apiVersion",), "1.2"),
    ("error", ("error", "message"), "Unsupported API version '2.0'. Supported version: 1.2"),
]


def check_wrong_replies():
    for kind, base in BASE.items():
        found = schemas.value_problems(base)
        check(not found, "the %s reply that the wrong ones are made from fits" % kind,
              detail="\n".join(found))
    refused = 0
    for what, reply in wrong_replies():
        accepted_by = [k for k, name in schemas.REPLY_SCHEMAS.items()
                       if schemas.validator(name).is_valid(reply)]
        refused += not accepted_by
        check(not accepted_by, what + ": refused", detail="accepted by %s: %r" % (
            accepted_by, reply))
    print("%d wrong replies refused by every reply schema" % refused)
    for kind, path, new in LATER_DEVICE:
        found = schemas.value_problems(changed(kind, path, new))
        check(not found, "a later device's %s with %s = %r fits" % (kind, "/".join(path), new),
              detail="\n".join(found))
    # Member order is no part of JSON Schema; the check beside it refuses a reply out of order.
    swapped = {"data": BASE["getSupportedVersions"]["data"], "method": "getSupportedVersions"}
    check(schemas.value_problems(swapped) != [], "a reply with its members out of order is refused")


# HTTP responses: (what, status, Content-Type, body, whether the document allows it).
GOOD_LINE = b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}\n'
HTTP = [
    ("a reply under 200", 200, CONTENT_TYPE, GOOD_LINE, True),
    ("a server's 413 page", 413, "text/html", b"<html>", True),
    ("a server's 504 page", 504, "text/html", b"<html>", True),
    ("the headers of a reply to HEAD", 200, CONTENT_TYPE, b"", True),
    ("a reply under 500", 500, CONTENT_TYPE, GOOD_LINE, False),
    ("a server's page under 200", 200, "text/html", b"<html>", False),
    ("a redirection", 302, "text/html", b"", False),
    ("a reply under another media type", 200, "application/json", GOOD_LINE, False),
    ("a reply that breaks its schema", 200, CONTENT_TYPE, GOOD_LINE.replace(b'["1.1"]', b"[]"),
     False),
    ("a server's 413 page with a charset", 413, "text/html; charset=iso-8859-1", b"<html>", True),
    ("a server's 413 without a body's type", 413, None, b"", False),
    ("a server's 413 as plain text", 413, "text/plain", b"too large", False),
]


def check_http():
    for what, status, content_type, body, allowed in HTTP:
        method = "HEAD" if body == b"" and status == 200 else "POST"
        _, found = schemas.http_problems(status, content_type, body, method)
        check_equal(not found, allowed, "HTTP: %s is %s" % (what, "allowed" if allowed else
                                                              "refused"))


def check_examples():
    doc = schemas.openapi()
    post = doc["paths"]["/api/discovery"]["post"]
    requests = [e["value"] for e in post["requestBody"]["content"]["application/json"]
                ["examples"].values()] + schemas.load(schemas.REQUEST)["examples"]
    for i, example in enumerate(requests):
        found = schemas.problems(schemas.REQUEST, example)
        check(not found, "request example %d fits the request schema" % i,
              detail="\n".join(found))
    replies = list(post["responses"]["200"]["content"][CONTENT_TYPE]["examples"].values())
    replies = [e["value"] for e in replies]
    for name in schemas.REPLY_SCHEMAS.values():
        replies += schemas.load(name)["examples"]
    for i, example in enumerate(replies):
        found = schemas.value_problems(json.loads(json.dumps(example)))
        check(not found, "reply example %d fits its schema" % i, detail="\n".join(found))


driver = Driver(__doc__)
for step in (check_documents, check_table_replies, check_requests, check_wrong_replies,
             check_http, check_examples):
    driver.add(step.__name__.removeprefix("check_"), step)


if __name__ == "__main__":
    sys.exit(driver.main())
