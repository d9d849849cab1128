// The line of progress on standard error: written over itself with a carriage return and an
// erase to the end of the line, and erased at the end, so it leaves nothing in a terminal's
// scroll-back. Only our own numbers are written, never a device's text.
#include <cstdio>

#include "discover.h"

void show_progress(Progress &progress, bool now)
{
    if (!progress.shown)
        return;
    auto t = clock_type::now();
    if (!now && t - progress.written < std::chrono::milliseconds(100))
        return;
    progress.written = t;
    fprintf(stderr, "\rfound %zu, asked %zu, answered %zu, failed %zu\x1b[K", progress.found,
            progress.asked, progress.answered, progress.failed);
    (void)fflush(stderr);
}

void end_progress(Progress &progress)
{
    if (!progress.shown)
        return;
    fputs("\r\x1b[K", stderr);
    (void)fflush(stderr);
}
