"""Hostile requests, each with the CGI's whole expected output: nesting at and beyond
Jansson's depth limit, noise, broken UTF-8 and UTF-16, NUL, extreme numbers, thousands of
members, duplicates, every JSON type in every envelope position, bodies that disagree with
CONTENT_LENGTH, and odd REQUEST_METHOD and CONTENT_LENGTH values. test_cgi.py runs them
(--table hostile) like the cases of cases.py, which this table does not repeat.

Jansson's own descriptions end in "near '<text>'" when the text it had read of the failing
token is at most 20 bytes, and leave it out when it is longer.
"""

import hashlib
import json

from tests.e2e.cases import (CAPTURE_FAILED, GSV, GSV_LINE, Case, error, gsv_body, jstr,
                             method_message, size_error, versions)
from tests.support.cgirun import HEADER

MAX_DEPTH = 2048  # Jansson's parser depth limit; the top-level value counts as depth 1
BODY_LIMIT = 16384
NO_BUS = "DBus call failed: No such file or directory"
BUS_LOGS = (r"^DETAIL: .*", r"^WARNING: call_dbus_method_failed No such file or directory$")


def syntax(text, line=1):
    return error(4000, "JSON syntax error on line %d: %s" % (line, text))


def envelope(text):
    return error(4002, "JSON format error on line: 1: " + text)


def params_error(text, context=None):
    return error(4002, "JSON semantic error in object 'params': " + text, context)


def unpacked(keys):
    """Jansson's description of extra members in a strict object, which it cuts at 158 bytes."""
    return ("%d object item(s) left unpacked: %s" % (len(keys), ", ".join(keys)))[:158]


def no_bus(name, body, context=None):
    """A request that passes every check and so reaches the (absent) bus."""
    return Case(name, body, stdout=error(8000, NO_BUS, context), logs=BUS_LOGS)


def noise(label, size):
    """size bytes that depend only on label: the same on every machine and Python."""
    return hashlib.shake_256(label.encode()).digest(size)


def api_list_body(extra="", params=None, context=None):
    body = '{"method": "getApiList", "apiVersion": "1.1"'
    if context is not None:
        body += ', "context": ' + jstr(context)
    if params is not None:
        body += ', "params": ' + params
    return (body + extra + "}").encode("utf-8")


def nested(depth, kind):
    """depth nested arrays or objects, as text."""
    if kind == "array":
        return "[" * depth + "]" * depth
    return '{"a": ' * (depth - 1) + "{}" + "}" * (depth - 1)


# ---- nesting --------------------------------------------------------------------------------

DEPTH = [
    Case("arrays nested to the depth limit load; the envelope then refuses an array",
         nested(MAX_DEPTH, "array").encode(), stdout=envelope("Expected object, got array")),
    Case("arrays nested one beyond the depth limit", nested(MAX_DEPTH + 1, "array").encode(),
         stdout=syntax("maximum parsing depth reached near '['")),
    Case("objects nested to the depth limit in an ignored member",
         gsv_body("d", ', "x": ' + nested(MAX_DEPTH - 1, "object")), stdout=versions("d")),
    Case("objects nested one beyond the depth limit in an ignored member",
         gsv_body("d", ', "x": ' + nested(MAX_DEPTH, "object")),
         stdout=syntax("maximum parsing depth reached near '{'")),
    Case("getApiList params nested to the depth limit",
         api_list_body(params=nested(MAX_DEPTH - 1, "array"), context="d"),
         stdout=params_error("Expected object, got array", "d")),
    Case("context nested to the depth limit is the wrong type",
         gsv_body(None, ', "context": ' + nested(MAX_DEPTH - 1, "object")),
         stdout=envelope("Expected string, got object")),
    Case("depth limit reached inside a long unclosed run of objects",
         b'{"method": "getSupportedVersions", "x": ' + b'{"a":' * 3000,
         stdout=syntax("maximum parsing depth reached near '{'")),
]


# ---- noise ----------------------------------------------------------------------------------

