"""The static CGI's size: where its bytes come from, read from the link map that its build
writes (src/tessarin.map), and what each measure that keeps bytes out of it saves, measured by
linking it again without that measure."""

import collections
import os
import re
import shlex
import subprocess

import sections
from measure import Case, cgi_env, peak_rss_kb, stripped_size
from per_request import GSV
from settings import log, run

# The output sections whose bytes are the input files' own, src/static_layout.ld's among
# them; everything else in the program (symbol and relocation tables, PLT and GOT, headers,
# alignment) the linker makes.
CONTENT_SECTIONS = {".init", ".fini", ".rodata1", ".eh_frame", ".gcc_except_table", ".tdata",
                    ".init_array", ".fini_array", ".data.rel.ro", ".data", ".ARM.extab",
                    ".ARM.exidx"}


def is_content(section):
    return section in CONTENT_SECTIONS or re.match(r"\.(text|rodata)(\.|$)", section or "")


# The libraries the bytes come from, by the path of the input file.
OWNERS = [(r"libglib-2\.0\.a\(", "GLib (libglib-2.0.a)"),
          (r"libpcre2-8\.a\(", "PCRE2 (libpcre2-8.a)"),
          (r"libjansson\.a\(", "Jansson (libjansson.a)"),
          (r"(^|/)(src|platform)/", "the CGI's own code (src/, platform/)")]
RUNTIME = "C and C++ run-time: start files, libgcc, libstdc++"
LINKER = "the linker's: symbol and relocation tables, PLT, GOT, headers, alignment"

# What the largest members of the archives hold, for the rows that name them.
WHAT = {"guniprop.c.o": "Unicode character tables",
        "gunidecomp.c.o": "Unicode decomposition tables",
        "libpcre2_8_la-pcre2_ucd.o": "PCRE2's Unicode tables",
        "gtranslit.c.o": "transliteration tables", "libpcre2_8_la-pcre2_jit_compile.o": "JIT"}

MEMBER = re.compile(r"^(\S+\.a)\((\S+)\)$")
INPUT = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")


def parse_map(path):
    """(bytes by input file, {archive member: (file that needed it, symbol)})."""
    with open(path) as f:
        lines = f.read().splitlines()
    reasons, sizes = {}, collections.Counter()
    start = lines.index("Archive member included to satisfy reference by file (symbol)")
    for i in range(start + 1, len(lines)):
        line = lines[i]
        if line and not line[0].isspace() and not MEMBER.match(line.split()[0]):
            break  # the next part of the map
        if not line or line[0].isspace():
            continue
        # The member, then what needed it on the same line or, when long, on the next.
        member, _, because = line.partition(" ")
        because = because.strip() or lines[i + 1].strip()
        m = re.match(r"(\S+) \((.*)\)$", because)
        if m:
            reasons[member] = (m.group(1), m.group(2))
    output, pending = None, None
    for line in lines[lines.index("Linker script and memory map"):]:
        if re.match(r"^\.\S+", line):
            output = line.split()[0]
            continue
        m = re.match(r"^ (\.\S+|\*\S+)(\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*))?$", line)
        if m:
            if m.group(2):
                if is_content(output) and not m.group(1).startswith("*"):
                    sizes[m.group(4)] += int(m.group(3), 16)
                pending = None
            else:
                pending = m.group(1)
            continue
        m = INPUT.match(line)
        if m and pending and is_content(output):
            sizes[m.group(2)] += int(m.group(1), 16)
        pending = None
    return sizes, reasons


def owner(path):
    for pattern, name in OWNERS:
        if re.search(pattern, path):
            return name
    return RUNTIME


def short(path):
    m = MEMBER.match(path)
    return f"{os.path.basename(m.group(1))}({m.group(2)})" if m else os.path.basename(path)


def link_command(build_dir):
    """The argv of the static CGI's link step, as ninja runs it in build_dir."""
    line = run(["ninja", "-C", build_dir, "-t", "commands", "src/tessarin"],
               capture_output=True, text=True).stdout.strip().splitlines()[-1]
    # ninja's line is "cmd && cmd ...": the link is the command with an output file.
    commands, current = [], []
    for word in shlex.split(line) + ["&&"]:
        if word == "&&":
            commands.append(current)
            current = []
        else:
            current.append(word)
    return next(c for c in commands if "-o" in c)


