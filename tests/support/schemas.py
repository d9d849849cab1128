"""The shipped contract documents (dist/openapi.json and the JSON Schemas of dist/schemas),
and what a reply or a request is measured against with them: the validator (Debian's
python3-jsonschema, Draft 2020-12, with the schemas known by their $id only), the reply's kind,
its header and its member order."""

import functools
import json
import os
import re
from urllib.parse import urljoin

import jsonschema

from tests.support import SOURCE_DIR

try:
    from referencing import Registry, Resource  # jsonschema 4.18 and later
except ImportError:
    Registry = None

DIST_DIR = os.path.join(SOURCE_DIR, "dist")
OPENAPI = os.path.join(DIST_DIR, "openapi.json")
SCHEMA_DIR = os.path.join(DIST_DIR, "schemas")
REQUEST = "request.schema.json"
DESCRIPTOR = "descriptor.schema.json"
ENTRY = "api-entry.schema.json"
# The schema of each kind of reply.
REPLY_SCHEMAS = {
    "getSupportedVersions": "reply-supported-versions.schema.json",
    "getApiList": "reply-api-list.schema.json",
    "error": "reply-error.schema.json",
}
# The two failures without a JSON reply: the fixed text, and nothing at all.
FALLBACK = "fallback"
NOTHING = "nothing"


def load(name):
    with open(os.path.join(SCHEMA_DIR, name), encoding="utf-8") as f:
        return json.load(f)


def names():
    """The file name of every shipped schema."""
    return sorted(n for n in os.listdir(SCHEMA_DIR) if n.endswith(".schema.json"))


@functools.lru_cache(maxsize=None)
def by_id():
    """Every shipped schema under its $id, as a validator's user registers them."""
    return {s["$id"]: s for s in map(load, names()) if "$id" in s}


def openapi():
    with open(OPENAPI, encoding="utf-8") as f:
        return json.load(f)


def reply_media_type():
    """The media type of the endpoint's replies, as the OpenAPI document states it."""
    content = openapi()["paths"]["/api/discovery"]["post"]["responses"]["200"]["content"]
    (media_type,) = content
    return media_type


def ecma_pattern(pattern):
    """pattern with ECMA-262's meaning of $ (the end of the text only) in Python's syntax,
    where $ also matches before a final line break."""
    out, in_class, i = [], False, 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            out.append(pattern[i:i + 2])
            i += 2
            continue
        if c == "[":
            in_class = True
        elif c == "]":
            in_class = False
        out.append(r"\Z" if c == "$" and not in_class else c)
        i += 1
    return "".join(out)


def _pattern(validator, pattern, instance, schema):
    if validator.is_type(instance, "string") and not re.search(ecma_pattern(pattern), instance):
        yield jsonschema.ValidationError("%r does not match %r" % (instance, pattern))


# JSON Schema's patterns are ECMA-262 regular expressions; Python's re differs only in $
# for the patterns these schemas use.
Validator = jsonschema.validators.extend(jsonschema.Draft202012Validator, {"pattern": _pattern})


def validator(schema):
    """A validator of schema (a file name or a schema) that finds other schemas by $id alone."""
    if isinstance(schema, str):
        schema = load(schema)
    if Registry is not None:
        registry = Registry().with_resources(
            (uri, Resource.from_contents(s)) for uri, s in by_id().items())
        return Validator(schema, registry=registry)
    return Validator(schema, resolver=jsonschema.RefResolver.from_schema(schema, store=by_id()))


def problems(schema, instance):
    """The validator's messages for instance; empty when schema accepts it."""
    v = validator(schema)
    return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path) or "(top)", e.message)
            for e in sorted(v.iter_errors(instance), key=lambda e: list(e.absolute_path))]


def ordered_object(pairs):
    """A JSON object as its members in order, for the checks of member order."""
    return dict(pairs) if len({k for k, _ in pairs}) == len(pairs) else DuplicateMembers(pairs)


class DuplicateMembers(list):
    pass


def parse_reply_line(line):
    """The JSON value of a reply's line; members keep their order (dicts do)."""
    return json.loads(line, object_pairs_hook=ordered_object)


def kind(reply):
    """Which reply this is, by what it claims: an error, or the reply of its method."""
    if isinstance(reply, dict) and "error" in reply:
        return "error"
    if isinstance(reply, dict) and reply.get("method") in REPLY_SCHEMAS:
        return reply["method"]
    return None


def _resolve(schema, root):
    """schema with its references followed, by $id like the validator, and the schema
    document it ends in."""
    while isinstance(schema, dict) and "$ref" in schema:
        uri, _, pointer = urljoin(root.get("$id", ""), schema["$ref"]).partition("#")
        root = by_id()[uri] if uri else root
        schema = root
        for part in pointer.split("/")[1:]:
            schema = schema[part]
    return schema, root