def random_json(seed, size):
    """A valid JSON value of about size bytes, of every type, decided by noise(seed)."""
    stream = iter(noise(seed, size * 4))
    out = []

    def value(depth):
        kind = next(stream) % (8 if depth < 40 else 5)
        if kind == 0:
            out.append("null")
        elif kind == 1:
            out.append("true" if next(stream) & 1 else "false")
        elif kind == 2:
            out.append(str(next(stream) * 1000003 - 99999))
        elif kind == 3:
            out.append("%d.%de%d" % (next(stream), next(stream), next(stream) % 60 - 30))
        elif kind == 4:
            out.append(json.dumps(bytes(next(stream) % 94 + 33 for _ in range(next(stream) % 9))
                                  .decode() + "\u00e9\U0001F600"))
        elif kind in (5, 6):
            out.append("[")
            for i in range(next(stream) % 6):
                out.append(", " if i else "")
                value(depth + 1)
            out.append("]")
        else:
            out.append("{")
            for i in range(next(stream) % 6):
                out.append(('%s"k%d": ' % (", " if i else "", i)))
                value(depth + 1)
            out.append("}")

    while sum(map(len, out)) < size:
        out.append(", " if out else "")
        value(1)
    return "[" + "".join(out) + "]"


def noise_after(prefix, label, size=BODY_LIMIT):
    return prefix + noise(label, size - len(prefix))


STRING_OPEN = b'{"method": "getSupportedVersions", "context": "'
MEMBER_OPEN = b'{"method": "getSupportedVersions", "params": '
JSONISH = b'{}[]":,0123456789.eE+-truefalsn\\ u\n'
RANDOM_JSON = random_json("tessarin json", 15000)

NOISE = [
    # Noise fails at its first token; which one follows from its first bytes.
    Case("16 KiB of noise beginning with a comma", noise("tessarin 1", BODY_LIMIT),
         stdout=syntax("'[' or '{' expected near ','")),
    Case("16 KiB of noise beginning with a byte that starts no UTF-8 sequence (0xf7)",
         noise("tessarin 2", BODY_LIMIT), stdout=syntax("unable to decode byte 0xf7")),
    Case("16 KiB of noise, length unset", noise("tessarin 1", BODY_LIMIT),
         content_length=None, stdout=syntax("'[' or '{' expected near ','")),
    Case("noise one byte over the bound, length unset", noise("tessarin 1", BODY_LIMIT + 1),
         content_length=None, stdout=CAPTURE_FAILED),
    Case("1 MiB of noise, length unset: capture stops past the bound",
         noise("tessarin 1", 1 << 20), content_length=None, stdout=CAPTURE_FAILED),
    Case("1 MiB of noise behind a document whose length is declared",
         GSV + noise("tessarin 1", 1 << 20), content_length=str(len(GSV)), stdout=GSV_LINE),
    Case("noise where a member's value belongs", noise_after(MEMBER_OPEN, "tessarin 1"),
         stdout=syntax("unexpected token near ','")),
    Case("noise inside the context string", noise_after(STRING_OPEN, "tessarin 1", 16382) +
         b'"}', stdout=syntax("unable to decode byte 0xbb near '\",Ib'")),
    Case("16 KiB of JSON punctuation and letters in random order",
         bytes(JSONISH[b % len(JSONISH)] for b in noise("tessarin 2", BODY_LIMIT)),
         stdout=syntax("invalid token near 'a'")),
    Case("16 KiB of printable ASCII noise",
         bytes(0x20 + b % 95 for b in noise("tessarin 1", BODY_LIMIT)),
         stdout=syntax("'[' or '{' expected near 'Li'")),
    Case("15 KB of random valid JSON of every type in getSupportedVersions params",
         gsv_body("r", ', "params": ' + RANDOM_JSON), stdout=versions("r")),
    Case("the same random JSON as getApiList params",
         api_list_body(params=RANDOM_JSON, context="r"),
         stdout=params_error("Expected object, got array", "r")),
]


# ---- UTF-8 ----------------------------------------------------------------------------------