def relink(build_dir, argv, out, drop):
    """Links argv again into out without the arguments drop; returns out."""
    args = []
    for a in argv:
        if a in drop:
            continue
        if a.startswith("-Wl,-Map="):
            a = f"-Wl,-Map={out}.map"
        args.append(a)
    args[args.index("-o") + 1] = out
    run(args, cwd=build_dir, stdout=subprocess.DEVNULL)
    return out


def breakdown(table, arch, build_dir, cgi, strip):
    size = stripped_size(cgi, strip)
    sizes, reasons = parse_map(cgi + ".map")
    by_owner = collections.Counter()
    for path, n in sizes.items():
        by_owner[owner(path)] += n
    title = sections.STATIC_SIZE
    for name in [name for _, name in OWNERS] + [RUNTIME]:
        table.add(title, f"{name} ({arch})", "bytes in the program", by_owner[name], "bytes",
                  "the whole program", size)
    table.add(title, f"{LINKER} ({arch})", "bytes in the program", size - sum(by_owner.values()),
              "bytes", "the whole program", size)
    members = sorted(((n, path) for path, n in sizes.items() if MEMBER.match(path)), reverse=True)
    for n, path in members[:8]:
        by, symbol = reasons.get(path, ("?", "?"))
        member = MEMBER.match(path).group(2)
        what = f", {WHAT[member]}" if member in WHAT else ""
        table.add(title, f"{short(path)}{what}: for {symbol} of {short(by)} ({arch})",
                  "bytes in the program", n, "bytes", "the whole program", size)
    return size


# Requests whose peak resident memory the layout script changes most: the smallest path and
# the ones that compile a pattern.
RSS_CASES = [("getSupportedVersions", GSV), ("error: bad apiVersion (2003)",
                                            b'{"method": "getApiList", "apiVersion": "x1"}')]


def measures(table, s, arch, build_dir, cgi, size, strip):
    """Each measure's saving: the program linked again without it, against the program."""
    argv = link_command(build_dir)
    stand_ins = [a for a in argv if a.endswith("pcre2_no_jit.c.o")]
    layout = [a for a in argv if a.endswith("static_layout.ld")]
    variants = [
        ("-Wl,--gc-sections, the archives' unused sections left out", ["-Wl,--gc-sections"]),
        ("PCRE2's JIT entry points defined by the CGI, before libpcre2-8.a "
         "(src/pcre2_no_jit.c)", stand_ins),
        ("what no request runs or reads laid out behind the rest (src/static_layout.ld)",
         layout),
    ]
    for label, drop in variants:
        out = relink(build_dir, argv, os.path.join(s.work, f"relink-{arch}"), set(drop))
        without = stripped_size(out, strip)
        table.add(sections.STATIC_MEASURES, f"{label} ({arch})", "bytes it saves",
                  without - size, "bytes", "the program without it", without)
        if drop is layout and arch == "x86_64":
            for name, body in RSS_CASES:
                kb = [peak_rss_kb(Case("rss", name, [path], cgi_env(body=body), body),
                                  s.rss_runs) for path in (cgi, out)]
                table.add(sections.STATIC_MEASURES, f"{label}: {name} ({arch})",
                          "peak RSS it saves", kb[1] - kb[0], "kB", "the program without it",
                          kb[1])


def measure_static_size(table, s):
    p = s.programs
    builds = [("x86_64", p.static_build, p.static_cgi, "strip")]
    if p.armhf:
        builds.append(("armhf", p.armhf["static_build"], p.armhf["static_cgi"],
                       "arm-linux-gnueabihf-strip"))
    for arch, build_dir, cgi, strip in builds:
        log(f"the static CGI's link map and measures ({arch})")
        size = breakdown(table, arch, build_dir, cgi, strip)
        measures(table, s, arch, build_dir, cgi, size, strip)
