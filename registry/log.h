// Log lines of the registry. Under systemd (JOURNAL_STREAM set) each line carries its syslog
// priority as a "<N>" prefix, which the journal reads; elsewhere it carries the program name.
#pragma once

#include <syslog.h>

// Chooses the line format from the environment; called once, first thing in main.
void log_init(void);
// Writes one line to standard error.
void log_line(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