# Byte sequences that are not UTF-8; Jansson names the byte that starts the bad sequence.
INVALID_UTF8 = [
    ("lone continuation byte", b"\x80"),
    ("last continuation byte", b"\xbf"),
    ("overlong NUL, two bytes", b"\xc0\x80"),
    ("overlong slash, two bytes", b"\xc0\xaf"),
    ("overlong, lead 0xc1", b"\xc1\xbf"),
    ("overlong slash, three bytes", b"\xe0\x80\xaf"),
    ("overlong U+07FF, three bytes", b"\xe0\x9f\xbf"),
    ("overlong slash, four bytes", b"\xf0\x80\x80\xaf"),
    ("overlong U+FFFF, four bytes", b"\xf0\x8f\xbf\xbf"),
    ("UTF-16 high surrogate encoded as UTF-8", b"\xed\xa0\x80"),
    ("UTF-16 low surrogate encoded as UTF-8", b"\xed\xbf\xbf"),
    ("surrogate pair encoded as UTF-8 (CESU-8)", b"\xed\xa0\xbd\xed\xb8\x80"),
    ("code point beyond U+10FFFF", b"\xf4\x90\x80\x80"),
    ("lead byte 0xf5", b"\xf5\x80\x80\x80"),
    ("five-byte form", b"\xf8\x88\x80\x80\x80"),
    ("six-byte form", b"\xfc\x84\x80\x80\x80\x80"),
    ("byte 0xfe", b"\xfe"),
    ("two-byte lead without its continuation", b"\xc3x"),
    ("three-byte lead with one continuation", b"\xe2\x82x"),
    ("four-byte lead with two continuations", b"\xf0\x9f\x98x"),
]

# The edges of UTF-8 that are valid: the context comes back as the same bytes.
VALID_UTF8 = [
    ("U+0080", b"\xc2\x80"), ("U+07FF", b"\xdf\xbf"), ("U+0800", b"\xe0\xa0\x80"),
    ("U+D7FF, below the surrogates", b"\xed\x9f\xbf"), ("U+E000, above them", b"\xee\x80\x80"),
    ("U+FEFF", b"\xef\xbb\xbf"), ("U+FFFE and U+FFFF", b"\xef\xbf\xbe\xef\xbf\xbf"),
    ("U+10000", b"\xf0\x90\x80\x80"), ("U+10FFFF", b"\xf4\x8f\xbf\xbf"),
    ("U+2028 and U+2029", b"\xe2\x80\xa8\xe2\x80\xa9"),
]

UTF8 = [
    Case("invalid UTF-8 in the context: " + what, STRING_OPEN + seq + b'"}',
         stdout=syntax("unable to decode byte 0x%02x near '\"'" % seq[0]))
    for what, seq in INVALID_UTF8
] + [
    Case("valid UTF-8 edge in the context: " + what, STRING_OPEN + seq + b'"}',
         stdout=versions(seq.decode("utf-8")))
    for what, seq in VALID_UTF8
] + [
    Case("overlong UTF-8 in a member name", b'{"\xc0\xaf": 1, "method": "getSupportedVersions"}',
         stdout=syntax("unable to decode byte 0xc0 near '\"'")),
    Case("invalid UTF-8 after valid text in a member name", b'{"\xc3\xa9\xc0": 1}',
         stdout=syntax("unable to decode byte 0xc0 near '\"\u00e9'")),
    Case("invalid UTF-8 outside any string", b'{"method": 1\xc3}',
         stdout=syntax("unable to decode byte 0xc3 near '1'")),
    Case("invalid UTF-8 as the first byte", b"\xff" + GSV,
         stdout=syntax("unable to decode byte 0xff")),
    Case("invalid UTF-8 in ignored params is still refused by the load",
         gsv_body(None, ', "params": "').rstrip(b"}") + b'\xed\xa0\x80"}',
         stdout=syntax("unable to decode byte 0xed near '\"'")),
    Case("a byte order mark before the document", b"\xef\xbb\xbf" + GSV,
         stdout=syntax("'[' or '{' expected near '\ufeff'")),
    Case("a non-ASCII letter where a member name belongs", b'{\xc3\xa9: 1}',
         stdout=syntax("string or '}' expected near '\u00e9'")),
    Case("a body cut by CONTENT_LENGTH inside a two-byte character",
         gsv_body("\u00e9"), content_length=str(len(STRING_OPEN) + 1),
         stdout=syntax("unable to decode byte 0xc3 near '\"'")),
    Case("non-ASCII method quoted back", b'{"method": "\xef\xbf\xbe", "apiVersion": "1"}',
         stdout=error(2004, "JSON semantic error: Unknown method '\ufffe'")),
]


