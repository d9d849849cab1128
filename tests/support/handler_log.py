"""The getApiList handler's log lines that name a line of its source: deployed log readers
match "Failed on line: N" as it is, so N is stated here and in the tables as a number. A
change that moves one of the handler's sd-bus calls fails the D-Bus and faults tests."""

# The line of sd_bus_call in the handler: the detail of a failed call carries it.
CALL_LINE = 153

ALREADY_SET = ("DETAIL: Error was already set in sd_bus_error structure when one of the "
               "error-setting functions was called. Failed on line: %d" % CALL_LINE)
