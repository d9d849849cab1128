"""The harness every test driver, tools/demo, tests/load/run and fuzz/seeds.py share.

    names       the registry's bus name, object path, interface and method; the entry keys
    process     the emulator and test wrapper, waiting, stopping, finding processes
    folders     folders that the web server's unprivileged user can enter
    ports       free ports on 127.0.0.1, and whether something accepts on a port or socket
    memory      resident sizes, without the emulator's translated code
    stage       an install of a build tree in a staging folder (DESTDIR)
    bus         a private system bus with the shipped policy; busctl; a bus that never answers
    web         the web servers that serve the staged CGI: lighttpd, BusyBox httpd, Apache
                (mod_cgid), nginx with fcgiwrap, each from its shipped configuration
    endpoint    stage, bus, registry by activation and web server together, as on a device
    curl        requests over HTTP, with curl
    rawhttp     requests written byte by byte: chunks, Expect, a connection ending early
    cgirun      the CGI run once as a web server runs it
    replies     the JSON lines of the CGI's replies
    examples    the entries of the shipped descriptors (dist/), as the CGI lists them
    handler_log the getApiList handler's log lines that name lines of its source, as numbers
    runner      every driver's command line: its cases, --list, selection, skips
    tally       checks and the closing line "N passed, N failed"

Drivers run by ctest find the package through PYTHONPATH, set to the source tree by
tests/CMakeLists.txt; by hand, run one from the source tree as a module (python3 -m
tests.http.test_http ...). A program started by hand (tools/demo.py, tests/load/run,
fuzz/seeds.py) puts the source tree first on sys.path in one line of its own."""

import os

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
