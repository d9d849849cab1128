#!/usr/bin/env python3
"""Writes the seed corpora of the six fuzz targets: from the end-to-end and D-Bus case tables,
plus a few requests of the unit tables, the registry's test descriptors, and descriptors,
patterns and ids at the edges of the registry's checks and matcher; the registration target's
calls and dictionary from registration_seeds.py. Run from anywhere; rewrites only the files
named seed-*, so the regression inputs (regress-*) stay. Needs no build."""

import glob
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the source tree, for the tables under tests/
REGISTRY_DATA = os.path.join(os.path.dirname(HERE), "tests", "registry", "data")

from tests.dbus import cases as dbus_cases  # noqa: E402
from tests.e2e import cases as e2e_cases  # noqa: E402

import registration_seeds  # noqa: E402

# Inputs above this size are left out; the corpus stays small.
MAX_SEED = 17000

# Requests of the unit tables that the end-to-end tables lack.
UNIT_BODIES = {
    "unit params id and version":
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"version": "2.5", "id": "a?b_C-9*"}}',
    "unit version single letter":
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"version": "v"}}',
    "unit version wildcard dot":
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"version": "1x2"}}',
    "unit id keeps its final line break":
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "ab\\n"}}',
    "id ending in a form feed, a line break to GRegex":
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "ab\\f"}}',
    "unit id with two line breaks":
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "a\\n\\n"}}',
    "unit id not a string":
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": 5}}',
    "unit version not a string":
        b'{"method": "getApiList", "apiVersion": "1.1", "params": {"version": {}}}',
    "unit apiVersion a number": b'{"method": "getApiList", "apiVersion": 1.1}',
    "unit apiVersion null":
        b'{"method": "getSupportedVersions", "apiVersion": null, "context": "c"}',
    "unit apiVersion major only": b'{"method": "getApiList", "apiVersion": "1"}',
    "unit apiVersion trailing dot": b'{"method": "getApiList", "apiVersion": "1."}',
    "unit unknown method with a good version":
        b'{"method": "getapilist", "apiVersion": "1.1", "context": "c"}',
    "unit unknown method with a bad version":
        b'{"method": "nosuch", "apiVersion": "1.1.1", "context": "c"}',
    "unit method missing": b'{"context": "c"}',
    "unit method null": b'{"method": null}',
    "unit context an object": b'{"method": "getSupportedVersions", "context": {}}',
    "unit repeated method": b'{"method": "getApiList", "method": "getSupportedVersions"}',
    "unit params of any kind":
        b'{"method": "getSupportedVersions", "params": {"x": [1, null], "id": 3}}',
    "unit params string": b'{"method": "getSupportedVersions", "params": "*", "extra": 1}',
    "unit percent signs in the method":
        b'{"method": "%s%d%2$s%%%n", "apiVersion": "1", "context": "%s"}',
    "unit numbers": b'{"method": "getSupportedVersions", "x": [1e999, -0, 123456789012345678901234567890, 0.5e-10]}',
}

# Texts that the answer target selects by one byte, from the byte 0xf8 on.
WORDS = ["id", "version", "status", "docLink", "name", "ID", "colour", ""]

# Answers that the D-Bus table does not have: other signatures around and after aa{ss}.
EXTRA_ANSWERS = {
    "aa{ss} then a string": ("aa{ss}s", [[["id", "a"]]], "tail"),
    "string then aa{ss}": ("saa{ss}", "head", [[["id", "a"]]]),
    "three aa{ss}": ("aa{ss}aa{ss}aa{ss}", [[["id", "1"]]], [], [[["name", "3"]]]),
    "aa{sv}": ("aa{sv}", None),
    "a{sv}": ("a{sv}", None),
    "aa{ss} inside a struct": ("(aa{ss})", None),
    "aa{ss} inside a variant": ("v", None),
    "every basic type": ("ybnqiuxtdsogh", None),
    "nested arrays and structs": ("aaa(sa{sa(iv)})", None),
    # sd-bus refuses noncharacters in strings; the builder leaves them out.
    "noncharacters in a value": ("aa{ss}", [[["name", "a\U000BFFFF\uFDD0b"]]]),
    # An object path must not end in a slash; the builder drops a final one.
    "object path from text ending in a slash": ("o", "t/?"),
}