# ---- UTF-16 escapes -------------------------------------------------------------------------

def in_context(escape):
    return STRING_OPEN + escape.encode() + b'"}'


def invalid_unicode(shown, token):
    near = " near '%s'" % token if len(token) <= 20 else ""
    return syntax("invalid Unicode '%s'%s" % (shown, near))


SURROGATES = [
    Case("lone high surrogate escape", in_context(r"\ud800"),
         stdout=invalid_unicode(r"\uD800", r'"\ud800"')),
    Case("lone highest high surrogate escape", in_context(r"\udbff"),
         stdout=invalid_unicode(r"\uDBFF", r'"\udbff"')),
    Case("lone low surrogate escape", in_context(r"\udc00"),
         stdout=invalid_unicode(r"\uDC00", r'"\udc00"')),
    Case("lone highest low surrogate escape", in_context(r"\uDFFF"),
         stdout=invalid_unicode(r"\uDFFF", r'"\uDFFF"')),
    Case("high surrogate followed by a plain escape", in_context(r"\ud800\u0041"),
         stdout=invalid_unicode(r"\uD800\u0041", r'"\ud800\u0041"')),
    Case("two high surrogates", in_context(r"\ud800\ud800"),
         stdout=invalid_unicode(r"\uD800\uD800", r'"\ud800\ud800"')),
    Case("low surrogate before a high one", in_context(r"\udc00\ud800"),
         stdout=invalid_unicode(r"\uDC00", r'"\udc00\ud800"')),
    Case("high surrogate followed by a plain character", in_context(r"\ud800x"),
         stdout=invalid_unicode(r"\uD800", r'"\ud800x"')),
    Case("high surrogate at the end of longer text", in_context("a" * 24 + r"\ud800"),
         stdout=invalid_unicode(r"\uD800", '"' + "a" * 24 + r'\ud800"')),
    Case("high surrogate followed by a cut escape", in_context(r"\ud800\u"),
         stdout=syntax(r"""invalid escape near '"\ud800\u"'""")),
    Case("escape with three hex digits", in_context(r"\u12"),
         stdout=syntax(r"""invalid escape near '"\u12"'""")),
    Case("escape with a capital U", in_context(r"\U0041"),
         stdout=syntax(r"""invalid escape near '"\U'""")),
    Case("surrogate pair for U+10000", in_context(r"\ud800\udc00"),
         stdout=versions("\U00010000")),
    Case("surrogate pair for U+10FFFF in capitals", in_context(r"\uDBFF\uDFFF"),
         stdout=versions("\U0010FFFF")),
    Case("escaped U+FFFF and U+FEFF", in_context(r"\uffff\ufeff"),
         stdout=versions("\uffff\ufeff")),
    Case("lone surrogate in a member name",
         b'{"\\udc00": 1, "method": "getSupportedVersions"}',
         stdout=invalid_unicode(r"\uDC00", r'"\udc00"')),
    Case("lone surrogate in ignored params is still refused by the load",
         gsv_body(None, r', "params": ["\ud800"]'),
         stdout=invalid_unicode(r"\uD800", r'"\ud800"')),
    Case("surrogate pair in a method name is quoted as UTF-8",
         b'{"method": "\\ud83d\\ude00", "apiVersion": "1", "context": "c"}',
         stdout=error(2004, "JSON semantic error: Unknown method '\U0001F600'", "c")),
    Case("surrogate pair in an id fails the id's pattern",
         api_list_body(params=r'{"id": "a\ud83d\ude00"}'),
         stdout=error(4002, "Syntax error in 'id': a\U0001F600. 'name' can only contain "
                            "characters [*?A-Za-z0-9_-] and be maximally 1024 characters long.")),
]


