"""Running the build's programs and the processes the tests start.

Every program of the build runs under TESSARIN_EMULATOR when it is set (a cross build's
qemu); the CGI also under TESSARIN_TEST_WRAPPER (valgrind, say)."""

import os
import shlex
import signal
import subprocess
import time


def emulator_argv():
    """The emulator that runs every built program of a cross build."""
    return shlex.split(os.environ.get("TESSARIN_EMULATOR", ""))


def test_wrapper_argv():
    """What tests run the CGI under besides the emulator (valgrind, say)."""
    return shlex.split(os.environ.get("TESSARIN_TEST_WRAPPER", ""))


def cgi_wrapper_argv():
    """What the CGI runs under: the emulator, then the test wrapper."""
    return emulator_argv() + test_wrapper_argv()


def written(f):
    """What a child has written so far to f, its standard output. Read at offsets of this
    process's own: the child shares f's offset, and a seek and read here would move it under
    the child's writes, which then land over earlier lines."""
    chunks = []
    while chunk := os.pread(f.fileno(), 1 << 20, sum(map(len, chunks))):
        chunks.append(chunk)
    return b"".join(chunks)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out after {timeout} s waiting for {what}")


def terminate(process, group=False):
    """Stops a child we started: SIGTERM, then SIGKILL if it has not gone in 10 s. With group,
    the signals go to its process group (it was started in a session of its own), so that
    the processes it forked end with it."""
    if not process or process.poll() is not None:
        return

    def send(sig):
        try:
            if group:
                os.killpg(process.pid, sig)
            else:
                process.send_signal(sig)
        except ProcessLookupError:
            pass

    send(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        send(signal.SIGKILL)
        process.wait()


def process_alive(pid):
    """Whether pid runs, a zombie counting as ended."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def command_lines():
    """(pid, argv as bytes split at NUL) of every process but this one that can be read."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                yield int(pid), f.read().split(b"\0")
        except OSError:
            continue


def shown(argv):
    return b" ".join(argv).decode(errors="replace").strip()


def processes(text):
    """(pid, command line) of every process but this one whose command line holds text: a
    run's marker in its folder names, or a staged program's path."""
    return [(pid, shown(argv)) for pid, argv in command_lines()
            if text.encode() in b"\0".join(argv)]


def program_processes(program):
    """(pid, command line) of every process that runs program: its executable is program, or
    its command line starts with program after the emulator and test wrapper (whose words
    the wrapper may change, but not count). A process that only names program among its
    arguments (fcgiwrap -p) does not count; one that was started by another name (BusyBox
    httpd runs a CGI by its file name alone) does."""
    skip = len(cgi_wrapper_argv())
    real = os.path.realpath(program)
    found = []
    for pid, argv in command_lines():
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            exe = None  # another user's process
        if exe == real or (len(argv) > skip and argv[skip] == program.encode()):
            found.append((pid, shown(argv)))
    return found