# Strings that sd-bus refuses in a message, or takes, at the edges of its rule, as the bytes
# of a descriptor's JSON string: escaped, and raw UTF-8. Raw bytes that are not UTF-8 in
# the shortest form never reach the registry's checks, since Jansson refuses them first.
NAME_EDGES = {
    "noncharacter U+FDD0 escaped": rb"a\uFDD0",
    "noncharacter U+FDEF escaped": rb"a\uFDEF",
    "noncharacter U+FFFE escaped": rb"\uFFFE",
    "noncharacter U+FFFF escaped": rb"a\uffffb",
    "noncharacter U+1FFFE escaped": rb"\uD83F\uDFFE",
    "noncharacter U+1FFFF escaped": rb"\uD83F\uDFFF",
    "noncharacter U+10FFFE escaped": rb"\uDBFF\uDFFE",
    "last code point U+10FFFF escaped": rb"\uDBFF\uDFFF",
    "noncharacter U+FDD0 raw": "a\uFDD0".encode(),
    "noncharacter U+FDEF raw": "\uFDEF".encode(),
    "noncharacter U+FFFF raw": "\uFFFF".encode(),
    "noncharacter U+FFFE raw": "\uFFFEz".encode(),
    "noncharacter U+2FFFE raw": "\U0002FFFE".encode(),
    "noncharacter U+EFFFF raw": "\U000EFFFF".encode(),
    "last code point U+10FFFF raw": "x\U0010FFFF".encode(),
    "before the noncharacters U+FDCF": "\uFDCF".encode(),
    "after the noncharacters U+FDF0": "\uFDF0".encode(),
    "replacement character U+FFFD": "\uFFFD".encode(),
    "U+10FFFD": "\U0010FFFD".encode(),
    "U+1FFFD": "\U0001FFFD".encode(),
    "surrogate pair escaped": rb"\uD83D\uDE00",
    "lone high surrogate escaped": rb"a\uD800",
    "lone low surrogate escaped": rb"\uDC00a",
    "reversed surrogates escaped": rb"\uDC00\uD800",
    "surrogate U+D800 raw": b"a\xed\xa0\x80",
    "surrogate U+DFFF raw": b"\xed\xbf\xbf",
    "overlong slash two bytes": b"\xc0\xaf",
    "overlong U+007F two bytes": b"\xc1\xbf",
    "overlong slash three bytes": b"\xe0\x80\xaf",
    "overlong U+07FF three bytes": b"\xe0\x9f\xbf",
    "overlong U+FFFF four bytes": b"\xf0\x8f\xbf\xbf",
    "beyond U+10FFFF": b"\xf4\x90\x80\x80",
    "five-byte form": b"\xf8\x88\x80\x80\x80",
    "sequence cut at the end": b"ab\xe2\x82",
    "DEL": rb"a\u007f",
    "C1 control U+0085": "a\u0085".encode(),
    "1024 bytes": b"n" * 1024,
    "1025 bytes": b"n" * 1025,
    "1023 bytes of U+FFFF": "\uFFFF".encode() * 341,
    "1024 bytes ending in a three-byte character": b"n" * 1021 + "\u20ac".encode(),
}


def descriptor_entry(id_=b"a", version=b"1.0", name=b"N", status=b"s", doc_link=b""):
    return (b'{"id": "' + id_ + b'", "version": "' + version + b'", "name": "' + name +
            b'", "status": "' + status + b'", "docLink": "' + doc_link + b'"}')


def descriptor(*entries):
    return b'{"apis": [' + b", ".join(entries) + b"]}"