# ---- NUL ------------------------------------------------------------------------------------

NUL_NOT_ALLOWED = r"\u0000 is not allowed without JSON_ALLOW_NUL"

NUL = [
    Case("NUL escape in the context", in_context(r"\u0000"),
         stdout=syntax(NUL_NOT_ALLOWED + r""" near '"\u0000"'""")),
    Case("NUL escape after 20 bytes of text", in_context("a" * 20 + r"\u0000"),
         stdout=syntax(NUL_NOT_ALLOWED)),
    Case("NUL escape in a member name", b'{"\\u0000": 1, "method": "getSupportedVersions"}',
         stdout=syntax(r"""NUL byte in object key not supported near '"\u0000"'""")),
    Case("NUL escape in ignored params", gsv_body(None, r', "params": {"id": "\u0000"}'),
         stdout=syntax(NUL_NOT_ALLOWED + r""" near '"\u0000"'""")),
    Case("NUL escape in an id", api_list_body(params=r'{"id": "x\u0000"}'),
         stdout=syntax(NUL_NOT_ALLOWED + r""" near '"x\u0000"'""")),
    Case("an escaped backslash before u0000 is plain text", in_context(r"\\u0000"),
         stdout=versions("\\u0000")),
    Case("NUL byte first: the text is empty", b"\0" + GSV,
         stdout=syntax("'[' or '{' expected near end of file")),
    Case("NUL byte before the closing brace", GSV[:-1] + b"\0}",
         stdout=syntax("'}' expected near end of file")),
]


# ---- numbers --------------------------------------------------------------------------------

def number_case(name, text, stdout):
    return Case(name, gsv_body("n", ', "n": ' + text), stdout=stdout)


ACCEPTED = versions("n")

NUMBERS = [
    number_case("real beyond the double range", "1e400",
                syntax("real number overflow near '1e400'")),
    number_case("negative real beyond the double range", "-1e400",
                syntax("real number overflow near '-1e400'")),
    number_case("309-digit integral real beyond the double range", "1" + "0" * 309 + ".0",
                syntax("real number overflow")),
    number_case("largest double, rounded up, overflows", "1.7976931348623159e308",
                syntax("real number overflow")),
    number_case("308-digit integral real fits", "1" + "0" * 308 + ".0", ACCEPTED),
    number_case("real that underflows to zero is accepted", "1e-400", ACCEPTED),
    number_case("smallest subnormal double", "4.9e-324", ACCEPTED),
    number_case("16 000 zeros after the point", "0." + "0" * 16000 + "1", ACCEPTED),
    number_case("largest 64-bit integer", "9223372036854775807", ACCEPTED),
    number_case("smallest 64-bit integer", "-9223372036854775808", ACCEPTED),
    number_case("64-bit integer overflow", "9223372036854775808",
                syntax("too big integer near '9223372036854775808'")),
    number_case("64-bit negative integer overflow", "-9223372036854775809",
                syntax("too big negative integer near '-9223372036854775809'")),
    number_case("16 000-digit integer", "9" * 16000, syntax("too big integer")),
    number_case("negative zero and exponent forms", "[-0, 0e0, 1E+2, 1e-0, -0.0e-0]",
                ACCEPTED),
    number_case("leading zero", "01", syntax("invalid token near '0'")),
    number_case("point without digits after it", "1.", syntax("invalid token near '1.'")),
    number_case("point without digits before it", ".5", syntax("invalid token near '.'")),
    number_case("plus sign", "+1", syntax("invalid token near '+'")),
    number_case("exponent without digits", "1e", syntax("invalid token near '1e'")),
    number_case("NaN", "NaN", syntax("invalid token near 'NaN'")),
    number_case("negative Infinity", "-Infinity", syntax("invalid token near '-'")),
    number_case("hexadecimal", "0x10", syntax("'}' expected near 'x'")),
    Case("huge real as the method", b'{"method": 1.7976931348623157e308}',
         stdout=envelope("Expected string, got real")),
    Case("64-bit integer as the id", api_list_body(params='{"id": -9223372036854775808}'),
         stdout=params_error("Expected string, got integer")),
]


