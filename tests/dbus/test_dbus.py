#!/usr/bin/env python3
"""getApiList end to end: the built CGI against a private system bus and a registry
stand-in that answers as each case of cases.py asks. Compares standard output byte for
byte, the exit status, the log lines on standard error and the two strings the registry
received."""

import os
import sys
import tempfile

from tests.dbus.cases import CASES, FAULTS, FIVE, body, listing
from tests.support.cgirun import reply, run_cgi
from tests.support.registry import StandIn
from tests.support.runner import Driver
from tests.support.tally import check, check_equal


def check_result(name, result, out, status, logs):
    expected_out = b"" if out is None else reply(out)
    expected_logs = list(logs)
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
    return check(not problems, name, detail="\n".join(problems))


def run_case(case, args, workdir):
    env = dict(case.get("env", {}))
    if case.get("no_bus"):
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(workdir, "no-such-bus")
    service = None
    if case["scenario"] is not None:
        service = StandIn(args.service, case["scenario"], workdir)
    try:
        result = run_cgi(args.cgi, case["body"], env=env)
    finally:
        if service:
            service.stop()
    ok = check_result(case["name"], result, case["out"], case.get("status", 0),
                      case.get("logs", []))
    if ok and "sent" in case:
        check_equal(service.received(), case["sent"], case["name"] + ": the registry received")


def run_fault(fault, args, workdir):
    name, value, out, status, logs = fault
    service = StandIn(args.service, listing(FIVE, [["id", "b"]]), workdir)
    try:
        result = run_cgi(args.faults, body(context="f"),
                         env={"TESSARIN_FAULT": "%s=%s" % (name, value)})
    finally:
        service.stop()
    if out is not None:
        out = out[:-1] + ', "context": "f"}'
    check_result("fault %s=%s" % (name, value), result, out, status, logs)


driver = Driver(__doc__, options=("cgi",), verbose=True)
driver.add_argument("--faults", required=True, help="the CGI with the fault-injecting sd-bus table")
driver.add_argument("--service", required=True, help="the registry stand-in")
for case in CASES:
    driver.add(case["name"], record=(run_case, case))
for fault in FAULTS:
    driver.add("fault %s=%s" % fault[:2], record=(run_fault, fault))


def run_all(selected):
    with tempfile.TemporaryDirectory() as workdir:
        for c in selected:
            run, record = c.record
            run(record, driver.args, workdir)


driver.run_together = run_all

if __name__ == "__main__":
    sys.exit(driver.main())
