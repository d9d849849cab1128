#!/usr/bin/env python3
"""The Debian packages that dpkg-buildpackage made of this tree (tools/packages), read back
with dpkg-deb: each package's control fields, its exact file list with owners and modes,
and the programs in it (built for the package's architecture, position independent,
stripped, linked against what Depends promises, and each with its debugging symbols in the
-dbgsym package); then Debian's own checks, lintian, with no error and no warning on the
source package and every binary one."""

import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

from tests.support import SOURCE_DIR
from tests.support.names import BUS_NAME
from tests.support.runner import Driver
from tests.support.tally import check, check_equal

# ELF e_machine and class of each Debian architecture the project packages for, and what
# the ELF header must carry beyond that (armhf: EABI version 5, hard-float calling
# convention).
ELF_TARGETS = {
    "amd64": dict(machine="Advanced Micro Devices X86-64", elf_class="ELF64", flags=[]),
    "armhf": dict(machine="ARM", elf_class="ELF32",
                  flags=["Version5 EABI", "hard-float ABI"]),
}

# Per package: its section; the names Depends must and must not list; its regular files as
# (path, mode); its symbolic links and the file each leads to; directories it must ship even
# when empty; the maintainer scripts it carries; files that name another installed file or
# folder (by a regex whose group is the path), which must then be in the package; and, per
# program, the libraries it must not link and the strings (paths compiled in) it must
# contain.
# libsystemd0 is in the CGI's Depends although the CGI does not link it: it loads it on the
# getApiList path. No libstdc++6: both programs carry their C++ runtime.
PACKAGES = {
    "tessarin": dict(
        section="web",
        depends_required=["libsystemd0", "libc6", "libglib2.0-0", "libjansson4"],
        depends_forbidden=["libstdc++6", "libgcc-s1", "libpcre2-8-0"],
        files=[
            ("./usr/lib/cgi-bin/tessarin", "-rwxr-xr-x"),
            ("./etc/lighttpd/conf-available/50-tessarin.conf", "-rw-r--r--"),
            ("./etc/apache2/conf-available/tessarin.conf", "-rw-r--r--"),
            ("./etc/nginx/snippets/tessarin.conf", "-rw-r--r--"),
            ("./etc/tessarin/busybox-httpd.conf", "-rw-r--r--"),
            ("./etc/avahi/services/tessarin.service", "-rw-r--r--"),
            ("./usr/lib/systemd/system/tessarin-fcgiwrap.socket", "-rw-r--r--"),
            ("./usr/lib/systemd/system/tessarin-fcgiwrap.service", "-rw-r--r--"),
            ("./usr/share/tessarin/openapi.json", "-rw-r--r--"),
            ("./usr/share/tessarin/schemas/request.schema.json", "-rw-r--r--"),
            ("./usr/share/tessarin/schemas/reply-supported-versions.schema.json", "-rw-r--r--"),
            ("./usr/share/tessarin/schemas/reply-api-list.schema.json", "-rw-r--r--"),
            ("./usr/share/tessarin/schemas/api-entry.schema.json", "-rw-r--r--"),
            ("./usr/share/tessarin/schemas/reply-error.schema.json", "-rw-r--r--"),
            ("./usr/share/man/man8/tessarin.8.gz", "-rw-r--r--"),
            ("./usr/share/doc/tessarin/copyright", "-rw-r--r--"),
            ("./usr/share/doc/tessarin/changelog.gz", "-rw-r--r--"),
        ],
        links={"./usr/lib/tessarin/www/cgi-bin/api/discovery": "./usr/lib/cgi-bin/tessarin"},
        dirs=[],
        scripts=["postinst", "prerm", "postrm"],
        references=[
            ("./etc/lighttpd/conf-available/50-tessarin.conf", r'"/api/discovery" => "(/[^"]+)"'),
            ("./etc/apache2/conf-available/tessarin.conf", r"(?m)^ScriptAlias \S+ (\S+)$"),
            ("./etc/nginx/snippets/tessarin.conf", r"SCRIPT_FILENAME (/[^;]+);"),
            ("./usr/lib/systemd/system/tessarin-fcgiwrap.service", r" -p (/\S+)"),
            ("./etc/tessarin/busybox-httpd.conf", r"(?m)^H:(/.*)$"),
        ],
        programs={
            "./usr/lib/cgi-bin/tessarin": dict(needed_forbidden=["libsystemd.so.0",
                                                                 "libstdc++.so.6"],
                                               strings=[]),
        },
    ),
    "tessarin-registry": dict(
        section="admin",
        depends_required=["dbus", "adduser", "systemd-sysusers", "procps", "libc6",
                          "libjansson4", "libsystemd0"],
        depends_forbidden=["libstdc++6", "libgcc-s1"],
        files=[
            ("./usr/sbin/tessarin-registry", "-rwxr-xr-x"),
            ("./usr/bin/tessarin-publish", "-rwxr-xr-x"),
            (f"./usr/share/dbus-1/system.d/{BUS_NAME}.conf", "-rw-r--r--"),
            (f"./usr/share/dbus-1/system-services/{BUS_NAME}.service", "-rw-r--r--"),
            ("./usr/lib/systemd/system/tessarin-registry.service", "-rw-r--r--"),
            ("./usr/lib/sysusers.d/tessarin-registry.conf", "-rw-r--r--"),
            ("./usr/share/tessarin/apis.d/api-discovery.json", "-rw-r--r--"),
            ("./usr/share/doc/tessarin-registry/examples/apis.d/lighting.json", "-rw-r--r--"),
            ("./usr/share/doc/tessarin-registry/examples/apis.d/system.json", "-rw-r--r--"),
            ("./usr/share/tessarin/schemas/descriptor.schema.json", "-rw-r--r--"),
            (f"./usr/share/dbus-1/interfaces/{BUS_NAME}.xml", "-rw-r--r--"),
            ("./usr/share/man/man8/tessarin-registry.8.gz", "-rw-r--r--"),
            ("./usr/share/man/man1/tessarin-publish.1.gz", "-rw-r--r--"),
            ("./usr/share/man/man5/tessarin-apis.d.5.gz", "-rw-r--r--"),
            ("./usr/share/doc/tessarin-registry/copyright", "-rw-r--r--"),
            ("./usr/share/doc/tessarin-registry/changelog.gz", "-rw-r--r--"),
            ("./usr/share/lintian/overrides/tessarin-registry", "-rw-r--r--"),
        ],
        links={},
        dirs=["./etc/tessarin/apis.d/"],
        scripts=["postinst", "postrm"],
        references=[
            (f"./usr/share/dbus-1/system-services/{BUS_NAME}.service", r"(?m)^Exec=(\S+)"),
            ("./usr/lib/systemd/system/tessarin-registry.service", r"(?m)^ExecStart=(\S+)"),
        ],
        programs={
            "./usr/sbin/tessarin-registry": dict(
                needed_forbidden=["libstdc++.so.6"],
                strings=["/usr/share/tessarin/apis.d", "/etc/tessarin/apis.d"]),
            "./usr/bin/tessarin-publish": dict(needed_forbidden=["libstdc++.so.6"], strings=[]),
        },
    ),
    # The announcer: its program, unit, user and configuration; the static service file it
    # takes the place of stays the endpoint package's (moved aside by a diversion).
    "tessarin-announce": dict(
        section="net",
        depends_required=["tessarin-registry", "tessarin", "dbus", "adduser", "systemd-sysusers",
                          "libc6", "libsystemd0", "libldns3", "libssl3"],
        depends_forbidden=["libstdc++6", "libgcc-s1", "libavahi-client3"],
        files=[
            ("./usr/sbin/tessarin-announce", "-rwxr-xr-x"),
            ("./usr/lib/systemd/system/tessarin-announce.service", "-rw-r--r--"),
            ("./usr/lib/sysusers.d/tessarin-announce.conf", "-rw-r--r--"),
            ("./etc/tessarin/announce.conf", "-rw-r--r--"),
            ("./usr/share/man/man8/tessarin-announce.8.gz", "-rw-r--r--"),
            ("./usr/share/doc/tessarin-announce/copyright", "-rw-r--r--"),
            ("./usr/share/doc/tessarin-announce/changelog.gz", "-rw-r--r--"),
            ("./usr/share/lintian/overrides/tessarin-announce", "-rw-r--r--"),
        ],
        links={},
        dirs=[],
        scripts=["postinst", "prerm", "postrm"],
        references=[
            ("./usr/lib/systemd/system/tessarin-announce.service", r"(?m)^ExecStart=(\S+)"),
        ],
        programs={
            "./usr/sbin/tessarin-announce": dict(needed_forbidden=["libstdc++.so.6"],
                                                 strings=["/etc/tessarin/announce.conf"]),
        },
    ),
    # The workstation's client: none of the device's programs or files.
    "tessarin-discover": dict(
        section="net",
        depends_required=["libc6", "libavahi-client3", "libcurl4", "libjansson4"],
        depends_forbidden=["dbus", "libsystemd0", "libglib2.0-0"],
        files=[
            ("./usr/bin/tessarin-discover", "-rwxr-xr-x"),
            ("./usr/share/man/man1/tessarin-discover.1.gz", "-rw-r--r--"),
            ("./usr/share/tessarin/schemas/discover-line.schema.json", "-rw-r--r--"),
            ("./usr/share/doc/tessarin-discover/copyright", "-rw-r--r--"),
            ("./usr/share/doc/tessarin-discover/changelog.gz", "-rw-r--r--"),
        ],
        links={},
        dirs=[],
        scripts=[],
        references=[],
        programs={"./usr/bin/tessarin-discover": dict(needed_forbidden=[], strings=[])},
    ),
}


