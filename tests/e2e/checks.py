"""Checks for the test drivers: a failed check is printed and recorded, and the driver goes
on to the next one; finish() prints the outcome and gives the exit status."""

failures = []
# Also print the checks that pass, with their detail (a driver's figures, say).
verbose = False


def check(condition, what, expected=None, actual=None, detail=""):
    if condition:
        if verbose:
            print("ok   " + what + (f": {detail}" if detail else ""))
        return True
    text = "FAIL " + what
    if expected is not None or actual is not None:
        text += f"\n  expected: {expected!r}\n  actual:   {actual!r}"
    if detail:
        text += f"\n  {detail}"
    print(text)
    failures.append(what)
    return False


def check_equal(actual, expected, what):
    return check(actual == expected, what, expected, actual)


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("ok")
    return 0
