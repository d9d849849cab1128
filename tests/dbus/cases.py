"""getApiList end to end against a registry stand-in (test_dbus.py runs it): each case's
scenario for the stand-in, the request, the CGI's expected whole reply, exit status and log
lines, and the strings the stand-in must receive; then failures a healthy bus cannot
produce, injected by tessarin-faults. "153" and the like in a log line stand for the
source line of that sd-bus call (tests.support.handler_log)."""

import json

from tests.support.handler_log import ALREADY_SET

FIVE = [["id", "a.b"], ["version", "1.0"], ["name", "Alpha"], ["status", "released"],
        ["docLink", "https://device.local/doc/a"]]
FIVE_JSON = ('{"id": "a.b", "version": "1.0", "name": "Alpha", "status": "released", '
             '"docLink": "https://device.local/doc/a"}')
UNKNOWN = "The name com.korvel.Tessarin1 was not provided by any .service files"
# A context whose 1024-byte cut ends inside a two-byte character.
CUT_CONTEXT = "c" * 1023 + "\u00e9tail"


def body(params=None, context=None, api_version="1.1"):
    req = {"method": "getApiList", "apiVersion": api_version}
    if context is not None:
        req["context"] = context
    if params is not None:
        req["params"] = params
    return json.dumps(req, ensure_ascii=False).encode("utf-8")


def api_list(entries, context=None):
    line = '{"method": "getApiList", "apiVersion": "1.1", "data": {"apiList": [%s]}' % (
        ", ".join(entries))
    if context is not None:
        line += ', "context": %s' % json.dumps(context, ensure_ascii=False)
    return line + "}"


def dbus_failed(message, context=None):
    line = ('{"apiVersion": "1.1", "error": {"code": 8000, "message": "DBus call failed: %s"}'
            % message)
    if context is not None:
        line += ', "context": %s' % json.dumps(context)
    return line + "}"


def listing(*dicts):
    return {"reply": "list", "dicts": list(dicts)}


# Each case: scenario for the stand-in (None: nothing owns the name), request body,
# expected JSON line (None: nothing at all on standard output), exit status, log lines,
# and the (id, version) the stand-in must have received.
CASES = [
    dict(name="empty list", scenario=listing(), body=body(context=""),
         out=api_list([], context=""), sent=("", "")),
    dict(name="five keys mapped in dictionary order", scenario=listing(FIVE),
         body=body({"id": "*"}), out=api_list([FIVE_JSON]), sent=("*", "")),
    dict(name="foreign key dropped, order of first occurrence kept",
         scenario=listing([["name", "N"], ["id", "x"], ["color", "red"]]),
         body=body({"id": "x", "version": "2"}), out=api_list(['{"name": "N", "id": "x"}']),
         sent=("x", "2")),
    dict(name="repeated key replaces the value in place",
         scenario=listing([["id", "first"], ["name", "N"], ["id", "second"]]),
         body=body({}), out=api_list(['{"id": "second", "name": "N"}']), sent=("", "")),
    dict(name="keys differing in case are dropped",
         scenario=listing([["ID", "x"], ["DocLink", "y"], ["Name", "z"], ["status", "ok"]]),
         body=body(), out=api_list(['{"status": "ok"}'])),
    dict(name="empty and all-foreign dictionaries give empty objects",
         scenario=listing([], [["colour", "x"]], [["id", "z"]]), body=body(),
         out=api_list(["{}", "{}", '{"id": "z"}'])),
    dict(name="two aa{ss} arguments are concatenated",
         scenario={"reply": "two", "first": [[["id", "1"]], [["id", "2"]]],
                   "second": [[["id", "3"]]]},
         body=body(), out=api_list(['{"id": "1"}', '{"id": "2"}', '{"id": "3"}'])),
    dict(name="a single string answer gives an empty list",
         scenario={"reply": "string", "value": "hello"}, body=body(), out=api_list([])),
    dict(name="a single a{ss} answer gives an empty list",
         scenario={"reply": "dict", "pairs": [["id", "x"]]}, body=body(), out=api_list([])),
    dict(name="an answer without arguments gives an empty list",
         scenario={"reply": "none"}, body=body(), out=api_list([])),
    dict(name="values pass through unchanged, escaped only by JSON",
         scenario=listing([["name", "quote \" back \\ line\nend \u00fcber"]]), body=body(),
         out=api_list(['{"name": "quote \\" back \\\\ line\\nend \u00fcber"}'])),
    dict(name="id and version are sent as given, line break and wildcards included",
         scenario=listing(), body=body({"id": "a*?_-Z\n", "version": "1.2"}),
         out=api_list([]), sent=("a*?_-Z\n", "1.2")),
    dict(name="5000 entries", scenario=listing(*([FIVE] * 5000)), body=body(),
         out=api_list([FIVE_JSON] * 5000)),
    dict(name="context cut inside a character is left out of the list reply",
         scenario=listing(), body=body(context=CUT_CONTEXT), out=api_list([])),
    dict(name="context cut at 1024 bytes", scenario=listing(), body=body(context="k" * 1500),
         out=api_list([], context="k" * 1024)),
    dict(name="nobody owns the name", scenario=None, body=body(context="ctx"),
         out=dbus_failed(UNKNOWN, context="ctx"),
         logs=[ALREADY_SET, "WARNING: call_dbus_method_failed " + UNKNOWN]),
    dict(name="context cut inside a character is left out of error 8000", scenario=None,
         body=body(context=CUT_CONTEXT), out=dbus_failed(UNKNOWN),
         logs=[ALREADY_SET, "WARNING: call_dbus_method_failed " + UNKNOWN]),
    dict(name="the registry answers with a D-Bus error",
         scenario={"reply": "error", "name": "com.korvel.Tessarin1.Error.Busy",
                   "message": "registry is reloading"},
         body=body(), out=dbus_failed("registry is reloading"),
         logs=[ALREADY_SET, "WARNING: call_dbus_method_failed registry is reloading"]),
    dict(name="the registry answers too late", env={"SYSTEMD_BUS_TIMEOUT": "1"},
         scenario={"reply": "late", "seconds": 3, "dicts": []}, body=body(),
         out=dbus_failed("Connection timed out"),
         logs=[ALREADY_SET, "WARNING: call_dbus_method_failed Connection timed out"]),
    dict(name="no bus at all", scenario=None, no_bus=True, body=body(),
         out=dbus_failed("No such file or directory"),
         logs=["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.FileNotFound, "
               "message: No such file or directory, on line: 138",
               "WARNING: call_dbus_method_failed No such file or directory"]),
]

