"""The end-to-end cases: one web-server request each, with the CGI's whole expected output.

A case gives the request (method, CONTENT_LENGTH, extra environment, body), the exact
standard output and exit status, and the log lines it may write to standard error (none
unless listed). "{nobus}" in an environment value stands for a bus socket that does not
exist; the driver points every case at it, so no case reaches a real bus.
"""

from dataclasses import dataclass, field

from tests.support.cgirun import HEADER, reply
from tests.support.replies import jstr

FALLBACK = HEADER + (
    b"{\n"
    b'  apiVersion: "1.1",\n'
    b"  error: {\n"
    b"    code: INTERNAL_ERROR,\n"
    b'    message: "Fatal Internal Error: Failed to generate specific error message "\n'
    b"  }\n"
    b"}\n"
)


@dataclass
class Case:
    name: str
    body: bytes = b""
    stdout: bytes = b""
    status: int = 0
    method: object = "POST"  # None: REQUEST_METHOD unset
    content_length: object = "auto"  # "auto": len(body); None: unset
    env: dict = field(default_factory=dict)
    logs: tuple = ()  # regular expressions; every log line must match one, each at least once
    args: tuple = ()  # command-line arguments, as some servers pass a query string


def error(code, message, context=None):
    line = '{"apiVersion": "1.1", "error": {"code": %d, "message": %s}' % (code, jstr(message))
    if context is not None:
        line += ', "context": ' + jstr(context)
    return reply(line + "}")


def versions(context=None):
    line = '{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}'
    if context is not None:
        line += ', "context": ' + jstr(context)
    return reply(line + "}")


def gsv_body(context=None, extra=""):
    body = '{"method": "getSupportedVersions"'
    if context is not None:
        body += ', "context": ' + jstr(context)
    return (body + extra + "}").encode("utf-8")


def padded(body, size):
    """body with spaces before its closing brace, so that it is exactly size bytes."""
    assert body.endswith(b"}") and len(body) <= size
    return body[:-1] + b" " * (size - len(body)) + b"}"


GSV = gsv_body()
GSV_LINE = versions()


def method_message(method):
    return "HTTP request type '%s' not supported, only POST supported" % method


def size_error(size):
    return error(4000, "Request content unnaturally large. Size is %d" % size)


CAPTURE_FAILED = error(8000, "Failed to handle query")

A1023 = "a" * 1023
K1024 = "k" * 1024

METHOD_GATE = [
    Case("GET is refused, context not echoed", gsv_body("c"), method="GET",
         stdout=error(2002, method_message("GET"))),
    Case("post in lower case is refused", GSV, method="post",
         stdout=error(2002, method_message("post"))),
    Case("unset method quotes (null)", GSV, method=None,
         stdout=error(2002, method_message("(null)"))),
    Case("empty method", GSV, method="",
         stdout=error(2002, method_message(""))),
    Case("method gate comes before the size gate", GSV, method="GET", content_length="99999",
         stdout=error(2002, method_message("GET"))),
    Case("method gate comes before capture", b"{", method="PUT", content_length="50",
         stdout=error(2002, method_message("PUT"))),
    # The message quotes the variable, which is not UTF-8: no JSON reply can be built.
    Case("method that is not UTF-8 gives the fallback text", GSV,
         env={"REQUEST_METHOD": "P\udcffST"}, stdout=FALLBACK),
]

SIZE_GATE = [
    Case("16384-byte body is read whole", padded(gsv_body("x" * 2000), 16384),
         content_length="16384", stdout=versions("x" * 1024)),
    Case("16385 is too large", b"", content_length="16385", stdout=size_error(16385)),
    Case("leading space is skipped", b"", content_length=" 16385", stdout=size_error(16385)),
    Case("leading tab and plus sign", b"", content_length="\t+20000", stdout=size_error(20000)),
    Case("leading space passes the gate and the capture", GSV,
         content_length=" %d" % len(GSV), stdout=GSV_LINE),
    Case("plus sign passes the gate and the capture", GSV,
         content_length="+%d" % len(GSV), stdout=GSV_LINE),
    Case("digits then letters: the digits are the size", b"", content_length="20000abc",
         stdout=size_error(20000)),
    Case("empty length counts as unset", GSV, content_length="", stdout=GSV_LINE),
    Case("no digits passes the gate, capture refuses it", GSV, content_length="abc",
         stdout=CAPTURE_FAILED),
    Case("small number then letters passes the gate, capture refuses it", GSV,
         content_length="10abc", stdout=CAPTURE_FAILED),
    Case("beyond 32 bits saturates", b"", content_length="99999999999",
         stdout=size_error(2147483647)),
    Case("2^32 saturates rather than wrapping to 0", b"", content_length="4294967296",
         stdout=size_error(2147483647)),
    Case("2^31 saturates", b"", content_length="2147483648", stdout=size_error(2147483647)),
    Case("largest 32-bit value", b"", content_length="2147483647",
         stdout=size_error(2147483647)),
]

