#!/usr/bin/env python3
"""The Debian packages of this build, made with cpack and read back with dpkg-deb: each
package's control fields, its exact file list with owners and modes, and the programs in
it (built for the package's architecture, position independent, stripped, and linked
against what Depends promises)."""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

# ELF e_machine and class of each Debian architecture the project packages for, and what
# the ELF header must carry beyond that (armhf: EABI version 5, hard-float calling
# convention).
ELF_TARGETS = {
    "amd64": dict(machine="Advanced Micro Devices X86-64", elf_class="ELF64", flags=[]),
    "armhf": dict(machine="ARM", elf_class="ELF32",
                  flags=["Version5 EABI", "hard-float ABI"]),
}

# Per package: its control fields (exact values, or a regex for Depends), its files as
# (path, mode, kind), and which of them are programs.
# Depends lists the libraries that the programs need at run time. libsystemd0 is there for
# the CGI even though the CGI does not link it: it loads it on the getApiList path. No
# libstdc++6: the CGI carries its C++ runtime.
PACKAGES = {
    "tessarin": dict(
        section="web",
        depends_required=["libsystemd0", "libc6", "libglib2.0-0", "libjansson4"],
        depends_forbidden=["libstdc++6", "libgcc-s1"],
        files=[
            ("./usr/lib/cgi-bin/tessarin", "-rwxr-xr-x", "program"),
        ],
        needed_forbidden=["libsystemd.so.0", "libstdc++.so.6"],
    ),
}


def run(argv, **kw):
    p = subprocess.run(argv, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        sys.exit("%s failed (%d):\n%s%s" % (" ".join(argv), p.returncode, p.stdout, p.stderr))
    return p.stdout


def control_fields(deb):
    fields = {}
    key = None
    for line in run(["dpkg-deb", "-f", deb]).splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def depends_names(depends):
    """Package names in a Depends field, alternatives included, versions dropped."""
    names = []
    for clause in depends.split(","):
        for alt in clause.split("|"):
            alt = alt.strip()
            if alt:
                names.append(re.split(r"[\s(:]", alt, 1)[0])
    return names


def file_list(deb):
    """(path, mode, owner) of every regular file and symlink in the package."""
    entries = []
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        parts = line.split(None, 5)
        mode, owner, path = parts[0], parts[1], parts[5].split(" -> ")[0]
        if not mode.startswith("d"):
            entries.append((path, mode, owner))
    return entries


def elf_problems(path, arch, needed_forbidden):
    problems = []
    target = ELF_TARGETS[arch]
    header = run(["readelf", "-h", "-W", path])

    def field(name):
        m = re.search(r"^\s*%s:\s*(.*)$" % re.escape(name), header, re.M)
        return m.group(1).strip() if m else ""

    if field("Class") != target["elf_class"]:
        problems.append("class: expected %s, actual %s" % (target["elf_class"], field("Class")))
    if field("Machine") != target["machine"]:
        problems.append("machine: expected %s, actual %s" % (target["machine"],
                                                             field("Machine")))
    for flag in target["flags"]:
        if flag not in field("Flags"):
            problems.append("flags: expected %r in %r" % (flag, field("Flags")))
    if not field("Type").startswith("DYN"):
        problems.append("type: expected DYN (position independent), actual " + field("Type"))
    sections = run(["readelf", "-S", "-W", path])
    for name in (".symtab", ".debug_info"):
        if re.search(r"\s%s\s" % re.escape(name), sections):
            problems.append("not stripped: has " + name)
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run(["readelf", "-d", "-W", path]))
    for lib in needed_forbidden:
        if lib in needed:
            problems.append("links %s (NEEDED: %s)" % (lib, ", ".join(needed)))
    return problems


def check_package(deb, name, expect, arch, version):
    failures = []
    fields = control_fields(deb)
    for key, want in (("Package", name), ("Version", version), ("Architecture", arch),
                      ("Section", expect["section"])):
        if fields.get(key) != want:
            failures.append("%s: expected %r, actual %r" % (key, want, fields.get(key)))
    for key in ("Maintainer", "Description"):
        if not fields.get(key):
            failures.append("%s: missing" % key)
    deps = depends_names(fields.get("Depends", ""))
    for dep in expect["depends_required"]:
        if dep not in deps:
            failures.append("Depends: expected %s in %r" % (dep, fields.get("Depends")))
    for dep in expect["depends_forbidden"]:
        if dep in deps:
            failures.append("Depends: unexpected %s in %r" % (dep, fields.get("Depends")))

    actual = sorted(file_list(deb))
    wanted = sorted((path, mode, "root/root") for path, mode, _ in expect["files"])
    if actual != wanted:
        failures.append("files:\n  expected: %s\n  actual:   %s" % (wanted, actual))

    with tempfile.TemporaryDirectory() as root:
        run(["dpkg-deb", "-x", deb, root])
        for path, _, kind in expect["files"]:
            if kind != "program" or not os.path.exists(os.path.join(root, path)):
                continue
            for problem in elf_problems(os.path.join(root, path), arch,
                                        expect.get("needed_forbidden", [])):
                failures.append("%s: %s" % (path, problem))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpack", required=True)
    ap.add_argument("--config", required=True, help="CPackConfig.cmake of the build")
    ap.add_argument("--out", required=True)
    ap.add_argument("--arch", required=True, help="Debian architecture of the build")
    ap.add_argument("--version", required=True)
    ap.add_argument("--package", action="append", required=True,
                    help="a package this build must produce")
    args = ap.parse_args()

    shutil.rmtree(args.out, ignore_errors=True)
    run([args.cpack, "-G", "DEB", "--config", args.config, "-B", args.out])
    debs = {os.path.basename(d).split("_")[0]: d for d in glob.glob(args.out + "/*.deb")}

    failed = 0
    for name in args.package:
        expected_file = "%s_%s_%s.deb" % (name, args.version, args.arch)
        if name not in debs:
            failures = ["not produced; cpack made %s" % sorted(debs)]
        elif os.path.basename(debs[name]) != expected_file:
            failures = ["file name: expected %s, actual %s" % (expected_file,
                                                               os.path.basename(debs[name]))]
        else:
            failures = check_package(debs[name], name, PACKAGES[name], args.arch, args.version)
        print("%-4s %s" % ("FAIL" if failures else "ok", expected_file))
        for f in failures:
            print("  " + f)
        failed += bool(failures)
    extra = sorted(set(debs) - set(args.package))
    if extra:
        print("FAIL unexpected packages: %s" % extra)
        failed += len(extra)
    print("%d passed, %d failed" % (len(args.package) - failed + len(extra), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