# Failures a healthy bus cannot produce, injected by tessarin-faults.
IO = "Input/output error"
FAULTS = [
    ("open_system", "-5", dbus_failed(IO), 0,
     ["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.IOError, message: " + IO +
      ", on line: 138", "WARNING: call_dbus_method_failed " + IO]),
    ("open_system", "-22", dbus_failed("Invalid argument"), 0,
     ["DETAIL: Error was already set in sd_bus_error structure when one of the error-setting "
      "functions was called. Failed on line: 138",
      "WARNING: call_dbus_method_failed Invalid argument"]),
    ("new_method_call", "-12", dbus_failed("Cannot allocate memory"), 0,
     ["DETAIL: Memory allocation failed on line: 142",
      "WARNING: call_dbus_method_failed Cannot allocate memory"]),
    ("new_method_call", "-5", dbus_failed(IO), 0,
     ["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.IOError, message: " + IO +
      ", on line: 142", "WARNING: call_dbus_method_failed " + IO]),
    ("append_id", "-5", dbus_failed(IO), 0,
     ["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.IOError, message: " + IO +
      ", on line: 148", "WARNING: call_dbus_method_failed " + IO]),
    ("append_version", "-12", dbus_failed("Cannot allocate memory"), 0,
     ["DETAIL: Memory allocation failed on line: 150",
      "WARNING: call_dbus_method_failed Cannot allocate memory"]),
    ("call", "-5", dbus_failed(IO), 0,
     ["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.IOError, message: " + IO +
      ", on line: 153", "WARNING: call_dbus_method_failed " + IO]),
    ("call_noreply", "1", dbus_failed("(null)"), 0,
     ["WARNING: call_dbus_method_failed (null)"]),
    ("read_key", "-5", None, 255, ["DETAIL: Failed to read message entry: -5"]),
    ("read_value", "-74", None, 255, ["DETAIL: Failed to read message entry: -74"]),
    ("exit_entry", "-5", None, 255, ["DETAIL: Failed to create reply message: -5"]),
    ("exit_dict", "-6", None, 255, ["DETAIL: Failed to create reply message: -6"]),
    ("exit_array", "-7", None, 255, ["DETAIL: Failed to create reply message: -7"]),
]
