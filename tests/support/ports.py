"""Ports and sockets on the loopback: free ones, and whether something accepts."""

import fcntl
import os
import random
import socket
import tempfile
import time

# Ports handed out are marked here for a while: tests run side by side, and a port that was
# free when one test chose it could otherwise be chosen by another before the first test's
# server binds it.
MARKS = os.path.join(tempfile.gettempdir(), "tessarin-ports")
HOLD_SECONDS = 600


def ephemeral_start():
    """The first port of the kernel's range for port 0 and outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def take_mark(port):
    """Whether this call marked port as given out (no other call did in HOLD_SECONDS)."""
    if not os.path.isdir(MARKS):
        os.makedirs(MARKS, exist_ok=True)
        os.chmod(MARKS, 0o1777)
    try:
        fd = os.open(os.path.join(MARKS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    except PermissionError:
        return False  # another user's mark
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        st = os.fstat(fd)
        if st.st_size and time.time() - st.st_mtime < HOLD_SECONDS:
            return False
        os.ftruncate(fd, 0)
        os.write(fd, b"%d\n" % os.getpid())
        return True
    finally:
        os.close(fd)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now and that no other caller on this
    machine was given in the last ten minutes; below the kernel's ephemeral range, from which
    other programs' port 0 and outgoing connections draw."""
    top = max(ephemeral_start(), 10001)
    for _ in range(1000):
        port = random.randrange(10000, top)
        if port_is_free(port) and take_mark(port):
            return port
    raise RuntimeError("no free port below %d on 127.0.0.1" % top)


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def accepts(port):
    """Whether something accepts connections on 127.0.0.1:port."""
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def accepts_unix(path):
    """Whether something accepts connections on the Unix socket at path."""
    with socket.socket(socket.AF_UNIX) as s:
        return s.connect_ex(path) == 0
