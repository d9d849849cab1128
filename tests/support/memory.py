"""Resident sizes of the processes the tests start."""

from tests.support.process import emulator_argv


def resident_kib(pid):
    """The resident size of process pid, in KiB."""
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def program_resident_kib(pid):
    """The resident size of a built program in KiB. Under the emulator it leaves out qemu's
    buffer of translated code (its one writable and executable anonymous mapping), which grows
    in 2 MiB huge pages with the code the program has run, not with its data."""
    if not emulator_argv():
        return resident_kib(pid)
    total = 0
    translated = False
    with open(f"/proc/{pid}/smaps", encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                translated = fields[1] == "rwxp" and len(fields) == 5
            elif fields[0] == "Rss:" and not translated:
                total += int(fields[1])
    return total
