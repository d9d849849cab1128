// Captures what a call writes to standard output and standard error, byte for byte.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "handles.h"

// Sends fd to file while it lives and puts fd back afterwards, also when an assertion
// leaves the test early.
struct FdRedirect {
    int fd;
    int saved;
    FdRedirect(int which, FILE *file) : fd(which), saved(dup(which))
    {
        (void)fflush(nullptr);
        (void)dup2(fileno(file), fd);
    }
    FdRedirect(const FdRedirect &) = delete;
    FdRedirect &operator=(const FdRedirect &) = delete;
    ~FdRedirect()
    {
        (void)fflush(nullptr);
        (void)dup2(saved, fd);
        (void)close(saved);
    }
};

inline std::string read_all(FILE *file)
{
    std::string out;
    rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, n);
    return out;
}

struct Captured {
    std::string out;
    std::string err;
};

// Runs call with standard output and standard error sent to temporary files; returns what
// each received and stores call's result in *result.
template <typename Call> Captured capture_output(Call &&call, int *result)
{
    FilePtr out(tmpfile());
    FilePtr err(tmpfile());
    if (!out || !err)
        return {"<tmpfile failed>", "<tmpfile failed>"};
    {
        FdRedirect to_out(STDOUT_FILENO, out.get());
        FdRedirect to_err(STDERR_FILENO, err.get());
        *result = call();
    }
    return {read_all(out.get()), read_all(err.get())};
}

template <typename Call> std::string capture_stdout(Call &&call, int *result)
{
    return capture_output(call, result).out;
}
