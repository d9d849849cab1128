"""The checks of a test driver: a failed check is printed and recorded, and the driver goes
on to the next one; finish() prints the closing line "N passed, N failed" and gives the exit
status, which is a failure too when nothing was checked."""

failures = []
passes = 0
# Also print the checks that pass, with their detail (a driver's figures, say).
verbose = False


def _indented(text):
    return "\n  " + str(text).replace("\n", "\n  ")


def check(condition, what, expected=None, actual=None, detail=""):
    global passes
    if condition:
        passes += 1
        if verbose:
            print("ok   " + what + (f": {detail}" if detail else ""))
        return True
    text = "FAIL " + what
    if expected is not None or actual is not None:
        text += f"\n  expected: {expected!r}\n  actual:   {actual!r}"
    if detail:
        text += _indented(detail)
    print(text)
    failures.append(what)
    return False


def check_equal(actual, expected, what):
    return check(actual == expected, what, expected, actual)


def finish():
    print(f"{passes} passed, {len(failures)} failed")
    if not passes and not failures:
        print("nothing was checked")
        return 1
    return 1 if failures else 0