CAPTURE = [
    Case("body shorter than CONTENT_LENGTH", GSV, content_length=str(len(GSV) + 1),
         stdout=CAPTURE_FAILED),
    Case("no body at all for a declared length", b"", content_length="10",
         stdout=CAPTURE_FAILED),
    Case("negative length passes the gate, capture refuses it", GSV, content_length="-1",
         stdout=CAPTURE_FAILED),
    Case("far negative length", GSV, content_length="-99999999999", stdout=CAPTURE_FAILED),
    Case("unset length, body read to its end", GSV, content_length=None, stdout=GSV_LINE),
    Case("unset length, 16384 bytes", padded(GSV, 16384), content_length=None,
         stdout=GSV_LINE),
    Case("unset length, more than 16384 bytes", padded(GSV, 16385), content_length=None,
         stdout=CAPTURE_FAILED),
    Case("body longer than CONTENT_LENGTH: only the declared bytes are read",
         GSV + b"garbage", content_length=str(len(GSV)), stdout=GSV_LINE),
    Case("declared length inside the document", GSV, content_length=str(len(GSV) - 1),
         stdout=error(4000, "JSON syntax error on line 1: '}' expected near end of file")),
    Case("length 0 with a body reads nothing", GSV, content_length="0",
         stdout=error(4000, "JSON syntax error on line 1: '[' or '{' expected near end of file")),
]

SUPPORTED_VERSIONS = [
    Case("getSupportedVersions without context", GSV,
         stdout=HEADER + b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}\n'),
    Case("getSupportedVersions with empty context", gsv_body(""),
         stdout=HEADER + b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]},'
                         b' "context": ""}\n'),
    Case("getSupportedVersions echoes its context", gsv_body("hello world"),
         stdout=versions("hello world")),
    Case("params and extra members are ignored",
         gsv_body("c", ', "params": {"id": 5, "x": [null]}, "extra": true'),
         stdout=versions("c")),
    Case("apiVersion is refused with the context",
         gsv_body("c", ', "apiVersion": ""'),
         stdout=HEADER + b'{"apiVersion": "1.1", "error": {"code": 4002, "message": '
                         b'"\'apiVersion\' must not be provided for method '
                         b'\'getSupportedVersions\'"}, "context": "c"}\n'),
    Case("missing apiVersion, empty context", b'{"method": "getApiList", "context": ""}',
         stdout=HEADER + b'{"apiVersion": "1.1", "error": {"code": 4002, "message": '
                         b'"\'apiVersion\' is missing"}, "context": ""}\n'),
]

CONTEXT_CUT = [
    Case("context of exactly 1024 bytes", gsv_body(K1024), stdout=versions(K1024)),
    Case("context of 1025 bytes is cut", gsv_body(K1024 + "Z"), stdout=versions(K1024)),
    Case("two-byte character ending at byte 1024 is kept", gsv_body("a" * 1022 + "é"),
         stdout=versions("a" * 1022 + "é")),
    Case("cut inside a two-byte character drops the context", gsv_body(A1023 + "é"),
         stdout=GSV_LINE),
    Case("cut inside a three-byte character drops the context", gsv_body("a" * 1022 + "€"),
         stdout=GSV_LINE),
    Case("error reply cuts the context",
         ('{"method": "getApiList", "context": %s}' % jstr("q" * 3000)).encode(),
         stdout=error(4002, "'apiVersion' is missing", "q" * 1024)),
    Case("error reply drops a context cut inside a character",
         ('{"method": "getApiList", "context": %s}' % jstr(A1023 + "ü")).encode(),
         stdout=error(4002, "'apiVersion' is missing")),
    Case("errors of the envelope never echo the context",
         b'{"method": 7, "context": "c"}',
         stdout=error(4002, "JSON format error on line: 1: Expected string, got integer")),
]

ESCAPING = [
    Case("quote, backslash, line break, control characters, slash and non-ASCII",
         b'{"method": "getSupportedVersions", '
         b'"context": "q\\"b\\\\n\\nt\\t\\u0001\\u001f/\xc3\xa9\xe2\x82\xac"}',
         stdout=HEADER + b'{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]},'
                         b' "context": "q\\"b\\\\n\\nt\\t\\u0001\\u001F/\xc3\xa9\xe2\x82\xac"}\n'),
    Case("escaped non-ASCII comes back as UTF-8",
         b'{"method": "getSupportedVersions", "context": "\\u00e9\\ud83d\\ude00"}',
         stdout=versions("é\U0001F600")),
    Case("quote and line break in a quoted method",
         b'{"method": "a\\"b\\nc", "apiVersion": "1.1", "context": "c"}',
         stdout=HEADER + b'{"apiVersion": "1.1", "error": {"code": 2004, "message": '
                         b'"JSON semantic error: Unknown method \'a\\"b\\nc\'"}, "context": "c"}\n'),
]