# ---- many members ---------------------------------------------------------------------------

MANY = 1600  # as many short members as fit in a 16 KiB body
MANY_KEYS = [str(i) for i in range(MANY)]
MANY_MEMBERS = ",".join('"%s":0' % k for k in MANY_KEYS)
LONG_KEY = "k" * 16000

MEMBERS = [
    Case("1600 members in getSupportedVersions params",
         gsv_body("m", ', "params": {' + MANY_MEMBERS + "}"), stdout=versions("m")),
    Case("1600 members in getApiList params: the description is cut",
         api_list_body(params="{" + MANY_MEMBERS + "}", context="m"),
         stdout=params_error(unpacked(MANY_KEYS), "m")),
    Case("1600 members before the method",
         ("{" + MANY_MEMBERS + ', "method": "getSupportedVersions"}').encode(),
         stdout=GSV_LINE),
    Case("a 16 000-byte member name is ignored at the top level",
         gsv_body("m", ', %s: 1' % jstr(LONG_KEY)), stdout=versions("m")),
    Case("a 16 000-byte member name in getApiList params",
         api_list_body(params="{%s: 1}" % jstr(LONG_KEY)),
         stdout=params_error(unpacked([LONG_KEY]))),
    Case("5400 empty objects in ignored params",
         gsv_body(None, ', "params": [' + ",".join(["{}"] * 5400) + "]"), stdout=GSV_LINE),
    Case("8000 array elements in ignored params",
         gsv_body(None, ', "params": [' + ",".join(["0"] * 8000) + "]"), stdout=GSV_LINE),
]


# ---- duplicates -----------------------------------------------------------------------------

DUPLICATES = [
    Case("method twice: the last one counts",
         b'{"method": "getApiList", "method": "getSupportedVersions"}', stdout=GSV_LINE),
    Case("method twice, the other way round",
         b'{"method": "getSupportedVersions", "method": "getApiList"}',
         stdout=error(4002, "'apiVersion' is missing")),
    Case("context twice", gsv_body("a", ', "context": "b"'), stdout=versions("b")),
    Case("context twice, the last of the wrong type", gsv_body("a", ', "context": 1'),
         stdout=envelope("Expected string, got integer")),
    Case("context twice, the first of the wrong type",
         b'{"context": 1, "method": "getSupportedVersions", "context": "b"}',
         stdout=versions("b")),
    no_bus("apiVersion twice: the unsupported first one is replaced",
           b'{"method": "getApiList", "apiVersion": "2.0", "apiVersion": "1.1"}'),
    Case("params twice: only the last is unpacked",
         api_list_body(params='[1], "params": {"n": 1}'),
         stdout=params_error("1 object item(s) left unpacked: n")),
    Case("id twice in params, the last one invalid",
         api_list_body(params='{"id": 1, "id": "x y"}'),
         stdout=error(4002, "Syntax error in 'id': x y. 'name' can only contain characters "
                            "[*?A-Za-z0-9_-] and be maximally 1024 characters long.")),
    no_bus("1400 ids in params, the last one counts",
           api_list_body(params="{" + '"id":"x y",' * 1400 + '"id": "ok"}')),
    Case("the empty member name twice", b'{"": 1, "method": "getSupportedVersions", "": 2}',
         stdout=GSV_LINE),
]


# ---- every JSON type in every envelope position ---------------------------------------------

# Label, JSON text and Jansson's name of the type.
TYPES = [
    ("null", "null", "null"), ("true", "true", "true"), ("false", "false", "false"),
    ("integer", "0", "integer"), ("real", "-1.5e3", "real"), ("string", '"x"', "string"),
    ("empty string", '""', "string"), ("array", "[1]", "array"), ("empty array", "[]", "array"),
    ("object", '{"k": 1}', "object"), ("empty object", "{}", "object"),
]


def expect_top_level(text, kind):
    if kind == "object":
        return envelope("Object item not found: method")
    if kind == "array":
        return envelope("Expected object, got array")
    return syntax("'[' or '{' expected near '%s'" % text)


