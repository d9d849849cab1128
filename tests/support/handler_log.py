"""The getApiList handler's log lines that name a line of its source
(src/methods_dbus.cpp): the line of each sd-bus call, read from the source, so that the
expected "Failed on line: N" follows an edit of the file."""

import sys

ALREADY_SET = ("DETAIL: Error was already set in sd_bus_error structure when one of the "
               "error-setting functions was called. Failed on line: {call}")

# The sd-bus call of each step, as it stands in the handler's source.
STEP_CALLS = {
    "open_system": "api->open_system(",
    "new_method_call": "api->message_new_method_call(",
    "append_id": "api->message_append_basic(call.get(), 's', params_id)",
    "append_version": "api->message_append_basic(call.get(), 's', params_version)",
    "call": "api->call(nullptr,",
}


def step_lines(source):
    """{step: line number} of the steps' calls in source; exits when one is missing or
    occurs twice."""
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