BAD_INPUT = [
    Case("invalid UTF-8", b'{"method": "\xff", "context": "c"}',
         stdout=error(4000, "JSON syntax error on line 1: unable to decode byte 0xff near '\"'")),
    Case("invalid UTF-8 in the context", b'{"method": "getSupportedVersions", "context": "\xc3("}',
         stdout=error(4000, "JSON syntax error on line 1: unable to decode byte 0xc3 near '\"'")),
    Case("NUL byte after the document: the text ends there", GSV + b"\0{garbage",
         stdout=GSV_LINE),
    Case("NUL byte inside a string", b'{"method": "getSupp\0ortedVersions"}',
         stdout=error(4000, "JSON syntax error on line 1: premature end of input near '\"getSupp'")),
    Case("escaped NUL", b'{"method": "a\\u0000b"}',
         stdout=error(4000, "JSON syntax error on line 1: \\u0000 is not allowed without "
                            "JSON_ALLOW_NUL near '\"a\\u0000b\"'")),
    Case("nesting too deep", b"[" * 16000,
         stdout=error(4000, "JSON syntax error on line 1: maximum parsing depth reached near '['")),
    Case("deep but allowed nesting in ignored params",
         gsv_body(None, ', "params": ' + "[" * 2000 + "]" * 2000), stdout=GSV_LINE),
    Case("empty body", b"",
         stdout=error(4000, "JSON syntax error on line 1: '[' or '{' expected near end of file")),
    Case("white space only", b"  \n\t ",
         stdout=error(4000, "JSON syntax error on line 2: '[' or '{' expected near end of file")),
    Case("line of a syntax error", b'{\n"method":\n  x}',
         stdout=error(4000, "JSON syntax error on line 3: invalid token near 'x'")),
    Case("trailing garbage", GSV + b" x",
         stdout=error(4000, "JSON syntax error on line 1: end of file expected near 'x'")),
    Case("top-level array", b'[{"method": "getSupportedVersions"}]',
         stdout=error(4002, "JSON format error on line: 1: Expected object, got array")),
    Case("top-level string", b'"getSupportedVersions"',
         stdout=error(4000, "JSON syntax error on line 1: '[' or '{' expected")),
    Case("params extra member, with context",
         b'{"method": "getApiList", "apiVersion": "1", "params": {"id": "*", "n": 1},'
         b' "context": "c"}',
         stdout=error(4002, "JSON semantic error in object 'params': "
                            "1 object item(s) left unpacked: n", "c")),
    Case("params null",
         b'{"method": "getApiList", "apiVersion": "1.1", "params": null}',
         stdout=error(4002, "JSON semantic error in object 'params': Expected object, got null")),
    Case("id outside the allowed set",
         b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "a b"}, "context": ""}',
         stdout=error(4002, "Syntax error in 'id': a b. 'name' can only contain characters "
                            "[*?A-Za-z0-9_-] and be maximally 1024 characters long.", "")),
    Case("version syntax",
         b'{"method": "getApiList", "apiVersion": "1.1", "params": {"version": "1.2.3"}}',
         stdout=error(4002, "Syntax error in version '1.2.3'. version must be in format "
                            "[0-9]*.[0-9] and be maximally 1024 characters long.")),
    Case("apiVersion syntax",
         b'{"method": "getApiList", "apiVersion": "v1.1"}',
         stdout=error(2003, "Syntax error in apiVersion 'v1.1'. apiVersion must be in format "
                            "[0-9]*.[0-9] and be maximally 1024 characters long.")),
    Case("unsupported apiVersion",
         b'{"method": "getApiList", "apiVersion": "2.0"}',
         stdout=error(2003, "Unsupported API version '2.0'. Supported version: 1.1")),
    # Jansson cuts its description of the extra members after 158 bytes, here inside the
    # two-byte character that follows 119 letters; the message is then not UTF-8.
    Case("description cut inside a character gives the fallback text",
         ('{"method": "getApiList", "apiVersion": "1", "params": {"%s": 1}}'
          % ("a" * 119 + "é" * 20)).encode(),
         stdout=FALLBACK),
]

BUS = [
    Case("getApiList without a reachable bus: error reply, log lines on standard error only",
         b'{"method": "getApiList", "apiVersion": "1.1", "params": {"id": "*"}, "context": "c"}',
         env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path={nobus}"},
         stdout=error(8000, "DBus call failed: No such file or directory", "c"),
         logs=(r"^DETAIL: .*", r"^WARNING: call_dbus_method_failed No such file or directory$")),
]

# Some web servers pass a query string to a CGI as its arguments (RFC 3875, 4.4): the CGI
# takes no options and answers the same whatever they are.
ARGUMENTS = [
    Case("--version on the command line changes nothing", gsv_body("a"), args=("--version",),
         stdout=versions("a")),
    Case("--help on the command line changes nothing", GSV, args=("--help",), stdout=GSV_LINE),
    Case("arguments do not stop an error reply",
         b'{"method": "getApiList", "apiVersion": "2"}', args=("--help", "--version", "x=y"),
         stdout=error(2003, "Unsupported API version '2'. Supported version: 1.1")),
]

# Cases added since the table was first settled come last, so the order of the others holds.
CASES = METHOD_GATE + SIZE_GATE + CAPTURE + SUPPORTED_VERSIONS + CONTEXT_CUT + ESCAPING + \
    BAD_INPUT + BUS + ARGUMENTS
