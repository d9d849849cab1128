// What the fuzz targets share: quiet logs, standard output held in memory for one pass,
// and the check that a pass wrote one well-formed reply.
#pragma once

#include <cstdio>
#include <string>

#include "handles.h"
#include "records.h"

// Drops the CGI's own log lines, which every bus failure writes, and makes a GLib
// critical fatal: a broken precondition is a fault like any crash.
void fuzz_quiet_logs();

// Prints what went wrong, and the output when there is one, then aborts, so that the
// fuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char *what, const std::string &output);

// Runs call with standard output in memory; returns what was written and stores call's
// result in *result. The stream replaces stdout itself, so no file descriptor moves.
template <typename Call> std::string capture_reply(Call &&call, int *result)
{
    char *buffer = nullptr;
    size_t size = 0;
    FilePtr stream(open_memstream(&buffer, &size));
    if (!stream)
        fuzz_fail("open_memstream failed", "");
    FILE *saved = stdout;
    stdout = stream.get();
    *result = call();
    stdout = saved;
    stream.reset();
    CStr owned(buffer);
    return std::string(buffer, size);
}

// Aborts unless the pass returned 0 and wrote the header and either one line of JSON
// of a reply's shape or the fallback text.
void check_reply(const std::string &output, int result);