# Descriptors at the edges of the other checks, and of the file's form.
DESCRIPTORS = {
    "empty file": b"",
    "only white space": b" \n",
    "empty object": b"{}",
    "no entries": descriptor(),
    "noncharacter in the status": descriptor(descriptor_entry(status=rb"\uFDD0")),
    "noncharacter in the docLink": descriptor(descriptor_entry(doc_link="\U0010FFFF".encode())),
    "noncharacter in the id": descriptor(descriptor_entry(id_=rb"a\uFFFF")),
    "noncharacter in the version": descriptor(descriptor_entry(version=rb"1.0\uFFFF")),
    "noncharacter in the second entry": descriptor(
        descriptor_entry(), descriptor_entry(id_=b"b", name=rb"\uFFFE")),
    "noncharacter in a key": b'{"apis": [], "\\uFFFF": 1}',
    "id of 255": descriptor(descriptor_entry(id_=b"z" * 255)),
    "id of 256": descriptor(descriptor_entry(id_=b"z" * 256)),
    "id of every id character": descriptor(descriptor_entry(
        id_=b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")),
    "id with a star": descriptor(descriptor_entry(id_=b"a*")),
    "version 0.0": descriptor(descriptor_entry(version=b"0.0")),
    "version of nine digits": descriptor(descriptor_entry(version=b"999999999.999999999")),
    "version of ten digits": descriptor(descriptor_entry(version=b"1.1000000000")),
    "version with a plus": descriptor(descriptor_entry(version=b"+1.0")),
    "version with a line break": descriptor(descriptor_entry(version=rb"1.0\n")),
    "version with a space": descriptor(descriptor_entry(version=b" 1.0")),
    "same id and version twice": descriptor(
        descriptor_entry(), descriptor_entry(id_=b"b"), descriptor_entry(name=b"again")),
    "same id, versions that differ": descriptor(
        descriptor_entry(version=b"1.1"), descriptor_entry(version=b"1.10"),
        descriptor_entry(version=b"11.0")),
    "ids that differ in case": descriptor(descriptor_entry(id_=b"a"), descriptor_entry(id_=b"A")),
    "member order": b'{"apis": [{"docLink": "d", "status": "s", "name": "n", "version": "2.3", '
                    b'"id": "x"}]}',
    "raw NUL after the document": descriptor() + b"\0",
    "text after the document": descriptor() + b" {}",
    "100 entries": descriptor(*(descriptor_entry(id_=b"api-%d" % i, version=b"%d.%d" % (i % 7, i))
                                for i in range(100))),
}

# GetApiList patterns against ids: the pattern, then the ids, each after a NUL.
MATCHES = {
    "empty pattern": ("", ["a", ""]),
    "one star": ("*", ["", "abc"]),
    "two stars": ("**", ["", "x"]),
    "star question star": ("*?*", ["", "x", "xy"]),
    "stars around a question mark": ("**?**", [""]),
    "exact": ("light-control",
              ["light-control", "light-contro", "light-controls", "LIGHT-CONTROL"]),
    "prefix": ("light*", ["light", "lights", "Light", "ligh"]),
    "suffix": ("*-control", ["light-control", "-control", "control"]),
    "question marks": ("?????", ["Light", "ligh", "lights"]),
    "inner stars": ("a*b*c", ["aXbYc", "abcbc", "acb", "abc"]),
    "repeated letter": ("a*a*a", ["aaa", "aa", "aXaXa"]),
    "star then the same letters": ("*ab", ["aab", "abab", "ba"]),
    "1000 stars then a letter": ("*" * 1000 + "a", ["a" * 255, "b" * 255, "a"]),
    "1000 stars around a letter": ("*" * 500 + "a" + "*" * 500, ["b" * 254 + "a", "b" * 255]),
    "255 question marks": ("?" * 255, ["q" * 255, "q" * 254]),
    "255 letters": ("a" * 255, ["a" * 255, "a" * 254 + "b"]),
    "256 letters": ("a" * 256, ["a" * 255]),
    "256 letters among stars": ("*a" * 256 + "*", ["a" * 255]),
    "255 letters among stars": ("*a" * 255 + "*", ["a" * 255, "a" * 254]),
    "star on a word boundary": ("a" * 63 + "*" + "b",
                                ["a" * 63 + "b", "a" * 63 + "xb", "a" * 62 + "b"]),
    "star past a word boundary": ("a" * 64 + "*" + "b" * 63 + "*c",
                                  ["a" * 64 + "b" * 63 + "c", "a" * 64 + "b" * 63 + "xxc"]),
    "question marks across words": ("*" + "?" * 130 + "*", ["x" * 130, "x" * 129]),
    "letters across three words": ("*" + "ab" * 70 + "*", ["x" + "ab" * 70 + "y", "ab" * 69 + "a"]),
}


def slug(name, length=80):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")[:length]


def write(target, name, data, largest=MAX_SEED, name_length=80):
    if len(data) > largest:
        return
    folder = os.path.join(HERE, "corpus", target)
    with open(os.path.join(folder, "seed-" + slug(name, name_length)), "wb") as f:
        f.write(data)


def write_dictionary(path, words):
    with open(path, "w", encoding="ascii") as f:
        f.write("# Written by fuzz/seeds.py.\n")
        for word in words:
            f.write('"' + "".join(f"\\x{b:02x}" for b in word) + '"\n')


def env_bytes(value):
    return value.encode("utf-8", "surrogateescape")


def entry_input(case):
    method = case.env.get("REQUEST_METHOD", case.method)
    flags = 0
    if method is not None:
        flags |= 1
    length = b""
    if case.content_length == "auto":
        flags |= 2 | 4
    elif case.content_length is not None:
        flags |= 2
        length = env_bytes(case.content_length)
    method = env_bytes(method) if method is not None else b""
    return bytes([flags]) + method + b"\n" + length + b"\n" + case.body


def text(s):
    if s in WORDS:
        return bytes([0xF8 + WORDS.index(s)])
    data = s.encode("utf-8")[:0xF7]
    return bytes([len(data)]) + data


def dicts_bytes(dicts):
    """One aa{ss} argument: a count, then each dictionary's count and its pairs. Counts
    are read modulo 16."""
    dicts = dicts[:15]
    out = bytes([len(dicts)])
    for d in dicts:
        d = d[:15]
        out += bytes([len(d)])
        for key, value in d:
            out += text(key) + text(value)
    return out


def answer_input(scenario):
    kind = scenario["reply"]
    if kind in ("list", "late"):
        return b"aa{ss}\0" + dicts_bytes(scenario["dicts"])
    if kind == "two":
        return b"aa{ss}aa{ss}\0" + dicts_bytes(scenario["first"]) + dicts_bytes(
            scenario["second"])
    if kind == "string":
        return b"s\0" + text(scenario["value"])
    if kind == "dict":
        pairs = scenario["pairs"][:15]
        return b"a{ss}\0" + bytes([len(pairs)]) + b"".join(text(k) + text(v) for k, v in pairs)
    if kind == "none":
        return b""
    return None


def extra_answer(signature, *args):
    out = signature.encode() + b"\0"
    if args == (None,):
        # Values from a fixed spread of bytes: counts of 1 and 2, short texts.
        return out + bytes([1, 2, 0xF8, 0xFC, 1, 0x41, 2, 0x42, 0x43] * 8)
    for arg in args:
        out += text(arg) if isinstance(arg, str) else dicts_bytes(arg)
    return out


def match_input(pattern, ids):
    return b"\0".join(x.encode() for x in [pattern] + ids)


def main():
    for target in ("request", "entry", "answer", "descriptor", "match", "registration"):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.unlink(os.path.join(folder, name))

    for case in e2e_cases.CASES:
        write("request", "e2e " + case.name, case.body)
        write("entry", "e2e " + case.name, entry_input(case))
    for case in dbus_cases.CASES:
        write("request", "dbus " + case["name"], case["body"])
        if case["scenario"] is not None:
            data = answer_input(case["scenario"])
            if data is not None:
                write("answer", "dbus " + case["name"], data)
    for name, body in UNIT_BODIES.items():
        write("request", name, body)
    for name, answer in EXTRA_ANSWERS.items():
        write("answer", name, extra_answer(*answer))
    for path in sorted(glob.glob(os.path.join(REGISTRY_DATA, "*", "*.json"))):
        with open(path, "rb") as f:
            folder = os.path.basename(os.path.dirname(path))
            write("descriptor", "data " + folder + " " + os.path.basename(path)[:-5], f.read())
    for name, text in NAME_EDGES.items():
        write("descriptor", "name " + name, descriptor(descriptor_entry(name=text)))
    for name, data in DESCRIPTORS.items():
        write("descriptor", name, data)
    for name, (pattern, ids) in MATCHES.items():
        write("match", name, match_input(pattern, ids))
    # Calls of 250 and more APIs are the point of some: no bound on size or name.
    for name, data in registration_seeds.SEEDS.items():
        write("registration", name, data, largest=len(data), name_length=None)
    write_dictionary(os.path.join(HERE, "registration.dict"), registration_seeds.words())


if __name__ == "__main__":
    main()
