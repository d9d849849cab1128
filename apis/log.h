// Log lines of the registry, the publisher and the announcer. Under systemd (JOURNAL_STREAM
// set) each line carries its syslog priority as a "<N>" prefix, which the journal reads;
// elsewhere it carries the program's name.
#pragma once

#include <syslog.h>

// Chooses the line format from the environment; called once, first thing in main, with the
// program's name.
void log_init(const char *program);
// Writes one line to standard error.
void log_line(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
