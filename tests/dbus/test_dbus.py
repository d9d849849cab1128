#!/usr/bin/env python3
"""getApiList end to end: the built CGI against a private system bus and a registry
stand-in that answers as each case asks. Compares standard output byte for byte, the
exit status, the log lines on standard error and the two strings the registry received."""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import cgirun  # noqa: E402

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


ALREADY_SET = ("DETAIL: Error was already set in sd_bus_error structure when one of the "
               "error-setting functions was called. Failed on line: {call}")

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
               "message: No such file or directory, on line: {open_system}",
               "WARNING: call_dbus_method_failed No such file or directory"]),
]

# Failures a healthy bus cannot produce, injected by tessarin-faults.
IO = "Input/output error"
FAULTS = [
    ("open_system", "-5", dbus_failed(IO), 0,
     ["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.IOError, message: " + IO +
      ", on line: {open_system}", "WARNING: call_dbus_method_failed " + IO]),
    ("open_system", "-22", dbus_failed("Invalid argument"), 0,
     ["DETAIL: Error was already set in sd_bus_error structure when one of the error-setting "
      "functions was called. Failed on line: {open_system}",
      "WARNING: call_dbus_method_failed Invalid argument"]),
    ("new_method_call", "-12", dbus_failed("Cannot allocate memory"), 0,
     ["DETAIL: Memory allocation failed on line: {new_method_call}",
      "WARNING: call_dbus_method_failed Cannot allocate memory"]),
    ("new_method_call", "-5", dbus_failed(IO), 0,
     ["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.IOError, message: " + IO +
      ", on line: {new_method_call}", "WARNING: call_dbus_method_failed " + IO]),
    ("append_id", "-5", dbus_failed(IO), 0,
     ["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.IOError, message: " + IO +
      ", on line: {append_id}", "WARNING: call_dbus_method_failed " + IO]),
    ("append_version", "-12", dbus_failed("Cannot allocate memory"), 0,
     ["DETAIL: Memory allocation failed on line: {append_version}",
      "WARNING: call_dbus_method_failed Cannot allocate memory"]),
    ("call", "-5", dbus_failed(IO), 0,
     ["DETAIL: sd_bus_error name; org.freedesktop.DBus.Error.IOError, message: " + IO +
      ", on line: {call}", "WARNING: call_dbus_method_failed " + IO]),
    ("call_noreply", "1", dbus_failed("(null)"), 0,
     ["WARNING: call_dbus_method_failed (null)"]),
    ("read_key", "-5", None, 255, ["DETAIL: Failed to read message entry: -5"]),
    ("read_value", "-74", None, 255, ["DETAIL: Failed to read message entry: -74"]),
    ("exit_entry", "-5", None, 255, ["DETAIL: Failed to create reply message: -5"]),
    ("exit_dict", "-6", None, 255, ["DETAIL: Failed to create reply message: -6"]),
    ("exit_array", "-7", None, 255, ["DETAIL: Failed to create reply message: -7"]),
]

# The sd-bus call of each step, as it stands in the handler's source.
STEP_CALLS = {
    "open_system": "api->open_system(",
    "new_method_call": "api->message_new_method_call(",
    "append_id": "api->message_append_basic(call.get(), 's', params_id)",
    "append_version": "api->message_append_basic(call.get(), 's', params_version)",
    "call": "api->call(nullptr,",
}


def step_lines(source):
    lines = {}
    with open(source, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            for step, call in STEP_CALLS.items():
                if call in text:
                    if step in lines:
                        sys.exit("%s: %r occurs twice" % (source, call))
                    lines[step] = number
    missing = set(STEP_CALLS) - set(lines)
    if missing:
        sys.exit("%s: no line for %s" % (source, ", ".join(sorted(missing))))
    return lines


class Service:
    """The registry stand-in, serving one scenario for as long as the case runs."""

    def __init__(self, binary, scenario, workdir):
        self.record = os.path.join(workdir, "record.json")
        if os.path.exists(self.record):
            os.unlink(self.record)
        path = os.path.join(workdir, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen(cgirun.emulator_argv() + [binary, path, self.record],
                                     stdout=subprocess.PIPE, env=dict(os.environ))
        if self.proc.stdout.readline() != b"ready\n":
            self.proc.kill()
            raise RuntimeError("registry stand-in did not start")

    def received(self):
        if not os.path.exists(self.record):
            return None
        with open(self.record, encoding="utf-8") as f:
            got = json.load(f)
        return (got["id"], got["version"])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def check(name, result, out, status, logs, lines, failures):
    expected_out = b"" if out is None else cgirun.reply(out)
    expected_logs = [line.format(**lines) for line in logs]
    problems = []
    if result.stdout != expected_out:
        problems.append("stdout\n  expected: %r\n  actual:   %r" % (expected_out[:600],
                                                                  result.stdout[:600]))
    if result.status != status:
        problems.append("exit status: expected %d, actual %d\n  stderr: %r" % (
            status, result.status, result.stderr[-2000:]))
    if result.log_lines() != expected_logs:
        problems.append("log lines\n  expected: %r\n  actual:   %r" % (expected_logs,
                                                                     result.log_lines()))
    if problems:
        failures.append(name)
        print("FAIL %s\n  %s" % (name, "\n  ".join(problems)))
    else:
        print("ok   %s" % name)
    return not problems


def run_case(case, args, lines, workdir, failures):
    env = dict(case.get("env", {}))
    if case.get("no_bus"):
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(workdir, "no-such-bus")
    service = None
    if case["scenario"] is not None:
        service = Service(args.service, case["scenario"], workdir)
    try:
        result = cgirun.run_cgi(args.cgi, case["body"], env=env)
    finally:
        if service:
            service.stop()
    ok = check(case["name"], result, case["out"], case.get("status", 0), case.get("logs", []),
               lines, failures)
    if ok and "sent" in case and service.received() != case["sent"]:
        failures.append(case["name"])
        print("FAIL %s: registry received %r, expected %r" % (case["name"], service.received(),
                                                               case["sent"]))


def run_fault(fault, args, lines, workdir, failures):
    name, value, out, status, logs = fault
    service = Service(args.service, listing(FIVE, [["id", "b"]]), workdir)
    try:
        result = cgirun.run_cgi(args.faults, body(context="f"),
                                env={"TESSARIN_FAULT": "%s=%s" % (name, value)})
    finally:
        service.stop()
    if out is not None:
        out = out[:-1] + ', "context": "f"}'
    check("fault %s=%s" % (name, value), result, out, status, logs, lines, failures)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cgi", "--faults", "--service", "--source"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    lines = step_lines(args.source)
    failures = []
    with tempfile.TemporaryDirectory() as workdir:
        for case in CASES:
            run_case(case, args, lines, workdir, failures)
        for fault in FAULTS:
            run_fault(fault, args, lines, workdir, failures)
    total = len(CASES) + len(FAULTS)
    print("%d passed, %d failed" % (total - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
