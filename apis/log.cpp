/*
 * Formats each log line into a fixed buffer and prints it to standard error, in the format that
 * log_init chose.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace
{

bool journal_prefix = false;
const char *program_name = "tessarin-registry";

} // namespace

void log_init(const char *program)
{
    // Keeps the pointer, not a copy, so the string must outlive all logging.
    program_name = program;
    journal_prefix = getenv("JOURNAL_STREAM") != nullptr;
}

void log_line(int priority, const char *format, ...)
{
    // Formatted whole and written with one call, so that lines never interleave.
    char text[4096];
    // Text beyond 4095 bytes is cut off.
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (journal_prefix)
        (void)fprintf(stderr, "<%d>%s\n", priority, text);
    else
        (void)fprintf(stderr, "%s: %s\n", program_name, text);
}
