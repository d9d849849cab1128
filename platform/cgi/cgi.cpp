// Body capture as a CGI server hands it over: exactly CONTENT_LENGTH bytes when the
// length is declared, otherwise up to end of input within a fixed bound.
#include "cgi.h"

#include "body_bound.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace
{

// Bound on an undeclared body; the entry point admits no larger declared one.
constexpr long long undeclared_limit = TESSARIN_MAX_BODY_BYTES;

char *captured_body = nullptr;

// Parses a declared length. Only a whole decimal number is a length; empty counts as unset.
// Returns -1 for unset, -2 for anything that is not a usable length.
long long declared_length(const char *value)
{
    if (!value || !*value)
        return -1;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(value, &end, 10);
    if (end == value || *end != '\0' || errno == ERANGE || n < 0)
        return -2;
    return n;
}

// Reads up to max bytes; returns the count read, or -1 on a read error.
long long read_up_to(char *buffer, long long max)
{
    long long total = 0;
    while (total < max) {
        ssize_t n = read(STDIN_FILENO, buffer + total, static_cast<size_t>(max - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

} // namespace

int CGI_save_env(void)
{
    CGI_cleanup();
    long long length = declared_length(getenv("CONTENT_LENGTH"));
    if (length == -2 || length > undeclared_limit)
        return -1;

    // Undeclared: one byte beyond the bound tells an oversized body apart.
    long long want = length >= 0 ? length : undeclared_limit + 1;
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(want) + 1));
    if (!buffer)
        return -1;
    long long got = read_up_to(buffer, want);
    bool complete = length >= 0 ? got == length : got >= 0 && got <= undeclared_limit;
    if (!complete) {
        free(buffer);
        return -1;
    }
    buffer[got] = '\0';
    captured_body = buffer;
    return 0;
}

const char *CGI_get_query(const char *name)
{
    (void)name;
    return captured_body;
}

void CGI_cleanup(void)
{
    free(captured_body);
    captured_body = nullptr;
}
