// Captures what a call writes to standard output, byte for byte.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

struct FileCloser {
    void operator()(FILE *f) const { (void)fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Puts fd 1 back where it was, also when an assertion leaves the test early.
struct StdoutRestore {
    int saved;
    ~StdoutRestore()
    {
        (void)fflush(stdout);
        (void)dup2(saved, STDOUT_FILENO);
        (void)close(saved);
    }
};

// Runs call with standard output sent to a temporary file; returns what was written and
// stores call's result in *result.
template <typename Call> std::string capture_stdout(Call &&call, int *result)
{
    FilePtr file(tmpfile());
    if (!file)
        return "<tmpfile failed>";
    (void)fflush(stdout);
    {
        StdoutRestore restore{dup(STDOUT_FILENO)};
        (void)dup2(fileno(file.get()), STDOUT_FILENO);
        *result = call();
    }
    std::string out;
    rewind(file.get());
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0)
        out.append(buffer, n);
    return out;
}