def expect_method(text, kind):
    if kind != "string":
        return envelope("Expected string, got " + kind)
    return error(2004, "JSON semantic error: Unknown method '%s'" % json.loads(text), "c")


def expect_api_version(text, kind):
    if kind != "string":
        return envelope("Expected string, got " + kind)
    # Both strings fit the version pattern (one character, or none); neither is major 1.
    return error(2003, "Unsupported API version '%s'. Supported version: 1.1" % json.loads(text),
                 "c")


def expect_gsv_api_version(text, kind):
    if kind != "string":
        return envelope("Expected string, got " + kind)
    return error(4002, "'apiVersion' must not be provided for method 'getSupportedVersions'", "c")


def expect_gsv_context(text, kind):
    return versions(json.loads(text)) if kind == "string" else envelope(
        "Expected string, got " + kind)


def expect_api_list_context(text, kind):
    if kind != "string":
        return envelope("Expected string, got " + kind)
    return error(8000, NO_BUS, json.loads(text))


def expect_params(text, kind):
    if kind != "object":
        return params_error("Expected object, got " + kind, "c")
    if text != "{}":
        return params_error("1 object item(s) left unpacked: k", "c")
    return error(8000, NO_BUS, "c")


def expect_param_string(text, kind):
    # "x" fits both the id's and the version's pattern.
    if kind != "string":
        return params_error("Expected string, got " + kind, "c")
    return error(8000, NO_BUS, "c")


# Position, request with {} where the value goes, and the expected reply.
POSITIONS = [
    ("the document", "{}", expect_top_level),
    ("method", '{"method": {}, "apiVersion": "1.1", "context": "c"}', expect_method),
    ("apiVersion of getApiList", '{"method": "getApiList", "apiVersion": {}, "context": "c"}',
     expect_api_version),
    ("apiVersion of getSupportedVersions",
     '{"method": "getSupportedVersions", "apiVersion": {}, "context": "c"}',
     expect_gsv_api_version),
    ("context of getSupportedVersions", '{"method": "getSupportedVersions", "context": {}}',
     expect_gsv_context),
    ("context of getApiList", '{"method": "getApiList", "apiVersion": "1.1", "context": {}}',
     expect_api_list_context),
    ("params of getApiList",
     '{"method": "getApiList", "apiVersion": "1.1", "context": "c", "params": {}}',
     expect_params),
    ("params of getSupportedVersions",
     '{"method": "getSupportedVersions", "context": "c", "params": {}}',
     lambda text, kind: versions("c")),
    ("params id", '{"method": "getApiList", "apiVersion": "1.1", "context": "c", '
     '"params": {"id": {}}}', expect_param_string),
    ("params version", '{"method": "getApiList", "apiVersion": "1.1", "context": "c", '
     '"params": {"version": {}}}', expect_param_string),
    ("an extra member", '{"method": "getSupportedVersions", "context": "c", "extra": {}}',
     lambda text, kind: versions("c")),
]


def type_cases():
    out = []
    for position, template, expect in POSITIONS:
        for label, text, kind in TYPES:
            stdout = expect(text, kind)
            out.append(Case("%s is %s" % (position, label),
                            template.replace("{}", text, 1).encode(), stdout=stdout,
                            logs=BUS_LOGS if b"DBus call failed" in stdout else ()))
    return out


# ---- CONTENT_LENGTH against the body --------------------------------------------------------

MISMATCH = [
    Case("declared 16384, body of 16383 bytes", GSV.ljust(BODY_LIMIT - 1),
         content_length=str(BODY_LIMIT), stdout=CAPTURE_FAILED),
    Case("declared 16384, body of 34 bytes", GSV, content_length=str(BODY_LIMIT),
         stdout=CAPTURE_FAILED),
    Case("declared 1 of a 16384-byte body", GSV.ljust(BODY_LIMIT), content_length="1",
         stdout=syntax("string or '}' expected near end of file")),
    Case("declared length cuts an escape", in_context(r"\u00e9"),
         content_length=str(len(STRING_OPEN) + 4),
         stdout=syntax(r"""invalid escape near '"\u00'""")),
    Case("declared length leaves out only a final line break", GSV + b"\n",
         content_length=str(len(GSV)), stdout=GSV_LINE),
    Case("16385 bytes declared as 16384", GSV.ljust(BODY_LIMIT + 1),
         content_length=str(BODY_LIMIT), stdout=GSV_LINE),
]