# The CGI's libraries that a build with static libraries (--static-libs) carries inside the
# program: its package then depends on none of them, and the program links none.
STATIC_LIBS = {"libglib2.0-0": "libglib-2.0.so.0", "libjansson4": "libjansson.so.4",
               "libpcre2-8-0": "libpcre2-8.so.0"}
# The packages whose archives it is built from, which its Built-Using names by their source.
STATIC_ARCHIVES = ["libglib2.0-dev", "libjansson-dev", "libpcre2-dev"]


def with_static_libs(package):
    """The static CGI's package: the CGI package's files under its own name, with GLib,
    Jansson and PCRE2 linked in; it takes the CGI package's place."""
    cgi = dict(package)
    cgi["files"] = [(path.replace("/doc/tessarin/", "/doc/tessarin-static/"), mode)
                    for path, mode in package["files"]]
    cgi["files"].append(("./usr/share/lintian/overrides/tessarin-static", "-rw-r--r--"))
    cgi["takes_place_of"] = "tessarin"
    cgi["depends_required"] = [d for d in cgi["depends_required"] if d not in STATIC_LIBS]
    cgi["depends_forbidden"] = sorted(set(cgi["depends_forbidden"]) | set(STATIC_LIBS))
    cgi["programs"] = {path: dict(program, needed_forbidden=program["needed_forbidden"] +
                                  list(STATIC_LIBS.values()))
                       for path, program in cgi["programs"].items()}
    cgi["built_using"] = STATIC_ARCHIVES
    return cgi


