"""The JSON lines of the CGI's replies, as it writes them (without the final line break)."""

import json

CONTENT_TYPE = "application/json;charset=utf8"


def jstr(text):
    """text as a JSON string the way the CGI writes it; only for text without control
    characters other than the ones with short escapes, whose form both writers share."""
    assert not any(ord(ch) < 0x20 and ch not in "\b\f\n\r\t" for ch in text), \
        "write this expected line out by hand"
    return json.dumps(text, ensure_ascii=False)


def with_context(line, context):
    """line, a reply without its closing brace, closed, with the context when there is one."""
    return line + (', "context": ' + jstr(context) if context is not None else "") + "}"


def versions(context=None):
    return with_context('{"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}',
                        context)


def api_list(entries, context=None):
    """A getApiList reply listing entries, each the JSON text of one API (examples.py)."""
    return with_context('{"method": "getApiList", "apiVersion": "1.1", "data": {"apiList": ['
                        + ", ".join(entries) + "]}", context)


def error(code, message, context=None):
    return with_context('{"apiVersion": "1.1", "error": {"code": %d, "message": %s}'
                        % (code, jstr(message)), context)
