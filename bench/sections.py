"""The sections of the table: each one's title, and what its rows mean (for bench/README.md)."""

INSTRUCTIONS = "instructions per request (callgrind)"
WALL_TIME = "wall time per request (hyperfine, median, less the stdin wrapper)"
PEAK_RSS = "peak resident memory per request (/usr/bin/time)"
THROUGHPUT = "through lighttpd on one core (wrk, 16 connections)"
SERVERS = "through BusyBox httpd, Apache and nginx on one core (wrk, 16 connections)"
SIZES = "stripped size"
GROWTH = "registry: GetApiList as it grows"
PATTERNS = "registry: GetApiList by id pattern, 1 000 APIs with 255-byte ids"
REGISTRATIONS = "registry: GetApiList with registered APIs beside the files'"
LAZY_BINDING = "cost of -z now (release) against lazy binding"
PER_API = "each API of the answer (callgrind, the tests' registry stand-in)"
STATIC_SIZE = "static CGI: where its bytes come from (link map)"
STATIC_MEASURES = "static CGI: what each size measure saves"
DISCOVER = "tessarin-discover"
DISCOVER_SCALE = "tessarin-discover at scale, beside a scripted peer"

MEANING = {
    INSTRUCTIONS: """\
One request to a program started as the web server starts the CGI, counted by
`valgrind --tool=callgrind` from the first instruction of the dynamic linker to the exit: the
median of three runs. Rows starting "C" are the floors, C programs in `bench/` that do the
least a CGI can: `floor_reply.c` writes a fixed reply and is built static, dynamic (libc
only), and dynamic with GLib and Jansson, then also libsystemd, linked but never called, which
is what loading those libraries alone costs; `floor_bus.c` makes the one `GetApiList` call
with sd-bus, reads every string of the answer and writes nothing, the least any getApiList
can cost. Rows starting "CGI" are `tessarin` on each of its paths: getSupportedVersions,
each error answered before the bus, and getApiList with 1, 100 and 5 000 entries answered by
the tests' registry stand-in; `busctl call` is the same call by systemd's own client, for
comparison. Each is held against its floor: the paths without the bus against the dynamic
fixed reply, getApiList against the C sd-bus call with as many entries.""",
    WALL_TIME: """\
The same requests timed by `hyperfine -N`: the median of 300 runs after 20 warm-up runs,
on the core that lighttpd gets below. hyperfine gives the program no standard input, so
each is started by `stdin_shell.c`, a static wrapper that hands it the body; the first row
is the wrapper alone, whose median is taken off every other row.""",
    PEAK_RSS: """\
The same requests' peak resident set size from `/usr/bin/time -f %M`, the median of 11
runs. The resident size counts the pages of every mapped library that start-up touched.""",
    THROUGHPUT: """\
Requests per second through lighttpd (the tests' `tests/support/web`: one process on
127.0.0.1, a free port, as `nobody` when started as root, the staged CGI through the shipped
fragment and the C programs beside it), lighttpd and the CGIs it starts pinned with `taskset` to one core, `wrk` with
16 connections for 10 s on two others, the bus and the registry stand-in (1 entry) on a
fourth. The floor is the dynamic fixed-reply C program as the CGI; the C sd-bus program
(the call, then a fixed reply) shows what the bus alone leaves of it.""",
    SERVERS: """\
The same requests through each of the other web servers, in the same run, each server and the
CGIs it starts pinned to the core that lighttpd had, and each held against the fixed-reply C
program behind the same server, built to read its body first (`-DREADS_BODY`), as the CGI
does: mod_cgid may cut short, and fcgiwrap answer 502 to, a CGI that leaves its body unread.
The servers: BusyBox httpd (`busybox httpd`, a process per connection, which
it closes after each response), Apache 2.4 with the event MPM and mod_cgid, and nginx with
one worker passing each request to fcgiwrap with four processes, as the shipped
`tessarin-fcgiwrap.service` runs it; each with the shipped configuration, as the tests run
them (`tests/support/web`).""",
    SIZES: """\
The programs' sizes after `strip`, for the build machine (x86_64) and the device (armhf,
from the `armhf-release` and `armhf-release-static` presets when `tools/deps-armhf` provides
the cross toolchain), next to the fixed-reply C program built static and dynamic, and the
files of the three shared libraries that the static CGI carries inside, as Debian ships
them.""",
    GROWTH: """\
The real `tessarin-registry` with 10 to 19 000 APIs in descriptor files of 1 000 APIs
each (19 000 is about the most that the registry's 4 MiB bound on an answer admits). "start until it answers" is from starting the registry until a `GetApiList("*", "")`
answers with every API; "GetApiList latency" is the median time of one call from the C
probe (`floor_bus -n`), 200 calls on one connection (20 above 10 000 APIs); "CGI
instructions" is one `getApiList` request with id `*` through the CGI, against the C sd-bus
call of the same answer. The rows between show the instructions each added API costs; the
last row tells whether that cost stays the same from 1 000 APIs on (within 1.5×).""",
    PATTERNS: """\
The real registry with 1 000 APIs whose ids are 255 bytes long (248 × `a`, `-`, six
digits), called by the C probe with each id below in turn, one call of each per round for 51
rounds on one connection, so that all are timed side by side; the value is the median time of
one call. Every id but `*` and `*a` × 124, `*` matches nothing, so its answer is empty and
what it costs is the matching. Each is held against `*`, whose answer holds all 1 000 APIs:
no id of up to 1 024 bytes, however written, may cost more than 10× as much.""",
    REGISTRATIONS: """\
The real registry with 1 000 APIs in descriptor files, and 64 publishers
(`tessarin-load-publishers hold`, each its own connection) that have registered 16 APIs each
beside them, against the registry with all 2 024 APIs in files: the median time of one
`GetApiList("*", "")` from the C probe, 200 calls on one connection. Registered APIs are
merged into the same sorted table as the files' whenever a registration changes, so the
answer is one pass either way and may cost at most 1.25× as much. "registering" is the time
the 64 publishers took to connect and register one after the other, each call rebuilding the
table.""",
    LAZY_BINDING: """\
The release build must link with `-z now` (every symbol bound at start, so the relocation
tables can be made read-only); this is its price in instructions, against the same CGI built
with lazy binding (`build/bench-lazy`, `build/bench-static-lazy`). The static CGI carries
every C-library symbol that its GLib, Jansson and PCRE2 objects refer to, about 210, and
`-z now` binds each at every start, whether the request calls it or not.""",
    PER_API: """\
What each API of the answer adds to one getApiList request, from 10 to 100 000 APIs: the
tests' registry stand-in answers with as many entries (the real registry bounds its answer at
4 MiB, about 19 000 such APIs, and shows the same below), one callgrind run of each CGI per
size, and the C sd-bus call that reads the same answer. The difference between two sizes over
the APIs between them is the cost of one API, most of it sd-bus reading the answer.""",
    STATIC_SIZE: """\
The static CGI's stripped bytes by where they come from, read from the link map that the
static build writes (`src/tessarin.map`): each library's share, then the largest archive
members with the symbol, and the object that needed it, for which the linker took each.
Debian builds its archives without `-ffunction-sections`, so a member comes whole or not at
all: GLib's string functions (`gstrfuncs.c.o`), which every GLib object needs, bring its
Unicode tables, and PCRE2's compiler, which GRegex needs, brings PCRE2's.""",
    STATIC_MEASURES: """\
What each measure that keeps bytes out of the static CGI saves: the program linked again by
its own link command with that measure left out, against the program as built. The stand-ins
for PCRE2's JIT entry points work by the order of the link: as object files they come before
the archives, so the linker never needs the archive's JIT member; after `libpcre2-8.a` they
would save nothing. The layout script saves no bytes but resident memory: the kernel maps
the pages around each page a process touches, and the code and tables that no request uses
no longer lie between those that requests do (peak RSS as above, x86_64).""",
    DISCOVER: """\
The client against a fleet of real devices in network namespaces (`bench/discover.py`, root
only), the release build, median of the runs: the time its queries take after browsing by
the number of devices asked at once, then its CPU time and peak memory with the whole fleet
and half of it; their difference over the devices between is the cost of one device. Its
default `--in-flight` is the smallest bound within 10 % of the best time.""",
    DISCOVER_SCALE: """\
100 and 1 000 devices (`bench/discover.py`, root only): namespaces of 100 addresses each,
every address its own announced host with the namespace's web server, registry and CGI behind
them. The release client with its defaults, and what a user would script instead
(`avahi-browse -rpt _tessarin._tcp`, then `curl` for both requests, 16 devices at a time),
each run whole under `/usr/bin/time`: wall time, CPU time of all its processes, peak memory
of its largest process, each also per device, and the devices it listed as answering; what
each device costs, from the difference between 100 and 1 000 devices over the 900. Each
first with the client's avahi-daemon as a running workstation has it, its cache warm from
the runs before, then with a new daemon before each run, its cache empty, so that every
record is asked of the network. The client's avahi-daemon caches 16 384 records; last, on a
fleet of its own, the 4 096 it caches by default, the daemon up before the devices announce
themselves as a workstation's is: how many devices the client and the peer then list.""",
}
