"""A Debian system booted with systemd as PID 1 in a container (systemd-nspawn) from a root
that tests/device/image made: commands run inside it with nsenter, requests reach its
loopback from this side through its network namespace alone.

The root stays as the image made it: the container boots an overlay of it whose upper layer
is the run's own folder, so the system keeps what the tests install across a restart of the
container, and the next run starts from the pristine root again."""

import json
import os
import shutil
import signal
import subprocess
import time

from tests.support.process import wait_for

PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class System:
    def __init__(self, root, folder, binds=()):
        """root: the image's root; folder: the run's own (emptied); binds: (host, inside)
        folders mounted read-only in the container."""
        self.root = root
        self.folder = folder
        self.binds = list(binds)
        self.merged = os.path.join(folder, "root")
        self.nspawn = None
        self.leader = None
        self.boot_seconds = None
        if os.path.ismount(self.merged):
            subprocess.run(["umount", self.merged], check=True)
        shutil.rmtree(folder, ignore_errors=True)
        for sub in ("upper", "work", "root"):
            os.makedirs(os.path.join(folder, sub))
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={root},upperdir={folder}/upper,workdir={folder}/work",
                        self.merged], check=True)

    def boot(self, timeout=120):
        """Boots the container and waits for systemd to finish starting up; returns its
        state (running or degraded)."""
        start = time.monotonic()
        argv = ["systemd-nspawn", "--quiet", "--boot", "--register=no", "--keep-unit",
                "--private-network", "--console=passive", "-D", self.merged]
        argv += [f"--bind-ro={host}:{inside}" for host, inside in self.binds]
        log = open(os.path.join(self.folder, "console.log"), "ab")
        self.nspawn = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT)
        log.close()
        wait_for(lambda: self._find_leader() or self.nspawn.poll() is not None, 30,
                 "the container's init")
        if self.nspawn.poll() is not None:
            raise RuntimeError(f"systemd-nspawn exited with {self.nspawn.returncode}: "
                               + self.console())
        # Until PID 1 has its bus socket, systemctl cannot ask it anything.
        wait_for(lambda: self.run("test -S /run/systemd/private").returncode == 0, 30,
                 "systemd's private socket")
        state = self.run("systemctl is-system-running --wait", timeout=timeout).stdout.strip()
        self.boot_seconds = time.monotonic() - start
        return state

    def _find_leader(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.nspawn.pid:
                self.leader = int(pid)
                return True
        return False

    def console(self):
        with open(os.path.join(self.folder, "console.log"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()[-4000:]

    def run(self, script, input=None, timeout=120):
        """Runs a shell script inside, as root, with a clean environment."""
        argv = ["nsenter", "-t", str(self.leader), "-a", "env", "-i", "PATH=" + PATH,
                "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive", "sh", "-c", script]
        return subprocess.run(argv, input=input, capture_output=True, text=True,
                              timeout=timeout)

    def out(self, script, timeout=120):
        """The script's standard output; raises when it fails."""
        p = self.run(script, timeout=timeout)
        if p.returncode != 0:
            raise RuntimeError(f"{script!r} exited with {p.returncode}: {p.stderr.strip()}")
        return p.stdout

    def write(self, path, text, mode="644"):
        p = self.run(f"cat > '{path}' && chmod {mode} '{path}'", input=text)
        if p.returncode != 0:
            raise RuntimeError(f"cannot write {path}: {p.stderr}")

    def host_side(self, argv, input=None, timeout=60):
        """Runs argv on this side, in the container's network namespace only."""
        return subprocess.run(["nsenter", "-t", str(self.leader), "-n"] + argv, input=input,
                              capture_output=True, timeout=timeout)

    def show(self, unit, *props):
        """The unit's properties as systemctl show gives them."""
        text = self.out(f"systemctl show {unit} " + " ".join("-p " + p for p in props))
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def cursor(self):
        text = self.out("journalctl -q -n 0 --show-cursor")
        return text.strip().split("cursor: ", 1)[1]

    def journal(self, after, **fields):
        """The journal's entries after the cursor, as dictionaries, those with the fields
        given. They are matched here: journalctl's own matches skip the first entry after
        a cursor that does not match them."""
        text = self.out(f"journalctl -q -o json --no-pager --after-cursor='{after}'")
        entries = [json.loads(line) for line in text.splitlines() if line.strip()]
        return [e for e in entries if all(e.get(k) == v for k, v in fields.items())]

    def stop(self, timeout=60):
        """Powers the system off as SIGTERM to systemd-nspawn asks, and waits for it."""
        if not self.nspawn or self.nspawn.poll() is not None:
            return
        self.nspawn.send_signal(signal.SIGTERM)
        try:
            self.nspawn.wait(timeout)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait()
        self.leader = None

    def remove(self):
        self.stop()
        if os.path.ismount(self.merged):
            subprocess.run(["umount", self.merged], check=False)
        shutil.rmtree(self.folder, ignore_errors=True)