# ---- REQUEST_METHOD and CONTENT_LENGTH values -----------------------------------------------

LONG_METHOD = "P" * 100000

METHODS = [
    Case("method %s is refused" % what, GSV, method=value,
         stdout=error(2002, method_message(value)))
    for what, value in [
        ("with a plus sign", "+POST"), ("with a minus sign", "-POST"),
        ("with a leading space", " POST"), ("with a trailing space", "POST "),
        ("with a leading tab", "\tPOST"), ("with a trailing line break", "POST\n"),
        ("that is a number", "0"), ("that is a negative number", "-1"),
        ("written twice", "POSTPOST"), ("in full-width letters", "\uff30\uff2f\uff33\uff34"),
        ("of 100 000 bytes, quoted whole", LONG_METHOD),
    ]
] + [
    Case("method holding a quote, a backslash and a control character", GSV,
         method='PO"S\\T\x01',
         stdout=HEADER + b'{"apiVersion": "1.1", "error": {"code": 2002, "message": '
                         b'"HTTP request type \'PO\\"S\\\\T\\u0001\' not supported, '
                         b'only POST supported"}}\n'),
]

LENGTHS = [
    Case("length -0 is a length of 0", GSV, content_length="-0",
         stdout=syntax("'[' or '{' expected near end of file")),
    Case("length +0 is a length of 0", GSV, content_length="+0",
         stdout=syntax("'[' or '{' expected near end of file")),
    Case("length with a trailing space: capture refuses it", GSV,
         content_length="%d " % len(GSV), stdout=CAPTURE_FAILED),
    Case("length with a trailing line break", GSV, content_length="%d\n" % len(GSV),
         stdout=CAPTURE_FAILED),
    Case("length with a leading line break", GSV, content_length="\n%d" % len(GSV),
         stdout=GSV_LINE),
    Case("length with a space between digits", GSV, content_length="3 4", stdout=CAPTURE_FAILED),
    Case("length of white space only", GSV, content_length=" \t", stdout=CAPTURE_FAILED),
    Case("length with two signs", GSV, content_length="+-34", stdout=CAPTURE_FAILED),
    Case("length with two minus signs", GSV, content_length="--34", stdout=CAPTURE_FAILED),
    Case("negative length at the bound", GSV, content_length="-16384", stdout=CAPTURE_FAILED),
    Case("hexadecimal length", GSV, content_length="0x22", stdout=CAPTURE_FAILED),
    Case("length in exponent form", GSV, content_length="34e0", stdout=CAPTURE_FAILED),
    Case("length with a decimal point", GSV, content_length="34.0", stdout=CAPTURE_FAILED),
    Case("length in Arabic-Indic digits", GSV, content_length="\u0663\u0664",
         stdout=CAPTURE_FAILED),
    Case("length with 1000 leading zeros", GSV, content_length="0" * 1000 + str(len(GSV)),
         stdout=GSV_LINE),
    Case("length of 1000 nines saturates", b"", content_length="9" * 1000,
         stdout=size_error(2147483647)),
    Case("length of 1000 nines, negative", GSV, content_length="-" + "9" * 1000,
         stdout=CAPTURE_FAILED),
    Case("length over the bound behind a plus sign and zeros", b"",
         content_length="+000016385", stdout=size_error(16385)),
    Case("length that is not UTF-8", GSV, env={"CONTENT_LENGTH": "\udcff34"},
         stdout=CAPTURE_FAILED),
]

CASES = DEPTH + NOISE + UTF8 + SURROGATES + NUL + NUMBERS + MEMBERS + DUPLICATES + \
    type_cases() + MISMATCH + METHODS + LENGTHS