PACKAGES["tessarin-static"] = with_static_libs(PACKAGES["tessarin"])


def built_using(dev_packages, arch):
    """Built-Using as Debian writes it for these installed -dev packages of the architecture:
    each one's source package at its source version."""
    fields = []
    for package in dev_packages:
        fields.append(run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})",
                           "%s:%s" % (package, arch)]))
    return ", ".join(fields)


def installed_kib(root):
    """The unpacked size as dpkg-gencontrol counts it for Installed-Size: each regular file
    and symbolic link by its own size in KiB rounded up (a link is never its target's size),
    and 1 KiB for every other entry, folders included."""
    kib = 0
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            st = os.lstat(os.path.join(folder, name))
            if stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode):
                kib += (st.st_size + 1023) // 1024
            else:
                kib += 1
    return kib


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


def contents(deb):
    """(path, mode, owner) of every entry in the package, directories included."""
    entries = []
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        parts = line.split(None, 5)
        entries.append((parts[5].split(" -> ")[0], parts[0], parts[1]))
    return entries


def control_files(deb):
    """Names and modes of the control archive's members, and the conffiles list."""
    with tempfile.TemporaryDirectory() as d:
        run(["dpkg-deb", "-e", deb, d])
        members = {n: os.stat(os.path.join(d, n)).st_mode & 0o777 for n in os.listdir(d)}
        conffiles = []
        if "conffiles" in members:
            with open(os.path.join(d, "conffiles")) as f:
                conffiles = f.read().split()
    return members, conffiles