def order_problems(instance, schema, root=None, at="(top)"):
    """Members of instance that come out of the order in which the schema lists them."""
    root = root if root is not None else schema
    schema, root = _resolve(schema, root)
    # An API entry's members come in the order of the registry's dictionary, which its
    # schema does not fix.
    ordered = not (isinstance(schema, dict) and schema.get("$id", "").endswith("/" + ENTRY))
    found = []
    if isinstance(instance, dict) and isinstance(schema, dict) and "properties" in schema:
        listed = [k for k in schema["properties"] if k in instance]
        present = [k for k in instance if k in schema["properties"]]
        if ordered and present != listed:
            found.append("%s: members %s, in the schema's order %s" % (at, present, listed))
        for key, value in instance.items():
            sub = schema["properties"].get(key)
            if isinstance(sub, dict):
                found += order_problems(value, sub, root, at + "/" + key)
    elif isinstance(instance, list) and isinstance(schema, dict):
        for i, item in enumerate(instance):
            prefix = schema.get("prefixItems", [])
            sub = prefix[i] if i < len(prefix) else schema.get("items")
            if isinstance(sub, dict):
                found += order_problems(item, sub, root, "%s/%d" % (at, i))
    return found


def error_branches(reply):
    """The titles of the error reply schema's failures that reply fits."""
    schema = load(REPLY_SCHEMAS["error"])
    return [branch["title"] for branch in schema["oneOf"] if validator(branch).is_valid(reply)]


def reply_problems(stdout):
    """Checks one whole standard output of the CGI against the documents: the header the
    OpenAPI document names, then the JSON line against the schema of its kind (and against
    no other kind's), in the schemas' member order; an error reply fits exactly one failure.
    Returns (kind, problems); kind is FALLBACK for the fixed text, NOTHING for no output."""
    if stdout == b"":
        return NOTHING, []
    header = ("Content-Type: %s\n\n" % reply_media_type()).encode()
    if not stdout.startswith(header):
        return None, ["the output does not start with %r: %r" % (header, stdout[:80])]
    body = stdout[len(header):]
    if body.startswith(b"{\n  apiVersion: "):
        return FALLBACK, []
    if not body.endswith(b"\n") or b"\n" in body[:-1]:
        return None, ["the body is not one line: %r" % body[:80]]
    try:
        reply = parse_reply_line(body[:-1].decode("utf-8"))
    except ValueError as e:
        return None, ["the body is not JSON (%s): %r" % (e, body[:80])]
    return kind(reply), value_problems(reply)


def http_problems(status, content_type, body, method="POST"):
    """Checks one HTTP response of the endpoint against the OpenAPI document: a reply of the
    program, under the document's media type, comes with status 200 and fits the schema of its
    kind (reply_problems); any other response is the web server's own, which the document
    allows only as a 4XX or 5XX under a media type it names there. Returns the kind (None for
    a server's own page) and the problems."""
    if status is None:
        return None, []
    responses = openapi()["paths"]["/api/discovery"]["post"]["responses"]
    if content_type != reply_media_type():
        documented = responses.get("%dXX" % (status // 100))
        if documented is None:
            return None, ["status %d with %r is neither the program's reply nor a documented "
                          "answer of the web server" % (status, content_type)]
        media_type = (content_type or "").split(";")[0].strip().lower()
        if media_type not in documented.get("content", {}):
            return None, ["the web server's %d comes as %r, not as the document's %s" % (
                status, content_type, ", ".join(documented.get("content", {})) or "nothing")]
        return None, []
    if status != 200:
        return None, ["the program's reply under status %d, not 200" % status]
    if method == "HEAD" and body == b"":
        return None, []
    header = ("Content-Type: %s\n\n" % content_type).encode()
    return reply_problems(header + body)


def value_problems(reply):
    """reply_problems for a parsed reply."""
    if isinstance(reply, DuplicateMembers):
        return ["a member name occurs twice"]
    which = kind(reply)
    if which is None:
        return ["neither an error nor the reply of a method: %r" % (reply,)]
    name = REPLY_SCHEMAS[which]
    found = problems(name, reply)
    found += order_problems(reply, load(name))
    for other, other_name in REPLY_SCHEMAS.items():
        if other != which and validator(other_name).is_valid(reply):
            found.append("the %s schema accepts it too" % other)
    if which == "error" and not found:
        fits = error_branches(reply)
        if len(fits) != 1:
            found.append("fits %d of the error schema's failures: %s" % (len(fits), fits))
    return found


def _no_big_integer(text):
    value = int(text)
    if not -2**63 <= value < 2**63:
        raise ValueError("integer beyond 64 bits")
    return value


def _finite(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise ValueError("real beyond the double range")
    return value


def _refuse(text):
    raise ValueError("not JSON: " + text)


def _strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from _strings(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from _strings(item)


def endpoint_json(body):
    """The JSON document body holds, as the endpoint reads JSON (the request schema's
    description): UTF-8 without a byte-order mark, no U+0000 and no unpaired surrogate in a
    string, integers within 64 bits, finite reals, nesting at most 2048 deep. Raises
    ValueError (or RecursionError) for anything else."""
    value = json.loads(body.decode("utf-8"), parse_int=_no_big_integer, parse_float=_finite,
                       parse_constant=_refuse)
    for text in _strings(value):
        if "\0" in text:
            raise ValueError("U+0000 in a string")
        text.encode("utf-8")  # an unpaired surrogate cannot be encoded
    return value