def elf_problems(path, arch, expect):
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
    for lib in expect["needed_forbidden"]:
        if lib in needed:
            problems.append("links %s (NEEDED: %s)" % (lib, ", ".join(needed)))
    with open(path, "rb") as f:
        data = f.read()
    for text in expect["strings"]:
        if text.encode() + b"\0" not in data:
            problems.append("expected the string %r compiled in" % text)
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

    entries = contents(deb)
    actual = sorted(e for e in entries if e[1][0] not in "dl")
    wanted = sorted((path, mode, "root/root") for path, mode in expect["files"])
    if actual != wanted:
        failures.append("files:\n  expected: %s\n  actual:   %s" % (wanted, actual))
    links = sorted(path for path, mode, _ in entries if mode.startswith("l"))
    if links != sorted(expect["links"]):
        failures.append("links: expected %s, actual %s" % (sorted(expect["links"]), links))
    dirs = {path for path, mode, _ in entries if mode.startswith("d")}
    for d in expect["dirs"]:
        if d not in dirs:
            failures.append("directory %s: missing" % d)
    for path, mode, owner in entries:
        if mode.startswith("d") and (mode != "drwxr-xr-x" or owner != "root/root"):
            failures.append("directory %s: expected drwxr-xr-x root/root, actual %s %s"
                            % (path, mode, owner))

    # Whatever the package puts under /etc is the administrator's to change: a conffile.
    members, conffiles = control_files(deb)
    etc_files = sorted(p[1:] for p, mode, _ in actual if p.startswith("./etc/"))
    if sorted(conffiles) != etc_files:
        failures.append("conffiles: expected %s, actual %s" % (etc_files, sorted(conffiles)))
    for script in ("preinst", "postinst", "prerm", "postrm"):
        want = script in expect["scripts"]
        if want != (script in members):
            failures.append("%s: expected %s" % (script, "present" if want else "absent"))
        elif want and members[script] != 0o755:
            failures.append("%s: expected mode 755, actual %o" % (script, members[script]))

    # Each documentation folder is the package's own.
    for path, mode, _ in actual:
        m = re.match(r"\./usr/share/doc/([^/]+)/", path)
        if m and m.group(1) != name:
            failures.append("%s: in the documentation folder of %s" % (path, m.group(1)))
    want = built_using(expect["built_using"], arch) if expect.get("built_using") else None
    if fields.get("Built-Using") != want:
        failures.append("Built-Using: expected %r, actual %r" % (want, fields.get("Built-Using")))
    # Either CGI package installs over the other: one of them at a time, under one name.
    other = expect.get("takes_place_of")
    for key, want in (("Provides", f"{other} (= {version})" if other else None),
                      ("Conflicts", other), ("Replaces", other)):
        if fields.get(key) != want:
            failures.append("%s: expected %r, actual %r" % (key, want, fields.get(key)))

    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as control:
        run(["dpkg-deb", "-x", deb, root])
        # dpkg-gencontrol counts the control folder too, as it stands when it runs: the
        # maintainer scripts and conffiles, the folder and the control file it is writing
        # (1 KiB each), and no md5sums yet.
        run(["dpkg-deb", "-e", deb, control])
        size = installed_kib(root) + 2 + sum(
            (os.path.getsize(os.path.join(control, n)) + 1023) // 1024
            for n in os.listdir(control) if n not in ("control", "md5sums"))
        if fields.get("Installed-Size") != str(size):
            failures.append("Installed-Size: expected %d (KiB unpacked), actual %r"
                            % (size, fields.get("Installed-Size")))
        for link, target in expect["links"].items():
            full = os.path.join(root, link)
            if os.path.islink(full):
                resolved = os.path.normpath(os.path.join(os.path.dirname(link),
                                                         os.readlink(full)))
                if "./" + resolved != target:
                    failures.append("%s leads to ./%s, not to %s" % (link, resolved, target))
        shipped = {p for p, mode, _ in actual} | {p.rstrip("/") for p in dirs}
        for path, pattern in expect["references"]:
            full = os.path.join(root, path)
            if not os.path.exists(full):
                continue
            with open(full) as f:
                named = re.findall(pattern, f.read())
            if not named:
                failures.append("%s: nothing matches %r" % (path, pattern))
            for target in named:
                if "." + target not in shipped:
                    failures.append("%s names %s, which the package does not ship"
                                    % (path, target))
        for path, program in expect["programs"].items():
            full = os.path.join(root, path)
            if os.path.exists(full):
                for problem in elf_problems(full, arch, program):
                    failures.append("%s: %s" % (path, problem))
    return failures


# The MIT licence as LICENSE holds it, but for the copyright line, which the copyright files
# repeat; Debian's copyright format names this text Expat, and SPDX, which OpenAPI's
# info.license uses, names it MIT.
MIT_TITLE = "MIT License"
MIT_COPYRIGHT = re.compile(r"Copyright \(c\) (\d{4} .+)")
MIT_TEXT = """\
Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE."""


COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"


def words(text):
    return " ".join(text.split())


def copyright_paragraphs(text):
    """The paragraphs of a machine-readable copyright file, each a dict of its fields; a
    field's continuation lines are joined with newlines, " ." lines made empty."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + ("" if line.strip() == "." else line.strip())
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def licence_problems(debs, license_path, openapi_path):
    """LICENSE is the MIT licence; each package's copyright file says Expat for all its files,
    with the same holders and text; the OpenAPI document's info.license says MIT."""
    problems = []
    with open(license_path, encoding="utf-8") as f:
        lines = f.read().strip().splitlines()
    holders = MIT_COPYRIGHT.fullmatch(lines[2].strip()) if len(lines) > 2 else None
    if lines[:1] != [MIT_TITLE] or not holders or words("\n".join(lines[3:])) != words(MIT_TEXT):
        problems.append("LICENSE: not the MIT licence with one copyright line")
    for deb in debs:
        package = os.path.basename(deb).split("_")[0]
        with tempfile.TemporaryDirectory() as root:
            run(["dpkg-deb", "-x", deb, root])
            with open(os.path.join(root, "usr/share/doc", package, "copyright"),
                      encoding="utf-8") as f:
                paragraphs = copyright_paragraphs(f.read())
        header, files = paragraphs[0], [p for p in paragraphs if "Files" in p]
        texts = {p["License"].split("\n", 1)[0]: p["License"].partition("\n")[2]
                 for p in paragraphs if "License" in p and "Files" not in p}
        where = package + " copyright"
        if not header.get("Format", "").startswith(COPYRIGHT_FORMAT):
            problems.append("%s: not in the machine-readable format: %r" % (where, header))
        if [(p.get("Files"), p.get("License")) for p in files] != [("*", "Expat")]:
            problems.append("%s: expected Files: * under Expat alone, actual %s"
                            % (where, [(p.get("Files"), p.get("License")) for p in files]))
        elif holders and files[0].get("Copyright") != holders.group(1):
            problems.append("%s: Copyright %r, LICENSE says %r"
                            % (where, files[0].get("Copyright"), holders.group(1)))
        if words(texts.get("Expat", "")) != words(MIT_TEXT):
            problems.append("%s: no License: Expat paragraph with the text of LICENSE" % where)
    with open(openapi_path, encoding="utf-8") as f:
        licence = json.load(f).get("info", {}).get("license")
    if not isinstance(licence, dict) or licence.get("identifier") != "MIT":
        problems.append("openapi.json: info.license %r, expected the SPDX identifier MIT"
                        % licence)
    return problems


def lintian_problems(debs):
    """Debian's checks on the packages: every error and warning lintian reports, and every
    override that no comment explains. Its other tags are printed."""
    lintian = shutil.which("lintian")
    if not lintian:
        return ["lintian is not installed (tools/deps installs it)"]
    p = subprocess.run([lintian, "--display-info", "--show-overrides", "--pedantic"] + debs,
                       capture_output=True, text=True)
    tags = re.findall(r"(?m)^([EWIPXO]): (\S+): (.*)$", p.stdout)
    for level, package, tag in tags:
        if level not in "EW":
            print("lintian %s: %s: %s" % (level, package, tag))
    problems = ["%s: %s: %s" % tag for tag in tags if tag[0] in "EW"]
    # 2 is lintian's status for tags found; with --show-overrides, overridden errors count.
    if p.returncode not in (0, 2) and not problems:
        problems.append("lintian failed (%d): %s" % (p.returncode, p.stderr.strip()))
    for deb in (d for d in debs if d.endswith(".deb")):
        with tempfile.TemporaryDirectory() as root:
            run(["dpkg-deb", "-x", deb, root])
            for path in glob.glob(root + "/usr/share/lintian/overrides/*"):
                with open(path, encoding="utf-8") as f:
                    lines = f.read().splitlines()
                for i, line in enumerate(lines):
                    commented = i and lines[i - 1].startswith("#")
                    if line and not line.startswith("#") and not commented:
                        problems.append("%s: an override without a comment: %s"
                                        % (os.path.basename(path), line))
    return problems


def build_ids(path):
    """The GNU build ID of an ELF file, as hex."""
    m = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", "-W", path]))
    return m.group(1) if m else None


def dbgsym_problems(debs):
    """Each program's debugging symbols: a -dbgsym package beside every package with a
    program, holding /usr/lib/debug/.build-id/XX/YYYY.debug for the program's build ID, with
    the symbols a crash is read back with."""
    problems = []
    for name, expect in PACKAGES.items():
        if name not in debs or not expect["programs"]:
            continue
        dbgsym = debs.get(name + "-dbgsym")
        if not dbgsym:
            problems.append("%s: no %s-dbgsym package" % (name, name))
            continue
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as dbg:
            run(["dpkg-deb", "-x", debs[name], root])
            run(["dpkg-deb", "-x", dbgsym, dbg])
            for path in expect["programs"]:
                build_id = build_ids(os.path.join(root, path))
                debug = build_id and os.path.join(dbg, "usr/lib/debug/.build-id",
                                                  build_id[:2], build_id[2:] + ".debug")
                if not debug or not os.path.exists(debug):
                    problems.append("%s %s: no debugging symbols for build ID %s in %s"
                                    % (name, path, build_id, os.path.basename(dbgsym)))
                elif not re.search(r"\s\.debug_info\s", run(["readelf", "-S", "-W", debug])):
                    problems.append("%s: no .debug_info" % debug)
    return problems


driver = Driver(__doc__, verbose=True)
driver.add_argument("--packages", required=True, help="the folder tools/packages made")
driver.add_argument("--arch", required=True, help="Debian architecture of the packages")
driver.add_argument("--cmake", required=True, help="cmake, which gives the checkout's version")
driver.add_argument("--package", action="append", required=True,
                    help="a package the build must produce")
driver.add_argument("--license", required=True, help="the project's LICENSE")
driver.add_argument("--openapi", required=True, help="the endpoint's OpenAPI document")


@driver.case
def case_packages():
    args = driver.args
    args.version = run([args.cmake, "-DSOURCE_DIR=" + SOURCE_DIR, "-P",
                        os.path.join(SOURCE_DIR, "cmake/version.cmake")]).strip()
    debs = {os.path.basename(d).split("_")[0]: d
            for d in glob.glob(os.path.join(args.packages, "*_%s.deb" % args.arch))}

    for name in args.package:
        expected_file = "%s_%s_%s.deb" % (name, args.version, args.arch)
        if name not in debs:
            failures = ["not produced; dpkg-buildpackage made %s" % sorted(debs)]
        elif os.path.basename(debs[name]) != expected_file:
            failures = ["file name: expected %s, actual %s" % (expected_file,
                                                               os.path.basename(debs[name]))]
        else:
            failures = check_package(debs[name], name, PACKAGES[name], args.arch, args.version)
        check(not failures, expected_file, detail="\n".join(failures))
    problems = dbgsym_problems(debs)
    check(not problems, "every program's debugging symbols in its -dbgsym package",
          detail="\n".join(problems))
    check_equal(sorted(set(debs) - set(args.package) - {n + "-dbgsym" for n in args.package}),
                [], "no unexpected packages")
    binaries = sorted(debs[n] for n in args.package if n in debs)
    problems = licence_problems(binaries, args.license, args.openapi)
    check(not problems, "one licence, MIT: LICENSE, each copyright file and openapi.json agree",
          detail="\n".join(problems))
    sources = glob.glob(os.path.join(args.packages, "tessarin_%s.dsc" % args.version))
    check(len(sources) == 1, "the source package", detail=str(os.listdir(args.packages)))
    problems = lintian_problems(sources + sorted(debs.values()))
    check(not problems, "lintian: no error and no warning, every override explained",
          detail="\n".join(problems))


if __name__ == "__main__":
    sys.exit(driver.main())
